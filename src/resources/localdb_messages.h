#pragma once
// Messages of the agent's local database.

#include <string_view>

namespace kavo {

// Opening failed on every attempt (database path, SQLite's message).
inline constexpr std::string_view kRsDatabaseLockedOrCorrupted =
    "Database % is locked or corrupted: %";
// A write on a database object made read-only (database path).
inline constexpr std::string_view kRsDatabaseReadOnly = "Database % is opened in read only mode";
// A write while the database file is missing and an empty database in
// memory stands in for it (the missing file).
inline constexpr std::string_view kRsDatabaseFileMissing =
    "Database file % does not exist: nothing can be written to it";
// Message line of the first write on a missing database, which creates
// it (the file).
inline constexpr std::string_view kRsDatabaseFileCreated = "Database file % created";
inline constexpr std::string_view kRsDatabaseFileUnreadable = "Unable to read the database file %: %";
// A dump asked of that stand-in (the missing file).
inline constexpr std::string_view kRsDatabaseFileMissingForDump = "Database file % does not exist: nothing to dump";

}  // namespace kavo
