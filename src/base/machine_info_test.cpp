/*
 * Checks the machine's figures and texts against file trees built in temporary folders, so the
 * expected values do not depend on the computer that runs the tests. Each test writes the files it
 * needs, passes the folder as the root and compares the results; files left out on purpose
 * exercise the fallbacks. Only the last test reads the real system, and there it checks bounds,
 * not values.
 */
#include "base/machine_info.h"

#include <gtest/gtest.h>

#include "fixtures/system/system_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(MachineInfo, FromTheFixtureMachine) {
  TempDir root;
  system_fixture::WriteMachine(root.path());
  const CpuInfo cpu = ReadCpuInfo(root.str());
  EXPECT_EQ(cpu.model, "Intel(R) Core(TM) i5-7300U CPU @ 2.60GHz");
  EXPECT_EQ(cpu.logical_cores, 4);
  EXPECT_EQ(cpu.sockets, 1);
  // The file's "cache size" line is in kilobytes, the result in bytes.
  EXPECT_EQ(cpu.cache_size, 3072 * 1024);
  EXPECT_EQ(cpu.features, "fpu vme sse sse2 avx2");
  EXPECT_EQ(CpuInfoText(cpu), "4 x Intel(R) Core(TM) i5-7300U CPU @ 2.60GHz [3MB]");

  const OsInfo os = ReadOsInfo(root.str());
  EXPECT_EQ(os.description, "Debian GNU/Linux 12 (bookworm) - Linux 6.1.0-18-amd64");
  EXPECT_EQ(os.version_short, "Debian GNU/Linux 12");

  const MemoryInfo memory = ReadMemoryInfo(root.str());
  EXPECT_EQ(memory.total, 16000000LL * 1024);
  EXPECT_EQ(memory.available, 8000000LL * 1024);
  EXPECT_EQ(memory.process_resident, 10240 * 1024);
  // The whole text is compared, so this also fixes the order of the keys. percent_used is
  // (16384000000 - 8192000000) * 100 / 16384000000 = 50.
  EXPECT_EQ(MemoryInfoToJson(memory).dump(),
            "{\"total\":16384000000,\"free\":2048000000,\"available\":8192000000,\"swap_total\":1024000000,"
            "\"swap_free\":512000000,\"percent_used\":50}");
  // 8192000000 bytes are about 7.63 times 1024^3 and 16384000000 about 15.26 times, so the
  // expected texts cut the digits after the first decimal; rounding would give 15.3.
  EXPECT_EQ(FreeMemoryText(memory), "7.6 GB available of 15.2 GB");
  EXPECT_EQ(ProcessMemoryText(memory), "resident 10 MB (peak 20 MB), virtual 200 MB");

  EXPECT_EQ(LoadAveragesText(root.str()), "0.52 0.58 0.59");
  EXPECT_EQ(MachineDescription(root.str()), "QEMU Standard PC (Q35 + ICH9, 2009) pc-q35-7.2");

  // "/" once (the second line repeats it), the escaped blank decoded; proc
  // and tmpfs left out.
  const std::string disks = DiskPartitionsText(root.str());
  // statvfs runs on the folders of the temporary tree, so the sizes are those of the disk below it
  // and change from machine to machine. Only the mount points and the wording can be checked.
  EXPECT_TRUE(disks.starts_with("/ ")) << disks;
  EXPECT_NE(disks.find(", /mnt/my disk "), std::string::npos) << disks;
  EXPECT_EQ(disks.find("/run"), std::string::npos) << disks;
  EXPECT_EQ(disks.find("/proc"), std::string::npos) << disks;
  // A second entry for the root would come after a comma, which the check for the start of the
  // text would not notice.
  EXPECT_EQ(disks.find(", / "), std::string::npos) << disks;
  EXPECT_NE(disks.find(" free of "), std::string::npos) << disks;
}

