#pragma once
// Texts and figures that describe the machine to scripts: processor,
// operating system, memory, disks, load and uptime. Everything is read
// from the kernel's files below a root folder (SystemRoot() on a real
// machine, a fixture tree in tests); a file that is missing gives empty
// texts and zeros, never an error.
//
//   /proc/cpuinfo, /sys/devices/system/cpu/   processor
//   /etc/os-release (else /usr/lib/os-release), /proc/sys/kernel/osrelease
//   /proc/meminfo, /proc/self/status           memory
//   /proc/self/mounts and statvfs              disks
//   /proc/loadavg                              load averages

#include <cstdint>
#include <string>

#include "platform/json.h"

namespace kavo {

struct CpuInfo {
  // "Intel(R) Core(TM) i5-7300U CPU @ 2.60GHz"; on ARM, the core's name
  // from its implementer and part numbers ("ARM Cortex-A72").
  std::string model;
  int64_t cache_size = 0;  // bytes: the last-level cache; 0 when unknown
  int sockets = 0;         // physical packages
  int logical_cores = 0;   // processors the kernel lists
  std::string features;    // the feature flags, separated by blanks
};
CpuInfo ReadCpuInfo(const std::string& root);
// "4 x Intel(R) Core(TM) i5-7300U CPU @ 2.60GHz [3MB]"; without the cache
// part when its size is unknown.
std::string CpuInfoText(const CpuInfo& cpu);

struct OsInfo {
  // "Debian GNU/Linux 12 (bookworm) - Linux 6.1.0-18-amd64"
  std::string description;
  // "Debian GNU/Linux 12"
  std::string version_short;
};
OsInfo ReadOsInfo(const std::string& root);
// The package family of the distribution, from ID and ID_LIKE of
// os-release: "apt", "rpm", "pacman", "portage", "android" (no os-release
// but an Android system folder), else "undefined".
std::string LinuxPackageFamily(const std::string& root);

struct MemoryInfo {
  // Of the machine, in bytes.
  int64_t total = 0;
  int64_t free = 0;
  int64_t available = 0;  // what can be used without swapping
  int64_t swap_total = 0;
  int64_t swap_free = 0;
  // Of this process, in bytes.
  int64_t process_resident = 0;
  int64_t process_peak_resident = 0;
  int64_t process_virtual = 0;
};
MemoryInfo ReadMemoryInfo(const std::string& root);
// {"total", "free", "available", "swap_total", "swap_free", "percent_used"}:
// integers, sizes in bytes.
Json MemoryInfoToJson(const MemoryInfo& memory);
// "7.8 GB available of 15.5 GB"
std::string FreeMemoryText(const MemoryInfo& memory);
// "resident 12.3 MB (peak 14 MB), virtual 210 MB"
std::string ProcessMemoryText(const MemoryInfo& memory);

// The mounted file systems that hold data, with their free space:
// "/ 12.3 GB free of 50 GB, /home 100 GB free of 200 GB". Pseudo file
// systems (proc, sysfs, tmpfs, cgroups, ...) and those reporting no size
// are left out.
std::string DiskPartitionsText(const std::string& root);

// The 1, 5 and 15 minutes load averages as the kernel writes them:
// "0.52 0.58 0.59"; "" when unknown.
std::string LoadAveragesText(const std::string& root);

// One line naming the machine: the vendor, product name and version the
// firmware gives (/sys/class/dmi/id), else the device tree's model
// ("Raspberry Pi 4 Model B Rev 1.4"); "" when neither is there.
std::string MachineDescription(const std::string& root);

// Seconds since the machine booted, by the kernel's boot clock (the time
// spent suspended included).
int64_t UptimeSeconds();

}  // namespace kavo
