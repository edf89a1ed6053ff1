/*
 * Turns kernel text files below a root folder into figures and short texts about the machine. The
 * Read functions load a file, cut it into lines and fields with the helpers of the unnamed
 * namespace and fill a plain struct; the Text and Json functions format such a struct and read no
 * file themselves. A file that cannot be read becomes an empty text, so the parsing loops do
 * nothing and the defaults or the next source take over. Nothing is cached between calls, and each
 * source is tried in a fixed order, the more direct one first.
 */
#include "base/machine_info.h"

#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/conversions.h"
#include "platform/ascii.h"
#include "platform/system_files.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

// A /proc/cpuinfo file of a few thousand processors stays below this.
constexpr size_t kMaxCpuInfoSize = size_t{16} << 20;

// The views point into `text`, so the caller keeps that text alive while it uses them. A final
// newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "key : value" (cpuinfo) or "Key:   value" (meminfo, status); false for a
// line without a colon.
bool SplitField(std::string_view line, std::string_view& key, std::string_view& value) {
  // Only the first colon separates, so a value may hold colons of its own. Both views still point
  // into the line.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = TrimBlanksAndControls(line.substr(0, colon));
  value = TrimBlanksAndControls(line.substr(colon + 1));
  return true;
}

// "3072 KB", "16314496 kB": bytes; 0 when it does not read.
int64_t KilobytesValue(std::string_view value) {
  // Without a blank, find gives npos and substr takes the whole value, so a bare number counts as
  // kilobytes too. "3072 KB" gives 3072 * 1024 = 3145728.
  const size_t blank = value.find(' ');
  int64_t number = 0;
  if (!ParseDecimal(value.substr(0, blank), number) || number < 0) return 0;
  return number * 1024;
}

// "1024K", "32M" as the cache folders of sysfs write sizes.
int64_t SysfsSize(std::string_view value) {
  // A value without a suffix is taken as bytes. "32M" loses its M and gives 32 * 1048576 =
  // 33554432. Zero, a negative number and unreadable text all give 0, which SysfsCacheSize skips.
  int64_t multiplier = 1;
  if (!value.empty() && (value.back() == 'K' || value.back() == 'M' || value.back() == 'G')) {
    multiplier = value.back() == 'K' ? 1024 : value.back() == 'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
    value.remove_suffix(1);
  }
  int64_t number = 0;
  return ParseDecimal(value, number) && number > 0 ? number * multiplier : 0;
}

// A row with part 0 gives the vendor's name, the other rows only the core's. ArmCoreName joins the
// two, so a new core needs its vendor row as well to get a readable name.
struct ArmName {
  unsigned implementer;
  unsigned part;  // 0: the implementer alone
  const char* name;
};

// The cores the agent meets on 64-bit ARM machines; others are named by
// their numbers.
constexpr ArmName kArmNames[] = {
    {0x41, 0, "ARM"},           {0x41, 0xd03, "Cortex-A53"}, {0x41, 0xd04, "Cortex-A35"},
    {0x41, 0xd05, "Cortex-A55"}, {0x41, 0xd07, "Cortex-A57"}, {0x41, 0xd08, "Cortex-A72"},
    {0x41, 0xd09, "Cortex-A73"}, {0x41, 0xd0a, "Cortex-A75"}, {0x41, 0xd0b, "Cortex-A76"},
    {0x41, 0xd0c, "Neoverse-N1"}, {0x41, 0xd0d, "Cortex-A77"}, {0x41, 0xd40, "Neoverse-V1"},
    {0x41, 0xd41, "Cortex-A78"}, {0x41, 0xd44, "Cortex-X1"},  {0x41, 0xd46, "Cortex-A510"},
    {0x41, 0xd47, "Cortex-A710"}, {0x41, 0xd48, "Cortex-X2"}, {0x41, 0xd49, "Neoverse-N2"},
    {0x41, 0xd4f, "Neoverse-V2"}, {0x41, 0xd80, "Cortex-A520"}, {0x41, 0xd81, "Cortex-A720"},
    {0x42, 0, "Broadcom"},      {0x43, 0, "Cavium"},         {0x46, 0, "Fujitsu"},
    {0x48, 0, "HiSilicon"},     {0x4e, 0, "NVIDIA"},         {0x50, 0, "APM"},
    {0x51, 0, "Qualcomm"},      {0x61, 0, "Apple"},          {0xc0, 0, "Ampere"},
};

