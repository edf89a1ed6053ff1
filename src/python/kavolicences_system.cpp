// kavolicences: what the machine says about itself. The CA bundle and the
// built-in code-signing certificate, boot time and pending reboots,
// processor, memory and disks, firmware data, network interfaces and
// addresses, password strength and offline domain-join data. The facts come
// from the layers that own them (base/machine_info.h, base/smbios.h,
// platform/network_interfaces.h, directory/djoin.h); this file only turns
// them into Python values. Everything is read below SystemRoot(), which the
// tests point at a fixture tree.

#include <string>
#include <string_view>
#include <vector>

#include "base/host_info.h"
#include "base/identity.h"
#include "base/machine_info.h"
#include "base/network_addresses.h"
#include "base/paths.h"
#include "base/smbios.h"
#include "base/system_helpers.h"
#include "directory/djoin.h"
#include "directory/ndr.h"
#include "packaging/crypto.h"
#include "packaging/server_chain.h"
#include "packaging/signed_json.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/network_interfaces.h"
#include "platform/system_files.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/python_engine.h"
#include "resources/system_messages.h"

namespace kavo::kavolicences {
namespace {

// The firmware texts: this machine's are read once per process; a test
// root is read afresh.
SmbiosBasicInfo SmbiosBasics() {
  // The root is read once, so the comparison and the reading use the same value. Only the exact
  // text "/" takes the cached path.
  const std::string root = SystemRoot();
  return root == "/" ? GetSmbiosBasicInfo() : ReadSmbiosBasicInfo(root);
}

// PyLong_FromLongLong returns a new reference, which Steal takes over without counting it again.
// The 64-bit type matters for boot times in milliseconds: a present-day value is about 1.7 million
// million, far beyond the 2,147,483,647 of a 32-bit int.
PyRef LongToPy(int64_t value) { return Made(PyRef::Steal(PyLong_FromLongLong(value))); }

// Used by both GetMainMacAddress and GetMacAddresses, so a change to the keys of an interface
// reaches scripts through both.
PyRef InterfaceToPy(const MacAddress& interface) { return DocVariantToPy(MacAddressToJson(interface), true); }

// Flushing comes before the lookup, so a caller that asks for it gets a view read after the flush.
// The returned shared_ptr keeps that snapshot alive for its holder, even if the cache is emptied
// in the meantime.
std::shared_ptr<const NetworkSnapshot> Interfaces(bool flush_cache) {
  if (flush_cache) FlushNetworkInterfacesCache();
  return CachedNetworkSnapshot();
}

// A text of the domain-join data as scripts see it: without the NUL and
// pad units the wire keeps after it, nor surrounding blanks.
PyRef DjoinText(std::string_view text) { return NewPyStr(TrimBlanksAndControls(text)); }

// PyDict_SetItemString does not take over the reference; it adds its own, and `value` drops its
// one on return. The null test comes first because a null must not be passed to Python. Either
// failure is left to CheckPythonError.
void SetItem(PyObject* dict, const char* key, PyRef value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) CheckPythonError();
}

PyRef NewDict() { return Made(PyRef::Steal(PyDict_New())); }

// Builds three inner dicts and puts them into one result. Every key is set whatever the data
// holds, so a DJoin that failed to load still gives the full structure and scripts can index it
// without testing for keys. The order of the calls is the order in which scripts see the keys.
PyRef DjoinToPy(const DJoin& join) {
  PyRef machine = NewDict();
  SetItem(machine.get(), "domain", DjoinText(join.machine_domain));
  SetItem(machine.get(), "name", DjoinText(join.machine_name));
  SetItem(machine.get(), "password", DjoinText(join.machine_password));
  SetItem(machine.get(), "rid", LongToPy(join.rid));
  SetItem(machine.get(), "client_site_name", DjoinText(join.client_site_name));
  PyRef domain = NewDict();
  SetItem(domain.get(), "netbios_name", DjoinText(join.netbios_domain_name));
  SetItem(domain.get(), "dns_name", DjoinText(join.dns_domain_name));
  SetItem(domain.get(), "forest_name", DjoinText(join.dns_forest_name));
  SetItem(domain.get(), "GUID", NewPyStr(GuidToText(join.domain_guid)));
  SetItem(domain.get(), "SID", NewPyStr(SidToText(join.domain_sid)));
  PyRef controller = NewDict();
  SetItem(controller.get(), "name", DjoinText(join.dc_name));
  SetItem(controller.get(), "address", DjoinText(join.dc_address));
  SetItem(controller.get(), "address_type", LongToPy(join.dc_address_type));
  SetItem(controller.get(), "flags", LongToPy(join.dc_flags));
  SetItem(controller.get(), "site_name", DjoinText(join.dc_site_name));
  PyRef result = NewDict();
  // Moving hands this function's reference to SetItem, which drops it once the dict holds its own.
  // After the three calls the result is the only owner of the inner dicts, and `machine`, `domain`
  // and `controller` must not be used again.
  SetItem(result.get(), "machine", std::move(machine));
  SetItem(result.get(), "domain", std::move(domain));
  SetItem(result.get(), "domain_controller", std::move(controller));
  return result;
}

}  // namespace

