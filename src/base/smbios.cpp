/*
 * Reads the SMBIOS firmware tables that Linux exposes under /sys and turns them into a JSON
 * document or a short summary. ReadRawSmbios checks the entry point and loads the table,
 * SplitStructures cuts it into structures, and Decoder maps their fields to named JSON members.
 * The structures keep views into the raw table, so that must outlive them. The detailed path
 * throws on malformed or unavailable data; the summary path swallows such errors and fills gaps
 * from the kernel's texts in /sys/class/dmi/id. Results for the real root are read once and kept
 * for the process.
 */
#include "base/smbios.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "resources/smbios_messages.h"

namespace kavo {

namespace {

// The paths carry no leading slash on purpose: joining an absolute path with std::filesystem would
// drop the root in front of it.
constexpr std::string_view kEntryPointFile = "sys/firmware/dmi/tables/smbios_entry_point";
constexpr std::string_view kTableFile = "sys/firmware/dmi/tables/DMI";
constexpr std::string_view kDmiIdFolder = "sys/class/dmi/id";

// An SMBIOS 3 table may in theory reach 4 GiB; real ones stay far below
// 1 MiB. Anything this large is not firmware data.
constexpr size_t kMaxTableSize = 16u << 20;
// Cap for the entry point and for the kernel's short texts. A larger file makes ReadFirmwareFile
// throw.
constexpr size_t kMaxSmallFileSize = 4096;

// Structure type that closes the table. SplitStructures keeps this structure in its result and
// then stops.
constexpr uint8_t kEndOfTable = 127;

// Places a relative path under the given root, so the same code can read a copied /sys tree. An
// empty root means "/": "/tmp/r" with kDmiIdFolder gives "/tmp/r/sys/class/dmi/id".
std::string JoinRoot(const std::string& root, std::string_view relative) {
  return (std::filesystem::path(root.empty() ? "/" : root) / relative).string();
}

// Owns one descriptor and closes it on scope exit, which covers the returns and throws inside the
// read loop. Copying is deleted because two owners would close the same number twice, perhaps
// after it had been given to another file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The errors that mean "not available here" rather than "broken". ENOTDIR belongs to them because
// a part of the path may exist as something other than a folder.
bool IsNoAccess(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM; }

// The content of a firmware file; nullopt when it is missing or the process
// may not read it (the tables are root-only). Other failures throw.
std::optional<std::string> ReadFirmwareFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, since building the message could change it.
    const int err = errno;
    if (IsNoAccess(err)) return std::nullopt;
    throw Exception(FormatUtf8("Unable to open SMBIOS file \"%\": %", path, ErrnoText(err)));
  }
  // Takes ownership only after the failure check, so from here on each way out closes the file.
  FileDescriptor file(fd);
  std::string data;
  char buffer[16384];
  // A read may return fewer bytes than asked for, so the loop goes on until a read gives 0, the
  // end of the file.
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (err == EINTR) continue;
      // The right to read can also be refused here, after a successful open, and is reported the
      // same way as at open.
      if (err == EACCES || err == EPERM) return std::nullopt;
      throw Exception(FormatUtf8("Unable to read SMBIOS file \"%\": %", path, ErrnoText(err)));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // Tested after appending, so the buffer can exceed the limit by at most one chunk of 16384
    // bytes. A file of exactly the limit is accepted.
    if (data.size() > limit) {
      throw Exception(FormatUtf8("SMBIOS file \"%\" is larger than % bytes", path, limit));
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// Entry point

struct EntryPoint {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t table_length = 0;
  bool length_is_maximum = false;  // SMBIOS 3: the table may end earlier
  uint32_t structure_count = 0;    // 0 when the entry point does not say
};

// Reads two bytes, low byte first: 34 12 gives 0x1234. The casts to uint8_t matter because char
// may be signed, and 0x80 or above would otherwise spread sign bits over the high byte. There is
// no bounds check; the caller guarantees off + 1 is inside.
uint16_t LittleWord(std::string_view d, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[off]) | (static_cast<uint8_t>(d[off + 1]) << 8));
}

// Built from two words, the low one first: 78 56 34 12 gives 0x12345678. The caller guarantees
// four bytes at off.
uint32_t LittleDword(std::string_view d, size_t off) {
  return static_cast<uint32_t>(LittleWord(d, off)) | (static_cast<uint32_t>(LittleWord(d, off + 2)) << 16);
}

// Adds the bytes modulo 256, so 0xFF followed by 0x01 sums to zero. The range must lie inside the
// data, which ParseEntryPoint checks first.
bool ChecksumIsZero(std::string_view d, size_t start, size_t length) {
  uint8_t sum = 0;
  for (size_t i = start; i < start + length; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(d[i]));
  return sum == 0;
}

// Tells the three forms apart by their anchor text and copies version, table length and structure
// count from the offsets of that form. Either it returns an entry point with a table length above
// zero, or it throws with the path and the reason.
EntryPoint ParseEntryPoint(std::string_view data, const std::string& path) {
  // This lambda does not return: it throws each time. The code after a failed check relies on that
  // and reads its offsets without testing again.
  auto fail = [&](const std::string& why) -> void {
    throw Exception(FormatUtf8("Malformed SMBIOS entry point \"%\": %", path, why));
  };
  // Each form has a fixed minimum size and a length (or fixed size) whose
  // bytes must sum to zero.
  auto check_size = [&](size_t declared, size_t minimum, const char* form) {
    // The lower bound makes the fixed offsets read later valid; the upper bound keeps the checksum
    // loop inside the file. Both must hold before ChecksumIsZero runs.
    if (declared < minimum || declared > data.size()) {
      fail(FormatUtf8("the % entry point needs at least % bytes, it declares % and the file holds %",
                      form, minimum, declared, data.size()));
    }
    if (!ChecksumIsZero(data, 0, declared)) fail("bad checksum");
  };

  EntryPoint ep;
  if (data.starts_with("_SM3_")) {
    // The anchor guarantees five bytes only, so the length byte at offset 6 may be missing.
    // Passing 0 then fails the minimum of 24 bytes and gives the normal error instead of a read
    // past the end.
    check_size(data.size() > 6 ? static_cast<uint8_t>(data[6]) : 0, 0x18, "64-bit");
    ep.major = static_cast<uint8_t>(data[7]);
    ep.minor = static_cast<uint8_t>(data[8]);
    // For this form the field is an upper limit for the table size, not its exact size, so
    // ReadRawSmbios accepts a shorter file when the flag below is set.
    ep.table_length = LittleDword(data, 12);
    ep.length_is_maximum = true;
  } else if (data.starts_with("_SM_")) {
    // 0x1E is a length some firmware wrote after a misprint in SMBIOS 2.1;
    // the structure is 31 bytes all the same.
    if (data.size() < 0x1F) fail(FormatUtf8("the 32-bit entry point needs 31 bytes, the file holds %", data.size()));
    check_size(static_cast<uint8_t>(data[5]), 0x1E, "32-bit");
    if (data.substr(16, 5) != "_DMI_") fail("no \"_DMI_\" anchor at offset 16");
    // The inner part has a checksum of its own over bytes 16 to 30. Reaching byte 30 is why 31
    // bytes were demanded above, even when 30 are declared.
    if (!ChecksumIsZero(data, 16, 15)) fail("bad checksum of the intermediate \"_DMI_\" part");
    ep.major = static_cast<uint8_t>(data[6]);
    ep.minor = static_cast<uint8_t>(data[7]);
    ep.table_length = LittleWord(data, 22);
    ep.structure_count = LittleWord(data, 28);
  } else if (data.starts_with("_DMI_")) {
    // The legacy form has no length byte, so its fixed size of 15 serves as both declared size and
    // minimum.
    check_size(15, 15, "legacy");
    ep.table_length = LittleWord(data, 6);
    ep.structure_count = LittleWord(data, 12);
    // The version is packed as two decimal digits in one byte, one per half: 0x24 means 2.4.
    const uint8_t bcd = static_cast<uint8_t>(data[14]);
    ep.major = bcd >> 4;
    ep.minor = bcd & 0x0F;
  } else {
    fail("unknown anchor (neither \"_SM3_\", \"_SM_\" nor \"_DMI_\")");
  }
  if (ep.table_length == 0) fail("it announces an empty structure table");
  return ep;
}

// ---------------------------------------------------------------------------
// Structures

