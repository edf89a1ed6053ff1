#pragma once
// Options read straight from the process's arguments, without the front
// end's parser: the base folder, the configuration file, the log level and
// the like are needed before (or beside) the full command line is parsed.
// Every call scans the arguments again; nothing is cached. Option names are
// compared exactly, letter case included.
//
// A value enclosed in double quotes loses them (a lone '"' becomes empty);
// nothing else is unescaped.

#include <string>
#include <string_view>

#include "base/string_array.h"

namespace kavo {

// Hands the process's arguments to this module; main calls it once, before
// any thread starts. argv[0], the executable, is never examined.
void SetCmdArguments(int argc, const char* const* argv);
// Test hook: replaces the arguments (those after the executable) and returns
// the previous ones so that the caller can put them back.
StringArray ReplaceCmdArguments(StringArray arguments);
// The arguments after the executable, as handed to SetCmdArguments.
const StringArray& CmdArguments();

// Value of the first argument "/name=v", "-name=v" or "--name=v"; the default otherwise.
std::string GetCmdParam(std::string_view name, std::string_view default_value = {});
// Value of "--long=v" or "/long=v", of "-sVALUE" or of "-s VALUE" (the next argument,
// taken as it is), whichever comes first; the default when none does.
std::string GetCmdParamEx(std::string_view long_name, std::string_view short_name,
                          std::string_view default_value = {});
// The same over `arguments` (arguments after the executable) instead of the
// process's: for the code that reads an option before SetCmdArguments ran
// or on a list of its own.
std::string GetCmdParamEx(const StringArray& arguments, std::string_view long_name, std::string_view short_name,
                          std::string_view default_value = {});
// True when an argument is "--long" or "/long" (alone or with "=value"),
// or the short option "-s" alone.
bool HasCmdSwitch(std::string_view long_name, std::string_view short_name);
// The arguments without "--..." ones and without short options with an attached
// value ("-lDEBUG"); lone short options ("-x") and plain words are kept.
StringArray ParamsWithoutOptions();

// --- which options the run asked for --------------------------------------
// Every lookup of this module and of the front end's option parser notes
// the names it asked for, so that an option given to a command that never
// reads it can be reported as ignored instead of passing in silence.

// Notes a lookup of the option `name` (a long name or a short letter).
void NoteOptionLookup(std::string_view name);
// Notes a lookup of the short option `letter` in the form that carries its
// value attached ("-lDEBUG").
void NoteAttachedShortOptionLookup(std::string_view letter);
// The options of `arguments` ("--name", "--name=value", "-x", "-name") that
// no lookup asked for, as written up to any "=", each once, in command-line
// order. Values of options and plain words are no options.
StringArray OptionsNeverLookedUp(const StringArray& arguments);

}  // namespace kavo
