// Prints the SHA-256 of a file as HashFile computes it, for the benchmark
// script beside this file (which times it against openssl dgst).
#include <cstdio>
#include <exception>

#include "packaging/zip_utils.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    std::printf("%s\n", kavo::HashFile(argv[1], kavo::HashAlgo::kSha256).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
