#include "clients/local_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/files.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "resources/localdb_messages.h"

namespace kavo {

namespace {

// The schema the agent and its service share. Column names, types and
// order are read by other programs: change nothing here.
constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS kavo_params ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR, value TEXT, ptype VARCHAR, "
    "create_date VARCHAR)",

    "CREATE TABLE IF NOT EXISTS kavo_localstatus ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, package_uuid VARCHAR, package VARCHAR, "
    "version VARCHAR, version_pinning VARCHAR, explicit_by VARCHAR, architecture VARCHAR, "
    "section VARCHAR, priority VARCHAR, maturity VARCHAR, locale VARCHAR, "
    "install_date VARCHAR, install_status VARCHAR, install_output TEXT, "
    "install_params VARCHAR, uninstall_key VARCHAR, control TEXT, setuppy TEXT, "
    "process_id INTEGER, depends VARCHAR, conflicts VARCHAR, last_audit_on VARCHAR, "
    "last_audit_status VARCHAR, last_audit_output TEXT, next_audit_on VARCHAR, "
    "impacted_process VARCHAR, audit_schedule VARCHAR, status_revision INTEGER)",

    "CREATE TABLE IF NOT EXISTS kavo_package ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, package_uuid VARCHAR, package VARCHAR, "
    "categories VARCHAR, version VARCHAR, architecture VARCHAR, section VARCHAR, "
    "priority VARCHAR, maintainer VARCHAR, description VARCHAR, filename VARCHAR, "
    "size INTEGER, md5sum VARCHAR, depends VARCHAR, conflicts VARCHAR, sources VARCHAR, "
    "repo_url VARCHAR, repo VARCHAR, signer VARCHAR, signer_fingerprint VARCHAR, "
    "signature VARCHAR, signature_date VARCHAR, signed_attributes VARCHAR, "
    "min_kavo_version VARCHAR, maturity VARCHAR, locale VARCHAR, installed_size INTEGER, "
    "target_os VARCHAR, max_os_version VARCHAR, min_os_version VARCHAR, "
    "impacted_process VARCHAR, audit_schedule VARCHAR, name VARCHAR, editor VARCHAR, "
    "keywords VARCHAR, licence VARCHAR, homepage VARCHAR, changelog VARCHAR, "
    "valid_from VARCHAR, valid_until VARCHAR, forced_install_on VARCHAR, "
    "icon_sha256sum VARCHAR)",

    "CREATE TABLE IF NOT EXISTS kavo_audit_data ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, value_date VARCHAR, value_section VARCHAR, "
    "value_key VARCHAR, value_type VARCHAR, value TEXT, expiration_date VARCHAR)",

