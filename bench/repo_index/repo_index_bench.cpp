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
//
// Run each load in its own process: peak memory is the process's.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/kavo_repo.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "zip") return Zip(args[1], args[2], args[3]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "load") {
      return Load(args[1], args[2], args[3], args.size() == 4);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repo_index_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: repo_index_bench zip <Packages> <ssl-folder> <zip>\n"
               "       repo_index_bench load <repo-url> <cache-folder> <certs-folder> [nofilter]\n");
  return 2;
}
