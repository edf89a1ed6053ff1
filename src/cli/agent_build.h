#pragma once
// Rules of build-kavoagent that stand apart from the server: the name of
// the configuration and the version of the next kavoupgrade package.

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

// The name the agent configuration is saved under: `config_name` (the
// option config-name) when given; else "default" when `config` (the option
// config) is empty, "kavoconsole", `agent_ini` or `console_ini`; else the
// file name of `config` without folder and extension ("default" when that
// is empty).
std::string AgentConfigurationName(std::string_view config_name, std::string_view config,
                                   std::string_view agent_ini, std::string_view console_ini);

}  // namespace kavo