// The prefix goes first because from_chars does not accept "0x" in base 16. It also stops quietly
// at the first character that is no digit, so the end is compared to make sure that the whole text
// was a number.
bool ParseHex(std::string_view text, unsigned& value) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "ARM Cortex-A72" from "CPU implementer : 0x41" and "CPU part : 0xd08".
std::string ArmCoreName(std::string_view implementer_text, std::string_view part_text) {
  unsigned implementer = 0, part = 0;
  // Without a readable implementer the name stays empty, and ReadCpuInfo goes on to the "Hardware"
  // line.
  if (!ParseHex(implementer_text, implementer)) return {};
  const bool has_part = ParseHex(part_text, part);
  std::string vendor, core;
  // One pass collects vendor and core separately, so the order of the rows does not matter. For
  // 0x41 and 0xd08 the part 0 row gives "ARM" and the matching row "Cortex-A72"; for 0x41 and
  // 0xfff only the vendor is found, and the result is "ARM part 0xfff".
  for (const ArmName& entry : kArmNames) {
    if (entry.implementer != implementer) continue;
    if (entry.part == 0) vendor = entry.name;
    else if (has_part && entry.part == part) core = entry.name;
  }
  if (vendor.empty()) vendor = "CPU implementer " + std::string(implementer_text);
  if (core.empty()) return has_part ? vendor + " part " + std::string(part_text) : vendor;
  return vendor + " " + core;
}

// The last-level cache of the first processor from sysfs.
int64_t SysfsCacheSize(const std::string& root) {
  const std::string folder = SystemPathUnder(root, "/sys/devices/system/cpu/cpu0/cache");
  int best_level = 0;
  int64_t best_size = 0;
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing: the loop then does not run and
  // the size stays 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("index")) continue;
    const std::string type = ReadSystemValue(it->path().string() + "/type").value_or("");
    // Instruction caches are passed over; data and unified caches compete, and so does an entry
    // whose type cannot be read.
    if (type == "Instruction") continue;
    int level = 0;
    if (!ParseDecimal(ReadSystemValue(it->path().string() + "/level").value_or(""), level)) continue;
    const int64_t size = SysfsSize(ReadSystemValue(it->path().string() + "/size").value_or(""));
    // The folder is listed in no fixed order, so the highest level is tracked instead of taking
    // the last entry. With 32K at level 1 and 1024K at level 2 the result is 1048576 either way
    // round. A level without a usable size does not displace a lower one that has it.
    if (level > best_level && size > 0) {
      best_level = level;
      best_size = size;
    }
  }
  return best_size;
}

// Physical packages from sysfs topology (ARM kernels often give -1: none).
int SysfsSockets(const std::string& root) {
  const std::string folder = SystemPathUnder(root, "/sys/devices/system/cpu");
  // Every processor of a package repeats the same id, so the set counts packages: cpu0 and cpu1
  // both with id 0 make one.
  std::set<int> packages;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int number = 0;
    // The folder also holds names such as "cpufreq" and "cpuidle"; what follows "cpu" has to be a
    // number.
    if (!name.starts_with("cpu") || !ParseDecimal(std::string_view(name).substr(3), number)) continue;
    int package = -1;
    if (ParseDecimal(ReadSystemValue(it->path().string() + "/topology/physical_package_id").value_or(""), package) &&
        package >= 0)
      packages.insert(package);
  }
  return static_cast<int>(packages.size());
}

// The value of KEY=value or KEY="value" in an os-release file.
std::map<std::string, std::string, std::less<>> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : Lines(text)) {
    line = TrimBlanksAndControls(line);
    const size_t equal = line.find('=');
    // Blank lines, comments and lines without an equals sign are passed over. The key is
    // everything before the first equals sign, so the value may contain more of them.
    if (line.empty() || line.front() == '#' || equal == std::string_view::npos) continue;
    std::string_view raw = line.substr(equal + 1);
    std::string value;
    // The size test keeps a lone quote from counting as both the opening and the closing one; such
    // a value is kept as it stands.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash escapes the next character in double quotes only, so \" gives a plain quote.
        // In single quotes it is an ordinary character, as in a shell.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    // A key that occurs twice keeps its last value.
    values[std::string(line.substr(0, equal))] = std::move(value);
  }
  return values;
}

