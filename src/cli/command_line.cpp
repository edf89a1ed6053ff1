/*
 * Answers option lookups for one run and turns the setting options among them into typed values.
 * Lookups go through Find into the single reading made by the constructor, so presence and value
 * come from the same occurrence. ApplyCommandLineSettings walks one table that pairs option names
 * with KavoSettings members, and the member's type picks the conversion. The functions that name
 * or recognise override options use that same table, so a new row serves them as well.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "cli/option_table.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/path_parts.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

// Every reading of the command line, the base library's lookups included,
// takes "-name" as the program's table says; set as the program starts.
[[maybe_unused]] const bool kLongOptionArityAtStart = (SetLongOptionArity(&ProgramOptionArity), true);

}  // namespace

// The order of the members matters: params_ is declared before reading_, so ReadCmdLine is given
// the stored copy and not the parameter that was moved from.
CommandLine::CommandLine(StringArray params) : params_(std::move(params)), reading_(ReadCmdLine(params_)) {}

// Spelling decides before position: with 'c' and "config", both "-c a --config=b" and "--config=b
// -c a" give "a". A short_letter of 0 skips the first search.
const CmdOption* CommandLine::Find(char short_letter, std::string_view long_name) const {
  const CmdOption* found = short_letter != 0 ? FindCmdOption(reading_, std::string_view(&short_letter, 1)) : nullptr;
  return found != nullptr ? found : FindCmdOption(reading_, long_name);
}

bool CommandLine::HasOption(std::string_view long_name) const { return Find(0, long_name) != nullptr; }

bool CommandLine::HasOption(char short_letter, std::string_view long_name) const {
  return Find(short_letter, long_name) != nullptr;
}

// "--quiet" and no option at all both give the empty text here; callers that must tell them apart
// ask HasOption.
std::string CommandLine::GetOptionValue(std::string_view long_name) const {
  const CmdOption* found = Find(0, long_name);
  return found != nullptr ? found->value.value_or(std::string()) : std::string();
}

std::string CommandLine::GetOptionValue(char short_letter, std::string_view long_name) const {
  const CmdOption* found = Find(short_letter, long_name);
  return found != nullptr ? found->value.value_or(std::string()) : std::string();
}

// The whole text must match, without trimming: " yes" gives the default, and so does "2", which
// StrToBool takes as true.
bool StrToBoolDefault(std::string_view text, bool default_value) {
  std::string lower(text);
  for (char& c : lower) c = CharLower(c);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return default_value;
}

// Stricter than StrToBoolDefault: "yes" and "on" raise. The words are tried first, then a 64-bit
// integer, so "-3" is true, while "1x" fails because the conversion stops before the end.
bool StrToBool(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = CharLower(c);
  if (lower == "true") return true;
  if (lower == "false") return false;
  int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end) throw EConvertError(FormatStr(kRsInvalidBoolean, text));
  return number != 0;
}

// from_chars accepts no leading "+", so one is removed first: "+7" is converted as "7". The error
// quotes the text as it was given, sign included.
int32_t StrToInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // from_chars would take "+-5" after the "+" was removed; a sign must be
  // followed by a digit.
  const bool bad_sign = digits.size() != text.size() && !digits.empty() && digits[0] == '-';
  // "12abc" stops before the end, "2147483648" is out of range, and a lone "+" leaves no digits;
  // each raises.
  if (digits.empty() || ec != std::errc() || ptr != end || bad_sign)
    throw EConvertError(FormatStr(kRsInvalidInteger, text));
  return value;
}

StringArray ExpandFileMasks(const StringArray& arguments) {
  StringArray result;
  for (const std::string& argument : arguments) {
    // Only "*" makes a mask; "a?.kavo" goes through unchanged, whether or not such a file exists.
    if (argument.find('*') == std::string::npos) {
      result.push_back(argument);
      continue;
    }
    const std::string mask = LeafOf(argument);
    // A bare mask lists the current folder as FindFiles does for "": with
    // full paths.
    const std::string listed = argument.find('/') == std::string::npos ? std::string() : FolderOf(argument);
    for (std::string& file : FindFiles(listed, mask, /*with_path=*/true, /*recursive=*/false, kFaHidden))
      result.push_back(std::move(file));
  }
  return result;
}

