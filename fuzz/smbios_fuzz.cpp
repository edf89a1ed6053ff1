// SMBIOS data as the firmware hands it over: any table, with or without
// an entry point, decoded into the full document and the summary.
//
// Input: one flags byte, the entry point's length L (0: no entry point
// file), L bytes of entry point, then the table. Flag bit 0 fixes the
// entry point's checksums so that the fuzzer gets past them; bits 1 to 7
// are the SMBIOS version major.minor given to the direct decode.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/smbios.h"
#include "fuzz/fuzz_support.h"

namespace {

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

void FixSum(std::string& ep, size_t start, size_t length, size_t checksum_at) {
  if (checksum_at >= ep.size() || start + length > ep.size()) return;
  ep[checksum_at] = 0;
  uint8_t sum = 0;
  for (size_t i = start; i < start + length; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ep[i]));
  ep[checksum_at] = static_cast<char>(-sum);
}

void FixChecksums(std::string& ep) {
  if (ep.starts_with("_SM3_") && ep.size() > 6) {
    FixSum(ep, 0, static_cast<uint8_t>(ep[6]), 5);
  } else if (ep.starts_with("_SM_") && ep.size() > 5) {
    FixSum(ep, 16, 15, 21);
    FixSum(ep, 0, static_cast<uint8_t>(ep[5]), 4);
  } else if (ep.starts_with("_DMI_")) {
    FixSum(ep, 0, 15, 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t ep_length = std::min<size_t>(data[1], size - 2);
  std::string entry_point(kavo::fuzz::AsText(data + 2, ep_length));
  const std::string_view table = kavo::fuzz::AsText(data + 2 + ep_length, size - 2 - ep_length);
  if (flags & 1) FixChecksums(entry_point);

  kavo::RawSmbios raw;
  raw.table_path = "fuzz/DMI";
  raw.major = (flags >> 4) & 0x0F;
  raw.minor = (flags >> 1) & 0x07;
  raw.table.assign(table.begin(), table.end());
  try {
    (void)kavo::DecodeSmbios(raw);
  } catch (const kavo::Exception&) {
  }

  // The same bytes where the kernel exposes them.
  const std::string root = Scratch().path() + "/root";
  const std::string tables = root + "/sys/firmware/dmi/tables";
  std::filesystem::create_directories(tables);
  kavo::fuzz::WriteScratchFile(tables + "/DMI", table);
  if (data[1] != 0) kavo::fuzz::WriteScratchFile(tables + "/smbios_entry_point", entry_point);
  (void)kavo::ReadSmbiosBasicInfo(root);  // never throws
  try {
    (void)kavo::GetBiosInfoFrom(root);
  } catch (const kavo::Exception&) {
  }
  try {
    (void)kavo::GetSmbiosInfoFrom(root);
  } catch (const kavo::Exception&) {
  }
  kavo::fuzz::ScratchDir::RemoveTree(root);
  return 0;
}
