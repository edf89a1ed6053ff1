#pragma once
// A thin RAII layer over libsqlite3: a database connection, a prepared
// statement with parameter binding, and the statement as a row cursor.
//
// Every value reaches SQLite as a bound parameter; SQL text is only ever
// made of fixed strings. Every failure throws ESqlite3Exception, whose
// message names the database file and carries SQLite's own message.
//
// A statement keeps its connection alive: a row cursor handed to a caller
// stays valid after the SqliteDatabase object that made it is gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavo {

// An error reported by SQLite.
class ESqlite3Exception : public Exception {
 public:
  ESqlite3Exception(std::string message, int error_code, std::string sqlite_message)
      : Exception(std::move(message)),
        error_code_(error_code),
        sqlite_message_(std::move(sqlite_message)) {}
  const char* ClassName() const noexcept override { return "ESqlite3Exception"; }
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CANTOPEN, ...).
  int ErrorCode() const noexcept { return error_code_; }
  // SQLite's message alone ("database is locked").
  const std::string& SqliteMessage() const noexcept { return sqlite_message_; }
  // True when another connection held a lock: trying again later may work.
  bool IsBusy() const noexcept;

 private:
  int error_code_;
  std::string sqlite_message_;
};

// One value to bind to a "?" placeholder, or read from a column.
class SqliteValue {
 public:
  enum class Type { kNull, kInteger, kFloat, kText, kBlob };

  SqliteValue() = default;
  SqliteValue(std::nullptr_t) {}
  SqliteValue(bool b) : type_(Type::kInteger), integer_(b ? 1 : 0) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  SqliteValue(T v) : type_(Type::kInteger), integer_(static_cast<int64_t>(v)) {}
  SqliteValue(double d) : type_(Type::kFloat), float_(d) {}
  SqliteValue(const char* s) : type_(Type::kText), bytes_(s ? s : "") {}
  SqliteValue(std::string_view s) : type_(Type::kText), bytes_(s) {}
  SqliteValue(const std::string& s) : type_(Type::kText), bytes_(s) {}
  SqliteValue(std::string&& s) : type_(Type::kText), bytes_(std::move(s)) {}
  static SqliteValue Blob(std::string bytes);

  Type type() const { return type_; }
  int64_t integer() const { return integer_; }
  double floating() const { return float_; }
  // The bytes of a text or blob value.
  const std::string& bytes() const { return bytes_; }

 private:
  Type type_ = Type::kNull;
  int64_t integer_ = 0;
  double float_ = 0;
  std::string bytes_;
};

using SqliteParams = std::vector<SqliteValue>;

namespace sqlite_internal {
// The open connection shared by a database object and its statements;
// closed when the last of them goes.
struct Connection;
}  // namespace sqlite_internal

// A prepared statement. Step() moves to the next row; the Column* reads
// take 0-based column positions, Bind 1-based placeholder positions.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  int ParameterCount() const;
  void Bind(int position, const SqliteValue& value);
  // Binds `params` to the placeholders in order. The count must match the
  // statement's placeholders (EArgumentException otherwise): a missing value
  // would silently bind NULL.
  void BindAll(const SqliteParams& params);

  // Runs the statement to its next row: true when a row is ready, false
  // when the statement is done.
  bool Step();
  // Runs the statement to its end, rows discarded.
  void StepToEnd();
  // Rewinds the statement so it can run again; bindings are kept. An
  // error of the last Step was already thrown and is not repeated.
  void Reset() noexcept;
  // True when the statement cannot change the database file.
  bool IsReadOnly() const;

  int ColumnCount() const;
  std::string ColumnName(int column) const;
  SqliteValue::Type ColumnType(int column) const;
  bool ColumnIsNull(int column) const;
  int64_t ColumnInt(int column) const;
  double ColumnDouble(int column) const;
  // The column's bytes (text or blob); "" for NULL.
  std::string ColumnText(int column) const;
  SqliteValue Column(int column) const;

  const std::string& Sql() const { return sql_; }

 private:
  friend class SqliteDatabase;
  SqliteStatement(std::shared_ptr<sqlite_internal::Connection> connection, sqlite3_stmt* stmt,
                  std::string sql);
  [[noreturn]] void ThrowError(int rc, std::string_view doing) const;

  std::shared_ptr<sqlite_internal::Connection> connection_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

enum class SqliteOpenMode {
  kReadOnly,         // refuses every change, the file must exist
  kReadWriteCreate,  // creates the file when missing
};

// One connection to a database file (or ":memory:"). Paths are never read
// as "file:" URIs.
class SqliteDatabase {
 public:
  // Opens `path`. `busy_timeout` is how long a statement waits for another
  // connection's lock before failing with SQLITE_BUSY.
  SqliteDatabase(std::string path, SqliteOpenMode mode, std::chrono::milliseconds busy_timeout);
  SqliteDatabase(SqliteDatabase&&) noexcept = default;
  SqliteDatabase& operator=(SqliteDatabase&&) noexcept = default;
  ~SqliteDatabase();

  const std::string& Path() const;
  // True when the connection cannot write (opened read-only).
  bool IsReadOnly() const;
  // True while an explicit transaction is open.
  bool InTransaction() const;

  // Compiles one statement. SQL holding a second statement after the first
  // is refused, so nothing the caller did not see runs.
  SqliteStatement Prepare(std::string_view sql);
  // Prepares, binds `params` and runs the statement to its end.
  void Execute(std::string_view sql, const SqliteParams& params = {});
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;

 private:
  std::shared_ptr<sqlite_internal::Connection> connection_;
};

}  // namespace kavo
