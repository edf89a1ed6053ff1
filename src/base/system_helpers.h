#pragma once
// Small operating-system helpers: the pending-reboot check and battery
// information offered to Python scripts, and a set of address, name,
// privileged-command and domain-join helpers kept for scripts and tools
// built on this library.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/processes.h"
#include "base/string_array.h"
#include "platform/json.h"

namespace kavo {

// {"/var/run/reboot-required"} when that file exists under `root`, else
// empty.
StringArray GetPendingRebootReasons(const std::string& root = "/");

// Battery data is not read on this platform: always the empty object.
Json GetBatteryInfo(int index);

// a.b.c.d as a * 16777216 + b * 65536 + c * 256 + d. Throws EConvertError
// when the text is not four "."-separated decimal numbers 0 to 255.
uint32_t IPv4TextToInt(std::string_view text);
// The four bytes of `value`, lowest first, as "%D.%D.%D.%D" (the order of
// an address stored in network byte order in memory).
std::string IPv4IntToText(uint32_t value);
// address1 AND mask equals address2 AND mask (dotted texts, as
// IPv4TextToInt reads them; it throws for a malformed one).
bool SameIPv4Network(std::string_view address1, std::string_view address2, std::string_view mask);

// Blocks of "key=value" lines separated by empty lines, as system tools
// print them, into an array of objects (one per block). Lines end at LF or
// CR LF and are trimmed; a line without "=" names a member with an empty
// value. With `json_values`, a value starting with "{" has that brace and a
// final "}" turned into "[" and "]" and is stored parsed when that is valid
// JSON. `decode_keys` converts keys from the system code page, which is
// UTF-8 here, so keys stay as they are.
Json ParseKeyValueBlocks(std::string_view text, bool decode_keys, bool json_values);

// The registry has no counterpart here: always empty.
std::string GetWindowsDnsDomain();

// The first line the program "hostname" (found on PATH) prints; empty when
// it cannot be run. Nothing is written to this process's output.
std::string GetHostNameFromCommand();

// The environment variable USER (empty when unset).
std::string GetUserNameFromEnvironment();

// Runs "sudo -S" followed by `command_words` (each one argument, never read
// by a shell) in `working_folder` (empty: the current one), handing
// `password` to sudo on its standard input so it never shows in the
// process list. Output and error output go into `output` and, as they
// arrive, to `on_output` (may be empty). True when the command ran and
// ended with exit status 0; false at once when the password is empty.
// Throws EProcess when sudo cannot be started.
bool RunAsSudo(const StringArray& command_words, std::string& output, const ProcessOutputEvent& on_output,
               const std::string& working_folder, const std::string& password);

// "/opt/kavo"
std::string DefaultBaseDir();

// Always the empty text.
std::string GetDomainNameStub(const std::string& name);

// Provisions a computer account for an offline domain join with Samba's
// "net offlinejoin PROVISION" and gives the provisioning blob it prints
// (the line starting with "ARAIA"). The credentials go to net through an
// authentication file only the user can read, removed afterwards. On
// failure the result is empty and `error` says why.
std::string NetOfflineJoinProvision(const std::string& machine_name, const std::string& domain,
                                    const std::string& organizational_unit, const std::string& user,
                                    const std::string& password, bool reuse, std::string& error);

}  // namespace kavo
