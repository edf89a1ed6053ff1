/*
 * Splits command-line parameters into an action, its arguments and its options, and answers
 * lookups of options by name. The process's arguments are stored once and parsed afresh by each
 * lookup, so a replaced list or a newly set arity function takes effect at the next call. Lookups
 * through FindCmdOption also record the name asked for, and OptionsNeverLookedUp reports the
 * options whose names were not recorded, so it has to run after the lookups it should count.
 */
#include "base/cmd_params.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "platform/load_once.h"

namespace kavo {

namespace {

// Written by SetCmdArguments before any thread starts (or by tests), then
// only read, so no lock is needed.
StringArray& Arguments() {
  static StringArray arguments;
  return arguments;
}

// Constant initialisation makes this null before any dynamic initialiser runs, so an early parse
// sees kUnknown rather than an unset pointer.
constinit std::atomic<LongOptionArityFn> g_long_option_arity{nullptr};

OptionArity LongOptionArity(std::string_view name) {
  const LongOptionArityFn arity = g_long_option_arity.load(std::memory_order_acquire);
  return arity != nullptr ? arity(name) : OptionArity::kUnknown;
}

bool IsValueLetter(char letter) { return kValueLetters.find(letter) != std::string_view::npos; }

std::string WithoutQuotes(std::string_view value) {
  // A lone quote mark is both front and back; it gives an empty text and keeps size() - 2 from
  // wrapping. A text quoted at one end only is left as it is.
  if (!value.empty() && value.front() == '"' && value.back() == '"')
    return value.size() == 1 ? std::string() : std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

// The option one parameter that begins with "-" writes, and whether the
// parameter after it is its value when it has none of its own. Nullopt
// for "-" and "--", which are nothing.
struct ParamOption {
  CmdOption option;
  // Only a wish: ReadCmdLine grants it when a next parameter exists and does not begin with "-".
  bool takes_next = false;
};

// The order of the tests decides between readings of a single dash: one letter, letter with "=",
// known long name, value letter with its value attached, then any other long name.
std::optional<ParamOption> OptionOfParam(std::string_view param) {
  if (param.size() < 2 || param == "--") return std::nullopt;
  ParamOption read;
  CmdOption& option = read.option;
  // Splits at the first "=": "a=b=c" gives name "a" and value "b=c". "a=" has an empty value,
  // which differs from having none.
  const auto name_and_value = [&option](std::string_view text) {
    const size_t equals = text.find('=');
    option.name = std::string(text.substr(0, equals));
    if (equals != std::string_view::npos) option.value = std::string(text.substr(equals + 1));
  };
  // takes_next stays false here, so an option with two dashes gets a value only through "=".
  if (param[1] == '-') {
    name_and_value(param.substr(2));
    option.written = "--" + option.name;
    return read;
  }
  const std::string_view body = param.substr(1);
  const auto letter = [&](std::optional<std::string_view> value) {
    option.name = std::string(1, body[0]);
    option.letter = true;
    if (value) option.value = std::string(*value);
    read.takes_next = !value && IsValueLetter(body[0]);
  };
  if (body.size() == 1) {
    letter(std::nullopt);
  } else if (body[1] == '=') {
    letter(body.substr(2));
  } else if (const OptionArity arity = LongOptionArity(body.substr(0, body.find('=')));
             arity != OptionArity::kUnknown) {
    // A known long name wins over a letter with an attached value: were "o" a value letter and
    // "out" known, "-out" would be "out", not "o" with "ut".
    name_and_value(body);
    read.takes_next = !option.value && arity == OptionArity::kValue;
  } else if (IsValueLetter(body[0])) {
    letter(body.substr(1));
  } else {
    // With the arity unknown, the next parameter is not claimed as a value.
    name_and_value(body);
  }
  option.written = "-" + option.name;
  return read;
}

// Lookups come from the main thread and from the threads of a command, or
// of a script (a download's, without the interpreter's lock).
struct LookedUp {
  ForkSafeMutex mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> names;
};

LookedUp& LookedUpOptions() {
  static LookedUp looked_up;
  return looked_up;
}

// Made as the program starts (ForkSafeMutex).
[[maybe_unused]] const bool kLookupsMadeAtStart = (Arguments(), LookedUpOptions(), true);

// The value of `option` as the base library's lookups give it.
std::optional<std::string> LookupValue(const CmdOption* option) {
  if (option == nullptr || !option->value) return std::nullopt;
  // Quotes are removed only from a value written in the option's own parameter; one taken from the
  // next parameter is returned unchanged.
  return option->value_in_next ? *option->value : WithoutQuotes(*option->value);
}

}  // namespace

bool IsScriptWord(std::string_view word) { return word.size() >= 3 && word.ends_with(".py"); }

void SetLongOptionArity(LongOptionArityFn arity) { g_long_option_arity.store(arity, std::memory_order_release); }

CmdLine ReadCmdLine(const StringArray& params) {
  CmdLine line;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& param = params[i];
    if (!param.starts_with('-')) {
      // The index, not the text, tells whether an action was met, since an empty parameter can be
      // the action.
      if (line.action_index != std::string::npos) {
        line.arguments.push_back(param);
        continue;
      }
      line.action = param;
      line.action_index = i;
      // Everything after a script belongs to the script, so even parameters with dashes are passed
      // on unparsed.
      if (IsScriptWord(param)) {
        line.arguments.assign(params.begin() + static_cast<std::ptrdiff_t>(i) + 1, params.end());
        break;
      }
      continue;
    }
    std::optional<ParamOption> read = OptionOfParam(param);
    if (!read) continue;
    // Set before i moves on, so the index is the option's own place and not its value's.
    read->option.index = i;
    // A value beginning with "-" is not taken: "-5" after a value letter is read as an option
    // itself.
    if (read->takes_next && i + 1 < params.size() && !params[i + 1].starts_with('-')) {
      read->option.value = params[++i];
      read->option.value_in_next = true;
    }
    line.options.push_back(std::move(read->option));
  }
  return line;
}

// Searches from the end, so the last of repeated options wins: "--a=1 --a=2" finds "2". The
// pointer is into `line` and is valid only while that lives unchanged.
const CmdOption* FindCmdOption(const CmdLine& line, std::string_view name) {
  NoteOptionLookup(name);
  for (auto it = line.options.rbegin(); it != line.options.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

void NoteOptionLookup(std::string_view name) {
  LookedUp& looked_up = LookedUpOptions();
  std::lock_guard lock(looked_up.mutex);
  if (!looked_up.names.contains(name)) looked_up.names.emplace(name);
}

StringArray OptionsNeverLookedUp(const StringArray& arguments) {
  const CmdLine line = ReadCmdLine(arguments);
  LookedUp& looked_up = LookedUpOptions();
  std::lock_guard lock(looked_up.mutex);
  StringArray result;
  for (const CmdOption& option : line.options) {
    // An option such as "--=x" has an empty name and is not reported.
    if (option.name.empty() || looked_up.names.contains(option.name)) continue;
    if (std::find(result.begin(), result.end(), option.written) == result.end()) result.push_back(option.written);
  }
  return result;
}

void SetCmdArguments(int argc, const char* const* argv) {
  StringArray arguments;
  // argv[0], the program, is skipped. A null entry becomes an empty text, so later positions do
  // not shift.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  Arguments() = std::move(arguments);
}

// Returns the previous list, so a caller can put it back later.
StringArray ReplaceCmdArguments(StringArray arguments) {
  std::swap(Arguments(), arguments);
  return arguments;
}

const StringArray& CmdArguments() { return Arguments(); }

std::string GetCmdParam(std::string_view name, std::string_view default_value) {
  const CmdLine line = ReadCmdLine(Arguments());
  return LookupValue(FindCmdOption(line, name)).value_or(std::string(default_value));
}

std::string GetCmdParamEx(std::string_view long_name, std::string_view short_name,
                          std::string_view default_value) {
  return GetCmdParamEx(Arguments(), long_name, short_name, default_value);
}

// The short name is tried first. When found without a value it still settles the search, and the
// default is returned.
std::string GetCmdParamEx(const StringArray& arguments, std::string_view long_name, std::string_view short_name,
                          std::string_view default_value) {
  const CmdLine line = ReadCmdLine(arguments);
  const CmdOption* found = short_name.empty() ? nullptr : FindCmdOption(line, short_name);
  if (found == nullptr && !long_name.empty()) found = FindCmdOption(line, long_name);
  return LookupValue(found).value_or(std::string(default_value));
}

// Presence is enough here; a switch needs no value.
bool HasCmdSwitch(std::string_view long_name, std::string_view short_name) {
  const CmdLine line = ReadCmdLine(Arguments());
  return (!short_name.empty() && FindCmdOption(line, short_name) != nullptr) ||
         (!long_name.empty() && FindCmdOption(line, long_name) != nullptr);
}

}  // namespace kavo
