// The system, hardware and network functions of kavolicences as scripts
// call them, on a machine described by a fixture tree (the system root of
// the process points at it). What this machine itself answers, and the
// domain-join data, are checked through the real executable in
// tests/e2e/test_python_system.py.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/smbios/smbios_fixture.h"
#include "fixtures/system/system_fixture.h"
#include "platform/network_interfaces.h"
#include "platform/system_files.h"
#include "python/kavolicences.h"
#include "python/python_class.h"
#include "python/testing_interpreter.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using kavo::testing::RunPython;

// Fixture that makes the process see an invented machine. Each test gets a fresh tree, which it
// may change freely, as the tests that delete interfaces or firmware do.
class KavoLicencesSystemTest : public kavo::testing::PythonTest {
 protected:
  // Importing the module as `k` and defining `failure` once is enough, since both stay in the
  // interpreter's main module for the whole suite.
  static void SetUpTestSuite() {
    PythonTest::SetUpTestSuite();
    ASSERT_NE(GetKavoLicencesModule(true), nullptr);
    RunPython("import kavolicences as k\n");
    kavo::testing::DefineFailureHelper();
  }

  // The tree is written completely before the system root is pointed at it, so nothing can read a
  // half-made machine.
  void SetUp() override {
    system_fixture::WriteNetwork(root_.path());
    system_fixture::WriteMachine(root_.path());
    smbios_fixture::Fixture::Realistic().WriteSmbios3(root_.str());
    SetSystemRootForTests(root_.str());
    // Interface addresses do not come from the tree but from this function, so a test that changes
    // the network files does not change the addresses it supplies.
    SetInterfaceAddressSourceForTests(system_fixture::Addresses);
    WrapPyObject(ActivePythonEngine().MainModule(), false)->SetString("ROOT", root_.str());
  }
  // The address source and the root are switched first and the cache is emptied after that. A
  // snapshot of the fixture left in the cache would answer the next call made with
  // flush_cache=False.
  void TearDown() override {
    SetInterfaceAddressSourceForTests(nullptr);
    SetSystemRootForTests("");
    FlushNetworkInterfacesCache();
    PythonTest::TearDown();
  }

  kavo::testing::TempDir root_;
};

// Compares whole interface dicts, including the order of their keys, and then the ways of choosing
// one interface. The interface eth1 is down: it appears only when up_and_down is set, both in the
// list and in a search by name.
TEST_F(KavoLicencesSystemTest, InterfaceDicts) {
  RunPython(
      "KEYS = ['adapter_name', 'address', 'broadcast', 'friendly_name', 'gateway', 'ifindex', 'ip', 'kind',\n"
      "        'mtu', 'name', 'netmask', 'speed']\n"
      "up = k.get_mac_addresses()\n"
      "assert [i['name'] for i in up] == ['lo', 'br0', 'wlan0', 'eth0', 'tun0'], up\n"
      "assert all(list(i) == KEYS for i in up)\n"
      "assert [i['name'] for i in k.get_mac_addresses(True)][-1] == 'eth1'\n"
      "assert [i['name'] for i in k.get_mac_addresses(up_and_down=True, flush_cache=False)][-1] == 'eth1'\n"
      "eth0 = k.get_main_mac_address()\n"
      "assert eth0 == {'adapter_name': 'e1000e', 'address': '52:54:00:12:34:56', 'broadcast': '192.168.0.255',\n"
      "    'friendly_name': 'eth0', 'gateway': '192.168.0.1', 'ifindex': 4, 'ip': '192.168.0.10', 'kind': 1,\n"
      "    'mtu': 1500, 'name': 'eth0', 'netmask': '255.255.255.0', 'speed': 1000}, eth0\n"
      "assert [i['kind'] for i in up] == [6, 6, 2, 1, 3]\n"
      // The filter bits (Ethernet first, gateway, speed, index); only the
      // low 8 bits count.
      "assert k.get_main_mac_address(filter=16 | 32)['name'] == 'wlan0'\n"
      "assert k.get_main_mac_address(filter=8 | 16 | 32)['name'] == 'br0'\n"
      "assert k.get_main_mac_address(filter=256 + 8 + 16 + 32)['name'] == 'br0'\n"
      "assert k.get_main_mac_address(filter=2 | 16 | 32)['name'] == 'eth0'\n"
      // By name, alias, hardware address or IP; a down interface only with
      // up_and_down; no match gives None without trying the filter.
      "assert k.get_main_mac_address('Office Wi-Fi')['name'] == 'wlan0'\n"
      "assert k.get_main_mac_address('aa:bb:cc:00:11:22')['name'] == 'wlan0'\n"
      "assert k.get_main_mac_address('10.0.1.23', 8 | 16 | 32)['name'] == 'wlan0'\n"
      "assert k.get_main_mac_address('eth1') is None\n"
      "assert k.get_main_mac_address('eth1', 0, True)['name'] == 'eth1'\n"
      "assert k.get_main_mac_address(interface_name='nothing') is None\n"
      "assert k.get_main_mac_address('') == eth0\n"
      "assert failure(k.get_main_mac_address, 1).startswith('TypeError: get_main_mac_address')\n");
}

