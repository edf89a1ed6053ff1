#pragma once
// The command line, and the one reading of it that every lookup of an
// option, the split into action word and arguments, and the report of
// options nothing reads go through: two readers of one command line would
// sooner or later disagree on what a parameter is.
//
// A parameter that begins with "-" is an option ("-" and "--" alone are
// nothing); any other is a word: the first is the action word, the later
// ones its arguments. After an action word that names a script
// ("<file>.py") every parameter is the script's, and the program reads
// none of them.
//
// - "--name", "--name=value": a long option, its value only after "=".
// - "-x" for a letter x; "-x=value"; and, for a letter that takes a value
//   (kValueLetters), "-xvalue" and "-x value" (the next parameter, unless
//   it begins with "-"): a letter option.
// - "-name", "-name=value" for an option name the program knows (see
//   SetLongOptionArity): that long option; written alone, one that takes
//   a value takes the next parameter, unless it begins with "-".
// - any other "-text": the option named by the text up to any "=", which
//   nothing reads.
//
// Option names are compared exactly, letter case included. A repeated
// option takes its last occurrence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_array.h"

namespace kavo {

// The letters that take a value: the next parameter when written alone.
inline constexpr std::string_view kValueLetters = "crlpsekwUgtLmqO";

// Whether a word names a script: the action word after which the
// parameters are the script's.
bool IsScriptWord(std::string_view word);

// What the program knows of an option name of more than one character.
enum class OptionArity { kUnknown, kFlag, kValue };
using LongOptionArityFn = OptionArity (*)(std::string_view name);
// Tells the reading how to take "-name": the front end's table, set once
// as the program starts (before any thread); without it every such name
// counts as unknown.
void SetLongOptionArity(LongOptionArityFn arity);

// One option as the reading found it.
struct CmdOption {
  std::string name;     // without dashes and value: "r", "repo_url"
  std::string written;  // as written before its value: "-r", "--repo_url"
  std::optional<std::string> value;
  size_t index = 0;           // of its parameter
  bool letter = false;        // written "-x...": a letter option
  bool value_in_next = false;  // its value is the parameter after it
};

struct CmdLine {
  std::vector<CmdOption> options;  // the program's, in command-line order
  std::string action;              // empty when there is none
  size_t action_index = std::string::npos;
  StringArray arguments;  // after a script word: every parameter after it
};

CmdLine ReadCmdLine(const StringArray& params);

// The last occurrence of the option `name` in `line`; nullptr when absent.
const CmdOption* FindCmdOption(const CmdLine& line, std::string_view name);

// Hands the process's arguments to this module; main calls it once, before
// any thread starts. argv[0], the executable, is never examined.
void SetCmdArguments(int argc, const char* const* argv);
// Test hook: replaces the arguments (those after the executable) and returns
// the previous ones so that the caller can put them back.
StringArray ReplaceCmdArguments(StringArray arguments);
// The arguments after the executable, as handed to SetCmdArguments.
const StringArray& CmdArguments();

// Lookups over the process's arguments, for the code that reads an option
// without the front end's command line (the base folder, the log level,
// the console configuration). A value written in the parameter of its
// option that is enclosed in double quotes loses them (a lone '"' becomes
// empty); nothing else is unescaped.

// Value of the option `name` when it has one; the default otherwise.
std::string GetCmdParam(std::string_view name, std::string_view default_value = {});
// Value of the letter option `short_name` when it has one, else of the
// long option `long_name`; the default otherwise.
std::string GetCmdParamEx(std::string_view long_name, std::string_view short_name,
                          std::string_view default_value = {});
// The same over `arguments` (arguments after the executable) instead of the
// process's: for the code that reads an option before SetCmdArguments ran.
std::string GetCmdParamEx(const StringArray& arguments, std::string_view long_name, std::string_view short_name,
                          std::string_view default_value = {});
// True when the letter option `short_name` or the long option `long_name`
// is present, with a value or without.
bool HasCmdSwitch(std::string_view long_name, std::string_view short_name);

// --- which options the run asked for --------------------------------------
// Every lookup of this module and of the front end's option parser notes
// the names it asked for, so that an option given to a command that never
// reads it can be reported as ignored instead of passing in silence.

// Notes a lookup of the option `name` (a long name or a letter).
void NoteOptionLookup(std::string_view name);
// The options of `arguments` that no lookup asked for, as written before
// their value, each once, in command-line order.
StringArray OptionsNeverLookedUp(const StringArray& arguments);

}  // namespace kavo
