/*
 * Builds firmware tables in a temporary folder and checks what the SMBIOS reader makes of them. A
 * fixture collects structures and writes them as a table file beside an entry point of a chosen
 * generation; the folder is then passed as the root, so that all but one of the tests stay off the
 * real machine. The checks hold two contracts against each other: the full document raises on
 * missing or malformed data, while the summary still returns its texts. Several tests write one
 * data set after another into the same folder, so their later steps depend on the files the
 * earlier ones left. The last test skips the files and hands raw bytes straight to DecodeSmbios.
 */
#include "base/smbios.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "platform/errors.h"
#include "fixtures/smbios/smbios_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using smbios_fixture::Bytes;
using smbios_fixture::Fixture;
using testing::ThrownMessage;

// Lists member names in iteration order. Comparing the result with a vector therefore checks the
// order of the members as well as their presence, and a renamed, added or moved member fails.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Compared as a whole with the exception text, so changing a single character of the message in
// the reader breaks these tests.
constexpr const char* kUnavailable =
    "BIOS info unavailable. Perhaps you need admin rights or the platform is not supported.";

// GoogleTest constructs a new fixture object for each test, so every test starts with a dir_ of
// its own and sees no files from another one.
class SmbiosTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// Runs the whole path from files to document on one rich table. The fixture's values are chosen so
// that extended fields, lists and references between structures each leave a visible mark in the
// result.
TEST_F(SmbiosTest, RealisticTableDecodes) {
  Fixture::Realistic().WriteSmbios3(dir_.str());
  const Json doc = GetSmbiosInfoFrom(dir_.str());

  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"Bios", "System", "Security", "Board", "Chassis",
                                                  "Processor", "Memory", "Connector", "Slot",
                                                  "PointingDevice", "Battery", "Oem"}));

  const Json& bios = doc["Bios"];
  EXPECT_EQ(Keys(bios), (std::vector<std::string>{"VendorName", "Version", "BuildDate", "RomSize",
                                                   "Release", "Firmware", "Characteristics"}));
  EXPECT_EQ(bios["VendorName"], "Kavo Firmware Inc.");  // padding blanks trimmed
  EXPECT_EQ(bios["Version"], "2.14.1");
  EXPECT_EQ(bios["BuildDate"], "03/15/2023");
  EXPECT_EQ(bios["RomSize"], "16 MB");  // extended ROM size
  EXPECT_EQ(bios["Release"], "1.45");
  EXPECT_EQ(bios["Firmware"], "");      // 0xFF 0xFF: no embedded controller
  EXPECT_EQ(bios["Characteristics"],
            Json::parse(R"(["Pci","Upgradeable","Shadowing","BootFromCd","SelectableBoot","Edd",
                           "Acpi","UsbLegacy","BbsBoot","Uefi"])"));

  const Json& system = doc["System"];
  EXPECT_EQ(Keys(system), (std::vector<std::string>{"Manufacturer", "ProductName", "Version", "Serial",
                                                     "Uuid", "Sku", "Family", "WakupType"}));
  EXPECT_EQ(system["Manufacturer"], "Kavo Systems");
  EXPECT_EQ(system["ProductName"], "KS-9000");
  EXPECT_EQ(system["Serial"], "SYS-SERIAL-42");
  // The table holds these bytes as 33 22 11 00 55 44 77 66 88 99 and so on. The first three fields
  // are little-endian and get swapped; the last eight bytes are printed as stored.
  // OlderEntryPointsDecodeTheSameTable shows the unswapped reading of the same bytes.
  EXPECT_EQ(system["Uuid"], "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(system["Sku"], "SKU-1");
  EXPECT_EQ(system["Family"], "Workstations");
  EXPECT_EQ(system["WakupType"], "PowerSwitch");

  // The four fields show four different statuses, so mixing up any two of them in the decoder
  // fails here.
  EXPECT_EQ(doc["Security"], Json::parse(R"({"FrontPanelReset":"Unknown","AdministratorPassword":"NotImplemented",
                                             "KeyboardPassword":"Disabled","PoweronPassword":"Enabled"})"));

  ASSERT_EQ(doc["Board"].size(), 1u);
  const Json& board = doc["Board"][0];
  EXPECT_EQ(Keys(board), (std::vector<std::string>{"Manufacturer", "Product", "Version", "Serial",
                                                    "AssetTag", "Location", "Features", "BoardType"}));
  EXPECT_EQ(board["Manufacturer"], "Kavo Boards");
  EXPECT_EQ(board["Product"], "KB-Z1");
  EXPECT_EQ(board["Serial"], "BOARD-SN-7");
  EXPECT_EQ(board["AssetTag"], "Asset 0001");
  EXPECT_EQ(board["Location"], "Main bay");
  EXPECT_EQ(board["Features"], Json::parse(R"(["HostingBoard","Replaceable"])"));
  EXPECT_EQ(board["BoardType"], "MotherBoard");

  ASSERT_EQ(doc["Chassis"].size(), 1u);
  const Json& chassis = doc["Chassis"][0];
  EXPECT_EQ(Keys(chassis),
            (std::vector<std::string>{"Lock", "ChassisType", "Manufacturer", "Version", "Serial", "AssetTag",
                                      "BootUpState", "PowerState", "ThermalState", "Security", "OEM",
                                      "Height", "PowerCords"}));
  EXPECT_EQ(chassis["Lock"], true);
  EXPECT_EQ(chassis["ChassisType"], "Notebook");
  EXPECT_EQ(chassis["BootUpState"], "Safe");
  EXPECT_EQ(chassis["ThermalState"], "Warning");
  EXPECT_EQ(chassis["Security"], "None");
  EXPECT_EQ(chassis["OEM"], 0x12345678);
  EXPECT_EQ(chassis["Height"], 2);
  EXPECT_EQ(chassis["PowerCords"], 1);

  ASSERT_EQ(doc["Processor"].size(), 1u);
  const Json& cpu = doc["Processor"][0];
  EXPECT_EQ(Keys(cpu),
            (std::vector<std::string>{"SocketDesignation", "ProcessorType", "Family", "ID", "Manufacturer",
                                      "Version", "Voltage", "Status", "Populated", "Upgrade", "ExtClock",
                                      "MaxSpeed", "BootSpeed", "L1Cache", "L2Cache", "L3Cache", "Serial",
                                      "AssetTag", "PartNumber", "CoreCount", "CoreEnabled", "ThreadCount",
                                      "ThreadEnabled", "Flags"}));
  EXPECT_EQ(cpu["SocketDesignation"], "CPU0");
  EXPECT_EQ(cpu["ProcessorType"], "Central");
  // 280 does not fit into one byte, so a decoder that looked only at the original one-byte family
  // field could not produce it.
  EXPECT_EQ(cpu["Family"], 280);  // from the second family word
  // The eight ID bytes are printed in storage order as upper-case hex, not joined into one number.
  EXPECT_EQ(cpu["ID"], "A7 06 09 00 FF FB EB BF");
  EXPECT_EQ(cpu["Version"], "Kavo(R) Core(TM) K9-9000 @ 2.40GHz");
  EXPECT_EQ(cpu["Voltage"], "1.2 V");
  EXPECT_EQ(cpu["Status"], "Enabled");
  EXPECT_EQ(cpu["Populated"], true);
  EXPECT_EQ(cpu["Upgrade"], "SocketLGA1700");
  EXPECT_EQ(cpu["ExtClock"], 100);
  EXPECT_EQ(cpu["MaxSpeed"], 4800);
  EXPECT_EQ(cpu["BootSpeed"], 2400);
  // 300 is beyond what a byte can hold, while the enabled cores and the threads below stay small.
  // The fallback to the wide word has to be decided for each count separately.
  EXPECT_EQ(cpu["CoreCount"], 300);  // byte 0xFF: the count is in the 3.0 word
  EXPECT_EQ(cpu["CoreEnabled"], 8);
  EXPECT_EQ(cpu["ThreadCount"], 16);
  EXPECT_EQ(cpu["ThreadEnabled"], 16);
  EXPECT_EQ(cpu["Flags"], Json::parse(R"(["Capable64Bit","MultiCore","HardwareThread","ExecuteProtection",
                                          "EnhancedVirtualization","PowerPerformanceControl"])"));

  // The cache members are whole records, not handles: the decoder follows the handles in the
  // processor structure to the cache structures and embeds what it finds.
  const Json& l1 = cpu["L1Cache"];
  EXPECT_EQ(Keys(l1), (std::vector<std::string>{"SocketDesignation", "Level", "Enabled", "Socketed",
                                                 "Location", "OperationalMode", "Size", "MaxSize", "Sram",
                                                 "SuportedSram", "Speed", "Ecc", "CacheType",
                                                 "Associativity"}));
  EXPECT_EQ(l1["SocketDesignation"], "L1 Cache");
  EXPECT_EQ(l1["Level"], 1);
  EXPECT_EQ(l1["Enabled"], true);
  EXPECT_EQ(l1["Socketed"], false);
  EXPECT_EQ(l1["Location"], "Internal");
  EXPECT_EQ(l1["OperationalMode"], "WriteBack");
  EXPECT_EQ(l1["Size"], "64 KB");
  EXPECT_EQ(l1["Sram"], Json::parse(R"(["Synchronous"])"));
  EXPECT_EQ(l1["SuportedSram"], Json::parse(R"(["Unknown","Synchronous"])"));
  EXPECT_EQ(l1["Ecc"], "Parity");
  EXPECT_EQ(l1["CacheType"], "Data");
  EXPECT_EQ(l1["Associativity"], "EightWay");
  EXPECT_EQ(cpu["L2Cache"]["Level"], 2);
  // With 64 KB units a stored count of 16 gives 16 * 64 KB = 1024 KB, shown as 1 MB. Reading the
  // same count in 1 KB units would give 16 KB.
  EXPECT_EQ(cpu["L2Cache"]["Size"], "1 MB");  // 64 KB granularity
  EXPECT_EQ(cpu["L3Cache"]["Level"], 3);
  EXPECT_EQ(cpu["L3Cache"]["Size"], "32 MB");  // SMBIOS 3.1 extended size
  EXPECT_EQ(cpu["L3Cache"]["MaxSize"], "32 MB");

  ASSERT_EQ(doc["Memory"].size(), 1u);
  const Json& array = doc["Memory"][0];
  EXPECT_EQ(Keys(array), (std::vector<std::string>{"Location", "Use", "Ecc", "MaxCapacity", "DeviceCount",
                                                    "Device"}));
  EXPECT_EQ(array["Location"], "SystemBoard");
  EXPECT_EQ(array["Use"], "SystemMemory");
  EXPECT_EQ(array["Ecc"], "None");
  EXPECT_EQ(array["MaxCapacity"], "128 GB");  // extended capacity in bytes
  EXPECT_EQ(array["DeviceCount"], 2);
  // Memory devices are separate structures that name the array they belong to. The decoder has to
  // group them by that reference, not by their position in the table.
  ASSERT_EQ(array["Device"].size(), 2u);  // the device of another array is not listed
  const Json& dimm = array["Device"][0];
  EXPECT_EQ(Keys(dimm),
            (std::vector<std::string>{"TotalWidth", "DataWidth", "Size", "FormFactor", "Rank", "MemoryType",
                                      "Details", "Locator", "Bank", "Manufacturer", "Serial", "AssetTag",
                                      "PartNumber", "MtPerSec"}));
  EXPECT_EQ(dimm["TotalWidth"], 72);
  EXPECT_EQ(dimm["DataWidth"], 64);
  EXPECT_EQ(dimm["Size"], "32 GB");  // extended size
  EXPECT_EQ(dimm["FormFactor"], "Dimm");
  EXPECT_EQ(dimm["Rank"], 2);
  EXPECT_EQ(dimm["MemoryType"], "Ddr4");
  EXPECT_EQ(dimm["Details"], Json::parse(R"(["Synchronous","Registered"])"));
  EXPECT_EQ(dimm["Locator"], "DIMM A");
  EXPECT_EQ(dimm["PartNumber"], "KV-32G-3200");
  EXPECT_EQ(dimm["MtPerSec"], 3200);
  // An empty slot keeps its entry and its locator, so the list still shows which sockets are free;
  // just the size text is empty.
  EXPECT_EQ(array["Device"][1]["Size"], "");  // empty slot
  EXPECT_EQ(array["Device"][1]["Locator"], "DIMM B");

  ASSERT_EQ(doc["Connector"].size(), 1u);
  EXPECT_EQ(doc["Connector"][0], Json::parse(R"({"InternalName":"JUSB1","InternalType":"Other",
      "ExternalName":"USB 3.0","ExternalType":"AccessBusUsb","PortType":"Usb"})"));
  ASSERT_EQ(doc["Slot"].size(), 1u);
  EXPECT_EQ(doc["Slot"][0], Json::parse(R"({"Designation":"PCIE1","SlotType":"PciExpressGen3X16",
      "Width":"X16"})"));
  EXPECT_EQ(doc["PointingDevice"], Json::parse(R"([{"DeviceType":"TouchPad","InterfaceType":"Ps2",
      "Buttons":2}])"));
  ASSERT_EQ(doc["Battery"].size(), 1u);
  EXPECT_EQ(doc["Battery"][0], Json::parse(R"({"Location":"Front","Manufacturer":"Kavo Power",
      "Serial":"1A2B","Name":"BAT0","Version":"1.1","Capacity":"45000 mWh","Voltage":"11400 mV",
      "Chemistry":"LiP","ManufactureDate":"2021-06-15"})"));
  EXPECT_EQ(doc["Oem"], Json::parse(R"(["OEM one","OEM two"])"));
}