// One structure of the table: its formatted area (header included) and its
// strings. Fields past the formatted area are absent and read as 0 or "":
// older firmware writes shorter structures.
struct Structure {
  // Type, length and handle are copies of the 4-byte header; offsets given to the readers below
  // count from the start of that header.
  uint8_t type = 0;
  uint8_t length = 0;
  uint16_t handle = 0;
  // A view into RawSmbios::table, not a copy. It dangles once that vector is destroyed or
  // reallocated.
  std::span<const uint8_t> formatted;
  // Copies in table order, already cleaned by CleanText, so they do not depend on the raw table.
  std::vector<std::string> strings;

  // Whether a field of this size lies fully inside the formatted area. Callers use it where an
  // absent field must be told from one that holds 0.
  bool Has(size_t off, size_t size) const { return off + size <= formatted.size(); }
  // The readers return 0 for an absent field, and the wider ones do so when even one byte is
  // missing. In a structure of 0x1B bytes, Byte(0x1A) is the last real one and Byte(0x1B) reads 0.
  uint8_t Byte(size_t off) const { return Has(off, 1) ? formatted[off] : 0; }
  uint16_t Word(size_t off) const {
    return Has(off, 2) ? static_cast<uint16_t>(formatted[off] | (formatted[off + 1] << 8)) : 0;
  }
  uint32_t Dword(size_t off) const {
    return Has(off, 4) ? static_cast<uint32_t>(Word(off)) | (static_cast<uint32_t>(Word(off + 2)) << 16) : 0;
  }
  uint64_t Qword(size_t off) const {
    return Has(off, 8) ? static_cast<uint64_t>(Dword(off)) | (static_cast<uint64_t>(Dword(off + 4)) << 32) : 0;
  }
  // The string whose 1-based index is stored at `off`; "" for index 0 (no
  // string) and for an index past the structure's strings.
  std::string Text(size_t off) const {
    // An absent index byte reads as 0 and so falls under the "no string" case as well.
    const uint8_t index = Byte(off);
    if (index == 0 || index > strings.size()) return {};
    return strings[index - 1];
  }
};

// Firmware strings are padded with blanks more often than not, and now and
// then hold control bytes; the kernel's own texts are trimmed the same way,
// so both sources agree.
std::string CleanText(std::string_view raw) {
  // Trimming comes first, so that padding at the ends is removed; in the other order control bytes
  // there would turn into dots and stay. Bytes of 0x80 and above pass unchanged.
  std::string text(TrimBlanksAndControls(raw));
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' || u == 0x7F) c = '.';
  }
  return text;
}

