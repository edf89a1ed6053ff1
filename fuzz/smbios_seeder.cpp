// Writes seeds for the smbios target from the decoder's test fixture: the
// realistic table behind each kind of entry point, and without one. Called
// by make_corpus.py with the folder to write to.
//
// Seed format (see smbios_fuzz.cpp): flags, entry point length, entry
// point, table.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/smbios/smbios_fixture.h"

namespace {

using kavo::smbios_fixture::Fixture;

bool WriteSeed(const std::string& folder, const std::string& name, uint8_t flags, const std::vector<uint8_t>& ep,
               const std::vector<uint8_t>& table) {
  std::string data;
  data += static_cast<char>(flags);
  data += static_cast<char>(ep.size());
  data.append(ep.begin(), ep.end());
  data.append(table.begin(), table.end());
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out << data;
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const Fixture fixture = Fixture::Realistic();
  const std::vector<uint8_t> table = fixture.Table();
  const auto size = static_cast<uint16_t>(table.size());
  // Flags 0x66: version 3.3 for the direct decode (see smbios_fuzz.cpp).
  bool ok = WriteSeed(folder, "smbios3", 0x66, Fixture::EntryPoint3(3, 3, size + 512u), table);
  ok &= WriteSeed(folder, "smbios2", 0x2C, Fixture::EntryPoint2(2, 6, size, fixture.Count()), table);
  ok &= WriteSeed(folder, "legacy", 0x20, Fixture::EntryPointLegacy(0x21, size, fixture.Count()), table);
  ok &= WriteSeed(folder, "no_entry_point", 0x66, {}, table);
  return ok ? 0 : 1;
}