// Compares the serialized text, which pins the names, the order and the spacing of the summary in
// one go. The values are the ones the full document gives for the same table.
TEST_F(SmbiosTest, SummaryFromTable) {
  Fixture::Realistic().WriteSmbios3(dir_.str());
  const Json summary = GetBiosInfoFrom(dir_.str());
  EXPECT_EQ(JsonToText(summary),
            R"({"uuid":"00112233-4455-6677-8899-AABBCCDDEEFF","manufacturer":"Kavo Systems",)"
            R"("productname":"KS-9000","serial":"SYS-SERIAL-42","bios_date":"03/15/2023",)"
            R"("bios_release":"1.45","bios_version":"2.14.1","bios_vendor":"Kavo Firmware Inc.",)"
            R"("board_manufacturer":"Kavo Boards","board_productname":"KB-Z1",)"
            R"("board_serialnr":"BOARD-SN-7","board_assettag":"Asset 0001"})");
}

// Writes one table behind entry points of different generations. The structures stay the same, so
// any difference in the document comes from the version the entry point states.
TEST_F(SmbiosTest, OlderEntryPointsDecodeTheSameTable) {
  const Fixture fixture = Fixture::Realistic();
  // The reference is made in a folder of its own, so that no file of the 3.x layout is left in
  // dir_ for the steps below. The folder goes away when the lambda returns; the document stays
  // because it is returned by value.
  const Json reference = [&] {
    testing::TempDir other;
    fixture.WriteSmbios3(other.str());
    return GetSmbiosInfoFrom(other.str());
  }();

  fixture.WriteSmbios2(dir_.str(), 2, 8);
  Json doc = GetSmbiosInfoFrom(dir_.str());
  EXPECT_EQ(doc, reference);

  // Before 2.6 the UUID's first fields were read as stored.
  fixture.WriteSmbios2(dir_.str(), 2, 5);
  doc = GetSmbiosInfoFrom(dir_.str());
  EXPECT_EQ(doc["System"]["Uuid"], "33221100-5544-7766-8899-AABBCCDDEEFF");

  // The legacy entry point packs its version into one byte: 0x21 is 2.1. That is below 2.6, so the
  // UUID again comes out in stored order.
  fixture.WriteLegacy(dir_.str(), 0x21);
  doc = GetSmbiosInfoFrom(dir_.str());
  EXPECT_EQ(doc["Bios"]["Version"], "2.14.1");
  EXPECT_EQ(doc["System"]["Uuid"], "33221100-5544-7766-8899-AABBCCDDEEFF");

  // Without an entry point the table is walked to its end-of-table record.
  std::filesystem::remove(dir_ / "sys/firmware/dmi/tables/smbios_entry_point");
  // The version is now 0.0, yet the result must equal the 3.x reference, swapped UUID included. An
  // unknown version must therefore not be treated as one older than 2.6.
  doc = GetSmbiosInfoFrom(dir_.str());
  EXPECT_EQ(doc, reference);
}