// Walks the table from offset 0 and returns the structures in table order. The walk ends at the
// announced count, after the end-of-table structure, or at the end of the data, whichever comes
// first. A structure that does not fit makes the whole call throw instead of giving a partial
// list.
std::vector<Structure> SplitStructures(const RawSmbios& raw) {
  const std::vector<uint8_t>& t = raw.table;
  const size_t end = t.size();
  auto truncated = [&](const std::string& why) -> void {
    throw Exception(FormatUtf8("Truncated SMBIOS table \"%\": %", raw.table_path, why));
  };
  if (end == 0) truncated("the table is empty");

  std::vector<Structure> result;
  size_t pos = 0;
  while (pos < end) {
    // A count of 0 means the entry point did not give one, so it must not stop the walk.
    if (raw.structure_count != 0 && result.size() >= raw.structure_count) break;
    // The type, length and handle read below need four bytes.
    if (end - pos < 4) {
      truncated(FormatUtf8("% bytes left at offset %, too few for a structure header", end - pos, pos));
    }
    Structure s;
    s.type = t[pos];
    s.length = t[pos + 1];
    s.handle = static_cast<uint16_t>(t[pos + 2] | (t[pos + 3] << 8));
    // A length below 4 would put the start of the strings inside the header, so it is refused as
    // malformed rather than truncated.
    if (s.length < 4) {
      throw Exception(FormatUtf8(
          "Malformed SMBIOS table \"%\": the structure of type % at offset % declares % bytes, "
          "less than its own 4-byte header",
          raw.table_path, s.type, pos, s.length));
    }
    // Compares with the bytes left instead of adding to pos, and must pass before the span over
    // the formatted area is made.
    if (s.length > end - pos) {
      truncated(FormatUtf8("the structure of type % at offset % needs % bytes, only % are left",
                           s.type, pos, s.length, end - pos));
    }
    s.formatted = std::span<const uint8_t>(t.data() + pos, s.length);

    // The strings follow, each ended by a NUL, the set ended by one more.
    const size_t strings_begin = pos + s.length;
    // Searches for the first pair of NULs. A structure without strings has the pair right after
    // its formatted area, so terminator stays at strings_begin and no string is added: a 4-byte
    // structure at offset 0 is followed by the next one at 6.
    size_t terminator = strings_begin;
    while (terminator + 1 < end && !(t[terminator] == 0 && t[terminator + 1] == 0)) ++terminator;
    // The search ran out of data with no room left for a pair, so the strings are incomplete.
    if (terminator + 1 >= end) {
      truncated(FormatUtf8("the strings of the structure of type % at offset % are not "
                           "terminated before the end of the table",
                           s.type, pos));
    }
    size_t start = strings_begin;
    // Cuts the strings at single NULs. For the bytes "A", NUL, "BC", NUL, NUL the terminator is at
    // 4: the first string covers byte 0, the second bytes 2 and 3, and the next structure starts
    // at 6.
    while (start < terminator) {
      size_t stop = start;
      while (stop < terminator && t[stop] != 0) ++stop;
      s.strings.push_back(CleanText(
          std::string_view(reinterpret_cast<const char*>(t.data() + start), stop - start)));
      start = stop + 1;
    }
    // Noted before the move below, so nothing has to be read from a moved-from structure.
    const bool last = s.type == kEndOfTable;
    result.push_back(std::move(s));
    pos = terminator + 2;
    // Bytes after the end-of-table structure are ignored. This matters for SMBIOS 3, whose
    // announced length may be larger than the real table.
    if (last) break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Names of the enumerated and flag values (DMTF SMBIOS reference)

struct Name {
  uint16_t value;  // the value, or the bit number of a flag
  const char* text;
};

// Shown for a value that the name table lacks, so a code from newer firmware gives a text and not
// an error.
constexpr const char* kUndefinedName = "Undefined";

// Linear search, so the tables may have gaps and need no order. An absent field arrives here as 0:
// tables that start at 1 then give "Undefined", others the name they list for 0.
std::string EnumText(std::span<const Name> names, unsigned value) {
  for (const Name& n : names) {
    if (n.value == value) return n.text;
  }
  return kUndefinedName;
}

// Adds to an existing array, which lets Bios gather three fields into one list. Names come out in
// table order, and set bits without a name are skipped.
void AppendFlagTexts(Json& array, std::span<const Name> names, uint64_t bits) {
  for (const Name& n : names) {
    // The bound comes first because shifting a 64-bit value by 64 or more is undefined.
    if (n.value < 64 && (bits >> n.value) & 1) array.push_back(n.text);
  }
}

// The result is an array even when no bit is set, so readers find "[]" and not null.
Json FlagTexts(std::span<const Name> names, uint64_t bits) {
  Json array = Json::array();
  AppendFlagTexts(array, names, bits);
  return array;
}

// Bit numbers in the 64-bit field at offset 0x0A of the BIOS structure. The two extension tables
// below count from 0 again because each belongs to a byte of its own, at 0x12 and 0x13.
constexpr Name kBiosFlags[] = {
    {2, "Unknown"}, {3, "NotSupported"}, {4, "Isa"}, {5, "Mca"}, {6, "Eisa"}, {7, "Pci"},
    {8, "Pcmcia"}, {9, "PlugAndPlay"}, {10, "Apm"}, {11, "Upgradeable"}, {12, "Shadowing"},
    {13, "VlVesa"}, {14, "Escd"}, {15, "BootFromCd"}, {16, "SelectableBoot"},
    {17, "RomSocketed"}, {18, "BootFromPcmcia"}, {19, "Edd"}, {20, "NecFloppy"},
    {21, "ToshibaFloppy"}, {22, "Floppy525_360K"}, {23, "Floppy525_1200K"},
    {24, "Floppy35_720K"}, {25, "Floppy35_2880K"}, {26, "PrintScreen"}, {27, "Keyboard8042"},
    {28, "SerialServices"}, {29, "PrinterServices"}, {30, "CgaMonoVideo"}, {31, "NecPc98"},
};
constexpr Name kBiosFlagsExtension1[] = {
    {0, "Acpi"}, {1, "UsbLegacy"}, {2, "Agp"}, {3, "I2oBoot"}, {4, "Ls120Boot"},
    {5, "AtapiZipBoot"}, {6, "Ieee1394Boot"}, {7, "SmartBattery"},
};
constexpr Name kBiosFlagsExtension2[] = {
    {0, "BbsBoot"}, {1, "NetworkBootKey"}, {2, "TargetedContentDistribution"},
    {3, "Uefi"}, {4, "VirtualMachine"}, {5, "ManufacturingModeSupported"},
    {6, "ManufacturingModeEnabled"},
};
// Has an entry for 0, so a system structure too short for this field, or a missing one, shows
// "Reserved" and not "Undefined".
constexpr Name kSystemWakeup[] = {
    {0, "Reserved"}, {1, "Other"}, {2, "Unknown"}, {3, "ApmTimer"}, {4, "ModemRing"},
    {5, "LanRemote"}, {6, "PowerSwitch"}, {7, "PciPme"}, {8, "AcPowerRestored"},
};
constexpr Name kBoardFeatures[] = {
    {0, "HostingBoard"}, {1, "RequiresDaughterBoard"}, {2, "Removable"}, {3, "Replaceable"},
    {4, "HotSwappable"},
};
constexpr Name kBoardTypes[] = {
    {1, "Unknown"}, {2, "Other"}, {3, "ServerBlade"}, {4, "ConnectivitySwitch"},
    {5, "SystemManagementModule"}, {6, "ProcessorModule"}, {7, "IOModule"},
    {8, "MemoryModule"}, {9, "DaughterBoard"}, {10, "MotherBoard"},
    {11, "ProcessorMemoryModule"}, {12, "ProcessorIOModule"}, {13, "InterconnectBoard"},
};
constexpr Name kChassisTypes[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Desktop"}, {4, "LowProfileDesktop"}, {5, "PizzaBox"},
    {6, "MiniTower"}, {7, "Tower"}, {8, "Portable"}, {9, "Laptop"}, {10, "Notebook"},
    {11, "HandHeld"}, {12, "DockingStation"}, {13, "AllInOne"}, {14, "SubNotebook"},
    {15, "SpaceSaving"}, {16, "LunchBox"}, {17, "MainServerChassis"}, {18, "ExpansionChassis"},
    {19, "SubChassis"}, {20, "BusExpansionChassis"}, {21, "PeripheralChassis"},
    {22, "RaidChassis"}, {23, "RackMountChassis"}, {24, "SealedCasePc"},
    {25, "MultiSystemChassis"}, {26, "CompactPci"}, {27, "AdvancedTca"}, {28, "Blade"},
    {29, "BladeEnclosure"}, {30, "Tablet"}, {31, "Convertible"}, {32, "Detachable"},
    {33, "IotGateway"}, {34, "EmbeddedPc"}, {35, "MiniPc"}, {36, "StickPc"},
};
// Shared by the boot, power and thermal state of the chassis.
constexpr Name kChassisStates[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Safe"}, {4, "Warning"}, {5, "Critical"},
    {6, "NonRecoverable"},
};
constexpr Name kChassisSecurity[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "None"}, {4, "ExternalInterfaceLockedOut"},
    {5, "ExternalInterfaceEnabled"},
};
// Two-bit codes taken from the cache configuration word. Code 3 doubles as the answer when that
// word is absent; the same holds for the modes below.
constexpr Name kCacheLocations[] = {
    {0, "Internal"}, {1, "External"}, {2, "Reserved"}, {3, "Unknown"},
};
constexpr Name kCacheModes[] = {
    {0, "WriteThrough"}, {1, "WriteBack"}, {2, "VariesWithMemoryAddress"}, {3, "Unknown"},
};
// Bit numbers, not codes: Cache reads them with FlagTexts, for the current and the supported SRAM
// type alike.
constexpr Name kCacheSramTypes[] = {
    {0, "Other"}, {1, "Unknown"}, {2, "NonBurst"}, {3, "Burst"}, {4, "PipelineBurst"},
    {5, "Synchronous"}, {6, "Asynchronous"},
};
constexpr Name kCacheEcc[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "None"}, {4, "Parity"}, {5, "SingleBitEcc"},
    {6, "MultiBitEcc"},
};
constexpr Name kCacheTypes[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Instruction"}, {4, "Data"}, {5, "Unified"},
};
constexpr Name kCacheAssociativity[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "DirectMapped"}, {4, "TwoWay"}, {5, "FourWay"},
    {6, "FullyAssociative"}, {7, "EightWay"}, {8, "SixteenWay"}, {9, "TwelveWay"},
    {10, "TwentyFourWay"}, {11, "ThirtyTwoWay"}, {12, "FortyEightWay"}, {13, "SixtyFourWay"},
    {14, "TwentyWay"},
};
constexpr Name kProcessorTypes[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Central"}, {4, "Math"}, {5, "Dsp"}, {6, "Video"},
};
// Codes of the low three bits of the status byte. 5 and 6 have no entry and read as "Undefined".
constexpr Name kProcessorStatus[] = {
    {0, "Unknown"}, {1, "Enabled"}, {2, "DisabledByUser"}, {3, "DisabledByBios"},
    {4, "Idle"}, {7, "Other"},
};
constexpr Name kProcessorUpgrades[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "DaughterBoard"}, {4, "ZifSocket"},
    {5, "ReplaceablePiggyBack"}, {6, "None"}, {7, "LifSocket"}, {8, "Slot1"}, {9, "Slot2"},
    {10, "Socket370"}, {11, "SlotA"}, {12, "SlotM"}, {13, "Socket423"}, {14, "SocketA"},
    {15, "Socket478"}, {16, "Socket754"}, {17, "Socket940"}, {18, "Socket939"},
    {19, "SocketmPGA604"}, {20, "SocketLGA771"}, {21, "SocketLGA775"}, {22, "SocketS1"},
    {23, "SocketAM2"}, {24, "SocketF"}, {25, "SocketLGA1366"}, {26, "SocketG34"},
    {27, "SocketAM3"}, {28, "SocketC32"}, {29, "SocketLGA1156"}, {30, "SocketLGA1567"},
    {31, "SocketPGA988A"}, {32, "SocketBGA1288"}, {33, "SocketrPGA988B"},
    {34, "SocketBGA1023"}, {35, "SocketBGA1224"}, {36, "SocketLGA1155"},
    {37, "SocketLGA1356"}, {38, "SocketLGA2011"}, {39, "SocketFS1"}, {40, "SocketFS2"},
    {41, "SocketFM1"}, {42, "SocketFM2"}, {43, "SocketLGA2011_3"}, {44, "SocketLGA1356_3"},
    {45, "SocketLGA1150"}, {46, "SocketBGA1168"}, {47, "SocketBGA1234"},
    {48, "SocketBGA1364"}, {49, "SocketAM4"}, {50, "SocketLGA1151"}, {51, "SocketBGA1356"},
    {52, "SocketBGA1440"}, {53, "SocketBGA1515"}, {54, "SocketLGA3647_1"}, {55, "SocketSP3"},
    {56, "SocketSP3r2"}, {57, "SocketLGA2066"}, {58, "SocketBGA1392"}, {59, "SocketBGA1510"},
    {60, "SocketBGA1528"}, {61, "SocketLGA4189"}, {62, "SocketLGA1200"},
    {63, "SocketLGA4677"}, {64, "SocketLGA1700"}, {65, "SocketBGA1744"},
    {66, "SocketBGA1781"}, {67, "SocketBGA1211"}, {68, "SocketBGA2422"},
    {69, "SocketLGA1211"}, {70, "SocketLGA2422"}, {71, "SocketLGA5773"},
    {72, "SocketBGA5773"}, {73, "SocketAM5"}, {74, "SocketSP5"}, {75, "SocketSP6"},
    {76, "SocketBGA883"}, {77, "SocketBGA1190"}, {78, "SocketBGA4129"},
    {79, "SocketLGA4710"}, {80, "SocketLGA7529"},
};
// Bit numbers in the characteristics word at 0x26.
constexpr Name kProcessorFlags[] = {
    {1, "Unknown"}, {2, "Capable64Bit"}, {3, "MultiCore"}, {4, "HardwareThread"},
    {5, "ExecuteProtection"}, {6, "EnhancedVirtualization"}, {7, "PowerPerformanceControl"},
    {8, "Capable128Bit"}, {9, "Arm64SocId"},
};
// Used for the internal and the external end of a port. The numbering jumps from 35 to 0xA0, which
// the linear search in EnumText allows.
constexpr Name kConnectorTypes[] = {
    {0, "None"}, {1, "Centronics"}, {2, "MiniCentronics"}, {3, "Proprietary"},
    {4, "Db25PinMale"}, {5, "Db25PinFemale"}, {6, "Db15PinMale"}, {7, "Db15PinFemale"},
    {8, "Db9PinMale"}, {9, "Db9PinFemale"}, {10, "Rj11"}, {11, "Rj45"},
    {12, "MiniScsi50Pin"}, {13, "MiniDin"}, {14, "MicroDin"}, {15, "Ps2"}, {16, "Infrared"},
    {17, "HpHil"}, {18, "AccessBusUsb"}, {19, "SsaScsi"}, {20, "CircularDin8Male"},
    {21, "CircularDin8Female"}, {22, "OnBoardIde"}, {23, "OnBoardFloppy"},
    {24, "DualInline9Pin"}, {25, "DualInline25Pin"}, {26, "DualInline50Pin"},
    {27, "DualInline68Pin"}, {28, "OnBoardSoundInputCdRom"}, {29, "MiniCentronicsType14"},
    {30, "MiniCentronicsType26"}, {31, "MiniJackHeadphones"}, {32, "Bnc"}, {33, "Ieee1394"},
    {34, "SasSataPlugReceptacle"}, {35, "UsbTypeCReceptacle"}, {0xA0, "Pc98"},
    {0xA1, "Pc98Hireso"}, {0xA2, "PcH98"}, {0xA3, "Pc98Note"}, {0xA4, "Pc98Full"},
    {0xFF, "Other"},
};
constexpr Name kConnectorPorts[] = {
    {0, "None"}, {1, "ParallelXtAt"}, {2, "ParallelPs2"}, {3, "ParallelEcp"},
    {4, "ParallelEpp"}, {5, "ParallelEcpEpp"}, {6, "SerialXtAt"}, {7, "Serial16450"},
    {8, "Serial16550"}, {9, "Serial16550A"}, {10, "Scsi"}, {11, "Midi"}, {12, "JoyStick"},
    {13, "Keyboard"}, {14, "Mouse"}, {15, "SsaScsi"}, {16, "Usb"}, {17, "FireWire"},
    {18, "PcmciaType1"}, {19, "PcmciaType2"}, {20, "PcmciaType3"}, {21, "CardBus"},
    {22, "AccessBus"}, {23, "Scsi2"}, {24, "ScsiWide"}, {25, "Pc98"}, {26, "Pc98Hireso"},
    {27, "PcH98"}, {28, "Video"}, {29, "Audio"}, {30, "Modem"}, {31, "Network"},
    {32, "Sata"}, {33, "Sas"}, {34, "Mfdp"}, {35, "Thunderbolt"}, {0xA0, "Compatible8251"},
    {0xA1, "Fifo8251"}, {0xFF, "Other"},
};
constexpr Name kSlotTypes[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Isa"}, {4, "Mca"}, {5, "Eisa"}, {6, "Pci"},
    {7, "PcCard"}, {8, "VlVesa"}, {9, "Proprietary"}, {10, "ProcessorCard"},
    {11, "ProprietaryMemoryCard"}, {12, "IoRiser"}, {13, "NuBus"}, {14, "Pci66"},
    {15, "Agp"}, {16, "Agp2x"}, {17, "Agp4x"}, {18, "PciX"}, {19, "Agp8x"},
    {20, "M2Socket1Dp"}, {21, "M2Socket1Sd"}, {22, "M2Socket2"}, {23, "M2Socket3"},
    {24, "MxmType1"}, {25, "MxmType2"}, {26, "MxmType3"}, {27, "MxmType3He"},
    {28, "MxmType4"}, {29, "Mxm3TypeA"}, {30, "Mxm3TypeB"}, {31, "PciExpressGen2Sff8639"},
    {32, "PciExpressGen3Sff8639"}, {33, "PciExpressMini52WithKeepouts"},
    {34, "PciExpressMini52WithoutKeepouts"}, {35, "PciExpressMini76"},
    {36, "PciExpressGen4Sff8639"}, {37, "PciExpressGen5Sff8639"}, {38, "OcpNic3Sff"},
    {39, "OcpNic3Lff"}, {40, "OcpNicPrior3"}, {48, "CxlFlexbus1"}, {0xA0, "Pc98C20"},
    {0xA1, "Pc98C24"}, {0xA2, "Pc98E"}, {0xA3, "Pc98LocalBus"}, {0xA4, "Pc98Card"},
    {0xA5, "PciExpress"}, {0xA6, "PciExpressX1"}, {0xA7, "PciExpressX2"},
    {0xA8, "PciExpressX4"}, {0xA9, "PciExpressX8"}, {0xAA, "PciExpressX16"},
    {0xAB, "PciExpressGen2"}, {0xAC, "PciExpressGen2X1"}, {0xAD, "PciExpressGen2X2"},
    {0xAE, "PciExpressGen2X4"}, {0xAF, "PciExpressGen2X8"}, {0xB0, "PciExpressGen2X16"},
    {0xB1, "PciExpressGen3"}, {0xB2, "PciExpressGen3X1"}, {0xB3, "PciExpressGen3X2"},
    {0xB4, "PciExpressGen3X4"}, {0xB5, "PciExpressGen3X8"}, {0xB6, "PciExpressGen3X16"},
    {0xB8, "PciExpressGen4"}, {0xB9, "PciExpressGen4X1"}, {0xBA, "PciExpressGen4X2"},
    {0xBB, "PciExpressGen4X4"}, {0xBC, "PciExpressGen4X8"}, {0xBD, "PciExpressGen4X16"},
    {0xBE, "PciExpressGen5"}, {0xBF, "PciExpressGen5X1"}, {0xC0, "PciExpressGen5X2"},
    {0xC1, "PciExpressGen5X4"}, {0xC2, "PciExpressGen5X8"}, {0xC3, "PciExpressGen5X16"},
    {0xC4, "PciExpressGen6"}, {0xC5, "EnterpriseFormFactor1"},
    {0xC6, "EnterpriseFormFactor3"},
};
constexpr Name kSlotWidths[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Bit8"}, {4, "Bit16"}, {5, "Bit32"}, {6, "Bit64"},
    {7, "Bit128"}, {8, "X1"}, {9, "X2"}, {10, "X4"}, {11, "X8"}, {12, "X12"}, {13, "X16"},
    {14, "X32"},
};
constexpr Name kMemoryArrayLocations[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "SystemBoard"}, {4, "IsaAddOn"}, {5, "EisaAddOn"},
    {6, "PciAddOn"}, {7, "McaAddOn"}, {8, "PcmciaAddOn"}, {9, "ProprietaryAddOn"},
    {10, "NuBus"}, {0xA0, "Pc98C20"}, {0xA1, "Pc98C24"}, {0xA2, "Pc98E"},
    {0xA3, "Pc98LocalBus"}, {0xA4, "CxlAddOn"},
};
constexpr Name kMemoryArrayUses[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "SystemMemory"}, {4, "VideoMemory"},
    {5, "FlashMemory"}, {6, "NonVolatileRam"}, {7, "CacheMemory"},
};
constexpr Name kMemoryArrayEcc[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "None"}, {4, "Parity"}, {5, "SingleBitEcc"},
    {6, "MultiBitEcc"}, {7, "Crc"},
};
constexpr Name kMemoryFormFactors[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Simm"}, {4, "Sip"}, {5, "Chip"}, {6, "Dip"},
    {7, "Zip"}, {8, "ProprietaryCard"}, {9, "Dimm"}, {10, "Tsop"}, {11, "RowOfChips"},
    {12, "Rimm"}, {13, "Sodimm"}, {14, "Srimm"}, {15, "FbDimm"}, {16, "Die"}, {17, "Camm"},
};
constexpr Name kMemoryTypes[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Dram"}, {4, "Edram"}, {5, "Vram"}, {6, "Sram"},
    {7, "Ram"}, {8, "Rom"}, {9, "Flash"}, {10, "Eeprom"}, {11, "Feprom"}, {12, "Eprom"},
    {13, "Cdram"}, {14, "Ram3d"}, {15, "Sdram"}, {16, "Sgram"}, {17, "Rdram"}, {18, "Ddr"},
    {19, "Ddr2"}, {20, "Ddr2FbDimm"}, {24, "Ddr3"}, {25, "Fbd2"}, {26, "Ddr4"},
    {27, "Lpddr"}, {28, "Lpddr2"}, {29, "Lpddr3"}, {30, "Lpddr4"},
    {31, "LogicalNonVolatile"}, {32, "Hbm"}, {33, "Hbm2"}, {34, "Ddr5"}, {35, "Lpddr5"},
    {36, "Hbm3"},
};
// Bit numbers in the word at 0x13 of a memory device, so one module can show several of them.
constexpr Name kMemoryDetails[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "FastPaged"}, {4, "StaticColumn"},
    {5, "PseudoStatic"}, {6, "Rambus"}, {7, "Synchronous"}, {8, "Cmos"}, {9, "Edo"},
    {10, "WindowDram"}, {11, "CacheDram"}, {12, "NonVolatile"}, {13, "Registered"},
    {14, "Unbuffered"}, {15, "Lrdimm"},
};
constexpr Name kPointingTypes[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Mouse"}, {4, "TrackBall"}, {5, "TrackPoint"},
    {6, "GlidePoint"}, {7, "TouchPad"}, {8, "TouchScreen"}, {9, "OpticalSensor"},
};
constexpr Name kPointingInterfaces[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Serial"}, {4, "Ps2"}, {5, "Infrared"}, {6, "HpHil"},
    {7, "BusMouse"}, {8, "Adb"}, {0xA0, "BusMouseDb9"}, {0xA1, "BusMouseMicroDin"},
    {0xA2, "Usb"}, {0xA3, "I2c"}, {0xA4, "Spi"},
};
// Codes of two bits, so the four entries cover each possible value and "Undefined" cannot occur
// here.
constexpr Name kSecurityStatus[] = {
    {0, "Disabled"}, {1, "Enabled"}, {2, "NotImplemented"}, {3, "Unknown"},
};
// Battery chemistry is a plain text member, so it reads as words.
constexpr Name kBatteryChemistry[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Lead Acid"}, {4, "Nickel Cadmium"},
    {5, "Nickel metal hydride"}, {6, "Lithium-ion"}, {7, "Zinc air"}, {8, "Lithium Polymer"},
};

