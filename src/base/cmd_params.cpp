#include "base/cmd_params.h"

#include <algorithm>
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

std::string WithoutQuotes(std::string_view value) {
  if (!value.empty() && value.front() == '"' && value.back() == '"')
    return value.size() == 1 ? std::string() : std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

// The text after the first "=" of `argument`, quotes removed.
std::string ValueAfterEquals(std::string_view argument) {
  return WithoutQuotes(argument.substr(argument.find('=') + 1));
}

// True when `argument` begins with `dashes` + `name` + "=".
bool HasOptionPrefix(std::string_view argument, std::string_view dashes, std::string_view name) {
  return argument.size() > dashes.size() + name.size() && argument.starts_with(dashes) &&
         argument.substr(dashes.size(), name.size()) == name && argument[dashes.size() + name.size()] == '=';
}

// Lookups come from the main thread and from the threads of a command, or
// of a script (a download's, without the interpreter's lock).
struct LookedUp {
  ForkSafeMutex mutex;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> attached_short;
};

LookedUp& LookedUpOptions() {
  static LookedUp looked_up;
  return looked_up;
}

// Made as the program starts (ForkSafeMutex).
[[maybe_unused]] const bool kLookupsMadeAtStart = (Arguments(), LookedUpOptions(), true);

}  // namespace

void NoteOptionLookup(std::string_view name) {
  LookedUp& looked_up = LookedUpOptions();
  std::lock_guard lock(looked_up.mutex);
  if (!looked_up.names.contains(name)) looked_up.names.emplace(name);
}

void NoteAttachedShortOptionLookup(std::string_view letter) {
  LookedUp& looked_up = LookedUpOptions();
  std::lock_guard lock(looked_up.mutex);
  if (!looked_up.attached_short.contains(letter)) looked_up.attached_short.emplace(letter);
}

StringArray OptionsNeverLookedUp(const StringArray& arguments) {
  LookedUp& looked_up = LookedUpOptions();
  std::lock_guard lock(looked_up.mutex);
  StringArray result;
  for (const std::string& argument : arguments) {
    if (argument.size() < 2 || argument[0] != '-' || argument == "--") continue;
    const std::string written = argument.substr(0, argument.find('='));
    const std::string_view name = std::string_view(written).substr(written[1] == '-' ? 2 : 1);
    if (name.empty() || looked_up.names.contains(name)) continue;
    if (written[1] != '-' && looked_up.attached_short.contains(name.substr(0, 1))) continue;
    if (std::find(result.begin(), result.end(), written) == result.end()) result.push_back(written);
  }
  return result;
}

void SetCmdArguments(int argc, const char* const* argv) {
  StringArray arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  Arguments() = std::move(arguments);
}

StringArray ReplaceCmdArguments(StringArray arguments) {
  std::swap(Arguments(), arguments);
  return arguments;
}

const StringArray& CmdArguments() { return Arguments(); }

std::string GetCmdParam(std::string_view name, std::string_view default_value) {
  NoteOptionLookup(name);
  for (const std::string& argument : Arguments()) {
    if (HasOptionPrefix(argument, "/", name) || HasOptionPrefix(argument, "-", name) ||
        HasOptionPrefix(argument, "--", name))
      return ValueAfterEquals(argument);
  }
  return std::string(default_value);
}

std::string GetCmdParamEx(std::string_view long_name, std::string_view short_name,
                          std::string_view default_value) {
  return GetCmdParamEx(Arguments(), long_name, short_name, default_value);
}

std::string GetCmdParamEx(const StringArray& arguments, std::string_view long_name, std::string_view short_name,
                          std::string_view default_value) {
  if (!long_name.empty()) NoteOptionLookup(long_name);
  if (short_name.size() == 1) {
    NoteOptionLookup(short_name);
    NoteAttachedShortOptionLookup(short_name);
  }
  bool value_pending = false;
  for (const std::string& argument : arguments) {
    // The argument after a bare short option is its value, whatever it looks like.
    if (value_pending) return argument;
    if (!long_name.empty() &&
        (HasOptionPrefix(argument, "/", long_name) || HasOptionPrefix(argument, "--", long_name)))
      return ValueAfterEquals(argument);
    // Short options take only the "-" form: "/x" would read the absolute path
    // "/tmp/pkg" as option t with the value "mp/pkg".
    if (short_name.size() == 1 && argument.size() >= 2 && argument[0] == '-' && argument[1] == short_name[0]) {
      if (argument.size() > 2) return WithoutQuotes(std::string_view(argument).substr(2));
      value_pending = true;
    }
  }
  return std::string(default_value);
}

bool HasCmdSwitch(std::string_view long_name, std::string_view short_name) {
  if (!long_name.empty()) NoteOptionLookup(long_name);
  if (!short_name.empty()) NoteOptionLookup(short_name);
  for (const std::string& argument : Arguments()) {
    if (!long_name.empty()) {
      for (std::string_view dashes : {"--", "/"}) {
        if (argument == std::string(dashes) + std::string(long_name) ||
            HasOptionPrefix(argument, dashes, long_name))
          return true;
      }
    }
    if (!short_name.empty() && argument.starts_with('-') && std::string_view(argument).substr(1) == short_name)
      return true;
  }
  return false;
}

StringArray ParamsWithoutOptions() {
  StringArray result;
  for (const std::string& argument : Arguments()) {
    const bool long_option = argument.starts_with("--");
    const bool short_with_value = argument.size() > 2 && argument[0] == '-';  // "--" already counted
    if (!long_option && !short_with_value) result.push_back(argument);
  }
  return result;
}

}  // namespace kavo
