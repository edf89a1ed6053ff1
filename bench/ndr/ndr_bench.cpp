// Benchmark of the offline domain-join reader and writer on a provisioning
// blob carrying a large policy part.
//
//   ndr_bench save <file> [elements]
//       builds a domain-join object whose group policies hold `elements`
//       registry values (50000 by default, in lists of 500) and writes it
//       as a provisioning file (UTF-16LE Base64, as the writer does).
//   ndr_bench load <file>
//       reads the provisioning file back.
//   ndr_bench encode|decode <file> [rounds]
//       the NDR encode (object to binary) or decode (binary to object)
//       alone, in memory, `rounds` times (10 by default).
//
// Each prints one line: sizes, wall time, MB/s of NDR binary, and the
// process's peak resident memory with its resident memory before the
// timed work. Run each in its own process: peak memory is the process's.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "directory/djoin.h"
#include "platform/base64.h"
#include "platform/file_io.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long CurrentRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

kavo::DJoin LargeJoin(size_t elements) {
  kavo::DJoin join;
  join.machine_domain = "corp.test";
  join.machine_name = "PC01";
  join.machine_password = "a machine account password of some length";
  join.netbios_domain_name = "CORP";
  join.dns_domain_name = join.dns_forest_name = "corp.test";
  join.domain_sid.revision = 1;
  join.domain_sid.identifier_authority[5] = 5;
  join.domain_sid.sub_authorities = {21, 1111, 2222, 3333};
  join.dc_name = "\\\\dc1.corp.test";
  join.dc_address = "\\\\10.1.0.10";
  join.dc_address_type = 1;
  join.dc_flags = 0xE00013FD;
  join.dc_site_name = join.client_site_name = "Default-First-Site-Name";
  join.rid = 1105;
  constexpr size_t kPerList = 500;
  for (size_t i = 0; i < elements; ++i) {
    if (i % kPerList == 0) join.group_policies.push_back({"Policy " + std::to_string(i / kPerList), {}});
    kavo::RegistryValue value;
    value.key_path = "Software\\Policies\\Kavo\\Application" + std::to_string(i % 97);
    value.value_name = "Setting" + std::to_string(i);
    if (i % 2) {
      value.value_type = 4;
      value.data = std::string("\x01\x00\x00\x00", 4);
    } else {
      value.value_type = 1;
      value.data = std::string("v\0a\0l\0u\0e\0 \0t\0e\0x\0t\0\0\0", 24);
    }
    value.data_size = static_cast<uint32_t>(value.data.size());
    join.group_policies.back().values.push_back(std::move(value));
  }
  return join;
}

size_t ValueCount(const kavo::DJoin& join) {
  size_t count = 0;
  for (const auto& policy : join.group_policies) count += policy.values.size();
  return count;
}

void Report(const char* what, size_t values, size_t binary, size_t file, double seconds, long rss_before) {
  std::printf("%-7s %zu values, binary %.2f MB, file %.2f MB: %.3f s, %.1f MB/s of binary, peak RSS %ld KiB "
              "(%ld KiB before)\n",
              what, values, binary / 1e6, file / 1e6, seconds, binary / 1e6 / seconds, PeakRssKb(), rss_before);
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string BinaryOfFile(const std::string& file) {
  kavo::DJoin join;
  if (!join.LoadFromFile(file, true)) {
    std::fprintf(stderr, "cannot load %s\n", file.c_str());
    std::exit(1);
  }
  return kavo::Base64Decode(kavo::djoin::SaveToBase64(join, false)).value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "save") {
    const kavo::DJoin join = LargeJoin(argc > 3 ? std::stoul(argv[3]) : 50000);
    const long before = CurrentRssKb();
    const auto start = Clock::now();
    join.SaveToFile(argv[2], true);
    const double seconds = Since(start);
    const size_t file = kavo::ReadWholeFile(argv[2], kavo::djoin::kDomainJoinFile).size();
    Report("save", ValueCount(join), (file - 4) / 2 / 4 * 3, file, seconds, before);
    return 0;
  }
  if (mode == "load") {
    const long before = CurrentRssKb();
    const auto start = Clock::now();
    kavo::DJoin join;
    const bool loaded = join.LoadFromFile(argv[2], true);
    const double seconds = Since(start);
    if (!loaded) return 1;
    const size_t file = kavo::ReadWholeFile(argv[2], kavo::djoin::kDomainJoinFile).size();
    Report("load", ValueCount(join), (file - 4) / 2 / 4 * 3, file, seconds, before);
    return 0;
  }
  if (mode == "encode" || mode == "decode") {
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
    const std::string binary = BinaryOfFile(argv[2]);
    kavo::DJoin join;
    join.LoadFromBinary(binary);
    const long before = CurrentRssKb();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (mode == "decode") {
        kavo::DJoin decoded;
        if (!decoded.LoadFromBinary(binary)) return 1;
      } else {
        kavo::MemoryContext memory;
        kavo::OdjProvisionData data;
        kavo::djoin::BuildProvisionData(join, memory, data);
        kavo::NdrPackContext pack;
        kavo::NdrCustomType<kavo::OdjProvisionDataPointer>::Pack(pack, kavo::OdjProvisionDataPointer{&data},
                                                                 kavo::kNdrPhaseAll);
        if (pack.Size() != binary.size()) return 1;
      }
    }
    const double seconds = Since(start) / rounds;
    Report(mode.c_str(), ValueCount(join), binary.size(), 0, seconds, before);
    return 0;
  }
  std::fprintf(stderr, "usage: ndr_bench save|load|encode|decode <file> [elements|rounds]\n");
  return 2;
}