// ---------------------------------------------------------------------------
// Value texts

// "64 KB", "16 MB", "1536 MB", "2 GB": the largest unit that divides the
// size exactly; "" for 0.
std::string SizeText(uint64_t bytes) {
  // Zero is divisible by each unit and would otherwise come out as "0 TB".
  if (bytes == 0) return {};
  // Ordered from largest to smallest, as the first exact divisor wins. 1000 bytes match none and
  // end as "1000 bytes".
  static constexpr std::pair<int, const char*> kUnits[] = {{40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}};
  for (const auto& [shift, unit] : kUnits) {
    // The 64-bit one is needed: shifting a plain int by 40 would be undefined.
    const uint64_t size = uint64_t{1} << shift;
    if (bytes % size == 0) return FormatUtf8("% %", bytes / size, unit);
  }
  return FormatUtf8("% bytes", bytes);
}

// "major.minor" of two bytes; "" when absent or both 0xFF (not given).
std::string ReleaseText(const Structure& s, size_t off) {
  // The numbers are printed in decimal: bytes 0x02 and 0x0A give "2.10". One byte of 0xFF alone is
  // still a valid part.
  if (!s.Has(off, 2) || (s.Byte(off) == 0xFF && s.Byte(off + 1) == 0xFF)) return {};
  return FormatUtf8("%.%", s.Byte(off), s.Byte(off + 1));
}

