#pragma once
// Messages of the agent settings, the base folder and the temporary files.

#include <string_view>

namespace kavo {

// Error-level log line when the peercache_settings key holds no usable JSON.
inline constexpr std::string_view kLogBadPeercacheSettings =
    "Bad format for peercache_settings in inifile, ignoring";
// Warning in the "peercache" log (FormatUtf8: the error) when the peer
// cache cannot start; the next download tries again.
inline constexpr std::string_view kLogStartPeerCacheRaised = "StartPeerCache raised %: will retry next time";
// Warning on standard error ("Warning: " in front) and in the "peercache"
// log, once per process, when the peer cache runs with the secret every
// installation has unless configured otherwise.
inline constexpr std::string_view kLogPeercacheDefaultSecret =
    "The peer cache runs with the built-in default secret: any installation can fetch from this machine and "
    "be fetched from (files are still checked by their digest); set peercache_secret in kavo-get.ini to a "
    "secret of your own";
// The peer cache is asked to start or change its secret before it was set up.
inline constexpr std::string_view kRsPeercacheNotInitialized = "Peercache not initialized";
inline constexpr std::string_view kRsPeercacheEmptySecret = "secret can not be empty";
// (FormatUtf8: the text given)
inline constexpr std::string_view kRsPeercacheSecretNotHexa = "The peer cache secret \"%\" is not hexadecimal";
inline constexpr std::string_view kRsTemporaryDirectoryFailed = "TemporaryDirectory failed";
// Warning-level log line (FormatUtf8: the missing file) when a local
// database falls back to memory.
inline constexpr std::string_view kLogMissingDatabase =
    "Local database file \"%\" does not exist: using an in-memory database, nothing written "
    "to it will be kept";

}  // namespace kavo