TEST(MachineInfo, PackageFamilyTable) {
  // The cases cover a match by ID alone, matches found only through ID_LIKE, quoted values and ids
  // that no row of the table knows.
  const std::pair<const char*, const char*> cases[] = {
      {"ID=debian\n", "apt"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "apt"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "rpm"},
      {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n", "rpm"},
      {"ID=arch\n", "pacman"},
      {"ID=gentoo\n", "portage"},
      {"ID=archlinuxarm-like\n", "undefined"},  // whole words only
      {"NAME=Something\n", "undefined"},
  };
  for (const auto& [os_release, family] : cases) {
    TempDir root;
    WriteFile(root / "etc/os-release", os_release);
    EXPECT_EQ(LinuxPackageFamily(root.str()), family) << os_release;
  }
  // The same folder is asked twice: with neither os-release nor build.prop, then with build.prop
  // alone, which is enough for "android".
  TempDir bare;
  EXPECT_EQ(LinuxPackageFamily(bare.str()), "undefined");
  WriteFile(bare / "system/build.prop", "ro.build.version.release=13\n");
  EXPECT_EQ(LinuxPackageFamily(bare.str()), "android");
}

TEST(MachineInfo, MissingFilesGiveEmptyValues) {
  TempDir root;
  const CpuInfo cpu = ReadCpuInfo(root.str());
  EXPECT_EQ(cpu.logical_cores, 0);
  EXPECT_EQ(cpu.sockets, 0);
  // The text keeps its fixed parts even without data: a count of 0, the separator, an empty model
  // and no cache part.
  EXPECT_EQ(CpuInfoText(cpu), "0 x ");
  EXPECT_EQ(ReadOsInfo(root.str()).version_short, "Linux");
  EXPECT_EQ(ReadMemoryInfo(root.str()).total, 0);
  // A total of 0 must give 0 percent and not divide by zero.
  EXPECT_EQ(MemoryInfoToJson(ReadMemoryInfo(root.str()))["percent_used"], 0);
  EXPECT_EQ(DiskPartitionsText(root.str()), "");
  EXPECT_EQ(LoadAveragesText(root.str()), "");
  EXPECT_EQ(MachineDescription(root.str()), "");
}

// 64-bit ARM kernels name no model: the core is named from its numbers,
// the cache and packages come from sysfs.
TEST(MachineInfo, ArmProcessors) {
  struct Case {
    std::string implementer, part, expected;
  };
  // The first two cases find vendor and core in the table, the next two only the vendor, and the
  // last neither, so both numbers show up in the name as the kernel wrote them.
  const Case cases[] = {
      {"0x41", "0xd08", "ARM Cortex-A72"},
      {"0x41", "0xd0c", "ARM Neoverse-N1"},
      {"0x41", "0xfff", "ARM part 0xfff"},
      {"0xc0", "0xac3", "Ampere part 0xac3"},
      {"0x99", "0x001", "CPU implementer 0x99 part 0x001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir root;
    std::string cpuinfo;
    // Two blocks without "model name", "cache size" or "physical id" force every fallback. The
    // repeated Features line must be taken once, not joined.
    for (int i = 0; i < 2; ++i) {
      cpuinfo += "processor\t: " + std::to_string(i) + "\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32\n"
                 "CPU implementer\t: " + c.implementer + "\nCPU architecture: 8\nCPU variant\t: 0x0\n"
                 "CPU part\t: " + c.part + "\nCPU revision\t: 3\n\n";
    }
    WriteFile(root / "proc/cpuinfo", cpuinfo);
    const std::string cache = "sys/devices/system/cpu/cpu0/cache/";
    // Three caches: level 1 data, level 1 instructions and level 2 unified. The level 2 size of
    // 1024K has to win, which is 1048576 bytes.
    WriteFile(root / (cache + "index0/level"), "1\n");
    WriteFile(root / (cache + "index0/type"), "Data\n");
    WriteFile(root / (cache + "index0/size"), "32K\n");
    WriteFile(root / (cache + "index1/level"), "1\n");
    WriteFile(root / (cache + "index1/type"), "Instruction\n");
    WriteFile(root / (cache + "index1/size"), "48K\n");
    WriteFile(root / (cache + "index2/level"), "2\n");
    WriteFile(root / (cache + "index2/type"), "Unified\n");
    WriteFile(root / (cache + "index2/size"), "1024K\n");
    // Both processors name package 0, so two logical cores must still count as one socket.
    for (int i = 0; i < 2; ++i) {
      std::string cpu_folder = "sys/devices/system/cpu/cpu";
      cpu_folder.append(std::to_string(i)).append("/topology/physical_package_id");
      WriteFile(root / cpu_folder, "0\n");
    }
    const CpuInfo cpu = ReadCpuInfo(root.str());
    EXPECT_EQ(cpu.model, c.expected);
    EXPECT_EQ(cpu.logical_cores, 2);
    EXPECT_EQ(cpu.sockets, 1);
    EXPECT_EQ(cpu.cache_size, 1024 * 1024);
    EXPECT_EQ(cpu.features, "fp asimd evtstrm crc32");
  }
}

TEST(MachineInfo, DeviceTreeModelAndQuotedOsRelease) {
  TempDir root;
  // The length of 31 is given because the 30 characters are followed by a NUL that belongs to the
  // file; without it the string would end before that NUL and the cut would go untested.
  WriteFile(root / "proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  // The file exists below usr/lib only, so the second path is used. It mixes a comment, single
  // quotes, double quotes and escaped quotes.
  WriteFile(root / "usr/lib/os-release", "# comment\nNAME='Ubuntu'\nVERSION_ID=\"22.04\"\n"
                                         "PRETTY_NAME=\"Ubuntu \\\"Jammy\\\" 22.04\"\n");
  EXPECT_EQ(MachineDescription(root.str()), "Raspberry Pi 4 Model B Rev 1.4");
  const OsInfo os = ReadOsInfo(root.str());
  // No kernel release file is written here, so the description ends without the " - Linux" part.
  EXPECT_EQ(os.description, "Ubuntu \"Jammy\" 22.04");
  EXPECT_EQ(os.version_short, "Ubuntu 22.04");
}

// Needs a Linux system with /proc mounted. It shows that the parsers cope with what a real kernel
// writes, not just with the fixtures.
TEST(MachineInfo, ThisMachine) {
  EXPECT_GT(ReadCpuInfo("/").logical_cores, 0);
  EXPECT_GT(ReadMemoryInfo("/").total, 0);
  EXPECT_GT(ReadMemoryInfo("/").process_resident, 0);
  EXPECT_GT(UptimeSeconds(), 0);
  EXPECT_NE(LoadAveragesText("/"), "");
}

}  // namespace
}  // namespace kavo
