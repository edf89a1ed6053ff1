#pragma once
// Messages of the agent configuration commands (add-config-from-url, the
// set-/reset-config forms, remove-config, list-available-config,
// get-json-config). The texts are the ones scripts and users know, their
// typos included ("onfig", "either or command line").

#include <string_view>

namespace kavo {

// A download of configuration data answered with a client error (the
// server's "msg" or the page as plain text), or a refused list of the
// server's configurations (its "msg").
inline constexpr std::string_view kRsConfigError = "ERROR: %";
// Neither the command line nor the file name gives the expected SHA-256.
inline constexpr std::string_view kRsMissingJsonConfigHash =
    "Missing sha256 hex hash to check Json Config file. Put it either or command line or in setup filename";
// Digest mismatches (expected, actual): add-config-from-url, the
// set-/reset- forms of a URL or file, and those of Base64 data.
inline constexpr std::string_view kRsAddConfigBadHash =
    "Bad hash for Config file. Expected hash is %. Actual onfig hash is %";
inline constexpr std::string_view kRsConfigFileBadHash =
    "Bad hash for Config file. Expected hash is %. Actual config hash is %";
inline constexpr std::string_view kRsConfigDataBadHash =
    "Bad hash for Config data. Expected hash is %. Actual config hash is %";
// Data whose digest matched but that is no JSON object: nothing can be
// installed from it (the source: a URL, a file, "Base64 data").
inline constexpr std::string_view kRsConfigNotJsonObject = "The config data of % is not a JSON object";
inline constexpr std::string_view kRsConfigBase64Source = "Base64 data";
// Outcomes: the stored document, the ini file merged into.
inline constexpr std::string_view kRsNewConfigInstalled = "New config installed as %";
inline constexpr std::string_view kRsInitialConfigInstalled = "Initial config installed to %";
inline constexpr std::string_view kRsNoConfigChangesNeeded = "No changes needed for %";

// Process exit codes set directly (not 1000 plus an outcome) by the URL and
// Base64 forms of set-config and reset-config.
inline constexpr int kConfigMissingHashExitCode = 11;
inline constexpr int kConfigBadHashExitCode = 12;

// list-available-config: one entry (name, repository URL, file name) and
// the server and repository of its "global" section.
inline constexpr std::string_view kRsAvailableConfigLine = "% : kavo-get reset-config-from-url %/conf.d/%";
inline constexpr std::string_view kRsAvailableConfigServer = "     Server: %";
inline constexpr std::string_view kRsAvailableConfigRepo = "     Repo:   %";

// Usage lines of the dispatch.
inline constexpr std::string_view kRsAddConfigFromUrlUsage = "Usage: add-config-from-url <url>";
inline constexpr std::string_view kRsConfigFromFileUsage1 =
    "Usage: reset-config-from-file <Json Filename> [<sha256 of config data>] : removes all previous "
    "config/certificates and dynamic config and apply json to kavo-get.ini";
inline constexpr std::string_view kRsConfigFromFileUsage2 =
    "       set-config-from-file <Json Filename> [<sha256 of config data>] : overwrite kavo-get.ini with json "
    "config, keep dynamic configs";
inline constexpr std::string_view kRsConfigFromUrlUsage1 =
    "Usage: reset-config-from-url <url> [<sha256 of config data>]: removes all previous config/certificates and "
    "dynamic config and apply json to kavo-get.ini";
inline constexpr std::string_view kRsConfigFromUrlUsage2 =
    "       set-config-from-url <url> [<sha256 of config data>]: overwrite kavo-get.ini with json config, keep "
    "dynamic configs";
// The first Base64 line carries a second sentence after 73 blanks.
inline constexpr std::string_view kRsConfigFromBase64Usage1 =
    "Usage: reset-config-from-base64 <Base64 data> [<sha256 of config data>]: removes all previous "
    "config/certificates and dynamic config and apply json to kavo-get.ini"
    "                                                                         "
    "cleanup kavo-get ini sections which are present in json top keys.";
inline constexpr std::string_view kRsConfigFromBase64Usage2 =
    "       set-config-from-base64 <Base64 data> [<sha256 of config data>]: overwrite kavo-get.ini with json "
    "config, keep dynamic configs";

}  // namespace kavo
