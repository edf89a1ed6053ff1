/*
 * Error texts for parsing and rendering templates: the syntax errors carry a template line, while
 * the limits on nesting, steps and output size state the bound that stopped the work.
 */
#pragma once
// Messages of the mustache engine and its helpers.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kMustacheUnclosedTag = "Unclosed mustache tag \"%\" at line %";
inline constexpr std::string_view kMustacheUnclosedSection = "Unclosed mustache section \"%\" opened at line %";
inline constexpr std::string_view kMustacheUnexpectedClose = "Closing tag \"{{/%}}\" at line % matches no open section";
inline constexpr std::string_view kMustacheMismatchedClose =
    "Closing tag \"{{/%}}\" at line % does not match the section \"%\" opened at line %";
inline constexpr std::string_view kMustacheBadDelimiters =
    "Invalid set-delimiter tag \"%\" at line %: it takes two delimiters without blanks or \"=\"";
inline constexpr std::string_view kMustacheEmptySection = "Section tag without a name at line %";
inline constexpr std::string_view kMustachePartialTooDeep = "Mustache partials nested deeper than % levels (at \"%\")";
inline constexpr std::string_view kMustacheSectionsTooDeep =
    "Mustache sections nested deeper than % levels (section \"%\" at line %)";
// Nesting limits alone don't bound the work: three nested sections over 1000 items each already
// repeat the innermost body 1,000,000,000 times.
inline constexpr std::string_view kMustacheTooManySteps =
    "Mustache rendering stopped after % steps: the template repeats its sections or partials too often";
inline constexpr std::string_view kMustacheOutputTooLarge = "Mustache rendering stopped: the output would exceed % bytes";
inline constexpr std::string_view kMustacheBadRegex = "Invalid regular expression \"%\" in helper %: %";

}  // namespace kavo
