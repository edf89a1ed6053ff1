#pragma once
// What the machine's firmware says about itself, read from the SMBIOS data
// the Linux kernel exposes:
//   <root>/sys/firmware/dmi/tables/smbios_entry_point  (the entry point)
//   <root>/sys/firmware/dmi/tables/DMI                 (the structure table)
//   <root>/sys/class/dmi/id/*                          (the kernel's own texts)
// <root> is "/" on a real machine; tests point it at a fixture folder.
//
// The table files are readable by root only, and many machines (containers,
// most ARM boards) have none at all: a missing or unreadable table is an
// ordinary outcome. The summary then falls back to the world-readable texts
// of /sys/class/dmi/id and to empty texts; the full document raises.
//
// The table is untrusted input: every length, string index and structure
// bound is checked; a malformed entry point or table raises an Exception
// naming the file and the fault, never reads outside the data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace kavo {

// The firmware texts of the host summary and of the identity getters; a text
// the firmware does not provide is empty.
struct SmbiosBasicInfo {
  std::string uuid;  // upper-case, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
  std::string manufacturer;
  std::string product_name;
  std::string serial;
  std::string bios_date;
  std::string bios_release;
  std::string bios_version;
  std::string bios_vendor;
  std::string board_manufacturer;
  std::string board_product_name;
  std::string board_serial;
  std::string board_asset_tag;
};

// The structure table as read from disk, with what its entry point says.
struct RawSmbios {
  std::string table_path;       // for messages
  uint8_t major = 0;            // SMBIOS version; 0.0 when no entry point
  uint8_t minor = 0;
  uint32_t structure_count = 0; // 0: walk to the end-of-table structure
  std::vector<uint8_t> table;
};

// Reads the entry point and the table under `root`. nullopt when there is no
// SMBIOS data: the files are missing or the process may not read them.
// Throws Exception naming the file for a malformed entry point, a table
// shorter than its entry point announces, or a read error.
std::optional<RawSmbios> ReadRawSmbios(const std::string& root);

// Decodes the table into the full document (members "Bios", "System",
// "Security", "Board", "Chassis", "Processor", "Memory", "Connector", "Slot",
// "PointingDevice", "Battery", "Oem"). Throws Exception naming the table
// file when a structure is cut short or malformed.
Json DecodeSmbios(const RawSmbios& raw);

// The summary texts under `root`: from the decoded table when it can be
// read, each text still empty then taken from /sys/class/dmi/id. Never
// throws: unreadable or malformed data gives empty texts.
SmbiosBasicInfo ReadSmbiosBasicInfo(const std::string& root);

// The summary document: the twelve members "uuid", "manufacturer",
// "productname", "serial", "bios_date", "bios_release", "bios_version",
// "bios_vendor", "board_manufacturer", "board_productname",
// "board_serialnr", "board_assettag", in that order.
Json BiosInfoToJson(const SmbiosBasicInfo& info);

// Summary and full document of the data under `root`, read afresh.
Json GetBiosInfoFrom(const std::string& root);
// Raises "BIOS info unavailable. ..." when there is no SMBIOS data.
Json GetSmbiosInfoFrom(const std::string& root);

// The same for this machine. The data is read and decoded once per process,
// on the first call (a failed full decode is tried again on the next call).
const SmbiosBasicInfo& GetSmbiosBasicInfo();
Json GetBiosInfo();
Json GetSmbiosInfo();

}  // namespace kavo