TEST_F(KavoLicencesSystemTest, AddressesByKind) {
  // The position in `expected` is the kind. The lists fit together, which helps when adding an
  // address: kind 0 is kind 1 followed by kind 2, kinds 3 and 4 split the five addresses of kind
  // 1, and kinds 6 and 7 split the two of kind 5. The value 257 keeps only its low 8 bits and
  // means 1, while 8 is past the last kind and gives an empty list.
  RunPython(
      "expected = [\n"
      "    ['172.17.0.1', '203.0.113.9', '10.0.1.23', '192.168.0.10', '198.51.100.7', 'fe80::5054:ff:fe12:3456'],\n"
      "    ['172.17.0.1', '203.0.113.9', '10.0.1.23', '192.168.0.10', '198.51.100.7'],\n"
      "    ['fe80::5054:ff:fe12:3456'],\n"
      "    ['203.0.113.9', '198.51.100.7'],\n"
      "    ['172.17.0.1', '10.0.1.23', '192.168.0.10'],\n"
      "    ['203.0.113.9', '10.0.1.23'],\n"
      "    ['203.0.113.9'],\n"
      "    ['10.0.1.23']]\n"
      "for kind, addresses in enumerate(expected):\n"
      "    assert k.get_ip_addresses(kind) == addresses, (kind, k.get_ip_addresses(kind))\n"
      "assert k.get_ip_addresses() == expected[0]\n"
      "assert k.get_ip_addresses(kind=256 + 1) == expected[1]\n"
      "assert k.get_ip_addresses(8) == []\n");
}

// The cache is the one interfaces_cache_flush empties: without a flush the
// old view stays.
TEST_F(KavoLicencesSystemTest, FlushCache) {
  // Six are the five interfaces that are up plus eth1. This call also fills the cache that the
  // next step relies on.
  RunPython("assert len(k.get_mac_addresses(True)) == 6\n");
  // Deleting the folder makes the interface vanish from the tree, while the cached snapshot still
  // holds it.
  fs::remove_all(root_.path() / "sys/class/net/eth1");
  // The order matters: the first call must still see six from the cache. The second flushes by
  // default, finds five and leaves that new view in the cache for the step after.
  RunPython(
      "assert len(k.get_mac_addresses(True, flush_cache=False)) == 6\n"
      "assert len(k.get_mac_addresses(True)) == 5\n");
  fs::remove_all(root_.path() / "sys/class/net/eth0");
  // Here the flush is a call of its own. The last line passes flush_cache=False and still sees
  // four, because the emptied cache has to be filled from the tree again.
  RunPython(
      "assert len(k.get_mac_addresses(True, flush_cache=False)) == 5\n"
      "assert k.interfaces_cache_flush() is None\n"
      "assert len(k.get_mac_addresses(True, flush_cache=False)) == 4\n");
}