TEST_F(SmbiosTest, StructureCountOfOldEntryPointEndsTheWalk) {
  // The 2.x entry point counts the structures; what follows is not read.
  Fixture fixture;
  // The arguments are the structure type, its handle, the bytes after the 4-byte header and the
  // strings. Strings are referred to by number from 1, so U8(1) means "Maker" and U8(2) means
  // "Model"; 0 stands for no string.
  fixture.Add(1, 1, Bytes().U8(1).U8(2).U8(0).U8(0), {"Maker", "Model"});
  fixture.Add(1, 2, Bytes().U8(1), {"Second"});
  // The table file holds both structures, but the entry point announces one, so the walk has to
  // stop before "Second".
  fixture.WriteSmbios2(dir_.str(), 2, 8, /*count=*/1);
  EXPECT_EQ(GetSmbiosInfoFrom(dir_.str())["System"]["Manufacturer"], "Maker");
}

TEST_F(SmbiosTest, NoFirmwareDataIsReported) {
  // Nothing under the root: the summary is twelve empty texts, the full
  // document raises the message users know.
  const Json summary = GetBiosInfoFrom(dir_.str());
  ASSERT_EQ(summary.size(), 12u);
  for (const auto& item : summary.items()) EXPECT_EQ(item.value(), "") << item.key();
  EXPECT_EQ(ThrownMessage<Exception>([&] { GetSmbiosInfoFrom(dir_.str()); }), kUnavailable);
  // The low-level reader reports absent data as nullopt instead of throwing. That lets the callers
  // above it choose between an empty summary and the "unavailable" message.
  EXPECT_FALSE(ReadRawSmbios(dir_.str()).has_value());
}

