#pragma once
// The agent's local SQLite database: named parameters (table kavo_params)
// and the package state tables the agent service keeps beside them.
//
// Other agent processes use the same file at the same time, so:
// - reads go through a read-only connection that stays open between reads;
// - every write opens a read-write connection for that one statement and
//   closes it afterwards; parameter writes and deletes take the write lock
//   up front (an immediate transaction), so two writers never deadlock;
// - opening is tried up to 32 times (random pauses of 50 to 199 ms) and a
//   parameter write up to 5 times (300 ms apart), on top of SQLite's busy
//   time-out.
//
// kavo_params has no uniqueness on name: each write adds a row and the
// readers take the latest row of a name.
//
// A database whose file does not exist is stood in for by an empty
// database in memory (path ":memory:"): reads answer as for an empty
// database. A write either creates the missing file with its tables (its
// folders too) and goes there, when the options ask for it, or throws
// EKavoDBFileMissing naming the file instead of being thrown away with the
// memory.
//
// One thread uses an object; give each thread its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace kavo {

// A write was asked of the stand-in for a database file that does not exist.
KAVO_EXCEPTION(EKavoDBFileMissing, EKavoException);

// The path that stands for a database in memory.
inline constexpr std::string_view kInMemoryDBPath = ":memory:";

// Receives parameter writes in place of the database (name, value).
using OnKavoDBSetParam = std::function<void(const std::string& name, const Json& value)>;

struct KavoLocalDBOptions {
  // With the path ":memory:": the database file that was looked for and
  // not found, named by the error of a refused write.
  std::string missing_file;
  // With `missing_file`: the first write creates it (mode `file_mode`, its
  // missing folders `folder_mode`, both less the umask) with the tables,
  // then calls `on_created` with its name, instead of being refused.
  bool create_missing_file = false;
  mode_t file_mode = 0600;
  mode_t folder_mode = 0700;
  std::function<void(const std::string& file)> on_created;
  // How long a statement waits for another process's lock before SQLite
  // reports the database busy (and the retries below take over).
  std::chrono::milliseconds busy_timeout{2000};
  // How the retries wait; empty means really sleeping. Tests count the
  // retries through it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class KavoLocalDB {
 public:
  // `db_path` is the database file or ":memory:". A writable object on a
  // file creates the file's folder (one level) when missing, and the five
  // tables when missing. Nothing stays open after construction.
  // Throws EInOutError when the folder cannot be created.
  KavoLocalDB(std::string db_path, bool read_only, OnKavoDBSetParam on_set_param = {},
              KavoLocalDBOptions options = {});
  ~KavoLocalDB();
  KavoLocalDB(const KavoLocalDB&) = delete;
  KavoLocalDB& operator=(const KavoLocalDB&) = delete;

  const std::string& DBPath() const { return db_path_; }
  // True for the in-memory stand-in of a missing database file.
  bool IsInMemoryFallback() const { return in_memory_; }

  // Closes the open connection; the next operation opens again.
  void Close() noexcept;
  // True when no connection is open or the open one is read-only (always
  // for the in-memory stand-in, which takes no writes). It reports the
  // connection, not the flag given at construction.
  bool IsReadOnly() const;

  // Every table of the database: {"<table>": [{column: value, ...}, ...]}.
  // The stand-in for a missing file answers with empty tables.
  Json DumpTables();
  // Throws EKavoDBFileMissing naming the missing file when this object is
  // the stand-in for one: a dump of its empty tables would read as an
  // empty real database.
  void CheckFileExistsForDump() const;

  // The latest value of parameter `name` as text (a JSON string without
  // its quotes, numbers, booleans, objects and arrays as their JSON text,
  // null as ""), or `def` when the parameter does not exist. A stored
  // value of another type tag, or one that does not parse, comes as stored.
  std::string GetParamAsString(std::string_view name, std::string_view def = {});
  // The latest value of parameter `name` (JSON values parsed, other types
  // as their stored text, a NULL value as null), or `def`.
  Json GetParam(std::string_view name, const Json& def);
  Json GetParamOrNull(std::string_view name);
  Json GetParamOrNull2(std::string_view name);
  // {"<name>": value} for every parameter whose name matches one of the
  // patterns ("*" and "%" any text, "_" one character, ASCII letters
  // compared without case); each value converted by its type tag.
  Json GetParamsLike(const std::vector<std::string>& patterns);

  // Runs `sql` with `params` bound to its "?" placeholders on the read-only
  // connection; the caller steps through the rows. The cursor keeps its
  // connection open (and a read lock while unfinished) until it goes.
  SqliteStatement QueryRows(std::string_view sql, const SqliteParams& params = {});
  // Up to `max_rows` rows of `sql` as objects (column name to value). An
  // SQLite error gives an empty array instead of an exception.
  Json QueryDV(std::string_view sql, int max_rows);

  // Writes. A read-only object throws "Database % is opened in read only
  // mode"; the in-memory stand-in creates its missing file or throws
  // EKavoDBFileMissing (see KavoLocalDBOptions).
  void ExecuteNoResult(std::string_view sql, const SqliteParams& params = {});
  // Deletes every row of parameter `name`; returns how many.
  int64_t DeleteParam(std::string_view name);
  // Stores `value` as it is when it is valid JSON, else as a JSON string
  // of it (characters above U+007F as \u escapes). With an OnSetParam
  // callback the value goes there instead, and nothing is refused.
  void SetParamString(std::string_view name, std::string_view value);
  // Stores the JSON text of `value`; with a callback, hands `value` to it.
  void SetParam(std::string_view name, const Json& value);

 private:
  SqliteDatabase& OpenDatabase(bool writable);
  SqliteDatabase OpenWithRetries(bool writable);
  void CreateTables(SqliteDatabase& db);
  // Refuses a write, or makes the missing file of the stand-in that the
  // write then goes to.
  void PrepareWrite();
  void CreateMissingFile();
  void WriteParam(std::string_view name, const std::string& json_text);
  void Sleep(std::chrono::milliseconds delay);

  std::string db_path_;
  bool read_only_;
  bool in_memory_;
  OnKavoDBSetParam on_set_param_;
  KavoLocalDBOptions options_;
  std::unique_ptr<SqliteDatabase> database_;
  bool database_writable_ = false;
};

// The JSON text SetParamString stores for `value`: the value itself when it
// is valid JSON, else a JSON string of it.
std::string ParamValueToJson(std::string_view value);

}  // namespace kavo
