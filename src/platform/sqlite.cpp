/*
 * Gives libsqlite3 owning C++ objects and turns its result codes into exceptions. A SqliteDatabase
 * opens the connection and Prepare compiles SQL into a SqliteStatement, which is then bound,
 * stepped and read column by column. Both hold the same Connection through a shared_ptr, so the
 * handle is closed when the last holder goes. Failed calls pass through ThrowSqlite or build
 * ESqlite3Exception directly; a wrong number of parameters is an EArgumentException instead.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "platform/format.h"

namespace kavo {

namespace sqlite_internal {

struct Connection {
  Connection(std::string p, sqlite3* h) : path(std::move(p)), db(h) {}
  ~Connection() {
    // close_v2 never fails on a valid handle: with statements still open it
    // defers the close until the last one is finalised.
    sqlite3_close_v2(db);
  }
  // A copy would close the same handle a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string path;
  sqlite3* db;
};

}  // namespace sqlite_internal

namespace {

// SQLite's message for the last failure on `db`, or the generic text of
// `rc` when the connection has none.
std::string ErrorMessage(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  if (msg == nullptr || *msg == 0) msg = sqlite3_errstr(rc);
  return msg ? msg : "unknown error";
}

// Builds the message from a phrase that ends just before the word "database", such as "Unable to
// open". The SQLite text is copied first, because later calls on the connection may overwrite it.
[[noreturn]] void ThrowSqlite(sqlite3* db, int rc, std::string_view doing, std::string_view path) {
  std::string sqlite_message = ErrorMessage(db, rc);
  std::string message = FormatUtf8("% database \"%\": %", doing, path, sqlite_message);
  // The low byte is the primary result code, so callers need not know the extended ones: 517 (2 *
  // 256 + 5) becomes 5, SQLITE_BUSY.
  throw ESqlite3Exception(std::move(message), rc & 0xff, std::move(sqlite_message));
}

// The SQL text cut for a message, so a long statement does not drown it.
std::string SqlForMessage(std::string_view sql) {
  constexpr size_t kMax = 200;
  if (sql.size() <= kMax) return std::string(sql);
  return std::string(sql.substr(0, kMax)) + "...";
}

// Semicolons count as blank, so "SELECT 1;;" is still a single statement. Empty text is blank too.
bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ';') return false;
  }
  return true;
}

}  // namespace

// Comparing with the plain codes is enough because ThrowSqlite has already cut extended codes down
// to primary ones.
bool ESqlite3Exception::IsBusy() const noexcept {
  return error_code_ == SQLITE_BUSY || error_code_ == SQLITE_LOCKED;
}

// A string argument makes a text value, so the type is switched afterwards; the bytes are stored
// the same way for both.
SqliteValue SqliteValue::Blob(std::string bytes) {
  SqliteValue v(std::move(bytes));
  v.type_ = Type::kBlob;
  return v;
}

// ---------------------------------------------------------------------------
// SqliteStatement

SqliteStatement::SqliteStatement(std::shared_ptr<sqlite_internal::Connection> connection,
                                 sqlite3_stmt* stmt, std::string sql)
    : connection_(std::move(connection)), stmt_(stmt), sql_(std::move(sql)) {}

// The source keeps a null statement, which sqlite3_finalize ignores, so it can be destroyed or
// assigned to but not stepped.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(std::move(other.connection_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalised while connection_ still holds its connection; replacing
    // connection_ may drop the last reference to it.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    connection_ = std::move(other.connection_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  // finalize only repeats the error of the last step, already reported.
  sqlite3_finalize(stmt_);
}

// Adds the shortened SQL to the phrase: "Unable to execute" for SELECT 1 reads as: Unable to
// execute "SELECT 1" on database "x.db", followed by SQLite's message.
void SqliteStatement::ThrowError(int rc, std::string_view doing) const {
  ThrowSqlite(connection_->db, rc, FormatUtf8("% \"%\" on", doing, SqlForMessage(sql_)),
              connection_->path);
}

int SqliteStatement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void SqliteStatement::Bind(int position, const SqliteValue& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case SqliteValue::Type::kNull:
      rc = sqlite3_bind_null(stmt_, position);
      break;
    case SqliteValue::Type::kInteger:
      rc = sqlite3_bind_int64(stmt_, position, value.integer());
      break;
    case SqliteValue::Type::kFloat:
      rc = sqlite3_bind_double(stmt_, position, value.floating());
      break;
    case SqliteValue::Type::kText:
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may be destroyed
      // before the statement runs. An empty string still has a non-null data pointer and is bound
      // as empty text, not as NULL.
      rc = sqlite3_bind_text64(stmt_, position, value.bytes().data(), value.bytes().size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case SqliteValue::Type::kBlob:
      rc = sqlite3_bind_blob64(stmt_, position, value.bytes().data(), value.bytes().size(),
                               SQLITE_TRANSIENT);
      break;
  }
  // A position below 1 or past the last placeholder ends up here, as does binding to a statement
  // that has been stepped and not reset.
  if (rc != SQLITE_OK) ThrowError(rc, FormatUtf8("Unable to bind parameter % of", position));
}

void SqliteStatement::BindAll(const SqliteParams& params) {
  const int expected = ParameterCount();
  // Compared before the first Bind, so a wrong count leaves the earlier bindings as they were.
  if (static_cast<size_t>(expected) != params.size()) {
    throw EArgumentException(FormatUtf8(
        "Statement \"%\" on database \"%\" takes % parameters, % given", SqlForMessage(sql_),
        connection_->path, expected, params.size()));
  }
  // Placeholders count from 1 and the vector from 0, so params[0] goes to position 1.
  for (size_t i = 0; i < params.size(); ++i) Bind(static_cast<int>(i + 1), params[i]);
}

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // ThrowError does not return, hence no value after it. A lock that outlasts the busy time-out
  // arrives here as SQLITE_BUSY.
  ThrowError(rc, "Unable to execute");
}

void SqliteStatement::StepToEnd() {
  while (Step()) {
  }
}

void SqliteStatement::Reset() noexcept {
  // sqlite3_reset returns the error of the last step again; Step threw it.
  sqlite3_reset(stmt_);
}

bool SqliteStatement::IsReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

int SqliteStatement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // SQLite gives a null name when memory runs out and also for a column out of range; both are
  // reported as SQLITE_NOMEM.
  if (name == nullptr) ThrowError(SQLITE_NOMEM, FormatUtf8("No name for column % of", column));
  return name;
}

// Tells how the value is stored in the current row, which can differ from row to row in one
// column. Ask before reading the value, since a read that converts it leaves the type undefined.
SqliteValue::Type SqliteStatement::ColumnType(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return SqliteValue::Type::kInteger;
    case SQLITE_FLOAT:
      return SqliteValue::Type::kFloat;
    case SQLITE_TEXT:
      return SqliteValue::Type::kText;
    case SQLITE_BLOB:
      return SqliteValue::Type::kBlob;
    default:
      return SqliteValue::Type::kNull;
  }
}

bool SqliteStatement::ColumnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t SqliteStatement::ColumnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double SqliteStatement::ColumnDouble(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string SqliteStatement::ColumnText(int column) const {
  // Blob first, then bytes: the order SQLite asks for so the pointer stays
  // valid and no text conversion happens.
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // A null pointer can mean NULL, an empty blob or a failed allocation, and only the connection's
  // error code tells the last one apart.
  if (data == nullptr || size <= 0) {
    if (sqlite3_errcode(connection_->db) == SQLITE_NOMEM) {
      ThrowError(SQLITE_NOMEM, FormatUtf8("Unable to read column % of", column));
    }
    return {};
  }
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The type is read first and picks the reader that fits it, so no conversion takes place. Text and
// blobs share ColumnText and differ only in the type put on the result.
SqliteValue SqliteStatement::Column(int column) const {
  switch (ColumnType(column)) {
    case SqliteValue::Type::kInteger:
      return SqliteValue(ColumnInt(column));
    case SqliteValue::Type::kFloat:
      return SqliteValue(ColumnDouble(column));
    case SqliteValue::Type::kText:
      return SqliteValue(ColumnText(column));
    case SqliteValue::Type::kBlob:
      return SqliteValue::Blob(ColumnText(column));
    case SqliteValue::Type::kNull:
      break;
  }
  return SqliteValue();
}

// ---------------------------------------------------------------------------
// SqliteDatabase

SqliteDatabase::SqliteDatabase(std::string path, SqliteOpenMode mode,
                               std::chrono::milliseconds busy_timeout) {
  const int flags = mode == SqliteOpenMode::kReadOnly
                        ? SQLITE_OPEN_READONLY
                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // Debian's libsqlite3 reads every name starting with "file:" as a URI,
  // whatever the open flags say, so a relative file named "file:x?mode=memory"
  // would open something else; "./" keeps it a plain file name.
  const std::string open_name = path.starts_with("file:") ? "./" + path : path;
  // SQLite fills this in even for most failed opens, so the handle is checked separately from the
  // result code.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(open_name.c_str(), &db, flags, nullptr);
  // Even a failed open may hand back a handle that must be closed: the
  // connection object owns it from here.
  if (db == nullptr) {
    throw ESqlite3Exception(FormatUtf8("Unable to open database \"%\": out of memory", path),
                            SQLITE_NOMEM, "out of memory");
  }
  // Owned before rc is looked at: if a check below throws, connection_ is destroyed and closes the
  // handle. The stored path is the caller's, without the "./" that open_name may have, so messages
  // show the name as given.
  connection_ = std::make_shared<sqlite_internal::Connection>(std::move(path), db);
  if (rc != SQLITE_OK) ThrowSqlite(db, rc, "Unable to open", connection_->path);
  const int ms = static_cast<int>(busy_timeout.count());
  // A negative time-out is treated as 0, which means failing at once on a lock.
  const int brc = sqlite3_busy_timeout(db, ms < 0 ? 0 : ms);
  if (brc != SQLITE_OK) ThrowSqlite(db, brc, "Unable to set the busy time-out of", connection_->path);
}

SqliteDatabase::~SqliteDatabase() = default;

const std::string& SqliteDatabase::Path() const { return connection_->path; }

bool SqliteDatabase::IsReadOnly() const {
  // Asks SQLite instead of remembering the open mode, since a write-protected file opened with
  // kReadWriteCreate ends up read-only as well. The call returns -1 for an unknown database name,
  // hence the comparison with 1.
  return sqlite3_db_readonly(connection_->db, "main") == 1;
}

// Autocommit is off between BEGIN and the end of the transaction. SQLite can roll back by itself
// after some errors, so the state is asked for each time.
bool SqliteDatabase::InTransaction() const { return sqlite3_get_autocommit(connection_->db) == 0; }

SqliteStatement SqliteDatabase::Prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the length as an int, and a larger size would not survive the cast
  // below.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw ESqlite3Exception(FormatUtf8("Unable to prepare \"%\" on database \"%\": statement too long",
                                       SqlForMessage(sql), connection_->path),
                            SQLITE_TOOBIG, "statement too long");
  }
  sqlite3* db = connection_->db;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    ThrowSqlite(db, rc, FormatUtf8("Unable to prepare \"%\" on", SqlForMessage(sql)),
                connection_->path);
  }
  // Takes ownership of stmt before the remaining checks, so each throw below finalises it.
  SqliteStatement result(connection_, stmt, std::string(sql));
  // SQL made up only of comments or blanks compiles without error but yields no statement.
  if (stmt == nullptr) {
    throw ESqlite3Exception(
        FormatUtf8("Unable to prepare \"%\" on database \"%\": no statement in it",
                   SqlForMessage(sql), connection_->path),
        SQLITE_MISUSE, "no statement");
  }
  // tail points just past the first statement: for "SELECT 1; SELECT 2" it is at offset 9, which
  // leaves " SELECT 2" to be examined.
  const std::string_view rest =
      tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view();
  if (!IsBlank(rest)) {
    // Comments alone after the statement compile to nothing; anything
    // else is a second statement (or a syntax error) and is refused.
    sqlite3_stmt* next = nullptr;
    const int nrc =
        sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    // The remainder is compiled only to see whether it holds anything and is never stepped; next
    // is still compared with null afterwards, but not used.
    sqlite3_finalize(next);
    if (nrc != SQLITE_OK || next != nullptr) {
      throw ESqlite3Exception(
          FormatUtf8("Unable to prepare \"%\" on database \"%\": only one statement may be run "
                     "at a time",
                     SqlForMessage(sql), connection_->path),
          SQLITE_MISUSE, "more than one statement");
    }
  }
  return result;
}

// The statement is local, so it is finalised on return and also when binding or stepping throws.
void SqliteDatabase::Execute(std::string_view sql, const SqliteParams& params) {
  SqliteStatement stmt = Prepare(sql);
  stmt.BindAll(params);
  stmt.StepToEnd();
}

// Rows changed by triggers or foreign key actions are not counted, and a statement of another
// kind, such as a SELECT, leaves the previous count in place.
int64_t SqliteDatabase::Changes() const { return sqlite3_changes64(connection_->db); }

}  // namespace kavo