    "CREATE TABLE IF NOT EXISTS kavo_publicstatus ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, package_uuid VARCHAR, package VARCHAR, "
    "version VARCHAR, architecture VARCHAR, removal_date VARCHAR, control TEXT, "
    "setuppy TEXT, install_date VARCHAR, install_by VARCHAR, uninstall_date VARCHAR, "
    "uninstall_by VARCHAR, created_on VARCHAR, updated_on VARCHAR)",
};

constexpr std::string_view kInsertParamSql =
    "insert or replace into kavo_params(name,value,create_date,ptype) values (?,?,?,?)";
constexpr std::string_view kDeleteParamSql = "delete from kavo_params where name=?";
// The latest write of a name is the row with the highest id.
constexpr std::string_view kSelectParamSql =
    "select p.value,p.ptype from kavo_params p where p.name=? order by p.id desc limit 1";
// Rows of a name in write order, so the latest write is read last and wins.
constexpr std::string_view kSelectParamsLikeSql =
    "select name,value,ptype from kavo_params where name like ? order by name,id";
constexpr std::string_view kSelectTablesSql =
    "select name from sqlite_master where type='table' and name not like 'sqlite_%' "
    "order by rowid";

constexpr int kOpenAttempts = 32;
constexpr int kParamWriteAttempts = 5;
constexpr std::chrono::milliseconds kParamWriteRetryDelay{300};
constexpr int kOpenRetryMinDelayMs = 50;
constexpr int kOpenRetryMaxDelayMs = 199;

// The current UTC time as "2024-03-05T14:30:00.123".
std::string UtcNowIso() {
  const auto now = std::chrono::system_clock::now();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  if (gmtime_r(&secs, &tm) == nullptr) {
    throw EConvertError(FormatUtf8("Unable to convert the time % to UTC", secs));
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// A stored "json" value parsed; a value that does not parse (written by an
// older program that left backslashes unescaped) is given as its text
// rather than lost.
Json ParseJsonOrText(const std::string& text) {
  if (auto parsed = JsonTryParse(text)) return std::move(*parsed);
  return Json(text);
}

Json ColumnToJson(const SqliteStatement& row, int column) {
  switch (row.ColumnType(column)) {
    case SqliteValue::Type::kInteger:
      return Json(row.ColumnInt(column));
    case SqliteValue::Type::kFloat:
      return Json(row.ColumnDouble(column));
    case SqliteValue::Type::kText:
    case SqliteValue::Type::kBlob:
      return Json(row.ColumnText(column));
    case SqliteValue::Type::kNull:
      break;
  }
  return Json(nullptr);
}

Json RowToJson(const SqliteStatement& row) {
  Json obj = Json::object();
  const int count = row.ColumnCount();
  for (int i = 0; i < count; ++i) obj[row.ColumnName(i)] = ColumnToJson(row, i);
  return obj;
}

// A value of kavo_params (value column `value`, type column `ptype`) as
// the parameter listing gives it: by its type tag.
Json ParamByType(const SqliteStatement& row, int value, int ptype) {
  if (row.ColumnIsNull(value)) return Json(nullptr);
  const std::string text = row.ColumnText(value);
  const std::string tag = row.ColumnText(ptype);
  if (tag == "json" || tag == "bool") return ParseJsonOrText(text);
  if (tag == "int") {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return Json(n);
    return Json(text);
  }
  if (tag == "float") {
    // Written by Python as "2.5" whatever the locale, and read so.
    double d = 0;
    if (ParseDecimal(std::string_view(text), d)) return Json(d);
    return Json(text);
  }
  return Json(text);
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Runs `stmt` in an immediate transaction and returns the rows it changed.
// Taking the write lock before reading anything means two writers never
// each hold a read lock the other waits for: that is the one conflict in
// which SQLite fails at once instead of waiting out its busy time-out.
int64_t RunInWriteTransaction(SqliteDatabase& db, SqliteStatement& stmt) {
  db.Execute("BEGIN IMMEDIATE");
  try {
    stmt.StepToEnd();
    const int64_t changes = db.Changes();
    stmt.Reset();
    db.Execute("COMMIT");
    return changes;
  } catch (const ESqlite3Exception&) {
    stmt.Reset();
    // A failed COMMIT leaves the transaction open; end it so the next
    // attempt starts clean. A failing ROLLBACK throws in place of the
    // first error and the caller stops retrying (InTransaction stays on).
    if (db.InTransaction()) db.Execute("ROLLBACK");
    throw;
  }
}

// Closes the write connection when a write ends, whatever its outcome.
class CloseOnExit {
 public:
  explicit CloseOnExit(KavoLocalDB& db) : db_(db) {}
  ~CloseOnExit() { db_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  KavoLocalDB& db_;
};

}  // namespace

std::string ParamValueToJson(std::string_view value) {
  if (!value.empty() && JsonTryParse(value)) return std::string(value);
  // Plain ASCII, so the stored text reads the same whatever reads it.
  return JsonToAsciiText(Json(std::string(value)));
}

KavoLocalDB::KavoLocalDB(std::string db_path, bool read_only, OnKavoDBSetParam on_set_param,
                         KavoLocalDBOptions options)
    : db_path_(std::move(db_path)),
      read_only_(read_only),
      in_memory_(db_path_ == kInMemoryDBPath),
      on_set_param_(std::move(on_set_param)),
      options_(std::move(options)) {
  if (in_memory_) return;
  const std::string dir = std::filesystem::path(db_path_).parent_path().string();
  struct stat st {};
  if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
    int err = errno;
    // One level only: the folder above must exist.
    if (err == ENOENT) err = mkdir(dir.c_str(), 0755) == 0 ? 0 : errno;
    if (err != 0 && err != EEXIST) {
      throw EInOutError(FormatUtf8("Unable to create the folder \"%\" of database %: %", dir,
                                   db_path_, ErrnoText(err)));
    }
  }
  if (!read_only_) {
    SqliteDatabase& db = OpenDatabase(true);
    CloseOnExit close(*this);
    CreateTables(db);
  }
}

KavoLocalDB::~KavoLocalDB() { Close(); }

void KavoLocalDB::Close() noexcept {
  database_.reset();
  database_writable_ = false;
}

bool KavoLocalDB::IsReadOnly() const { return in_memory_ || !database_ || !database_writable_; }

void KavoLocalDB::Sleep(std::chrono::milliseconds delay) {
  if (options_.sleep) {
    options_.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

void KavoLocalDB::CreateTables(SqliteDatabase& db) {
  // No explicit transaction: on tables that exist these statements only
  // read the schema, so opening a database never waits for a writer.
  for (std::string_view sql : kCreateTables) db.Execute(sql);
}

SqliteDatabase KavoLocalDB::OpenWithRetries(bool writable) {
  for (int attempt = 1;; ++attempt) {
    try {
      SqliteDatabase db(db_path_,
                        writable ? SqliteOpenMode::kReadWriteCreate : SqliteOpenMode::kReadOnly,
                        options_.busy_timeout);
      // Nobody waits on the disk for a parameter; other processes only
      // need the file consistent, which the journal keeps.
      if (writable) db.Execute("PRAGMA synchronous=OFF");
      db.Execute("PRAGMA cache_size=10000");
      db.Execute("PRAGMA page_size=4096");
      // Opening reads nothing yet: reading the schema is what finds a
      // missing, locked or damaged file, so that it is retried here.
      db.Execute("SELECT count(*) FROM sqlite_master");
      return db;
    } catch (const ESqlite3Exception& e) {
      if (attempt >= kOpenAttempts) {
        throw Exception(FormatUtf8(kRsDatabaseLockedOrCorrupted, db_path_, e.SqliteMessage()));
      }
    }
    Sleep(std::chrono::milliseconds(
        kOpenRetryMinDelayMs + CryptoRandomBelow(kOpenRetryMaxDelayMs - kOpenRetryMinDelayMs + 1)));
  }
}

SqliteDatabase& KavoLocalDB::OpenDatabase(bool writable) {
  if (in_memory_) {
    // The stand-in lives in this one connection for the object's life;
    // it gets the tables so that reads answer as from an empty database.
    if (!database_) {
      auto db = std::make_unique<SqliteDatabase>(std::string(kInMemoryDBPath),
                                                 SqliteOpenMode::kReadWriteCreate,
                                                 options_.busy_timeout);
      CreateTables(*db);
      database_ = std::move(db);
    }
    return *database_;
  }
  if (database_ && database_writable_ == writable) return *database_;
  Close();
  database_ = std::make_unique<SqliteDatabase>(OpenWithRetries(writable));
  database_writable_ = writable;
  return *database_;
}

void KavoLocalDB::PrepareWrite() {
  if (read_only_) throw Exception(FormatUtf8(kRsDatabaseReadOnly, db_path_));
  if (!in_memory_) return;
  if (options_.create_missing_file && !options_.missing_file.empty()) {
    CreateMissingFile();
    return;
  }
  throw EKavoDBFileMissing(
      FormatUtf8(kRsDatabaseFileMissing, options_.missing_file.empty() ? db_path_ : options_.missing_file));
}

void KavoLocalDB::CreateMissingFile() {
  const std::string& file = options_.missing_file;
  const std::string dir = std::filesystem::path(file).parent_path().string();
  if (!dir.empty()) ForceFolders(dir, options_.folder_mode);
  // The file is made here rather than by SQLite so that it gets its own
  // mode; another process that made it meanwhile is as good (no O_EXCL).
  // SQLite takes an empty file for a new database.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, options_.file_mode));
  if (fd.get() < 0) {
    throw EInOutError(FormatUtf8("Unable to create the database file %: %", file, ErrnoText(errno)));
  }
  fd.Reset();
  Close();
  db_path_ = file;
  in_memory_ = false;
  {
    SqliteDatabase& db = OpenDatabase(true);
    CloseOnExit close(*this);
    CreateTables(db);
  }
  if (options_.on_created) options_.on_created(file);
}

void KavoLocalDB::CheckFileExistsForDump() const {
  if (in_memory_) {
    throw EKavoDBFileMissing(FormatUtf8(kRsDatabaseFileMissingForDump,
                                        options_.missing_file.empty() ? db_path_ : options_.missing_file));
  }
}

// ---------------------------------------------------------------------------
// Reads

SqliteStatement KavoLocalDB::QueryRows(std::string_view sql, const SqliteParams& params) {
  SqliteStatement stmt = OpenDatabase(false).Prepare(sql);
  stmt.BindAll(params);
  return stmt;
}

Json KavoLocalDB::QueryDV(std::string_view sql, int max_rows) {
  SqliteDatabase& db = OpenDatabase(false);
  Json result = Json::array();
  try {
    SqliteStatement stmt = db.Prepare(sql);
    while (static_cast<int>(result.size()) < max_rows && stmt.Step()) {
      result.push_back(RowToJson(stmt));
    }
  } catch (const ESqlite3Exception&) {
    // Callers of this listing take an SQL error as "no rows".
    return Json::array();
  }
  return result;
}

std::string KavoLocalDB::GetParamAsString(std::string_view name, std::string_view def) {
  SqliteStatement row = QueryRows(kSelectParamSql, {name});
  if (!row.Step()) return std::string(def);
  if (row.ColumnIsNull(0)) return {};
  std::string text = row.ColumnText(0);
  if (row.ColumnText(1) != "json") return text;
  return JsonValueToText(ParseJsonOrText(text));
}

Json KavoLocalDB::GetParam(std::string_view name, const Json& def) {
  SqliteStatement row = QueryRows(kSelectParamSql, {name});
  if (!row.Step()) return def;
  if (row.ColumnIsNull(0)) return Json(nullptr);
  std::string text = row.ColumnText(0);
  if (row.ColumnText(1) != "json") return Json(std::move(text));
  return ParseJsonOrText(text);
}

Json KavoLocalDB::GetParamOrNull(std::string_view name) { return GetParam(name, Json(nullptr)); }

Json KavoLocalDB::GetParamOrNull2(std::string_view name) { return GetParamOrNull(name); }

Json KavoLocalDB::GetParamsLike(const std::vector<std::string>& patterns) {
  Json result = Json::object();
  for (const std::string& pattern : patterns) {
    std::string like = pattern;
    for (char& c : like) {
      if (c == '*') c = '%';
    }
    SqliteStatement rows = QueryRows(kSelectParamsLikeSql, {like});
    while (rows.Step()) result[rows.ColumnText(0)] = ParamByType(rows, 1, 2);
  }
  return result;
}

Json KavoLocalDB::DumpTables() {
  std::vector<std::string> tables;
  {
    SqliteStatement rows = QueryRows(kSelectTablesSql);
    while (rows.Step()) tables.push_back(rows.ColumnText(0));
  }
  Json result = Json::object();
  for (const std::string& table : tables) {
    Json items = Json::array();
    SqliteStatement rows = QueryRows("select * from " + QuoteIdentifier(table));
    while (rows.Step()) items.push_back(RowToJson(rows));
    result[table] = std::move(items);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Writes

void KavoLocalDB::ExecuteNoResult(std::string_view sql, const SqliteParams& params) {
  PrepareWrite();
  SqliteDatabase& db = OpenDatabase(true);
  CloseOnExit close(*this);
  SqliteStatement stmt = db.Prepare(sql);
  stmt.BindAll(params);
  stmt.StepToEnd();
}

int64_t KavoLocalDB::DeleteParam(std::string_view name) {
  PrepareWrite();
  SqliteDatabase& db = OpenDatabase(true);
  CloseOnExit close(*this);
  SqliteStatement stmt = db.Prepare(kDeleteParamSql);
  stmt.BindAll({name});
  return RunInWriteTransaction(db, stmt);
}

void KavoLocalDB::SetParamString(std::string_view name, std::string_view value) {
  std::string json_text = ParamValueToJson(value);
  if (on_set_param_) {
    on_set_param_(std::string(name), Json(json_text));
    return;
  }
  WriteParam(name, json_text);
}

void KavoLocalDB::SetParam(std::string_view name, const Json& value) {
  if (on_set_param_) {
    on_set_param_(std::string(name), value);
    return;
  }
  WriteParam(name, JsonToText(value));
}

void KavoLocalDB::WriteParam(std::string_view name, const std::string& json_text) {
  PrepareWrite();
  SqliteDatabase& db = OpenDatabase(true);
  CloseOnExit close(*this);
  SqliteStatement stmt = db.Prepare(kInsertParamSql);
  stmt.BindAll({name, json_text, UtcNowIso(), "json"});
  for (int attempt = 1;; ++attempt) {
    try {
      RunInWriteTransaction(db, stmt);
      return;
    } catch (const ESqlite3Exception&) {
      if (attempt >= kParamWriteAttempts || db.InTransaction()) throw;
    }
    Sleep(kParamWriteRetryDelay);
  }
}

}  // namespace kavo
