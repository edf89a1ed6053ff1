#!/usr/bin/python3
"""Writes the sources tree the package benchmarks build and check.

    make_tree.py <folder> [--random-mb 100] [--text-mb 100] [--small 2000]

The tree holds KAVO/control, setup.py, one file of random bytes, one file of
text (lines of words drawn with a skewed distribution, as logs and sources
are) and many small text files spread over folders. The text is the same
for the same arguments (fixed seed); the random bytes come from os.urandom.
"""
import argparse
import os
import random


def words(rng, count):
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [26 - i for i in range(26)]
    vocabulary = []
    for _ in range(count):
        length = rng.randint(2, 11)
        vocabulary.append("".join(rng.choices(letters, weights, k=length)))
    return vocabulary


def text_block(rng, vocabulary, cumulative, size):
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(4, 16)))
        line = f"{rng.randint(0, 99999):05d} {line}\n"
        out.append(line)
        total += len(line)
    return "".join(out)[:size]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--random-mb", type=int, default=100)
    parser.add_argument("--text-mb", type=int, default=100)
    parser.add_argument("--small", type=int, default=2000)
    args = parser.parse_args()

    rng = random.Random(20240501)
    vocabulary = words(rng, 5000)
    cumulative = []
    acc = 0.0
    for rank in range(1, len(vocabulary) + 1):
        acc += 1.0 / rank
        cumulative.append(acc)

    root = args.folder
    os.makedirs(os.path.join(root, "KAVO"), exist_ok=True)
    with open(os.path.join(root, "KAVO", "control"), "w") as f:
        f.write("package           : bench-tree\n"
                "version           : 1.0-1\n"
                "architecture      : all\n"
                "section           : base\n"
                "priority          : optional\n"
                "description       : package build benchmark")
    with open(os.path.join(root, "setup.py"), "w") as f:
        f.write("def install():\n    print('installing')\n")

    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    with open(os.path.join(root, "data", "random.bin"), "wb") as f:
        for _ in range(args.random_mb):
            f.write(os.urandom(1 << 20))
    with open(os.path.join(root, "data", "text.log"), "w") as f:
        for _ in range(args.text_mb):
            f.write(text_block(rng, vocabulary, cumulative, 1 << 20))

    for i in range(args.small):
        folder = os.path.join(root, "small", f"dir{i % 40:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i:04d}.txt"), "w") as f:
            f.write(text_block(rng, vocabulary, cumulative, rng.randint(200, 8000)))


if __name__ == "__main__":
    main()