// As in the other functions here, release() gives up the C++ ownership, so the new reference
// passes to the Python caller. Without it the PyRef would drop the object on return.
PyObject* GetSystemCabundlePath(PyObject* /*args*/) {
  return StringToPy(GetSystemCABundlePath(KavoBaseDir())).release();
}

// Gives the PEM data itself, as bytes, where GetSystemCabundlePath gives the path of a file.
PyObject* GetCodeSigningZuvPem(PyObject* /*args*/) { return BytesToPy(BuiltinCodeSigningCAPem()).release(); }

// Counted in seconds, whereas BootupTimeUtc answers in milliseconds, so a script has to convert
// before combining the two.
PyObject* Uptime(PyObject* /*args*/) { return LongToPy(UptimeSeconds()).release(); }

PyObject* BootupTimeUtc(PyObject* /*args*/) { return LongToPy(GetBootupTimeMs()).release(); }

// The format "L" reads a signed 64-bit integer, and a larger Python number raises OverflowError.
// When parsing fails, Python's error is already set, and returning nullptr makes the interpreter
// raise it.
PyObject* HasRebooted(PyObject* args) {
  long long last_bootup_time = 0;
  if (!PyArg_ParseTuple(args, "L:has_rebooted", &last_bootup_time)) return nullptr;
  return BooleanToPy(HasRebootedSince(last_bootup_time)).release();
}

// Returns the reasons rather than a boolean. With none pending the list is empty, which Python
// treats as false, so a script can test the result directly.
PyObject* IsWaitingForReboot(PyObject* /*args*/) {
  return StringArrayToPyList(GetPendingRebootReasons(SystemRoot()), false).release();
}

// Makes the same two calls as the "cpu" entry of SystemInfosSummary, so both give the same text.
PyObject* CpuInfosText(PyObject* /*args*/, PyObject* /*kwargs*/) {
  return StringToPy(CpuInfoText(ReadCpuInfo(SystemRoot()))).release();
}

