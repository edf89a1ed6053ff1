#include "cli/option_table.h"

#include <algorithm>
#include <vector>

#include "cli/command_line.h"
#include "cli/help_lookup.h"
#include "resources/help_text.h"

namespace kavo {

namespace {

// Read by the start-up and the dispatch of every run, and not in the help
// text: the help of the program, its version, the services a run may
// host, the routing of a word, and prompts.
constexpr std::string_view kStartupOptions[] = {
    "?",           "help",     "h",        "version",  "v",         "memcache",        "peercache",
    "direct", "D", "m", "nopython", "not-interactive", "not_interactive",
};
// The same, taking a value.
constexpr std::string_view kStartupValueOptions[] = {"memcache_tls", "memcache_max_mb", "loglevel_peercache",
                                                     "ConfigFilename"};

// `name` as the option's table writes it: "-" for "_", and a final "_64"
// (or "64" after a name that ends in a letter) dropped.
std::vector<std::string> TableForms(std::string_view name) {
  std::vector<std::string> forms{std::string(name)};
  std::string underscored(name);
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  forms.push_back(underscored);
  for (const std::string& form : std::vector<std::string>(forms)) {
    if (form.size() > 3 && form.ends_with("_64")) forms.push_back(form.substr(0, form.size() - 3));
  }
  return forms;
}

// The options of the word's entries, then those of every word.
std::vector<HelpOption> OptionsOfWord(std::string_view word) {
  std::vector<HelpOption> options = HelpOptionsOf(HelpLinesOf(kHelpText, word));
  const std::vector<HelpOption> global = GlobalHelpOptions(kHelpText);
  options.insert(options.end(), global.begin(), global.end());
  return options;
}

// The table's entry for the option written `name` (without dashes and
// value), or nullptr.
const HelpOption* FindOption(const std::vector<HelpOption>& options, std::string_view name) {
  for (const std::string& form : TableForms(name)) {
    for (const HelpOption& option : options) {
      // A table form may be written with dashes, the option with "_".
      std::string table_name = option.name;
      std::replace(table_name.begin(), table_name.end(), '-', '_');
      if (option.name == form || table_name == form) return &option;
    }
  }
  return nullptr;
}

bool IsStartupOption(std::string_view name) {
  return std::ranges::find(kStartupOptions, name) != std::end(kStartupOptions) ||
         std::ranges::find(kStartupValueOptions, name) != std::end(kStartupValueOptions);
}

// The option a parameter writes: its name without dashes and value, and
// whether it was written with two dashes and "=". Empty for a parameter
// that is no option.
struct WrittenOption {
  std::string written;  // as written up to any "="
  std::string name;
  bool long_form = false;
  bool has_equals = false;
};

WrittenOption OptionOf(const std::string& param) {
  if (param.size() < 2 || param[0] != '-' || param == "--") return {};
  WrittenOption option;
  option.long_form = param[1] == '-';
  const size_t equals = param.find('=');
  option.has_equals = equals != std::string::npos;
  option.written = param.substr(0, equals);
  option.name = option.written.substr(option.long_form ? 2 : 1);
  return option;
}

bool Reads(const std::vector<HelpOption>& options, const WrittenOption& option) {
  if (option.name.empty()) return true;
  if (FindOption(options, option.name) != nullptr || IsStartupOption(option.name) ||
      IsSettingOverrideOption(option.name))
    return true;
  // "-lDEBUG": a letter option with its value attached.
  if (!option.long_form) {
    const HelpOption* letter = FindOption(options, option.name.substr(0, 1));
    return letter != nullptr && letter->takes_value;
  }
  return false;
}

}  // namespace

bool WordReadsOption(std::string_view word, std::string_view name) {
  WrittenOption option;
  option.name = std::string(name);
  option.long_form = true;
  return Reads(OptionsOfWord(word), option);
}

StringArray OptionsNotReadBy(std::string_view word, const StringArray& params) {
  const std::vector<HelpOption> options = OptionsOfWord(word);
  StringArray result;
  for (const std::string& param : params) {
    const WrittenOption option = OptionOf(param);
    if (Reads(options, option)) continue;
    if (std::ranges::find(result, option.written) == result.end()) result.push_back(option.written);
  }
  return result;
}

std::string OptionWithoutValue(std::string_view word, const StringArray& params) {
  const std::vector<HelpOption> options = OptionsOfWord(word);
  for (const std::string& param : params) {
    const WrittenOption option = OptionOf(param);
    if (!option.long_form || option.has_equals || option.name.empty()) continue;
    const HelpOption* found = FindOption(options, option.name);
    const bool takes_value =
        (found != nullptr && found->takes_value) || IsSettingOverrideOption(option.name) ||
        std::ranges::find(kStartupValueOptions, option.name) != std::end(kStartupValueOptions);
    if (takes_value) return option.name;
  }
  return {};
}

}  // namespace kavo
