#pragma once
// The target OS attribute of a package and its condition grammar.
//
// target_os is a list of entries separated by ","; each entry is an OS name
// with an optional list of version conditions in parentheses, the
// conditions separated by single blanks:
//
//   all                     windows
//   linux,darwin            windows(>=10.0 <11)
//   debian(=12),ubuntu
//
// An OS name is made of ASCII letters, digits, "_" and "-". A condition is
// one of kOsConditionOperators followed by a version of ASCII letters,
// digits and dots. Invalid: "windows (>=10)" (a blank before "("),
// "windows(>=10,  <12)" (two blanks), "windows(>=10" (no ")": the whole
// entry is taken as the OS name, which the name rule refuses).
//
// The package operations on target_os, dependencies, prefixes, scripts and
// the icon digest are KavoPackage methods (packaging/package.h).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// The comparison operators of a condition; a condition's operator is the
// first of this list it starts with.
inline constexpr std::array<std::string_view, 8> kOsConditionOperators = {"==", "<=", ">=", "<>",
                                                                          "!=", "<",  ">",  "="};

struct VersionCondition {
  // One of kOsConditionOperators ("operator" is a keyword).
  std::string op;
  std::string version;
  bool operator==(const VersionCondition&) const = default;
};
using VersionConditionArray = std::vector<VersionCondition>;

struct OsVersionConditions {
  std::string os_name;
  // Empty: any version.
  VersionConditionArray conditions;
  bool operator==(const OsVersionConditions&) const = default;
};
// One element per target OS entry, in attribute order.
using OsVersionConditionsArray = std::vector<OsVersionConditions>;

// One entry of target_os parsed by the grammar above; nullopt when it is
// invalid.
std::optional<OsVersionConditions> ParseTargetOsEntry(std::string_view entry);

}  // namespace kavo