// A mount-table field: octal escapes ("\040" for a blank) decoded.
std::string MountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash; near the end of the field the
    // backslash is copied as text.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
      // All three digits must be octal and fit a byte: "\040" is 32, a blank, while "\777" would
      // be 511 and stays as written. After a decoded escape, i moves past the digits and the
      // loop's own step passes the backslash.
      if (ec == std::errc() && end == digits.data() + 3 && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// DiskPartitionsText compares whole type names, so "fuse.portal" is left out while a "fuse." type
// that is not listed here stays in.
constexpr std::string_view kPseudoFileSystems[] = {
    "proc",      "sysfs",      "devtmpfs",  "devpts",   "tmpfs",    "cgroup",  "cgroup2", "securityfs",
    "pstore",    "bpf",        "debugfs",   "tracefs",  "hugetlbfs", "mqueue", "configfs", "fusectl",
    "autofs",    "binfmt_misc", "rpc_pipefs", "nsfs",   "efivarfs", "ramfs",   "squashfs", "selinuxfs",
    "fuse.gvfsd-fuse", "fuse.portal", "nfsd",
};

}  // namespace

// The kernel writes one block of lines for each processor. The first model, cache size and
// features found are kept, while processors are counted and physical ids collected over all
// blocks.
CpuInfo ReadCpuInfo(const std::string& root) {
  CpuInfo cpu;
  const std::string text = ReadSystemFile(SystemPathUnder(root, "/proc/cpuinfo"), kMaxCpuInfoSize).value_or("");
  std::set<std::string> physical_ids;
  std::string implementer, part, hardware;
  for (std::string_view line : Lines(text)) {
    std::string_view key, value;
    if (!SplitField(line, key, value)) continue;
    int number = 0;
    // The number only proves that this line starts a processor's block; its value is not used, so
    // gaps in the numbering do not change the count.
    if (key == "processor" && ParseDecimal(value, number)) ++cpu.logical_cores;
    else if (key == "model name" && cpu.model.empty()) cpu.model = value;
    else if (key == "cache size" && cpu.cache_size == 0) cpu.cache_size = KilobytesValue(value);
    else if (key == "physical id") physical_ids.insert(std::string(value));
    else if ((key == "flags" || key == "Features") && cpu.features.empty()) cpu.features = value;
    else if (key == "CPU implementer" && implementer.empty()) implementer = value;
    else if (key == "CPU part" && part.empty()) part = value;
    else if (key == "Hardware" && hardware.empty()) hardware = value;
  }
  // The fallbacks run from exact to vague: the model name, then the name made from the ARM
  // numbers, then the "Hardware" line. Each one is tried only while the model is still empty.
  if (cpu.model.empty() && !implementer.empty()) cpu.model = ArmCoreName(implementer, part);
  if (cpu.model.empty()) cpu.model = hardware;
  if (cpu.cache_size == 0) cpu.cache_size = SysfsCacheSize(root);
  // Distinct physical ids come first, then the sysfs topology. If neither tells, a machine with at
  // least one counted processor has one socket; with no processors read the count stays 0.
  cpu.sockets = static_cast<int>(physical_ids.size());
  if (cpu.sockets == 0) cpu.sockets = SysfsSockets(root);
  if (cpu.sockets == 0 && cpu.logical_cores > 0) cpu.sockets = 1;
  return cpu;
}

std::string CpuInfoText(const CpuInfo& cpu) {
  std::string text = std::to_string(cpu.logical_cores) + " x " + cpu.model;
  if (cpu.cache_size > 0) text += " [" + FormatSize(cpu.cache_size, true) + "]";
  return text;
}

