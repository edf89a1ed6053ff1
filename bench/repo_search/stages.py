#!/usr/bin/python3
"""The CPU of one kavo-get run by stage of the index build, from a perf
recording with call graphs:

    perf record -e cpu-clock -F 10000 -g -o perf.data <the command>
    bench/repo_search/stages.py perf.data

Frame-pointer call graphs (-g) need a build with -fno-omit-frame-pointer
(CMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG -fno-omit-frame-pointer");
--call-graph dwarf works on any build, at a far larger cost. A sample is
given the first stage whose pattern one of its frames holds; a sample whose
stack could not be walked (a library without frame pointers) takes the
stage most samples of its thread have, each stage running on threads of its
own. Prints each stage's share, and its samples with the resolved part."""

import collections
import subprocess
import sys

STAGES = [
    ("inflate", ["InflatingReader", "libz.so", "libisal"]),
    ("versions compare", ["VersionsCompareStage", "OfferedVersions", "SayOlderVersions"]),
    ("writer Finish", ["MappedPackagesIndexWriter::Finish", "RankAndGroup", "SortedByName"]),
    ("writer Add", ["MappedPackagesIndexWriter::Add", "AddVerdicts", "IndexWriteStage"]),
    ("record checks", ["ControlRecordChecker", "FilterRecords", "WorkerPool"]),
    ("parse pieces", ["PackagesIndexStore::Load", "PackagesIndexStore::Parse", "IndexParser",
                      "ParsePackagesIndexInto"]),
    ("read pieces", ["PackagesIndexPieces", "FollowedText"]),
    ("unzip: write text, CRC", ["SafeExtract", "ReadEntry", "Extractor", "libdeflate_crc"]),
    ("zip digest", ["DescribeOpenIndexZip"]),
    ("binary index open, search", ["MappedPackagesIndex::", "SearchPackages"]),
    ("dynamic loading", ["_dl_", "dl_main", "do_lookup", "ld-linux"]),
]


def classify(frames):
    text = "\n".join(frames)
    for name, patterns in STAGES:
        if any(p in text for p in patterns):
            return name
    return None


def main():
    out = subprocess.run(["perf", "script", "-i", sys.argv[1], "-F", "comm,tid,ip,sym,dso"],
                         capture_output=True, text=True, check=True).stdout
    samples = []  # (thread, stage or None)
    thread, frames = None, []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if thread is not None and frames:
                samples.append((thread, classify(frames)))
            thread, frames = None, []
        elif line.startswith("\t"):
            frames.append(line.strip())
        else:
            parts = line.split()
            thread = parts[1] if len(parts) > 1 else parts[0]
    by_thread = collections.defaultdict(collections.Counter)
    for thread, stage in samples:
        if stage:
            by_thread[thread][stage] += 1
    total, resolved = collections.Counter(), collections.Counter()
    for thread, stage in samples:
        if stage:
            resolved[stage] += 1
        else:
            stage = by_thread[thread].most_common(1)[0][0] if by_thread[thread] else "other"
        total[stage] += 1
    for stage, count in total.most_common():
        print("%-28s %5.1f %%  (%d samples, %d resolved)" % (stage, 100.0 * count / len(samples), count,
                                                              resolved[stage]))
    print("%d samples" % len(samples))


if __name__ == "__main__":
    main()