// Covers the getters without a root, which read the real machine and keep their result for the
// whole process. The expected outcome holds only where the kernel exposes no table.
TEST_F(SmbiosTest, ThisMachineWithoutFirmwareData) {
  // The test asks whether the file exists, not whether it can be read. A run without root rights
  // on ordinary PC hardware is therefore skipped as well.
  if (std::filesystem::exists("/sys/firmware/dmi/tables/DMI")) {
    GTEST_SKIP() << "this machine exposes SMBIOS tables";
  }
  EXPECT_EQ(ThrownMessage<Exception>([] { GetSmbiosInfo(); }), kUnavailable);
  // Checks the number of members but not their values, because the kernel's own texts may still
  // fill some of them.
  EXPECT_EQ(GetBiosInfo().size(), 12u);
}

// Goes through three states of the same folder: no table, a broken table, and a valid table with
// gaps. The kernel's text files stay in place throughout.
TEST_F(SmbiosTest, KernelTextsFillWhatTheTableCannotGive) {
  const std::string id = dir_ / "sys/class/dmi/id";
  // The kernel file has lower-case digits and a trailing newline; the summary must give the
  // upper-case form without the line end, as it does for a UUID from the table.
  testing::WriteFile(id + "/product_uuid", "00112233-4455-6677-8899-aabbccddeeff\n");
  testing::WriteFile(id + "/sys_vendor", "Kernel Vendor\n");
  testing::WriteFile(id + "/bios_vendor", "Kernel BIOS   \n");
  testing::WriteFile(id + "/board_name", "Kernel Board\n");
  // No tables at all (the usual case without root rights).
  SmbiosBasicInfo info = ReadSmbiosBasicInfo(dir_.str());
  EXPECT_EQ(info.uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(info.manufacturer, "Kernel Vendor");
  EXPECT_EQ(info.bios_vendor, "Kernel BIOS");
  EXPECT_EQ(info.board_product_name, "Kernel Board");
  // No file was written for the serial number, and a missing kernel text gives an empty string,
  // not an error.
  EXPECT_EQ(info.serial, "");

  // A malformed table never makes the summary fail.
  testing::WriteFile(dir_ / "sys/firmware/dmi/tables/DMI", std::string("\x01\x02", 2));
  // Two bytes cannot hold a 4-byte structure header, so decoding raises inside the reader. The
  // summary must swallow that and go on to the kernel's texts.
  info = ReadSmbiosBasicInfo(dir_.str());
  EXPECT_EQ(info.manufacturer, "Kernel Vendor");

  // The table wins where it has a text; the kernel fills the gaps.
  Fixture fixture;
  // Only the vendor has a string number; version and date are 0. With no system structure in the
  // table either, the manufacturer has to come from the kernel.
  fixture.Add(0, 0, Bytes().U8(1).U8(0).U16(0).U8(0), {"Table BIOS"});
  fixture.WriteSmbios3(dir_.str());
  info = ReadSmbiosBasicInfo(dir_.str());
  // Both sources have a BIOS vendor now, so this shows the precedence; the next line shows the gap
  // being filled.
  EXPECT_EQ(info.bios_vendor, "Table BIOS");
  EXPECT_EQ(info.manufacturer, "Kernel Vendor");
}

// A structure's length byte tells which fields it has, and old firmware stops early. Fields past
// that length must get defaults and must not be read from the strings that follow.
TEST_F(SmbiosTest, ShortStructuresOfOldFirmwareGiveDefaults) {
  Fixture fixture;
  // SMBIOS 2.0 sized BIOS and processor structures: no release bytes, no
  // cache handles, no counts.
  fixture.Add(0, 0, Bytes().U8(1).U8(2).U16(0xE000).U8(3).U8(0x0F).U64(0x80), {"Old", "1.0", "01/01/1999"});
  // The formatted part ends with the status byte 0x41 and the upgrade byte 0x04. Cache handles,
  // serial number and core counts would come after them, so they count as absent.
  fixture.Add(4, 4, Bytes().U8(1).U8(3).U8(0x0B).U8(2).U64(0).U8(0).U8(0x02).U16(66).U16(233).U16(233)
                        .U8(0x41).U8(0x04),
              {"Socket 7", "Intel"});
  // Holds one byte after the header, a string number of 0. The remaining board fields, the type
  // among them, lie beyond its end.
  fixture.Add(2, 2, Bytes().U8(0), {});
  fixture.WriteSmbios2(dir_.str(), 2, 0);
  const Json doc = GetSmbiosInfoFrom(dir_.str());
  // The ROM size byte counts 64 KB blocks less one: 0x0F gives (15 + 1) * 64 KB = 1024 KB, shown
  // as 1 MB.
  EXPECT_EQ(doc["Bios"]["RomSize"], "1 MB");
  EXPECT_EQ(doc["Bios"]["Release"], "");
  // The characteristics word 0x80 has bit 7 alone set, which is the PCI flag, so the list has a
  // single entry.
  EXPECT_EQ(doc["Bios"]["Characteristics"], Json::parse(R"(["Pci"])"));
  const Json& cpu = doc["Processor"][0];
  // The voltage byte 0x02 is a set of flags here, not a number of volts; bit 1 means 3.3 V.
  EXPECT_EQ(cpu["Voltage"], "3.3 V");
  EXPECT_EQ(cpu["Upgrade"], "ZifSocket");
  EXPECT_EQ(cpu["CoreCount"], 0);
  EXPECT_EQ(cpu["Serial"], "");
  // A processor without a cache still has the three cache members. Each is a placeholder record
  // with level 0, so readers of the document need not test whether the member exists.
  EXPECT_EQ(cpu["L1Cache"]["Level"], 0);
  EXPECT_EQ(cpu["L1Cache"]["Location"], "Unknown");
  EXPECT_EQ(cpu["L1Cache"]["Size"], "");
  EXPECT_EQ(cpu["L1Cache"]["SuportedSram"], Json::array());
  EXPECT_EQ(doc["Board"][0]["BoardType"], "Undefined");
  // No system structure at all: an empty record.
  EXPECT_EQ(doc["System"]["Uuid"], "");
  // A missing structure reads as value 0, which has the name "Reserved". It differs from
  // "Undefined", which is given for a value without a name, as BadReferencesFallBack shows.
  EXPECT_EQ(doc["System"]["WakupType"], "Reserved");
  // No security structure: every status unknown rather than "Disabled".
  EXPECT_EQ(doc["Security"]["PoweronPassword"], "Unknown");
}

// The structures here are well formed, but what they point to does not exist. Unlike the faults in
// MalformedDataGivesClearErrors, this must not raise.
TEST_F(SmbiosTest, BadReferencesFallBack) {
  Fixture fixture;
  // String indexes past the structure's strings read as empty texts.
  fixture.Add(1, 1, Bytes().U8(1).U8(7).U8(0xFF).U8(2).Fill(16, 0).U8(0xFE).U8(3).U8(9), {"Maker", "SN"});
  // A processor naming a cache handle that is no cache, and one that does
  // not exist.
  Bytes cpu = Bytes().U8(0).U8(3).U8(0x01).U8(0).U64(0).U8(0).U8(0).U16(0).U16(0).U16(0).U8(0).U8(0)
                  .U16(1)        // L1: the system structure's handle
                  .U16(0x7777)   // L2: no such structure
                  .U16(0xFFFF);  // L3: none
  // The structure has no strings, so every text number in it must be 0.
  fixture.Add(4, 4, cpu, {});
  fixture.WriteSmbios3(dir_.str());
  const Json doc = GetSmbiosInfoFrom(dir_.str());
  EXPECT_EQ(doc["System"]["Manufacturer"], "Maker");
  EXPECT_EQ(doc["System"]["ProductName"], "");
  EXPECT_EQ(doc["System"]["Version"], "");
  EXPECT_EQ(doc["System"]["Serial"], "SN");
  EXPECT_EQ(doc["System"]["Uuid"], "");  // all zero: no UUID
  // The wake-up byte is 0xFE, outside the named values. The string numbers after it, 3 and 9, are
  // out of range because the structure has two strings.
  EXPECT_EQ(doc["System"]["WakupType"], "Undefined");
  EXPECT_EQ(doc["System"]["Sku"], "");
  EXPECT_EQ(doc["System"]["Family"], "");
  // The three handles fail for different reasons: a structure of the wrong type, no structure, and
  // the "none" marker. All must end in the same level 0 placeholder.
  for (const char* level : {"L1Cache", "L2Cache", "L3Cache"}) {
    EXPECT_EQ(doc["Processor"][0][level]["Level"], 0) << level;
  }
}

TEST_F(SmbiosTest, StringsAreCleaned) {
  Fixture fixture;
  // The second text is "Tab", a tab, "here" and a DEL byte, nine bytes in all. Each control byte
  // becomes one dot, so the length stays the same; blanks are trimmed at both ends, and a text of
  // blanks becomes empty.
  fixture.Add(1, 1, Bytes().U8(1).U8(2).U8(3), {"  Padded   ", std::string("Tab\there\x7f", 9), "   "});
  fixture.WriteSmbios3(dir_.str());
  const Json doc = GetSmbiosInfoFrom(dir_.str());
  EXPECT_EQ(doc["System"]["Manufacturer"], "Padded");
  EXPECT_EQ(doc["System"]["ProductName"], "Tab.here.");
  EXPECT_EQ(doc["System"]["Version"], "");
}

// Each case breaks one thing and keeps the rest valid enough for the reader to get as far as the
// check in question.
TEST_F(SmbiosTest, MalformedDataGivesClearErrors) {
  const std::string table_path = dir_ / "sys/firmware/dmi/tables/DMI";
  const std::string entry_path = dir_ / "sys/firmware/dmi/tables/smbios_entry_point";
  const Fixture good = Fixture::Realistic();
  const std::vector<uint8_t> good_table = good.Table();

  // One kind of damage, with the file and the phrase the message must contain. Matching a part of
  // the text leaves the rest of the wording free.
  struct Case {
    const char* name;
    std::vector<uint8_t> entry;  // empty: no entry point file
    std::vector<uint8_t> table;
    const char* path;            // the file the message must name
    const char* expected;        // part of the message
  };
  // XOR with a non-zero value always changes the byte, so the sum over the entry point can no
  // longer come out right. `at` throws if the offset lies outside the data.
  auto flipped = [](std::vector<uint8_t> bytes, size_t off) {
    bytes.at(off) ^= 0x5A;
    return bytes;
  };
  // Ten bytes less removes the end-of-table record and cuts into the structure before it. One case
  // below catches this by the announced size, another by walking the table.
  std::vector<uint8_t> cut_table(good_table.begin(), good_table.end() - 10);
  // The arguments are major and minor version, table size and structure count.
  std::vector<uint8_t> bad_intermediate = Fixture::EntryPoint2(2, 8, 100, 3);
  bad_intermediate[17] = 'X';
  // Without new checksums the reader would stop at the checksum error and never reach the missing
  // inner anchor.
  Fixture::Resum(bad_intermediate);
  // The checksum is left stale on purpose of the case: the length message is expected, so the
  // declared length has to be checked before the bytes are summed.
  std::vector<uint8_t> long_declared = Fixture::EntryPoint2(2, 8, 100, 3);
  long_declared[5] = 0x40;  // more than the 31 bytes there are

  // The tiny tables can be traced by hand. In {1, 4, 0, 0, 0, 0, 2, 4} the first structure takes
  // its 4-byte header and the two zeros that end its strings, so 2 bytes remain at offset 6, too
  // few for a header. In {1, 5, 0, 0, 1, 'a', 'b', 0} the string ends but the second zero that
  // closes the list is missing. The size 4096 in a 3.x entry point is an upper limit, so these
  // short files are not rejected for their size.
  const Case cases[] = {
      {"unknown anchor", {'_', 'X', 'X', '_', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, good_table,
       "smbios_entry_point", "unknown anchor"},
      {"bad checksum", flipped(Fixture::EntryPoint3(3, 3, 4096), 9), good_table,
       "smbios_entry_point", "bad checksum"},
      {"short 64-bit entry point", {'_', 'S', 'M', '3', '_', 0, 0x18, 3}, good_table,
       "smbios_entry_point", "needs at least 24 bytes"},
      {"length byte beyond the file", long_declared, good_table, "smbios_entry_point",
       "it declares 64 and the file holds 31"},
      {"no intermediate anchor", bad_intermediate, good_table, "smbios_entry_point", "\"_DMI_\" anchor"},
      {"empty table announced", Fixture::EntryPoint3(3, 3, 0), good_table, "smbios_entry_point",
       "empty structure table"},
      {"table shorter than announced",
       Fixture::EntryPoint2(2, 8, static_cast<uint16_t>(good_table.size()), 20), cut_table, "DMI",
       "the entry point announces"},
      {"empty table file", Fixture::EntryPoint3(3, 3, 4096), {}, "DMI", "the table is empty"},
      {"length below header", Fixture::EntryPoint3(3, 3, 4096), {1, 2, 0, 0, 0, 0}, "DMI",
       "less than its own 4-byte header"},
      {"structure beyond the end", Fixture::EntryPoint3(3, 3, 4096), {1, 40, 0, 0, 1, 2, 0, 0}, "DMI",
       "needs 40 bytes, only 8 are left"},
      {"strings not terminated", Fixture::EntryPoint3(3, 3, 4096), {1, 5, 0, 0, 1, 'a', 'b', 0}, "DMI",
       "not terminated before the end of the table"},
      {"no room for a header", Fixture::EntryPoint3(3, 3, 4096), {1, 4, 0, 0, 0, 0, 2, 4}, "DMI",
       "2 bytes left at offset 6"},
      {"cut table without end record", Fixture::EntryPoint3(3, 3, 4096), cut_table, "DMI", "Truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files first, so that no entry point or table is carried over into
    // this one.
    std::filesystem::remove_all(dir_.path() / "sys");
    // Built from iterators, because the bytes contain zeros at which a C string would end.
    testing::WriteFile(table_path, std::string(c.table.begin(), c.table.end()));
    if (!c.entry.empty()) testing::WriteFile(entry_path, std::string(c.entry.begin(), c.entry.end()));
    const std::string message = ThrownMessage<Exception>([&] { GetSmbiosInfoFrom(dir_.str()); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // The message must hold the path under the given root, not just a file name.
    EXPECT_NE(message.find(dir_.str()), std::string::npos) << message;
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
    // The summary never fails on bad data.
    EXPECT_EQ(GetBiosInfoFrom(dir_.str()).size(), 12u);
  }
}

TEST_F(SmbiosTest, ReadErrorsNameTheFile) {
  // A directory stands where the table file should be. It exists and permissions do not matter, so
  // it is neither "missing" nor "not allowed" and must surface as a read error, even when the
  // tests run as root.
  std::filesystem::create_directories(dir_.path() / "sys/firmware/dmi/tables/DMI");
  const std::string message = ThrownMessage<Exception>([&] { GetSmbiosInfoFrom(dir_.str()); });
  EXPECT_NE(message.find("Unable to read SMBIOS file"), std::string::npos) << message;
  EXPECT_NE(message.find("tables/DMI"), std::string::npos) << message;
}

// Every prefix of a realistic table, and many randomly damaged copies, must
// either decode or raise our exception: never crash, never read outside the
// data (run this under AddressSanitizer or valgrind to see the latter).
TEST_F(SmbiosTest, DamagedTablesNeverReadOutOfBounds) {
  const std::vector<uint8_t> table = Fixture::Realistic().Table();
  // Both a document and our own exception count as success. An exception of another type leaves
  // the lambda and fails the test.
  auto decode = [](std::vector<uint8_t> bytes, uint32_t count) {
    RawSmbios raw;
    raw.table_path = "fixture";
    raw.major = 3;
    raw.structure_count = count;
    raw.table = std::move(bytes);
    try {
      const Json doc = DecodeSmbios(raw);
      // Turning the document into text makes the test also cover the output of damaged strings,
      // not just the decoding.
      return JsonToText(doc).size() > 0;
    } catch (const Exception&) {
      return true;
    }
  };
  size_t decoded_prefixes = 0;
  // Runs from the empty table up to and including the full one.
  for (size_t n = 0; n <= table.size(); ++n) {
    std::vector<uint8_t> prefix(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n));
    // Exact-size copy, so a read one byte too far lands outside the block.
    ASSERT_TRUE(decode(prefix, 0));
    // Decodes the prefix a second time, because the lambda returns true for either outcome and
    // cannot tell which prefixes were accepted.
    RawSmbios raw;
    raw.table = prefix;
    try {
      DecodeSmbios(raw);
      ++decoded_prefixes;
    } catch (const Exception&) {
    }
  }
  // Only prefixes ending exactly between structures decode.
  EXPECT_GT(decoded_prefixes, 5u);
  // A table that stops at a structure boundary is accepted even without its end record. If cuts
  // inside a structure went unnoticed, nearly every prefix would decode and the count would exceed
  // this limit.
  EXPECT_LT(decoded_prefixes, 40u);

  // The fixed seed repeats the same damage on every run. The C++ standard defines the output of
  // mt19937, and the code takes remainders instead of using library distributions, so a failing
  // round can be reproduced elsewhere.
  std::mt19937 random(20240229);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> damaged = table;
    // Gives 1 to 8 writes. Two may hit the same byte, or write the value already there, so a round
    // can change fewer bytes.
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < flips; ++f) {
      damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    }
    // Every third round is cut as well. The new size is 0 to size - 1, so at least one byte is
    // always lost.
    if (round % 3 == 0) {
      damaged.resize(random() % damaged.size());
      damaged.shrink_to_fit();  // so a read past the end leaves the block
    }
    // Odd rounds walk to the end-of-table record; even rounds pass a count of 0 to 39, where 0
    // again means no count. This covers both ways of ending the walk.
    ASSERT_TRUE(decode(damaged, round % 2 ? 0 : random() % 40));
  }
}

}  // namespace
}  // namespace kavo
