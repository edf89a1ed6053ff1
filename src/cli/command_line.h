#pragma once
// The command line of one run: options, the action word and its arguments
// in any order, read once by ReadCmdLine (base/cmd_params.h), the one
// reading every lookup, the split into action word and arguments and the
// report of options not read go through.
//
// Option lookup is exact, letter case included, and takes the last
// occurrence of a repeated option. "--name" and "--name=value" are long
// forms (the value only after "="); a letter option takes its value after
// "=", attached or as the next parameter ("-r=<url>", "-r<url>",
// "-r <url>"); "-name" is the long option `name` when the program knows it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmd_params.h"
#include "base/string_array.h"

namespace kavo {

class KavoSettings;

class CommandLine {
 public:
  // `params`: the process's arguments after the executable.
  explicit CommandLine(StringArray params);

  const StringArray& params() const { return params_; }
  // The reading of `params`: its options, action word and arguments.
  const CmdLine& reading() const { return reading_; }

  bool HasOption(std::string_view long_name) const;
  // The short letter is sought first, then the long name.
  bool HasOption(char short_letter, std::string_view long_name) const;
  // Value of the option; empty when it is absent or has none.
  std::string GetOptionValue(std::string_view long_name) const;
  std::string GetOptionValue(char short_letter, std::string_view long_name) const;

 private:
  const CmdOption* Find(char short_letter, std::string_view long_name) const;

  StringArray params_;
  CmdLine reading_;
};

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
