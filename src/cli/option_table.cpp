#include "cli/option_table.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/cmd_params.h"
#include "cli/command_line.h"
#include "cli/help_lookup.h"
#include "resources/help_text.h"

namespace kavo {

namespace {

// Read by the start-up and the dispatch of every run, and not in the help
// text as options: the help of the program, its version, the routing of a
// word, and prompts.
constexpr std::string_view kStartupOptions[] = {
    "?", "help", "h", "version", "v", "V", "m", "not-interactive", "not_interactive",
};

// Every name the credential lookup is asked for, by the words that ask.
constexpr std::string_view kDashedAndBase64FormNames[] = {
    // keys and certificates (create-keycert, the signing words)
    "base_dir", "BaseDir", "private_dir", "common_name", "CommonName64", "CommonName", "base_name", "code_signing",
    "CodeSigning", "ca", "CA", "client_auth", "ClientAuth", "server_auth", "ServerAuth", "export_pkcs12",
    "NoPrivateKeyPassword", "no_private_key_password", "country", "Country", "locality", "Locality", "organization",
    "Organization", "org_unit", "OrgUnit", "email", "Email", "ca_key_filename", "CAKeyFilename", "ca_cert_filename",
    "CACertFilename", "NoCAKeyPassword", "no_ca_key_password", "validity_days", "key_size", "subjects",
    "EnrollNewCert", "enroll_newcert", "SetAsDefaultPersonalCert", "set_as_default_personal_cert",
    "private_key_password_64", "PrivateKeyPassword64", "private_key_password", "PrivateKeyPassword",
    "ca_key_password", "CAKeyPassword",
    // the central server and the local agent service
    "kavo_server_user", "KavoServerUser", "kavo_server_password", "KavoServerPassword", "KavoServerPassword64",
    "kavo-server-passwd", "kavoservice_user", "user", "kavoservice_password", "KavoServicePassword",
    "KavoServicePassword64",
    // the directory (lds)
    "username", "u", "password", "dc", "ldap-uri", "domain", "spn",
};
// The same, taking a value.
constexpr std::string_view kStartupValueOptions[] = {"loglevel_peercache", "ConfigFilename"};

// The names the credential lookup reads an option written `name` as: the
// name with "_" for each "-", and the name without a final "_64".
std::vector<std::string> CredentialLookupNames(std::string_view name) {
  std::vector<std::string> names;
  std::string underscored(name);
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  if (underscored != name) names.push_back(underscored);
  if (name.size() > 3 && name.ends_with("_64")) names.emplace_back(name.substr(0, name.size() - 3));
  return names;
}

// The options of the word's entries, and those of every word.
struct WordOptions {
  std::vector<HelpOption> own;
  std::vector<HelpOption> global;
};

WordOptions OptionsOfWord(std::string_view word) {
  return {HelpOptionsOf(HelpLinesOf(kHelpText, word)), GlobalHelpOptions(kHelpText)};
}

const HelpOption* FindExactly(const std::vector<HelpOption>& options, std::string_view name) {
  for (const HelpOption& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The table's entry for the option written `name` (without dashes and
// value), or nullptr: the option of that very name, or one of the word's
// own that its credential lookup also reads under this spelling. The
// options of every word are read under their own name only.
const HelpOption* FindOption(const WordOptions& options, std::string_view name) {
  if (const HelpOption* option = FindExactly(options.own, name)) return option;
  if (const HelpOption* option = FindExactly(options.global, name)) return option;
  for (const std::string& lookup_name : CredentialLookupNames(name)) {
    if (!HasDashedAndBase64Forms(lookup_name)) continue;
    if (const HelpOption* option = FindExactly(options.own, lookup_name)) return option;
  }
  return nullptr;
}

bool IsStartupOption(std::string_view name) {
  return std::ranges::find(kStartupOptions, name) != std::end(kStartupOptions) ||
         std::ranges::find(kStartupValueOptions, name) != std::end(kStartupValueOptions);
}

bool Reads(const WordOptions& options, std::string_view name) {
  if (name.empty()) return true;
  if (IsUnreadSettingOverride(name)) return false;
  return FindOption(options, name) != nullptr || IsStartupOption(name) || IsSettingOverrideOption(name);
}

bool ReadsWithValue(const WordOptions& options, std::string_view name) {
  const HelpOption* found = FindOption(options, name);
  return (found != nullptr && found->takes_value) || IsSettingOverrideOption(name) ||
         std::ranges::find(kStartupValueOptions, name) != std::end(kStartupValueOptions);
}

// Every option name of more than one character the program reads, and
// whether it takes a value (it does when any line of the help writes it
// with one).
using ArityTable = std::map<std::string, OptionArity, std::less<>>;

ArityTable MakeArityTable() {
  ArityTable table;
  const auto add = [&table](std::string_view name, OptionArity arity) {
    if (name.size() < 2) return;
    OptionArity& known = table[std::string(name)];
    if (known != OptionArity::kValue) known = arity;
  };
  for (const HelpOption& option : HelpOptionsOf(kHelpText))
    add(option.name, option.takes_value ? OptionArity::kValue : OptionArity::kFlag);
  for (std::string_view name : kStartupOptions) add(name, OptionArity::kFlag);
  for (std::string_view name : kStartupValueOptions) add(name, OptionArity::kValue);
  for (std::string_view name : SettingOverrideOptions()) add(name, OptionArity::kValue);
  // A name of the credential lookup that no help line writes reads a value.
  for (std::string_view name : kDashedAndBase64FormNames) {
    if (!table.contains(name)) add(name, OptionArity::kValue);
  }
  return table;
}

// Made as the program starts: the reading of a command line may first ask
// on a thread of a script's.
const ArityTable kArityTable = MakeArityTable();

}  // namespace

OptionArity ProgramOptionArity(std::string_view name) {
  if (name.size() < 2) return OptionArity::kUnknown;
  if (const auto found = kArityTable.find(name); found != kArityTable.end()) return found->second;
  // The other spellings of the credential lookup: "-private-key-password",
  // "-common_name_64".
  for (const std::string& lookup_name : CredentialLookupNames(name)) {
    if (!HasDashedAndBase64Forms(lookup_name)) continue;
    if (lookup_name.size() + 3 == name.size()) return OptionArity::kValue;
    if (const auto found = kArityTable.find(lookup_name); found != kArityTable.end()) return found->second;
  }
  return OptionArity::kUnknown;
}

StringArray OptionsNotReadBy(std::string_view word, const StringArray& params) {
  const WordOptions options = OptionsOfWord(word);
  StringArray result;
  for (const CmdOption& option : ReadCmdLine(params).options) {
    if (Reads(options, option.name)) continue;
    if (std::ranges::find(result, option.written) == result.end()) result.push_back(option.written);
  }
  return result;
}

std::string OptionWithoutValue(std::string_view word, const StringArray& params) {
  const WordOptions options = OptionsOfWord(word);
  for (const CmdOption& option : ReadCmdLine(params).options) {
    if (option.letter || option.value || option.name.empty()) continue;
    if (ReadsWithValue(options, option.name)) return option.name;
  }
  return {};
}

bool HasDashedAndBase64Forms(std::string_view name) {
  return std::ranges::find(kDashedAndBase64FormNames, name) != std::end(kDashedAndBase64FormNames);
}

}  // namespace kavo