std::string LinuxPackageFamily(const std::string& root) {
  std::optional<std::string> text = ReadSystemFile(SystemPathUnder(root, "/etc/os-release"));
  if (!text) text = ReadSystemFile(SystemPathUnder(root, "/usr/lib/os-release"));
  // Only when neither os-release file can be read does the Android file decide; an os-release
  // without a known id gives "undefined" at the end instead.
  if (!text) {
    return ReadSystemFile(SystemPathUnder(root, "/system/build.prop")) ? "android" : "undefined";
  }
  const auto values = ParseOsRelease(*text);
  std::string ids;
  // Blanks around each value turn the ids into a list of words: linuxmint with the likes "ubuntu
  // debian" becomes " linuxmint ubuntu debian ".
  for (const std::string_view key : {"ID", "ID_LIKE"}) {
    if (const auto it = values.find(key); it != values.end()) ids += " " + it->second;
  }
  ids += " ";
  static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
      {"debian", "apt"},    {"ubuntu", "apt"},     {"rhel", "rpm"},       {"fedora", "rpm"},
      {"centos", "rpm"},    {"suse", "rpm"},       {"opensuse", "rpm"},   {"mageia", "rpm"},
      {"arch", "pacman"},   {"gentoo", "portage"},
  };
  // The id is searched with its blanks, so "arch" does not match inside "archlinuxarm-like". The
  // first row of the table that matches wins, whatever the order of the ids in the file.
  for (const auto& [id, family] : kFamilies) {
    std::string word = " ";
    word.append(id).append(" ");
    if (ids.find(word) != std::string::npos) return std::string(family);
  }
  return "undefined";
}

OsInfo ReadOsInfo(const std::string& root) {
  std::optional<std::string> text = ReadSystemFile(SystemPathUnder(root, "/etc/os-release"));
  if (!text) text = ReadSystemFile(SystemPathUnder(root, "/usr/lib/os-release"));
  const auto values = ParseOsRelease(text.value_or(""));
  // A missing key and an empty value look the same to the code below, so both lead to the
  // fallback.
  auto value = [&](std::string_view key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  OsInfo os;
  std::string name = value("NAME");
  if (name.empty()) name = "Linux";
  // NAME "Ubuntu" and VERSION_ID "22.04" give "Ubuntu 22.04". This text also serves as the
  // description when there is no PRETTY_NAME, so it has to be built first.
  os.version_short = value("VERSION_ID").empty() ? name : name + " " + value("VERSION_ID");
  os.description = value("PRETTY_NAME").empty() ? os.version_short : value("PRETTY_NAME");
  const std::string kernel = ReadSystemValue(SystemPathUnder(root, "/proc/sys/kernel/osrelease")).value_or("");
  if (!kernel.empty()) os.description += " - Linux " + kernel;
  return os;
}

MemoryInfo ReadMemoryInfo(const std::string& root) {
  MemoryInfo memory;
  const std::string meminfo = ReadSystemFile(SystemPathUnder(root, "/proc/meminfo")).value_or("");
  // A flag, not a test for 0, tells whether the line was there: an available size that the kernel
  // reports as 0 has to stand.
  bool has_available = false;
  for (std::string_view line : Lines(meminfo)) {
    std::string_view key, value;
    if (!SplitField(line, key, value)) continue;
    if (key == "MemTotal") memory.total = KilobytesValue(value);
    else if (key == "MemFree") memory.free = KilobytesValue(value);
    else if (key == "MemAvailable") {
      memory.available = KilobytesValue(value);
      has_available = true;
    } else if (key == "SwapTotal") memory.swap_total = KilobytesValue(value);
    else if (key == "SwapFree") memory.swap_free = KilobytesValue(value);
  }
  // Kernels before 3.14 do not estimate what is available.
  if (!has_available) memory.available = memory.free;
  const std::string status = ReadSystemFile(SystemPathUnder(root, "/proc/self/status")).value_or("");
  for (std::string_view line : Lines(status)) {
    std::string_view key, value;
    if (!SplitField(line, key, value)) continue;
    if (key == "VmRSS") memory.process_resident = KilobytesValue(value);
    else if (key == "VmHWM") memory.process_peak_resident = KilobytesValue(value);
    else if (key == "VmSize") memory.process_virtual = KilobytesValue(value);
  }
  return memory;
}

Json MemoryInfoToJson(const MemoryInfo& memory) {
  Json doc = Json::object();
  doc["total"] = memory.total;
  doc["free"] = memory.free;
  doc["available"] = memory.available;
  doc["swap_total"] = memory.swap_total;
  doc["swap_free"] = memory.swap_free;
  // The product is formed before the division because these are integers; dividing first would
  // give 0 for nearly every value. With 16384000000 in total and 8192000000 available it gives 50,
  // any fraction being cut off. The test of the total avoids a division by zero when meminfo could
  // not be read.
  doc["percent_used"] = memory.total > 0 ? (memory.total - memory.available) * 100 / memory.total : 0;
  return doc;
}

std::string FreeMemoryText(const MemoryInfo& memory) {
  return FormatSize(memory.available) + " available of " + FormatSize(memory.total);
}

std::string ProcessMemoryText(const MemoryInfo& memory) {
  return "resident " + FormatSize(memory.process_resident) + " (peak " + FormatSize(memory.process_peak_resident) +
         "), virtual " + FormatSize(memory.process_virtual);
}

std::string DiskPartitionsText(const std::string& root) {
  const std::string table = ReadSystemFile(SystemPathUnder(root, "/proc/self/mounts")).value_or("");
  std::vector<std::string> seen;
  std::string text;
  for (std::string_view line : Lines(table)) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    // Only the first three fields are needed: device, mount point and type. The min turns npos
    // into the line's end, so a last field without a blank after it is still taken.
    while (at < line.size() && fields.size() < 3) {
      const size_t end = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 3) continue;
    const std::string_view type = fields[2];
    if (std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems), type) !=
        std::end(kPseudoFileSystems))
      continue;
    // The decoded name is needed before the next steps: statvfs wants the real path, and the text
    // shows it to people.
    const std::string mount_point = MountField(fields[1]);
    if (std::find(seen.begin(), seen.end(), mount_point) != seen.end()) continue;
    struct statvfs stats {};
    // A mount point that cannot be queried or has no blocks is left out. It enters `seen` only
    // after this test, so a later line for the same point is tried again.
    if (::statvfs(SystemPathUnder(root, mount_point).c_str(), &stats) != 0 || stats.f_blocks == 0) continue;
    seen.push_back(mount_point);
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0. f_bavail
    // leaves out the blocks reserved for privileged users, so the free space can be less than
    // total minus used.
    const auto unit = static_cast<int64_t>(stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize);
    if (!text.empty()) text += ", ";
    text += mount_point + " " + FormatSize(static_cast<int64_t>(stats.f_bavail) * unit) + " free of " +
            FormatSize(static_cast<int64_t>(stats.f_blocks) * unit);
  }
  return text;
}