namespace {

// The empty value becomes a list without items, so "--locales=" clears the setting; "fr,,en" gives
// three items, the middle one empty.
StringArray SplitAtEveryComma(const std::string& value) {
  if (value.empty()) return {};
  return StrSplitAtEvery(value, ',');
}

// A setting an option overrides, by the setting's type: integers through
// StrToInt, texts as given, booleans through StrToBoolDefault (the current
// value as default), lists split at every ",".
using SettingField = std::variant<int32_t KavoSettings::*, std::string KavoSettings::*, bool KavoSettings::*,
                                  StringArray KavoSettings::*>;

// One row of the table: the option without its dashes, and the member it writes. The alternative
// held by field alone selects the conversion.
struct SettingOverride {
  std::string_view option;
  SettingField field;
};

// In the order they are applied.
constexpr SettingOverride kSettingOverrides[] = {
    {"kavoservice_port", &KavoSettings::kavoservice_port},
    {"kavoservice_timeout", &KavoSettings::kavoservice_timeout},
    {"kavoservice_poll_timeout", &KavoSettings::kavoservice_poll_timeout},
    {"kavoservice_keep_alive_ms", &KavoSettings::kavoservice_keep_alive_ms},
    {"http_keep_alive_ms", &KavoSettings::http_keep_alive_ms},
    {"repo_url", &KavoSettings::repo_url},  // also -r
    // The option is named after the server's URL, the setting after the server.
    {"server_url", &KavoSettings::kavo_server},
    {"verify_cert", &KavoSettings::verify_cert},
    {"service_auth_type", &KavoSettings::service_auth_type},
    {"http_proxy", &KavoSettings::http_proxy},
    {"use_http_proxy_for_repo", &KavoSettings::use_http_proxy_for_repo},
    {"use_http_proxy_for_server", &KavoSettings::use_http_proxy_for_server},
    {"use_kerberos", &KavoSettings::use_kerberos},
    {"locales", &KavoSettings::locales},
    {"maturities", &KavoSettings::maturities},
    {"default_package_prefix", &KavoSettings::default_package_prefix},
    {"default_sources_root", &KavoSettings::default_sources_root},
    {"editor_for_packages", &KavoSettings::editor_for_packages},
    {"personal_certificate_path", &KavoSettings::personal_certificate_path},
    {"default_ca_key_path", &KavoSettings::default_ca_key_path},
    {"default_ca_cert_path", &KavoSettings::default_ca_cert_path},
    {"client_certificate", &KavoSettings::client_certificate},
    {"client_private_key", &KavoSettings::client_private_key},
    {"public_certs_dir", &KavoSettings::public_certs_dir},
    {"public_dir", &KavoSettings::public_dir},
    {"private_dir", &KavoSettings::private_dir},
    {"packages_cache_dir", &KavoSettings::packages_cache_dir},
    {"default_maturity", &KavoSettings::default_maturity},
};

}  // namespace

// "r" is tested apart because the table holds only the long name, repo_url.
bool IsSettingOverrideOption(std::string_view name) {
  return name == "r" || std::ranges::any_of(kSettingOverrides, [name](const SettingOverride& setting) {
           return setting.option == name;
         });
}

bool IsUnreadSettingOverride(std::string_view name) {
  // A repository keeps its downloads in the user's configuration folder,
  // and the peer cache takes its folders from the configuration file as it
  // is loaded: packages_cache_dir moves neither.
  return name == "packages_cache_dir";
}

// The views point at string literals, so they stay valid after the call. The letter form "r" is
// not among them.
std::vector<std::string_view> SettingOverrideOptions() {
  std::vector<std::string_view> names;
  for (const SettingOverride& setting : kSettingOverrides) names.push_back(setting.option);
  return names;
}

// Goes through the table and not the command line, so the order of the options has no effect.
// Presence decides, not the value: "--verify_cert=" empties the setting, while an absent option
// leaves it alone.
void ApplyCommandLineSettings(const CommandLine& options, KavoSettings& settings) {
  for (const SettingOverride& setting : kSettingOverrides) {
    // repo_url also answers to -r.
    const bool repo_url = setting.option == "repo_url";
    if (repo_url ? !options.HasOption('r', setting.option) : !options.HasOption(setting.option)) continue;
    const std::string value =
        repo_url ? options.GetOptionValue('r', setting.option) : options.GetOptionValue(setting.option);
    if (const auto* field = std::get_if<int32_t KavoSettings::*>(&setting.field)) {
      try {
        settings.*(*field) = StrToInt(value);
      } catch (const EConvertError& e) {
        // The message of StrToInt quotes only the bad value; raising it again adds the option it
        // belongs to. The member keeps its old value, as the conversion failed before the
        // assignment.
        throw EConvertError(FormatUtf8(kRsBadOptionValue, setting.option, e.what()));
      }
    } else if (const auto* text = std::get_if<std::string KavoSettings::*>(&setting.field)) {
      settings.*(*text) = value;
    } else if (const auto* boolean = std::get_if<bool KavoSettings::*>(&setting.field)) {
      // A bare "--use_kerberos" has an empty value and so keeps the current setting; it does not
      // switch it on.
      settings.*(*boolean) = StrToBoolDefault(value, settings.*(*boolean));
    } else {
      // std::get throws when field holds another type, so a type added to SettingField needs its
      // own branch above this one.
      settings.*std::get<StringArray KavoSettings::*>(setting.field) = SplitAtEveryComma(value);
    }
  }
}

}  // namespace kavo
