#pragma once
// The command line of one run: options, the action word and its arguments
// in any order.
//
// Option lookup (CommandLine) is exact, letter case included, and searches
// from the last parameter back, so a repeated option takes its last
// occurrence. "--name" and "--name=value" are long forms (the value only
// after "="); "-name" matches too, its value then being the next parameter
// unless that begins with "-". A few options needed before the command line
// is parsed (loglevel, kavobasedir, ...) are read by the base library's own
// lookup instead (GetCmdParamEx: first match, "/" forms accepted).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_array.h"

namespace kavo {

class KavoSettings;

class CommandLine {
 public:
  // `params`: the process's arguments after the executable.
  explicit CommandLine(StringArray params);

  const StringArray& params() const { return params_; }

  bool HasOption(std::string_view long_name) const;
  // The short letter is sought first, then the long name.
  bool HasOption(char short_letter, std::string_view long_name) const;
  // Value of the option; empty when it is absent or has none.
  std::string GetOptionValue(std::string_view long_name) const;
  std::string GetOptionValue(char short_letter, std::string_view long_name) const;

 private:
  struct Found {
    size_t index;
    bool long_form;  // written with two dashes
  };
  std::optional<Found> Find(std::string_view name) const;
  std::string ValueAt(const Found& found) const;

  StringArray params_;
};

// The fourteen one-letter options whose value is the next parameter.
inline constexpr std::string_view kValueTakingShortOptions[] = {
    "-c", "-r", "-l", "-p", "-s", "-e", "-k", "-w", "-U", "-g", "-t", "-L", "-m", "-q"};

struct ActionLine {
  std::string action;   // empty when the command line holds none
  StringArray arguments;
  // Index of the action word among the parameters; npos when there is none.
  size_t action_index = std::string::npos;
};

// The action word is the first parameter that neither begins with "-" nor
// is the value of one of the fourteen value-taking short options; later
// such parameters are its arguments. A long option's value stays out only
// when written after "=".
ActionLine ParseCommandLine(const StringArray& params);

// Lower-cased (ASCII) text: "true", "1", "yes", "on" give true; "false",
// "0", "no", "off" give false; anything else, the empty text included,
// gives the default.
bool StrToBoolDefault(std::string_view text, bool default_value);

// "true" or "false" in any letter case, or a decimal integer (0 is false,
// any other true); anything else, the empty text included, raises
// EConvertError "\"<text>\" is not a valid boolean value".
bool StrToBool(std::string_view text);

// Decimal integer ("-12", "+7", "42") within 32 bits; anything else raises
// EConvertError "\"<text>\" is an invalid integer".
int32_t StrToInt(std::string_view text);

// Arguments without "*" are kept; one with "*" is replaced by the plain
// files of its folder (the current one when it names none) matching its
// file-name part, each with its folder, in directory order. A mask that
// matches nothing contributes nothing.
StringArray ExpandFileMasks(const StringArray& arguments);

// True when `name` (an option without its dashes) overrides a setting.
bool IsSettingOverrideOption(std::string_view name);
// True for the override of a setting nothing reads once the command line
// is applied (packages_cache_dir): taken into the settings, and reported
// as not read by every word.
bool IsUnreadSettingOverride(std::string_view name);
// The options that override a setting, in the order they are applied.
std::vector<std::string_view> SettingOverrideOptions();

// Copies the setting options present on the command line into `settings`
// (texts as given, also when empty; integers through StrToInt; booleans
// through StrToBoolDefault with the current value as default; lists split
// at every ",", empty items kept). An integer that does not convert raises
// EConvertError naming the option and leaves the settings before it applied.
void ApplyCommandLineSettings(const CommandLine& options, KavoSettings& settings);

}  // namespace kavo
