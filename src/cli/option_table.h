#pragma once
// Which options an action word reads, decided from the table the help text
// is (resources/help_text.h): the options of the word's entries, and those
// every word reads (the help's entry-level options, the setting overrides,
// the routing and start-up options). Never from what one run happened to
// read: a run that fails early has not reached options it does read.

#include <string>
#include <string_view>

#include "base/cmd_params.h"
#include "base/string_array.h"

namespace kavo {

// Option names are exact, letter case and "_" included: --repo-url is not
// --repo_url. The options read through the credential lookup
// (FindOptionValueOrBase64: keys, passwords, users, create-keycert's
// options, lds's directory options) are the exception: each also answers to its name with "-"
// for every "_", and to its name followed by "_64" with a Base64 value.
// This is the list of those names; the lookup tries the other forms of
// these names only, and the check below accepts them for these only, so
// that an option is read under the spelling given or said not to be.
bool HasDashedAndBase64Forms(std::string_view name);

// Whether the program reads an option of that name (of more than one
// character), and whether it takes a value: the reading of "-name"
// (SetLongOptionArity). Known are the options of the help text, those read
// as the program starts, the setting overrides and the other spellings of
// the credential lookup.
OptionArity ProgramOptionArity(std::string_view name);

// The options of `params`, as ReadCmdLine reads them, that `word` does not
// read, as written before their value ("--inc_build", "-s"), each once, in
// command-line order.
StringArray OptionsNotReadBy(std::string_view word, const StringArray& params);

// The name of the first long option of `params` given without a value
// ("--repo_url", or "-repo_url" with no parameter after it) that `word`
// reads with a value; empty when there is none. Such an option has an
// empty value, and the value meant for it, after a blank, becomes the
// action word or an argument.
std::string OptionWithoutValue(std::string_view word, const StringArray& params);

}  // namespace kavo