// The root and the memory figures are read once and shared. The entries "processmem",
// "system_memory" and "freemem" thus describe the same moment; separate readings could contradict
// one another.
PyObject* SystemInfosSummary(PyObject* /*args*/, PyObject* /*kwargs*/) {
  const std::string root = SystemRoot();
  const CpuInfo cpu = ReadCpuInfo(root);
  const OsInfo os = ReadOsInfo(root);
  const MemoryInfo memory = ReadMemoryInfo(root);
  const SmbiosBasicInfo firmware = SmbiosBasics();
  // Names and values alternate, so leaving one out would shift all pairs after it. Their order is
  // the order of the dict's keys, which the tests compare. Host and user are not taken from the
  // root, unlike the processor, memory, disk and firmware entries.
  return ArgsToPyDict({"host", GetSystemHostName(),
                       "user", GetProcessUserName(),
                       "os", os.description,
                       "os_version_short", os.version_short,
                       "cpu", CpuInfoText(cpu),
                       "cpu_cache_size", cpu.cache_size,
                       "cpu_sockets", cpu.sockets,
                       "cpu_logical_cores", cpu.logical_cores,
                       "bios", MachineDescription(root),
                       "bios_uuid", firmware.uuid,
                       "bios_serial_nr", firmware.serial,
                       "cpufeatures", cpu.features,
                       "processcpu", LoadAveragesText(root),
                       "processmem", ProcessMemoryText(memory),
                       "system_memory", PyArg(MemoryInfoToJson(memory)),
                       "freemem", FreeMemoryText(memory),
                       "disk", DiskPartitionsText(root)})
      .release();
}

// Returns None for a password that passes and the text of what it breaks otherwise, so success is
// the falsy result. The format "s" refuses None and text with an embedded NUL, while "p" takes any
// object by its truth value.
PyObject* CheckPasswordComplexity(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"password", "complex", nullptr};
  const char* password = nullptr;
  int complex = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "sp:check_password_complexity(password: str, complex: boolean) -> boolean",
                                   KeywordList(keywords), &password, &complex)) {
    return nullptr;
  }
  PasswordRules rules;
  InitPasswordRules(rules, complex != 0);
  std::string broken;
  if (ValidatePassword(rules, password, &broken)) return PyNoneRef().release();
  return StringToPy(broken).release();
}

// Takes the texts from SmbiosBasics, so on the machine's own root they come from the cache, unlike
// the tables of GetDmiInfos.
PyObject* GetBiosInfos(PyObject* /*args*/) { return DocVariantToPy(BiosInfoToJson(SmbiosBasics()), true).release(); }

PyObject* GetDmiInfos(PyObject* /*args*/) {
  // Read afresh: the raw tables of a machine are a few kilobytes.
  const std::optional<RawSmbios> raw = ReadRawSmbios(SystemRoot());
  // Missing tables are an error here, seen by scripts as a Python Exception with this message.
  // GetBiosInfos still answers in that case, from the texts the kernel offers.
  if (!raw) throw Exception(std::string(kRsBiosInfoUnavailable));
  return DocVariantToPy(DecodeSmbios(*raw), true).release();
}

// The format's "|" makes idx optional. An omitted argument leaves the variable untouched, so
// GetBatteryInfo receives -1.
PyObject* GetBatteryInfos(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"idx", nullptr};
  int index = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:get_battery_infos(idx:int)->dict", KeywordList(keywords),
                                   &index)) {
    return nullptr;
  }
  return DocVariantToPy(GetBatteryInfo(index), true).release();
}

PyObject* GetDjoinInfos(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"filename", "base64", nullptr};
  const char* filename = nullptr;
  const char* base64 = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ss:get_djoin_infos(filename: str, base64: str = None)->dict",
                                   KeywordList(keywords), &filename, &base64)) {
    return nullptr;
  }
  // An omitted argument and an empty one both become empty text here. The views point into the
  // Python strings, which the arguments keep alive during the call.
  const std::string_view file = filename != nullptr ? filename : "";
  const std::string_view text = base64 != nullptr ? base64 : "";
  // Equal emptiness means both or neither were given, and both cases are refused. Only
  // filename='x' alone or base64='...' alone gets past this line.
  if (file.empty() == text.empty()) throw Exception(std::string(kRsDjoinFilenameOrBase64));
  DJoin join;
  // Data that does not load gives the empty result scripts expect; the log
  // says why, so that it is not taken for a domain without names.
  if (!file.empty()) {
    if (!join.LoadFromFile(std::string(file), true)) KAVO_LOG(kWarning, kMsgDjoinFileNotLoaded, file);
  } else if (!join.LoadFromBase64(text, false)) {
    // Only the length is logged, because the text itself carries the machine's password, which
    // DjoinToPy hands out.
    KAVO_LOG(kWarning, kMsgDjoinBase64NotLoaded, text.size());
  }
  return DjoinToPy(join).release();
}