// Checks the summary's keys, order and exact types, then the firmware functions with and without
// their tables. The kernel's texts name QEMU while the SMBIOS tables name Kavo Systems, so the
// manufacturer shows which source answered.
TEST_F(KavoLicencesSystemTest, SummaryAndFirmware) {
  // The figures can be recomputed: a cache of 3145728 bytes is 3 x 1024 x 1024, shown as 3MB. The
  // 16384000000 bytes of memory are about 15.26 units of 1024 x 1024 x 1024 and appear as 15.2 GB,
  // so the text is cut, not rounded.
  RunPython(
      "s = k.system_infos_summary()\n"
      "types = [('host', str), ('user', str), ('os', str), ('os_version_short', str), ('cpu', str),\n"
      "    ('cpu_cache_size', int), ('cpu_sockets', int), ('cpu_logical_cores', int), ('bios', str),\n"
      "    ('bios_uuid', str), ('bios_serial_nr', str), ('cpufeatures', str), ('processcpu', str),\n"
      "    ('processmem', str), ('system_memory', dict), ('freemem', str), ('disk', str)]\n"
      "assert [(key, type(value)) for key, value in s.items()] == types, s\n"
      "assert s['os'] == 'Debian GNU/Linux 12 (bookworm) - Linux 6.1.0-18-amd64'\n"
      "assert s['os_version_short'] == 'Debian GNU/Linux 12'\n"
      "assert s['cpu'] == '4 x Intel(R) Core(TM) i5-7300U CPU @ 2.60GHz [3MB]' == k.cpu_infos_text()\n"
      "assert (s['cpu_cache_size'], s['cpu_sockets'], s['cpu_logical_cores']) == (3145728, 1, 4)\n"
      "assert s['bios'] == 'QEMU Standard PC (Q35 + ICH9, 2009) pc-q35-7.2'\n"
      "assert s['bios_uuid'] == '00112233-4455-6677-8899-AABBCCDDEEFF', s['bios_uuid']\n"
      "assert s['bios_serial_nr'] == 'SYS-SERIAL-42'\n"
      "assert s['cpufeatures'] == 'fpu vme sse sse2 avx2'\n"
      "assert s['processcpu'] == '0.52 0.58 0.59'\n"
      "assert s['system_memory']['total'] == 16384000000 and s['system_memory']['percent_used'] == 50\n"
      "assert s['freemem'] == '7.6 GB available of 15.2 GB'\n"
      "assert s['disk'].startswith('/ ') and '/mnt/my disk ' in s['disk'], s['disk']\n"
      "b = k.get_bios_infos()\n"
      "assert list(b) == ['uuid', 'manufacturer', 'productname', 'serial', 'bios_date', 'bios_release',\n"
      "    'bios_version', 'bios_vendor', 'board_manufacturer', 'board_productname', 'board_serialnr',\n"
      "    'board_assettag'], b\n"
      "assert all(type(v) is str for v in b.values())\n"
      "assert (b['manufacturer'], b['productname'], b['board_serialnr']) == ('Kavo Systems', 'KS-9000', 'BOARD-SN-7')\n"
      "d = k.get_dmi_infos()\n"
      "assert d['System']['Manufacturer'] == 'Kavo Systems', d['System']\n"
      "assert k.get_battery_infos() == {} and k.get_battery_infos(idx=3) == {}\n");
  // Takes the raw tables away in the middle of the test. The second script can see this because a
  // root other than "/" is read afresh; a value cached from the first script would still name Kavo
  // Systems.
  fs::remove_all(root_.path() / "sys/firmware");
  RunPython(
      "assert failure(k.get_dmi_infos) == "
      "'Exception: BIOS info unavailable. Perhaps needs have admin rights or no BIOS'\n"
      "assert k.get_bios_infos()['manufacturer'] == 'QEMU'  # the kernel's own texts remain\n");
}

TEST_F(KavoLicencesSystemTest, PendingReboot) {
  RunPython("assert k.is_waiting_for_reboot() == []\n");
  // The file is empty on purpose: its presence is the signal, not its content. The script then
  // expects the path as the machine would name it, without the fixture's root in front.
  kavo::testing::WriteFile(root_ / "var/run/reboot-required", "");
  RunPython("assert k.is_waiting_for_reboot() == ['/var/run/reboot-required']\n");
}

}  // namespace
}  // namespace kavo
