#pragma once
// Rules of build-kavoagent that stand apart from the server: the version
// of the next kavoupgrade package.

#include <string>
#include <string_view>

namespace kavo {

// The version of the next kavoupgrade package for the installer version
// `installer_version` (V), after `best_version`, the version of the best
// entry of that package in the server's repository (empty: none):
// - no entry, or an entry whose upstream part (before the first "-") is not
//   V: V-0;
// - else V-(its revision + 1); an entry without revision counts as
//   revision 0. A revision that is no number raises EConvertError
//   ("<revision>" is an invalid integer).
std::string NextKavoUpgradeVersion(std::string_view best_version, std::string_view installer_version);

}  // namespace kavo