// A non-empty interface_name decides alone: the filter is ignored, and no match gives None. An
// empty name counts as none given, and the filter then chooses.
PyObject* GetMainMacAddress(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"interface_name", "filter", "up_and_down", "flush_cache", nullptr};
  const char* interface_name = nullptr;
  int filter = 0;
  int up_and_down = 0;
  // The defaults live in these variables, since the parser writes only what the caller passed. An
  // omitted flush_cache therefore stays 1 and the interfaces are read again.
  int flush_cache = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sipp:get_main_mac_address", KeywordList(keywords),
                                   &interface_name, &filter, &up_and_down, &flush_cache)) {
    return nullptr;
  }
  const std::shared_ptr<const NetworkSnapshot> interfaces = Interfaces(flush_cache != 0);
  // Only the low 8 bits of the filter count: 312 (256 + 56) selects the same as 56.
  const std::optional<MacAddress> found =
      interface_name != nullptr && *interface_name != '\0'
          ? FindMacAddress(*interfaces, interface_name, up_and_down != 0)
          : GetMainMacAddress(*interfaces, static_cast<MacAddressFilter>(filter & 0xFF));
  return found ? InterfaceToPy(*found).release() : PyNoneRef().release();
}

PyObject* GetMacAddresses(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"up_and_down", "flush_cache", nullptr};
  int up_and_down = 0;
  int flush_cache = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "|pp:get_mac_addresses(up_and_down: bool, flush_cache:bool=True) -> list[dict]",
                                   KeywordList(keywords), &up_and_down, &flush_cache)) {
    return nullptr;
  }
  // The snapshot behind the dereferenced pointer lives until the end of this statement, which is
  // enough because the list is built as a vector of its own.
  const std::vector<MacAddress> list = ListMacAddresses(*Interfaces(flush_cache != 0), up_and_down != 0);
  // Starts empty and grows, so an exception during a conversion leaves a valid, shorter list to be
  // released. PyList_Append adds its own reference, and `item` drops its one at the end of each
  // round.
  PyRef result = Made(PyRef::Steal(PyList_New(0)));
  for (const MacAddress& interface : list) {
    PyRef item = InterfaceToPy(interface);
    if (PyList_Append(result.get(), item.get()) < 0) CheckPythonError();
  }
  return result.release();
}

PyObject* GetIpAddresses(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", nullptr};
  int kind = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:get_ip_addresses(kind:int=0) -> list[str]",
                                   KeywordList(keywords), &kind)) {
    return nullptr;
  }
  // Masking comes before the range test: 257 becomes 1 and is a known kind, while -1 becomes 255
  // and lists nothing. The cast to the enum happens only after that test.
  const int selected = kind & 0xFF;
  // A kind beyond the known ones lists nothing.
  if (selected > static_cast<int>(IPAddress::tiaIPv4DhcpPrivate)) return StringArrayToPyList({}, false).release();
  // Read afresh, as the host summary does: a lease may have changed.
  return StringArrayToPyList(GetIPAddresses(ReadNetworkSnapshot(), static_cast<IPAddress>(selected)), false)
      .release();
}

// The format has no "|", so remote is required. Without it the caller gets a TypeError before an
// address is looked for.
PyObject* GetLocalIpAddress(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"remote", nullptr};
  const char* remote = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:get_local_ip_address(remote: str)->str", KeywordList(keywords),
                                   &remote)) {
    return nullptr;
  }
  return StringToPy(LocalAddressToReach(remote)).release();
}

}  // namespace kavo::kavolicences
