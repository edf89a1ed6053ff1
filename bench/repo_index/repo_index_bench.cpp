// Driver of bench/repo_index/run.sh: a repository client loading its index.
//
//   repo_index_bench zip <Packages> <ssl-folder> <zip>
//       writes the index zip: the text as "Packages", the folder's files
//       under "ssl/".
//   repo_index_bench load <repo-url> <cache-folder> <certs-folder> [nofilter]
//       one load as a command does it: the freshness test, the download
//       when needed, the unzip when the cached copy is stale, the parse and
//       the signer filtering (none with "nofilter"). Prints one line: kept
//       entries, wall time and peak resident memory of the process.
//   repo_index_bench write <Packages> <folder> [runs]
//       the binary index alone: the text parsed in 4 MiB pieces as the
//       first run after an update does, every record kept, written to
//       <folder>/index; prints the CPU time of the writer's Add calls and
//       of its Finish, the best of `runs` (default 5).
//
// Run each load in its own process: peak memory is the process's.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/packages_index_store.h"
#include "clients/kavo_repo.h"
#include "clients/repo_index_cache.h"
#include "packaging/x509_store.h"
#include "platform/zip.h"

namespace {

double PeakRssMb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int Zip(const std::string& text, const std::string& ssl, const std::string& out) {
  kavo::ZipWriter zip = kavo::ZipWriter::Create(out);
  zip.AddFile("Packages", text, kavo::ZipCompression::kDeflate);
  for (const auto& entry : std::filesystem::directory_iterator(ssl)) {
    zip.AddFile("ssl/" + entry.path().filename().string(), entry.path().string(), kavo::ZipCompression::kDeflate);
  }
  zip.Commit();
  return 0;
}

int Load(const std::string& url, const std::string& cache, const std::string& certs, bool filter) {
  const auto start = std::chrono::steady_clock::now();
  kavo::KavoRepo repo(url);
  repo.SetLocalRootPath(cache);
  if (filter) {
    repo.SetSignersCABundlePath(certs);
  } else {
    repo.SetOnGetX509Store([] { return std::shared_ptr<kavo::X509Store>(); });
  }
  const size_t kept = repo.GetPackagesIndexDV().size();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-9s kept %6zu  load %7.1f ms  peak RSS %6.1f MiB\n", filter ? "filtered" : "nofilter", kept, ms,
              PeakRssMb());
  return 0;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int Write(const std::string& text, const std::string& folder, int runs) {
  // Parsed once, outside the times: only the writer is measured.
  std::vector<std::unique_ptr<kavo::PackagesIndexStore>> stores;
  kavo::PackagesIndexPieces pieces(text, kavo::kIndexFile, 4 * kavo::kMiB);
  std::string piece;
  while (pieces.Next(piece)) {
    stores.push_back(std::make_unique<kavo::PackagesIndexStore>());
    stores.back()->Load(std::move(piece), kavo::PackagesIndexForm::kDocument, "repo", "https://r.example/kavo", "en");
    piece.clear();
  }
  kavo::RepoIndexCacheKey key;
  key.zip_sha256 = std::string(64, 'a');
  key.settings = "bench";
  const std::string path = folder + "/index";
  double best_add = 1e30, best_finish = 1e30;
  size_t entries = 0;
  for (int run = 0; run < runs; ++run) {
    std::filesystem::remove(path);
    const double start = ThreadCpuMs();
    kavo::MappedPackagesIndexWriter writer(path, key, INT64_MAX);
    for (const auto& store : stores) {
      std::vector<uint32_t> kept(store->size());
      for (uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;
      writer.Add(*store, kept);
    }
    const double added = ThreadCpuMs();
    entries = writer.size();
    writer.Finish();
    const double finished = ThreadCpuMs();
    best_add = std::min(best_add, added - start);
    best_finish = std::min(best_finish, finished - added);
  }
  std::printf("write     entries %zu  Add %7.1f ms  Finish %7.1f ms  file %.1f MiB  peak RSS %6.1f MiB\n", entries,
              best_add, best_finish, static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), PeakRssMb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "zip") return Zip(args[1], args[2], args[3]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "load") {
      return Load(args[1], args[2], args[3], args.size() == 4);
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "write") {
      return Write(args[1], args[2], args.size() == 4 ? std::stoi(args[3]) : 5);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repo_index_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: repo_index_bench zip <Packages> <ssl-folder> <zip>\n"
               "       repo_index_bench load <repo-url> <cache-folder> <certs-folder> [nofilter]\n"
               "       repo_index_bench write <Packages> <folder> [runs]\n");
  return 2;
}