// Writes the bytes in stored order: A9 06 with a blank as separator gives "A9 06". Absent bytes
// would come out as 00, so the caller checks with Has first.
std::string HexBytes(const Structure& s, size_t off, size_t count, const char* separator) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += separator;
    text += kHex[s.Byte(off + i) >> 4];
    text += kHex[s.Byte(off + i) & 0xF];
  }
  return text;
}

// The system UUID. Since SMBIOS 2.6 its first three fields are stored
// little-endian; earlier tables (and the kernel for them) read them as
// written. All zeros means no UUID, all ones a UUID not yet set.
std::string UuidText(const Structure& s, size_t off, uint8_t major, uint8_t minor) {
  if (!s.Has(off, 16)) return {};
  // Both flags start true and survive only if each of the 16 bytes agrees.
  bool all_zero = true, all_ones = true;
  for (size_t i = 0; i < 16; ++i) {
    all_zero = all_zero && s.Byte(off + i) == 0x00;
    all_ones = all_ones && s.Byte(off + i) == 0xFF;
  }
  if (all_zero || all_ones) return {};
  // Major version 0 means that no entry point was read; the table is then taken as a recent one.
  const bool little_endian = major == 0 || major > 2 || (major == 2 && minor >= 6);
  // Output position to stored position: the first group of four bytes and the two groups of two
  // are reversed, the last eight stay. Stored bytes 33 22 11 00 55 44 77 66 begin the text as
  // "00112233-4455-6677".
  static constexpr size_t kLittle[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    // The dashes follow the output position, so they fall at the same places in both byte orders.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const uint8_t b = s.Byte(off + (little_endian ? kLittle[i] : i));
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

std::string ProcessorVoltageText(const Structure& s) {
  if (!s.Has(0x11, 1)) return {};
  const uint8_t v = s.Byte(0x11);
  // Bit 7 marks a direct reading in tenths of a volt: 0x8C leaves 12 and gives "1.2 V". Without it
  // the low three bits list supported voltages, so 0x03 gives "5.0 V, 3.3 V" and 0 an empty text.
  if (v & 0x80) {
    const unsigned tenths = v & 0x7F;
    return FormatUtf8("%.% V", tenths / 10, tenths % 10);
  }
  // Legacy mode: one bit per supported voltage.
  static constexpr const char* kLegacy[] = {"5.0 V", "3.3 V", "2.9 V"};
  std::string text;
  for (int bit = 0; bit < 3; ++bit) {
    if (v & (1 << bit)) {
      if (!text.empty()) text += ", ";
      text += kLegacy[bit];
    }
  }
  return text;
}

// A cache size: a word (bit 15: 64 KB granularity, else 1 KB), or, when the
// word is all ones, the SMBIOS 3.1 dword (bit 31: 64 KB granularity).
std::string CacheSizeText(const Structure& s, size_t word_off, size_t dword_off) {
  if (!s.Has(word_off, 2)) return {};
  const uint16_t w = s.Word(word_off);
  uint64_t units;
  uint64_t granularity_kb;
  // The dword counts only when the word is all ones and the structure is long enough to hold it.
  // Otherwise the word is used: 0x8010 means 16 units of 64 KB and gives "1 MB".
  if (w == 0xFFFF && s.Has(dword_off, 4)) {
    const uint32_t d = s.Dword(dword_off);
    granularity_kb = (d & 0x80000000u) ? 64 : 1;
    units = d & 0x7FFFFFFFu;
  } else {
    granularity_kb = (w & 0x8000) ? 64 : 1;
    units = w & 0x7FFF;
  }
  // The product is formed in 64 bits; its largest value stays below 2 to the power of 47.
  return SizeText(units * granularity_kb * 1024);
}

std::string RomSizeText(const Structure& s) {
  if (!s.Has(0x09, 1)) return {};
  const uint8_t b = s.Byte(0x09);
  // 0xFF points to the extended word, present from a longer structure on. Its top two bits choose
  // the unit and the low 14 hold the size: 0x0020 is "32 MB", 0x4001 is "1 GB". If the word is
  // absent, 0xFF is read as an ordinary size of 16 MB.
  if (b == 0xFF && s.Has(0x18, 2)) {
    const uint16_t extended = s.Word(0x18);
    const uint64_t size = extended & 0x3FFF;
    switch (extended >> 14) {
      case 0: return SizeText(size << 20);
      case 1: return SizeText(size << 30);
      default: return {};  // reserved unit
    }
  }
  // The byte holds the number of 64 KB blocks minus one: 0x0F gives 16 blocks, "1 MB".
  return SizeText((uint64_t{b} + 1) * 64 * 1024);
}

std::string MemorySizeText(const Structure& s) {
  if (!s.Has(0x0C, 2)) return {};
  const uint16_t w = s.Word(0x0C);
  // Must come before the test of bit 15 below, since 0xFFFF has that bit set and would otherwise
  // be shown as a size in KB.
  if (w == 0 || w == 0xFFFF) return {};  // no module installed, or unknown
  // 0x7FFF refers to the dword, a count of MB for large modules: 0x8000 there gives "32 GB".
  if (w == 0x7FFF && s.Has(0x1C, 4)) return SizeText(uint64_t{s.Dword(0x1C) & 0x7FFFFFFFu} << 20);
  // Bit 15 changes the unit to KB: 0x8200 gives "512 KB". Without it the unit is MB, so 0x4000
  // gives "16 GB".
  if (w & 0x8000) return SizeText(uint64_t{w & 0x7FFFu} << 10);
  return SizeText(uint64_t{w} << 20);
}

// ---------------------------------------------------------------------------
// Records

class Decoder {
 public:
  // The handle index stores pointers into structures_, so it is filled only once that vector is
  // complete, and the vector must not change afterwards. emplace leaves an existing entry alone,
  // which settles duplicate handles.
  explicit Decoder(const RawSmbios& raw) : raw_(raw), structures_(SplitStructures(raw)) {
    for (const Structure& s : structures_) by_handle_.emplace(s.handle, &s);  // first one wins
  }

  // Builds the document in a fixed member order. BIOS, system and security are single records that
  // appear even when their structure is missing; the kinds handled by All are arrays, empty when
  // there are none.
  Json Document() const {
    Json doc = Json::object();
    const Structure* bios = First(0);
    const Structure* system = First(1);
    doc["Bios"] = Bios(bios ? *bios : kAbsent);
    doc["System"] = System(system ? *system : kAbsent);
    doc["Security"] = Security(First(24));
    doc["Board"] = All(2, &Decoder::Board);
    doc["Chassis"] = All(3, &Decoder::Chassis);
    doc["Processor"] = All(4, &Decoder::Processor);
    doc["Memory"] = All(16, &Decoder::MemoryArray);
    doc["Connector"] = All(8, &Decoder::Connector);
    doc["Slot"] = All(9, &Decoder::Slot);
    doc["PointingDevice"] = All(21, &Decoder::PointingDevice);
    doc["Battery"] = All(22, &Decoder::Battery);
    Json oem = Json::array();
    for (const Structure& s : structures_) {
      if (s.type != 11) continue;
      // The structure states its own string count, which may exceed the strings found; the smaller
      // number keeps the index valid.
      const size_t count = std::min<size_t>(s.Byte(0x04), s.strings.size());
      for (size_t i = 0; i < count; ++i) oem.push_back(s.strings[i]);
    }
    doc["Oem"] = std::move(oem);
    return doc;
  }

 private:
  // Stands in for a missing structure. With no formatted area and no strings its readers give 0 or
  // "", so a record decoded from it has the same members as a real one.
  static const Structure kAbsent;

  // The first structure of a type in table order, or null. The pointer is valid as long as the
  // Decoder lives.
  const Structure* First(uint8_t type) const {
    for (const Structure& s : structures_) {
      if (s.type == type) return &s;
    }
    return nullptr;
  }

  // Decodes the structures of one type, in table order, with the member function handed in.
  // Supporting another kind needs just that function and a line in Document.
  Json All(uint8_t type, Json (Decoder::*decode)(const Structure&) const) const {
    Json array = Json::array();
    for (const Structure& s : structures_) {
      if (s.type == type) array.push_back((this->*decode)(s));
    }
    return array;
  }

  Json Bios(const Structure& s) const {
    Json j = Json::object();
    j["VendorName"] = s.Text(0x04);
    j["Version"] = s.Text(0x05);
    j["BuildDate"] = s.Text(0x08);
    j["RomSize"] = RomSizeText(s);
    j["Release"] = ReleaseText(s, 0x14);
    j["Firmware"] = ReleaseText(s, 0x16);
    // The main flags and both extension bytes go into one array; AppendFlagTexts continues the
    // list that FlagTexts started.
    Json flags = FlagTexts(kBiosFlags, s.Qword(0x0A));
    AppendFlagTexts(flags, kBiosFlagsExtension1, s.Byte(0x12));
    AppendFlagTexts(flags, kBiosFlagsExtension2, s.Byte(0x13));
    j["Characteristics"] = std::move(flags);
    return j;
  }

  Json System(const Structure& s) const {
    Json j = Json::object();
    j["Manufacturer"] = s.Text(0x04);
    j["ProductName"] = s.Text(0x05);
    j["Version"] = s.Text(0x06);
    j["Serial"] = s.Text(0x07);
    // The one field here that depends on the SMBIOS version, because the version decides the byte
    // order of the UUID.
    j["Uuid"] = UuidText(s, 0x08, raw_.major, raw_.minor);
    j["Sku"] = s.Text(0x19);
    j["Family"] = s.Text(0x1A);
    j["WakupType"] = EnumText(kSystemWakeup, s.Byte(0x18));
    return j;
  }

  // Without a hardware security structure nothing is known: every status
  // reads "Unknown" rather than a zero that would claim "Disabled".
  Json Security(const Structure* s) const {
    // 0xFF puts 3, "Unknown", into each of the four two-bit fields at once.
    const uint8_t settings = (s && s->Has(0x04, 1)) ? s->Byte(0x04) : 0xFF;
    Json j = Json::object();
    // Four statuses are packed into one byte, lowest bits first. A value of 0x04 makes the
    // administrator password "Enabled" and leaves the other three "Disabled".
    j["FrontPanelReset"] = EnumText(kSecurityStatus, settings & 3);
    j["AdministratorPassword"] = EnumText(kSecurityStatus, (settings >> 2) & 3);
    j["KeyboardPassword"] = EnumText(kSecurityStatus, (settings >> 4) & 3);
    j["PoweronPassword"] = EnumText(kSecurityStatus, (settings >> 6) & 3);
    return j;
  }

  Json Board(const Structure& s) const {
    Json j = Json::object();
    j["Manufacturer"] = s.Text(0x04);
    j["Product"] = s.Text(0x05);
    j["Version"] = s.Text(0x06);
    j["Serial"] = s.Text(0x07);
    j["AssetTag"] = s.Text(0x08);
    j["Location"] = s.Text(0x0A);
    j["Features"] = FlagTexts(kBoardFeatures, s.Byte(0x09));
    j["BoardType"] = EnumText(kBoardTypes, s.Byte(0x0D));
    return j;
  }

  Json Chassis(const Structure& s) const {
    Json j = Json::object();
    // Byte 5 holds two things: bit 7 is the lock and the rest is the type. 0x8A reads as a locked
    // "Notebook" (10); without the mask the type lookup would fail.
    j["Lock"] = (s.Byte(0x05) & 0x80) != 0;
    j["ChassisType"] = EnumText(kChassisTypes, s.Byte(0x05) & 0x7F);
    j["Manufacturer"] = s.Text(0x04);
    j["Version"] = s.Text(0x06);
    j["Serial"] = s.Text(0x07);
    j["AssetTag"] = s.Text(0x08);
    j["BootUpState"] = EnumText(kChassisStates, s.Byte(0x09));
    j["PowerState"] = EnumText(kChassisStates, s.Byte(0x0A));
    j["ThermalState"] = EnumText(kChassisStates, s.Byte(0x0B));
    j["Security"] = EnumText(kChassisSecurity, s.Byte(0x0C));
    j["OEM"] = s.Dword(0x0D);
    j["Height"] = s.Byte(0x11);
    j["PowerCords"] = s.Byte(0x12);
    return j;
  }

  Json Cache(const Structure& s) const {
    // Without its configuration word the cache's place and mode are unknown.
    const bool has_config = s.Has(0x05, 2);
    // Reads 0 when absent, which would look like a disabled, internal level 1 cache; has_config
    // guards the members where that would mislead.
    const uint16_t config = s.Word(0x05);
    Json j = Json::object();
    j["SocketDesignation"] = s.Text(0x04);
    // Stored from zero, so 1 is added; 0 is kept for an unknown level. A word of 0x0180 gives
    // level 1, enabled, "Internal" and "WriteBack".
    j["Level"] = has_config ? (config & 7) + 1 : 0;
    j["Enabled"] = (config & 0x80) != 0;
    j["Socketed"] = (config & 0x08) != 0;
    j["Location"] = EnumText(kCacheLocations, has_config ? (config >> 5) & 3 : 3);
    j["OperationalMode"] = EnumText(kCacheModes, has_config ? (config >> 8) & 3 : 3);
    // The current size sits after the maximum size in the structure, both in the word and in the
    // dword form, so the offsets of these two lines must not be swapped.
    j["Size"] = CacheSizeText(s, 0x09, 0x17);
    j["MaxSize"] = CacheSizeText(s, 0x07, 0x13);
    j["Sram"] = FlagTexts(kCacheSramTypes, s.Word(0x0D));
    j["SuportedSram"] = FlagTexts(kCacheSramTypes, s.Word(0x0B));
    j["Speed"] = s.Byte(0x0F);
    j["Ecc"] = EnumText(kCacheEcc, s.Byte(0x10));
    j["CacheType"] = EnumText(kCacheTypes, s.Byte(0x11));
    j["Associativity"] = EnumText(kCacheAssociativity, s.Byte(0x12));
    return j;
  }

  // The cache a processor names by handle; an empty record when the handle
  // is absent, 0xFFFF (no such cache) or does not name a cache structure.
  Json CacheByHandle(const Structure& processor, size_t off) const {
    if (processor.Has(off, 2)) {
      const auto it = by_handle_.find(processor.Word(off));
      // The type check matters because handles are shared by structures of many kinds, and a wrong
      // one could name, say, a memory device.
      if (it != by_handle_.end() && it->second->type == 7) return Cache(*it->second);
    }
    return Cache(kAbsent);
  }

  Json Processor(const Structure& s) const {
    uint16_t family = s.Byte(0x06);
    // 0xFE in the byte says that the family number is in the wider word. Without that word the
    // 0xFE itself is reported.
    if (family == 0xFE && s.Has(0x28, 2)) family = s.Word(0x28);
    // Counts above 254 live in the SMBIOS 3.0 words; the byte then says 0xFF.
    auto count = [&](size_t byte_off, size_t word_off) -> uint16_t {
      // For 256 cores the byte is 0xFF and the word 0x0100. If the structure is too short for the
      // word, 255 is returned as it stands.
      const uint8_t b = s.Byte(byte_off);
      if (b == 0xFF && s.Has(word_off, 2)) return s.Word(word_off);
      return b;
    };
    Json j = Json::object();
    j["SocketDesignation"] = s.Text(0x04);
    j["ProcessorType"] = EnumText(kProcessorTypes, s.Byte(0x05));
    j["Family"] = family;
    // Checked for presence first, as HexBytes would show a missing ID as eight zero bytes.
    j["ID"] = s.Has(0x08, 8) ? HexBytes(s, 0x08, 8, " ") : std::string();
    j["Manufacturer"] = s.Text(0x07);
    j["Version"] = s.Text(0x10);
    j["Voltage"] = ProcessorVoltageText(s);
    // The status byte is split: the low three bits are the state and bit 6 tells whether the
    // socket is filled. 0x41 reads as "Enabled" and populated.
    j["Status"] = EnumText(kProcessorStatus, s.Byte(0x18) & 7);
    j["Populated"] = (s.Byte(0x18) & 0x40) != 0;
    j["Upgrade"] = EnumText(kProcessorUpgrades, s.Byte(0x19));
    j["ExtClock"] = s.Word(0x12);
    j["MaxSpeed"] = s.Word(0x14);
    j["BootSpeed"] = s.Word(0x16);
    // The three cache members are full records decoded on the spot, so a cache named by two
    // processors appears under both.
    j["L1Cache"] = CacheByHandle(s, 0x1A);
    j["L2Cache"] = CacheByHandle(s, 0x1C);
    j["L3Cache"] = CacheByHandle(s, 0x1E);
    j["Serial"] = s.Text(0x20);
    j["AssetTag"] = s.Text(0x21);
    j["PartNumber"] = s.Text(0x22);
    j["CoreCount"] = count(0x23, 0x2A);
    j["CoreEnabled"] = count(0x24, 0x2C);
    j["ThreadCount"] = count(0x25, 0x2E);
    // This count exists only as a word, so there is no byte to start from, and shorter structures
    // show 0.
    j["ThreadEnabled"] = s.Word(0x30);
    j["Flags"] = FlagTexts(kProcessorFlags, s.Word(0x26));
    return j;
  }

  Json Connector(const Structure& s) const {
    Json j = Json::object();
    j["InternalName"] = s.Text(0x04);
    j["InternalType"] = EnumText(kConnectorTypes, s.Byte(0x05));
    j["ExternalName"] = s.Text(0x06);
    j["ExternalType"] = EnumText(kConnectorTypes, s.Byte(0x07));
    j["PortType"] = EnumText(kConnectorPorts, s.Byte(0x08));
    return j;
  }

  Json Slot(const Structure& s) const {
    Json j = Json::object();
    j["Designation"] = s.Text(0x04);
    j["SlotType"] = EnumText(kSlotTypes, s.Byte(0x05));
    j["Width"] = EnumText(kSlotWidths, s.Byte(0x06));
    return j;
  }

  Json MemoryDevice(const Structure& s) const {
    uint32_t speed = s.Word(0x15);
    // A word of all ones refers to the dword for faster modules. If that is absent, 65535 remains.
    if (speed == 0xFFFF && s.Has(0x54, 4)) speed = s.Dword(0x54);
    Json j = Json::object();
    j["TotalWidth"] = s.Word(0x08);
    j["DataWidth"] = s.Word(0x0A);
    j["Size"] = MemorySizeText(s);
    j["FormFactor"] = EnumText(kMemoryFormFactors, s.Byte(0x0E));
    // The rank is the low half of the byte; the high half is masked away.
    j["Rank"] = s.Byte(0x1B) & 0x0F;
    j["MemoryType"] = EnumText(kMemoryTypes, s.Byte(0x12));
    j["Details"] = FlagTexts(kMemoryDetails, s.Word(0x13));
    j["Locator"] = s.Text(0x10);
    j["Bank"] = s.Text(0x11);
    j["Manufacturer"] = s.Text(0x17);
    j["Serial"] = s.Text(0x18);
    j["AssetTag"] = s.Text(0x19);
    j["PartNumber"] = s.Text(0x1A);
    j["MtPerSec"] = speed;
    return j;
  }

  Json MemoryArray(const Structure& s) const {
    std::string capacity;
    if (s.Has(0x07, 4)) {
      const uint32_t kb = s.Dword(0x07);
      // The dword counts KB: 0x02000000 gives "32 GB". Its value 0x80000000 refers to the 64-bit
      // field, which counts bytes and so is not shifted.
      capacity = (kb == 0x80000000u && s.Has(0x0F, 8)) ? SizeText(s.Qword(0x0F))
                                                       : SizeText(uint64_t{kb} << 10);
    }
    Json devices = Json::array();
    for (const Structure& d : structures_) {
      // A memory device names its array by handle. The presence check keeps a device without that
      // field from matching an array whose handle is 0. Scanning the whole list makes the order of
      // the two in the table irrelevant.
      if (d.type == 17 && d.Has(0x04, 2) && d.Word(0x04) == s.handle) devices.push_back(MemoryDevice(d));
    }
    Json j = Json::object();
    j["Location"] = EnumText(kMemoryArrayLocations, s.Byte(0x04));
    j["Use"] = EnumText(kMemoryArrayUses, s.Byte(0x05));
    j["Ecc"] = EnumText(kMemoryArrayEcc, s.Byte(0x06));
    j["MaxCapacity"] = capacity;
    // The number of slots the array declares, which can differ from the length of the Device list.
    j["DeviceCount"] = s.Word(0x0D);
    j["Device"] = std::move(devices);
    return j;
  }

  Json PointingDevice(const Structure& s) const {
    Json j = Json::object();
    j["DeviceType"] = EnumText(kPointingTypes, s.Byte(0x04));
    j["InterfaceType"] = EnumText(kPointingInterfaces, s.Byte(0x05));
    j["Buttons"] = s.Byte(0x06);
    return j;
  }

  Json Battery(const Structure& s) const {
    // Smart batteries leave some strings out and give numbers (SBDS fields).
    std::string serial = s.Text(0x07);
    // The number is used only if the string index is 0, which means that no string was given; an
    // index that points to an empty text keeps the empty text. The word is shown as four hex
    // digits.
    if (s.Byte(0x07) == 0 && s.Has(0x10, 2)) serial = FormatStr("%04X", s.Word(0x10));
    std::string date = s.Text(0x06);
    if (s.Byte(0x06) == 0 && s.Has(0x12, 2) && s.Word(0x12) != 0) {
      // The date is packed in 16 bits: seven for the years since 1980, four for the month and five
      // for the day. 0x5A6F splits into 45, 3 and 15 and gives "2025-03-15".
      const uint16_t d = s.Word(0x12);
      date = FormatStr("%04d-%02d-%02d", 1980 + (d >> 9), (d >> 5) & 0x0F, d & 0x1F);
    }
    std::string chemistry;
    if (s.Has(0x09, 1)) {
      chemistry = EnumText(kBatteryChemistry, s.Byte(0x09));
      // Code 2 is "Unknown"; the battery's own chemistry text, if it has one, says more and
      // replaces it.
      if (s.Byte(0x09) == 2 && !s.Text(0x14).empty()) chemistry = s.Text(0x14);
    }
    std::string capacity;
    if (s.Word(0x0A) != 0) {
      // A multiplier of 0, or an absent one, counts as 1 so that the capacity is not wiped out.
      // 5000 with multiplier 10 gives "50000 mWh".
      const uint32_t multiplier = s.Byte(0x15) ? s.Byte(0x15) : 1;
      capacity = FormatUtf8("% mWh", uint32_t{s.Word(0x0A)} * multiplier);
    }
    const std::string voltage = s.Word(0x0C) ? FormatUtf8("% mV", s.Word(0x0C)) : std::string();
    Json j = Json::object();
    j["Location"] = s.Text(0x04);
    j["Manufacturer"] = s.Text(0x05);
    j["Serial"] = serial;
    j["Name"] = s.Text(0x08);
    j["Version"] = s.Text(0x0E);
    j["Capacity"] = capacity;
    j["Voltage"] = voltage;
    j["Chemistry"] = chemistry;
    j["ManufactureDate"] = date;
    return j;
  }

  // A reference to the caller's data, which also backs the views in structures_, so it must stay
  // alive and unchanged while the Decoder is in use.
  const RawSmbios& raw_;
  std::vector<Structure> structures_;
  // Points into structures_ of this same object. A copied Decoder would still point into the
  // original's vector.
  std::map<uint16_t, const Structure*> by_handle_;
};

const Structure Decoder::kAbsent{};

// ---------------------------------------------------------------------------
// Summary texts

// A text of /sys/class/dmi/id; "" when missing or unreadable.
std::string ReadDmiIdText(const std::string& root, std::string_view name) {
  const std::string path = (std::filesystem::path(JoinRoot(root, kDmiIdFolder)) / name).string();
  try {
    // The file ends in a newline, which CleanText trims together with any padding.
    const std::optional<std::string> text = ReadFirmwareFile(path, kMaxSmallFileSize);
    return text ? CleanText(*text) : std::string();
  } catch (const Exception&) {
    return {};  // the summary never fails: an unreadable text is an empty one
  }
}

}  // namespace

// Returns nullopt only when the table itself is missing or may not be read. A missing entry point
// is tolerated and leaves version and count at 0, but one that is there and malformed throws.
std::optional<RawSmbios> ReadRawSmbios(const std::string& root) {
  const std::string entry_path = JoinRoot(root, kEntryPointFile);
  const std::string table_path = JoinRoot(root, kTableFile);
  std::optional<std::string> table = ReadFirmwareFile(table_path, kMaxTableSize);
  if (!table) return std::nullopt;
  const std::optional<std::string> entry = ReadFirmwareFile(entry_path, kMaxSmallFileSize);

  RawSmbios raw;
  raw.table_path = table_path;
  size_t length = table->size();
  if (entry) {
    const EntryPoint ep = ParseEntryPoint(*entry, entry_path);
    raw.major = ep.major;
    raw.minor = ep.minor;
    raw.structure_count = ep.structure_count;
    // Only the older forms give an exact length, so only for them is a shorter file an error. An
    // SMBIOS 3 limit may well exceed the file.
    if (!ep.length_is_maximum && table->size() < ep.table_length) {
      throw Exception(FormatUtf8("Truncated SMBIOS table \"%\": the entry point announces % bytes, the file holds %",
                                 table_path, ep.table_length, table->size()));
    }
    // Bytes beyond the announced length are not part of the table and are cut off before the walk.
    length = std::min<size_t>(length, ep.table_length);
  }
  // Without an entry point the table is walked to its end-of-table record.
  raw.table.assign(table->begin(), table->begin() + static_cast<std::ptrdiff_t>(length));
  return raw;
}

// The Decoder lives just for this call. Its views into raw end with it, while the returned
// document holds its own texts.
Json DecodeSmbios(const RawSmbios& raw) { return Decoder(raw).Document(); }

// Tries the decoded table first and then fills each field that is still empty from the kernel's
// text, so one summary may mix both sources. Errors of type Exception from the table do not reach
// the caller.
SmbiosBasicInfo ReadSmbiosBasicInfo(const std::string& root) {
  SmbiosBasicInfo info;
  try {
    // Without root rights this is the usual branch not taken: the table is unreadable, raw is
    // empty and the fallbacks do the work.
    if (const std::optional<RawSmbios> raw = ReadRawSmbios(root)) {
      const Json doc = DecodeSmbios(*raw);
      const Json& bios = JsonMember(doc, "Bios");
      const Json& system = JsonMember(doc, "System");
      const Json& boards = JsonMember(doc, "Board");
      // Only the first board is summarised. The empty check is needed because at(0) throws on an
      // empty array.
      const Json& board = boards.empty() ? Json() : boards.at(0);
      info.uuid = JsonGetString(system, "Uuid");
      info.manufacturer = JsonGetString(system, "Manufacturer");
      info.product_name = JsonGetString(system, "ProductName");
      info.serial = JsonGetString(system, "Serial");
      info.bios_date = JsonGetString(bios, "BuildDate");
      info.bios_release = JsonGetString(bios, "Release");
      info.bios_version = JsonGetString(bios, "Version");
      info.bios_vendor = JsonGetString(bios, "VendorName");
      info.board_manufacturer = JsonGetString(board, "Manufacturer");
      info.board_product_name = JsonGetString(board, "Product");
      info.board_serial = JsonGetString(board, "Serial");
      info.board_asset_tag = JsonGetString(board, "AssetTag");
    }
  } catch (const Exception&) {
    // A malformed table leaves the summary to the kernel's texts below.
  }
  // The kernel's texts are readable without root rights (except the serial
  // numbers and the UUID) and fill what the table did not give.
  const std::pair<std::string*, const char*> fallbacks[] = {
      {&info.uuid, "product_uuid"},
      {&info.manufacturer, "sys_vendor"},
      {&info.product_name, "product_name"},
      {&info.serial, "product_serial"},
      {&info.bios_date, "bios_date"},
      {&info.bios_release, "bios_release"},
      {&info.bios_version, "bios_version"},
      {&info.bios_vendor, "bios_vendor"},
      {&info.board_manufacturer, "board_vendor"},
      {&info.board_product_name, "board_name"},
      {&info.board_serial, "board_serial"},
      {&info.board_asset_tag, "board_asset_tag"},
  };
  // A value from the table is not overwritten, so the kernel file is read only for fields left
  // empty.
  for (const auto& [text, file] : fallbacks) {
    if (text->empty()) *text = ReadDmiIdText(root, file);
  }
  // The kernel writes the UUID in lower case; the table decoder in upper.
  info.uuid = AsciiUpperText(info.uuid);
  return info;
}

// The output names differ from the field names in places, such as board_serialnr for board_serial,
// so a renamed field must not change them. Empty values are written too, which keeps the set of
// members constant.
Json BiosInfoToJson(const SmbiosBasicInfo& info) {
  Json doc = Json::object();
  doc["uuid"] = info.uuid;
  doc["manufacturer"] = info.manufacturer;
  doc["productname"] = info.product_name;
  doc["serial"] = info.serial;
  doc["bios_date"] = info.bios_date;
  doc["bios_release"] = info.bios_release;
  doc["bios_version"] = info.bios_version;
  doc["bios_vendor"] = info.bios_vendor;
  doc["board_manufacturer"] = info.board_manufacturer;
  doc["board_productname"] = info.board_product_name;
  doc["board_serialnr"] = info.board_serial;
  doc["board_assettag"] = info.board_asset_tag;
  return doc;
}

// Reads afresh on each call and takes a root folder, unlike GetBiosInfo, which uses the stored
// summary of "/".
Json GetBiosInfoFrom(const std::string& root) { return BiosInfoToJson(ReadSmbiosBasicInfo(root)); }

// Here an unavailable table is an error, because the full document has no second source to fall
// back on.
Json GetSmbiosInfoFrom(const std::string& root) {
  const std::optional<RawSmbios> raw = ReadRawSmbios(root);
  if (!raw) throw Exception(std::string(kSmbiosUnavailable));
  return DecodeSmbios(*raw);
}

// The summary is read on the first call and kept, even if its fields came out empty, since
// ReadSmbiosBasicInfo handles its failures itself. Initialisation of a local static is thread-safe
// in C++11 and later.
const SmbiosBasicInfo& GetSmbiosBasicInfo() {
  static const SmbiosBasicInfo info = ReadSmbiosBasicInfo("/");
  return info;
}

// Builds a new document from the stored summary, so callers may change what they get.
Json GetBiosInfo() { return BiosInfoToJson(GetSmbiosBasicInfo()); }

Json GetSmbiosInfo() {
  // A throwing initialiser leaves the static unset, so a failed read is
  // tried again on the next call.
  static const Json info = GetSmbiosInfoFrom("/");
  return info;
}

}  // namespace kavo