std::string LoadAveragesText(const std::string& root) {
  const std::string line = ReadSystemValue(SystemPathUnder(root, "/proc/loadavg")).value_or("");
  // "0.52 0.58 0.59 1/467 12345": the first three fields.
  size_t end = 0;
  // The loop stops on the third blank, which substr then leaves out: in the example above that is
  // index 14. With fewer blanks it runs to the end and the whole line is returned.
  for (int blanks = 0; end < line.size(); ++end) {
    if (line[end] == ' ' && ++blanks == 3) break;
  }
  return line.substr(0, end);
}

std::string MachineDescription(const std::string& root) {
  std::string text;
  for (const char* name : {"sys_vendor", "product_name", "product_version"}) {
    // The trimmed view points into a temporary string that lives until the end of this statement,
    // so it is copied into a string of its own here.
    const std::string value(TrimBlanksAndControls(
        ReadSystemValue(SystemPathUnder(root, std::string("/sys/class/dmi/id/") + name)).value_or("")));
    // A value already contained in the text is not repeated, for example a product version that
    // equals the product name.
    if (value.empty() || text.find(value) != std::string::npos) continue;
    if (!text.empty()) text += ' ';
    text += value;
  }
  if (!text.empty()) return text;
  for (const char* path : {"/sys/firmware/devicetree/base/model", "/proc/device-tree/model"}) {
    // The device tree ends its texts with a NUL.
    const std::optional<std::string> model = ReadSystemFile(SystemPathUnder(root, path), 4096);
    if (model) {
      // Without a NUL, find gives npos and the whole text is used. A model that is empty after
      // trimming does not end the search; the next path is tried.
      text = TrimBlanksAndControls(std::string_view(*model).substr(0, model->find('\0')));
      if (!text.empty()) return text;
    }
  }
  return text;
}

int64_t UptimeSeconds() {
  timespec now{};
  // The result is in whole seconds, and 0 also stands for a clock that could not be read.
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec);
}

}  // namespace kavo
