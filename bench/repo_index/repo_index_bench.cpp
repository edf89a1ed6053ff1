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
//   repo_index_bench inflate <zip> [member] [runs]
//       the member ("Packages" by default) inflated from its raw deflate
//       bytes (held in memory) in 256 KiB blocks, as the unzip of the index
//       does, by zlib and, when it is installed, by ISA-L: `runs` (default
//       7) interleaved pairs; prints the median CPU time of each, its rate,
//       and the memory its state takes.
//
// Run each load in its own process: peak memory is the process's.

#include <sys/resource.h>
#include <time.h>
#include <zip.h>
#include <zlib.h>
#if KAVO_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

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

// The raw (still deflated) bytes of `member` of `zip`.
std::string RawMember(const std::string& zip, const std::string& member) {
  int error = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
  if (!archive) throw std::runtime_error("cannot open " + zip);
  std::string raw;
  zip_stat_t st;
  zip_stat_init(&st);
  zip_file_t* file = nullptr;
  if (zip_stat(archive, member.c_str(), 0, &st) == 0 && st.comp_method == ZIP_CM_DEFLATE)
    file = zip_fopen(archive, member.c_str(), ZIP_FL_COMPRESSED);
  if (file) {
    raw.resize(st.comp_size);
    const zip_int64_t n = zip_fread(file, raw.data(), raw.size());
    raw.resize(n < 0 ? 0 : static_cast<size_t>(n));
    zip_fclose(file);
  }
  zip_close(archive);
  if (raw.empty()) throw std::runtime_error(member + " of " + zip + " is no deflated member");
  return raw;
}

constexpr size_t kBlock = 256 * 1024;

// The CPU time of one inflate of `raw` into a 256 KiB block, the bytes it
// gave through `out_size`.
double InflateZlib(const std::string& raw, uint64_t& out_size) {
  std::unique_ptr<char[]> block(new char[kBlock]);
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  const double start = ThreadCpuMs();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  out_size = 0;
  for (int rc = Z_OK; rc == Z_OK;) {
    stream.next_out = reinterpret_cast<Bytef*>(block.get());
    stream.avail_out = kBlock;
    rc = inflate(&stream, Z_SYNC_FLUSH);
    out_size += kBlock - stream.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("zlib: " + std::to_string(rc));
  }
  const double cpu = ThreadCpuMs() - start;
  inflateEnd(&stream);
  return cpu;
}

#if KAVO_BENCH_ISAL
double InflateIsal(const std::string& raw, uint64_t& out_size) {
  std::unique_ptr<char[]> block(new char[kBlock]);
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_DEFLATE;
  const double start = ThreadCpuMs();
  state->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(raw.data()));
  state->avail_in = static_cast<uint32_t>(raw.size());
  out_size = 0;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    state->next_out = reinterpret_cast<uint8_t*>(block.get());
    state->avail_out = kBlock;
    if (const int rc = isal_inflate(state.get()); rc != ISAL_DECOMP_OK) {
      throw std::runtime_error("ISA-L: " + std::to_string(rc));
    }
    out_size += kBlock - state->avail_out;
    if (state->avail_out == kBlock && state->avail_in == 0) break;
  }
  return ThreadCpuMs() - start;
}
#endif

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Inflate(const std::string& zip, const std::string& member, int runs) {
  const std::string raw = RawMember(zip, member);
  std::vector<double> zlib_ms, isal_ms;
  uint64_t zlib_out = 0;
  [[maybe_unused]] uint64_t isal_out = 0;
  for (int run = 0; run < runs; ++run) {
    zlib_ms.push_back(InflateZlib(raw, zlib_out));
#if KAVO_BENCH_ISAL
    isal_ms.push_back(InflateIsal(raw, isal_out));
#endif
  }
  const auto line = [&](const char* name, double ms, uint64_t out, size_t state) {
    std::printf("%-6s %8.1f ms CPU  %7.1f MB/s out  %6.1f MB in  %6.1f MB out  state %zu KiB\n", name, ms,
                static_cast<double>(out) / 1e6 / (ms / 1e3), static_cast<double>(raw.size()) / 1e6,
                static_cast<double>(out) / 1e6, state / 1024);
  };
  // zlib's state: its structure and the 32 KiB window it allocates.
  line("zlib", Median(zlib_ms), zlib_out, 7 * 1024 + 32 * 1024);
#if KAVO_BENCH_ISAL
  line("ISA-L", Median(isal_ms), isal_out, sizeof(inflate_state));
  if (isal_out != zlib_out) std::printf("the two gave different sizes\n");
#else
  std::printf("ISA-L       not installed (libisal-dev): no comparison\n");
#endif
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
    if (args.size() >= 2 && args.size() <= 4 && args[0] == "inflate") {
      return Inflate(args[1], args.size() >= 3 ? args[2] : "Packages", args.size() == 4 ? std::stoi(args[3]) : 7);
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
               "       repo_index_bench write <Packages> <folder> [runs]\n"
               "       repo_index_bench inflate <zip> [member] [runs]\n");
  return 2;
}
