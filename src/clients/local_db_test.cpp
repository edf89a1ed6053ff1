/*
 * Exercises KavoLocalDB against real SQLite files in a temporary folder, from the table layout
 * through parameters and connections to lock retries and parallel writers. A fixture gives each
 * test its own path and a log of the pauses that the retry code asked for, so lock handling is
 * checked without waiting. What an object wrote is checked by reading it back through that object
 * and, where the stored text matters, through a separate connection. Locks come from a second raw
 * connection that the sleep callback releases at a chosen pause. The last tests run two writers at
 * once, as threads and as processes, and count what was kept.
 */
#include "clients/local_db.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/conversions.h"
#include "support/fixture_policy.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;

// The umask can be read only by setting it, so it is set to 0 and put back at once. Between the
// two calls the whole process has no mask, so no other thread may be creating files then.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The order matters: the schema test compares this list with the tables in the order they were
// created.
const std::vector<std::string> kTableNames = {"kavo_params", "kavo_localstatus", "kavo_package",
                                              "kavo_audit_data", "kavo_publicstatus"};

class LocalDBTest : public ::testing::Test {
 protected:
  // Options whose retries do not sleep but are logged, with `on_sleep`
  // called after each one (given the number of retries so far).
  KavoLocalDBOptions LoggedRetries(std::function<void(size_t)> on_sleep = {}) {
    // The returned sleep callback holds a pointer to the fixture and writes to sleeps_, so an
    // object built with these options must not outlive the test.
    KavoLocalDBOptions options;
    // With no busy time-out a locked statement fails at once, which leaves the waiting to the
    // retries being tested.
    options.busy_timeout = milliseconds(0);
    options.sleep = [this, on_sleep](milliseconds delay) {
      // The pause is logged before on_sleep runs, so the callback gets 1 at the first pause. A
      // callback that frees a lock at n == 2 therefore lets the third attempt succeed.
      sleeps_.push_back(delay);
      if (on_sleep) on_sleep(sleeps_.size());
    };
    return options;
  }

  // The stored rows of `name` (value, ptype), read around the object.
  std::vector<std::pair<std::string, std::string>> RawRows(const std::string& name) {
    // A connection of its own shows what is really in the file, with no help from the object's
    // type conversion. Ordering by id gives the rows in the order they were written.
    SqliteDatabase db(path_, SqliteOpenMode::kReadOnly, milliseconds(1000));
    SqliteStatement rows =
        db.Prepare("select value, ptype from kavo_params where name=? order by id");
    rows.BindAll({name});
    std::vector<std::pair<std::string, std::string>> result;
    while (rows.Step()) result.emplace_back(rows.ColumnText(0), rows.ColumnText(1));
    return result;
  }

  // tmp_ has to stay declared before path_, whose initialiser uses it; members are initialised in
  // the order of their declaration.
  testing::TempDir tmp_;
  // The "db" folder is not there at the start, so the first writable object on this path has to
  // create it as well as the file.
  std::string path_ = tmp_ / "db/kavodb.sqlite";
  std::vector<milliseconds> sleeps_;
};

// ---------------------------------------------------------------------------
// Schema

TEST_F(LocalDBTest, SchemaHasTheSharedTablesAndColumnsInOrder) {
  KavoLocalDB db(path_, false);
  // Column lists leave out id, which is checked apart because it is the one column with a primary
  // key.
  const struct {
    std::string table;
    std::vector<std::string> columns;  // after id; "name TYPE"
  } expected[] = {
      {"kavo_params", {"name VARCHAR", "value TEXT", "ptype VARCHAR", "create_date VARCHAR"}},
      {"kavo_localstatus",
       {"package_uuid VARCHAR", "package VARCHAR", "version VARCHAR", "version_pinning VARCHAR",
        "explicit_by VARCHAR", "architecture VARCHAR", "section VARCHAR", "priority VARCHAR",
        "maturity VARCHAR", "locale VARCHAR", "install_date VARCHAR", "install_status VARCHAR",
        "install_output TEXT", "install_params VARCHAR", "uninstall_key VARCHAR", "control TEXT",
        "setuppy TEXT", "process_id INTEGER", "depends VARCHAR", "conflicts VARCHAR",
        "last_audit_on VARCHAR", "last_audit_status VARCHAR", "last_audit_output TEXT",
        "next_audit_on VARCHAR", "impacted_process VARCHAR", "audit_schedule VARCHAR",
        "status_revision INTEGER"}},
      {"kavo_package",
       {"package_uuid VARCHAR", "package VARCHAR", "categories VARCHAR", "version VARCHAR",
        "architecture VARCHAR", "section VARCHAR", "priority VARCHAR", "maintainer VARCHAR",
        "description VARCHAR", "filename VARCHAR", "size INTEGER", "md5sum VARCHAR",
        "depends VARCHAR", "conflicts VARCHAR", "sources VARCHAR", "repo_url VARCHAR",
        "repo VARCHAR", "signer VARCHAR", "signer_fingerprint VARCHAR", "signature VARCHAR",
        "signature_date VARCHAR", "signed_attributes VARCHAR", "min_kavo_version VARCHAR",
        "maturity VARCHAR", "locale VARCHAR", "installed_size INTEGER", "target_os VARCHAR",
        "max_os_version VARCHAR", "min_os_version VARCHAR", "impacted_process VARCHAR",
        "audit_schedule VARCHAR", "name VARCHAR", "editor VARCHAR", "keywords VARCHAR",
        "licence VARCHAR", "homepage VARCHAR", "changelog VARCHAR", "valid_from VARCHAR",
        "valid_until VARCHAR", "forced_install_on VARCHAR", "icon_sha256sum VARCHAR"}},
      {"kavo_audit_data",
       {"value_date VARCHAR", "value_section VARCHAR", "value_key VARCHAR", "value_type VARCHAR",
        "value TEXT", "expiration_date VARCHAR"}},
      {"kavo_publicstatus",
       {"package_uuid VARCHAR", "package VARCHAR", "version VARCHAR", "architecture VARCHAR",
        "removal_date VARCHAR", "control TEXT", "setuppy TEXT", "install_date VARCHAR",
        "install_by VARCHAR", "uninstall_date VARCHAR", "uninstall_by VARCHAR",
        "created_on VARCHAR", "updated_on VARCHAR"}},
  };

  std::vector<std::string> tables;
  // Ordering by rowid gives the order of creation. The name filter hides SQLite's own tables, such
  // as sqlite_sequence, which would otherwise be an extra entry.
  SqliteStatement schema = db.QueryRows(
      "select type, name from sqlite_master where name not like 'sqlite_%' order by rowid");
  while (schema.Step()) {
    EXPECT_EQ(schema.ColumnText(0), "table") << "no index or view: " << schema.ColumnText(1);
    tables.push_back(schema.ColumnText(1));
  }
  EXPECT_EQ(tables, kTableNames);

  for (const auto& t : expected) {
    SCOPED_TRACE(t.table);
    SqliteStatement info = db.QueryRows("select name, type, pk, \"notnull\", dflt_value "
                                        "from pragma_table_info(?) order by cid",
                                        {t.table});
    // Stepping once here takes the id row, so the loop below starts at the second column, where
    // the expected lists start. An unknown table name gives no row and stops the test here.
    ASSERT_TRUE(info.Step());
    EXPECT_EQ(info.ColumnText(0), "id");
    EXPECT_EQ(info.ColumnText(1), "INTEGER");
    EXPECT_EQ(info.ColumnInt(2), 1);
    std::vector<std::string> columns;
    while (info.Step()) {
      columns.push_back(info.ColumnText(0) + " " + info.ColumnText(1));
      // A pk of 0 on each remaining column means that id alone is the key.
      EXPECT_EQ(info.ColumnInt(2), 0);
      EXPECT_EQ(info.ColumnInt(3), 0) << "no constraint on " << info.ColumnText(0);
      EXPECT_TRUE(info.ColumnIsNull(4)) << "no default on " << info.ColumnText(0);
    }
    EXPECT_EQ(columns, t.columns);
  }
  // The id is an autoincrement key: SQLite keeps its counter table.
  SqliteStatement seq =
      db.QueryRows("select count(*) from sqlite_master where name='sqlite_sequence'");
  // SQLite creates sqlite_sequence when a table is declared with AUTOINCREMENT, so its presence
  // shows that at least one table uses it.
  ASSERT_TRUE(seq.Step());
  EXPECT_EQ(seq.ColumnInt(0), 1);
}

TEST_F(LocalDBTest, OpeningAgainKeepsExistingTablesAndRows) {
  // The temporary object is gone at the end of the statement, so the next one meets a file that
  // already has its tables and a row.
  KavoLocalDB(path_, false).SetParamString("color", "blue");
  KavoLocalDB db(path_, false);
  EXPECT_EQ(db.GetParamAsString("color"), "blue");
}

TEST_F(LocalDBTest, TheSqlite3ToolReadsWhatWasWritten) {
  if (!std::filesystem::exists("/usr/bin/sqlite3")) KAVO_FIXTURE_UNAVAILABLE("no sqlite3 tool");
  KavoLocalDB(path_, false).SetParamString("color", "blue");
  // The path is in single quotes for the shell, and -readonly keeps the tool from changing the
  // file.
  const std::string cmd =
      "/usr/bin/sqlite3 -readonly '" + path_ +
      "' 'pragma integrity_check; select name, value, ptype from kavo_params'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  // "ok" is the answer of the integrity check. The row follows with its columns parted by "|", and
  // the quotes around blue are part of the stored JSON text.
  EXPECT_EQ(out, "ok\ncolor|\"blue\"|json\n");
}

TEST_F(LocalDBTest, ConstructionCreatesOneMissingFolderLevel) {
  KavoLocalDB db(path_, false);
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
  // IsReadOnly is also true when no connection is open, so a false here can only come from a
  // read-write connection left behind by the constructor.
  EXPECT_TRUE(db.IsReadOnly()) << "a write connection stayed open";

  // Two levels are missing here, "a" and "b". The constructor makes one level, so creating "a/b"
  // fails because its parent is absent, and the error has to name that folder.
  const std::string deeper = tmp_ / "a/b/kavodb.sqlite";
  try {
    KavoLocalDB other(deeper, false);
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_THAT(e.Message(), HasSubstr(tmp_ / "a/b"));
    EXPECT_THAT(e.Message(), HasSubstr("No such file or directory"));
  }
}

// ---------------------------------------------------------------------------
// Parameters

TEST_F(LocalDBTest, SetParamStringStoresJsonAndReadsBack) {
  KavoLocalDB db(path_, false);
  const struct {
    std::string value;
    std::string stored;
    std::string as_string;
    Json as_value;
  } cases[] = {
      {"blue", "\"blue\"", "blue", "blue"},
      {"12", "12", "12", 12},
      {"", "\"\"", "", ""},
      {"a\"b", "\"a\\\"b\"", "a\"b", "a\"b"},
      {"\xc3\xa9t\xc3\xa9", "\"\\u00e9t\\u00e9\"", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"true", "true", "true", true},
      {"null", "null", "", nullptr},
      {"[1, 2]", "[1, 2]", "[1,2]", Json::array({1, 2})},
      {"{\"a\":{\"b\":\"c\"}}", "{\"a\":{\"b\":\"c\"}}", "{\"a\":{\"b\":\"c\"}}",
       Json::parse("{\"a\":{\"b\":\"c\"}}")},
      {"\"already quoted\"", "\"already quoted\"", "already quoted", "already quoted"},
      // Backslashes and control characters are escaped too, so a Windows
      // path or a multi-line text reads back as it was written.
      {"C:\\temp\\new", "\"C:\\\\temp\\\\new\"", "C:\\temp\\new", "C:\\temp\\new"},
      {"line1\nline2\t", "\"line1\\nline2\\t\"", "line1\nline2\t", "line1\nline2\t"},
      // An invalid UTF-8 byte cannot be kept in JSON text.
      {"a\xff", "\"a\\ufffd\"", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
      // Python literals: the command layer turns them into JSON first;
      // what still does not parse is kept as a text.
      {PyReprToJson("['a','b']"), "[\"a\",\"b\"]", "[\"a\",\"b\"]", Json::array({"a", "b"})},
      {PyReprToJson("{'a': 1"), "\"{'a': 1\"", "{'a': 1", "{'a': 1"},
  };
  int n = 0;
  // Every case gets its own name (p0, p1, ...), so exactly one stored row is expected for it; a
  // shared name would collect rows from earlier cases.
  for (const auto& c : cases) {
    std::string name = "p";
    name += std::to_string(n++);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParamValueToJson(c.value), c.stored);
    db.SetParamString(name, c.value);
    EXPECT_EQ(RawRows(name), (std::vector<std::pair<std::string, std::string>>{{c.stored, "json"}}));
    // The marker default tells a missing parameter from an empty one: the cases "" and null both
    // have to read as empty text, not as the marker.
    EXPECT_EQ(db.GetParamAsString(name, "<<not defined>>"), c.as_string);
    EXPECT_EQ(db.GetParam(name, "<<not defined>>"), c.as_value);
    EXPECT_EQ(db.GetParamOrNull(name), c.as_value);
  }
}

TEST_F(LocalDBTest, SetParamStoresTheJsonTextOfAValue) {
  KavoLocalDB db(path_, false);
  const Json values[] = {"say \"hi\" \\ caf\xc3\xa9", 42, 1.5, false, nullptr,
                         Json::parse(R"({"k":"v","n":[1,2],"o":{}})")};
  int n = 0;
  for (const Json& v : values) {
    const std::string name = "v" + std::to_string(n++);
    db.SetParam(name, v);
    ASSERT_EQ(RawRows(name).size(), 1u);
    // The parsed values are compared rather than the texts, so the test does not fix how SetParam
    // spaces or escapes its JSON.
    EXPECT_EQ(JsonParse(RawRows(name)[0].first), v);
    EXPECT_EQ(db.GetParamOrNull(name), v);
  }
}

TEST_F(LocalDBTest, EveryWriteAddsARowTheLatestWinsAndDeleteRemovesAll) {
  KavoLocalDB db(path_, false);
  db.SetParamString("color", "blue");
  db.SetParamString("color", "red");
  // Both writes are still stored; the reads below pick the second one. DeleteParam then has to
  // report 2 and, with nothing left, 0.
  EXPECT_EQ(RawRows("color").size(), 2u);
  EXPECT_EQ(db.GetParamAsString("color"), "red");
  EXPECT_EQ(db.GetParamsLike({"color"}), Json::parse(R"({"color":"red"})"));

  EXPECT_EQ(db.DeleteParam("color"), 2);
  EXPECT_EQ(db.DeleteParam("color"), 0);
  // With the rows gone, a reader that takes a default returns it and the OrNull readers return
  // JSON null. An older value showing up here would mean that the delete left a row.
  EXPECT_EQ(db.GetParamAsString("color", "<<not defined>>"), "<<not defined>>");
  EXPECT_EQ(db.GetParam("color", "dflt"), "dflt");
  EXPECT_EQ(db.GetParamOrNull("color"), nullptr);
  EXPECT_EQ(db.GetParamOrNull2("color"), nullptr);
}

TEST_F(LocalDBTest, CreateDateIsUtcIsoWithMilliseconds) {
  KavoLocalDB db(path_, false);
  db.SetParamString("color", "blue");
  const Json dump = db.DumpTables();
  const Json& row = dump["kavo_params"][0];
  std::vector<std::string> members;
  for (const auto& [key, value] : row.items()) members.push_back(key);
  // The members have to come in column order, which is not alphabetical, so the JSON objects of a
  // dump must keep the order of insertion.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "value", "ptype", "create_date"}));
  const std::string date = row["create_date"].get<std::string>();
  // regex_match has to cover the whole text, so a date has exactly 23 characters, such as
  // 2024-01-01T00:00:00.000, with three digits of milliseconds and no time zone after them.
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
      << date;
}

TEST_F(LocalDBTest, NamesAndValuesAreNeverReadAsSql) {
  KavoLocalDB db(path_, false);
  // Pasted into a quoted SQL literal, this text would close the literal and drop the table. Bound
  // as a value, it is an ordinary name.
  const std::string evil = "x'); drop table kavo_params; --";
  db.SetParamString(evil, evil);
  EXPECT_EQ(db.GetParamAsString(evil), evil);
  EXPECT_EQ(db.GetParamsLike({"x'*"}).size(), 1u);
  EXPECT_EQ(db.DeleteParam(evil), 1);
  // A text with two statements is refused as a whole. The checks below show that the table is
  // still there and that the insert before the semicolon left no row either.
  EXPECT_THROW(db.ExecuteNoResult("insert into kavo_params(name) values ('a'); "
                                  "drop table kavo_params"),
               ESqlite3Exception);
  EXPECT_EQ(db.DumpTables().size(), kTableNames.size());
  EXPECT_TRUE(db.DumpTables()["kavo_params"].empty());
}

TEST_F(LocalDBTest, RowsOfOtherProgramsReadByTheirTypeTag) {
  KavoLocalDB db(path_, false);
  // GetParam parses values tagged json and gives the others as stored text, while GetParamsLike
  // converts by the tag. The row "b" therefore reads as the text "true" in one and as the boolean
  // true in the other. "12.5" tagged int is no integer, so it stays text in both.
  const struct {
    std::string name;
    SqliteValue value;
    std::string ptype;
    Json get_param;
    std::string as_string;
    Json listed;
  } cases[] = {
      {"b", "true", "bool", "true", "true", true},
      {"f", "1.5", "float", "1.5", "1.5", 1.5},
      {"i", "42", "int", "42", "42", 42},
      {"i2", "12.5", "int", "12.5", "12.5", "12.5"},
      {"s", "hello", "str", "hello", "hello", "hello"},
      {"t", "2024-01-02T03:04:05", "datetime", "2024-01-02T03:04:05", "2024-01-02T03:04:05",
       "2024-01-02T03:04:05"},
      {"y", SqliteValue::Blob("raw"), "bytes", "raw", "raw", "raw"},
      {"j", "{\"a\":1}", "json", Json::parse("{\"a\":1}"), "{\"a\":1}", Json::parse("{\"a\":1}")},
      // Stored by a writer that left a backslash unescaped: not JSON, so
      // the text is given as it is rather than lost.
      {"bad", "\"C:\\x\"", "json", "\"C:\\x\"", "\"C:\\x\"", "\"C:\\x\""},
      {"n", nullptr, "json", nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    // SetParam and SetParamString tag their rows json, so rows with other tags have to be inserted
    // directly.
    db.ExecuteNoResult(
        "insert into kavo_params(name, value, ptype, create_date) values (?, ?, ?, ?)",
        {c.name, c.value, c.ptype, "2024-01-01T00:00:00.000"});
  }
  const Json listed = db.GetParamsLike({"*"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db.GetParam(c.name, "<<not defined>>"), c.get_param);
    EXPECT_EQ(db.GetParamAsString(c.name, "<<not defined>>"), c.as_string);
    EXPECT_EQ(listed[c.name], c.listed);
  }
}

// A script may have set a locale whose decimal point is a comma: a float
// written by Python ("1.5") still reads as one and a half.
TEST_F(LocalDBTest, AFloatRowReadsTheSameUnderAnyLocale) {
  // The locale object has to live until the end of the test, since the value is converted while
  // the parameters are being read.
  testing::ScopedCommaDecimalLocale locale;
  if (!locale.why_not().empty()) KAVO_FIXTURE_UNAVAILABLE(locale.why_not());
  KavoLocalDB db(path_, false);
  db.ExecuteNoResult("insert into kavo_params(name, value, ptype, create_date) values (?, ?, ?, ?)",
                     {"f", "1.5", "float", "2024-01-01T00:00:00.000"});
  // C number parsing that follows the locale would stop at the "." and give 1 here.
  EXPECT_EQ(db.GetParamsLike({"f"})["f"], Json(1.5));
}

TEST_F(LocalDBTest, GetParamsLikeMatchesNamePatterns) {
  KavoLocalDB db(path_, false);
  db.SetParamString("abc", "0");
  db.SetParamString("abc", "1");  // the latest write is listed
  db.SetParamString("ABD", "2");
  db.SetParamString("abz", "3");
  db.SetParamString("xab", "4");
  db.SetParamString("a_c", "5");
  // Members come pattern by pattern, and by name within a pattern, capitals first. With {"abc",
  // "ab*"} the first pattern gives abc and the second adds ABD and abz without repeating abc. In
  // "a_c" the "_" stands for any one character, so abc matches as well as a_c itself.
  const struct {
    std::vector<std::string> patterns;
    std::string expected;  // members in order
  } cases[] = {
      {{"ab*"}, R"({"ABD":2,"abc":1,"abz":3})"},
      {{}, "{}"},
      {{"abc", "ab*"}, R"({"abc":1,"ABD":2,"abz":3})"},
      {{"a_c"}, R"({"a_c":5,"abc":1})"},
      {{"%ab%"}, R"({"ABD":2,"abc":1,"abz":3,"xab":4})"},
      {{"nothing*"}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Comparing the texts checks the order of the members too.
    EXPECT_EQ(JsonToText(db.GetParamsLike(c.patterns)), c.expected);
  }
}

TEST_F(LocalDBTest, DumpTablesGivesEveryTableAsRows) {
  KavoLocalDB db(path_, false);
  db.CheckFileExistsForDump();
  EXPECT_EQ(JsonToText(db.DumpTables()),
            R"({"kavo_params":[],"kavo_localstatus":[],"kavo_package":[],)"
            R"("kavo_audit_data":[],"kavo_publicstatus":[]})");

  db.ExecuteNoResult("insert into kavo_audit_data(value_key, value) values (?, ?)",
                     {"disk", "{\"free\":1}"});
  db.ExecuteNoResult("insert into kavo_localstatus(package, process_id) values (?, ?)",
                     {"demo-7zip", 1234});
  const Json dump = db.DumpTables();
  const Json audit = dump["kavo_audit_data"][0];
  EXPECT_EQ(audit["id"], 1);
  EXPECT_EQ(audit["value_key"], "disk");
  // A dump gives the column as it is stored, so JSON text stays a string and is not parsed.
  EXPECT_EQ(audit["value"], "{\"free\":1}");
  // The insert named two columns; the others have no default and come out as null rather than
  // being left out.
  EXPECT_EQ(audit["expiration_date"], nullptr);
  EXPECT_EQ(dump["kavo_localstatus"][0]["process_id"], 1234);
  // The id and the 27 columns of kavo_localstatus make 28 members, null ones included.
  EXPECT_EQ(dump["kavo_localstatus"][0].size(), 28u);
}

TEST_F(LocalDBTest, QueryRowsBindsAndQueryDVLimitsRows) {
  KavoLocalDB db(path_, false);
  // "abc" is written twice to give the distinct query a duplicate to drop. The ids follow the
  // order of this list, which the limited query below relies on.
  for (const char* name : {"abc", "xabcx", "zzz", "abc"}) db.SetParamString(name, "1");

  std::vector<std::string> names;
  SqliteStatement rows = db.QueryRows(
      "select distinct name from kavo_params where name like ? order by name", {"%abc%"});
  while (rows.Step()) names.push_back(rows.ColumnText(0));
  EXPECT_EQ(names, (std::vector<std::string>{"abc", "xabcx"}));

  // Four rows are stored and two are asked for, so the result holds the two with the lowest ids.
  EXPECT_EQ(JsonToText(db.QueryDV("select name from kavo_params order by id", 2)),
            R"([{"name":"abc"},{"name":"xabcx"}])");
  // The SQL error for the unknown table is turned into an empty array, so a caller cannot tell it
  // from a query without rows.
  EXPECT_EQ(db.QueryDV("select * from no_such_table", 10), Json::array());
}

// ---------------------------------------------------------------------------
// Connections and read-only use

TEST_F(LocalDBTest, WritesCloseTheirConnectionReadsKeepAReadOnlyOne) {
  KavoLocalDB db(path_, false);
  EXPECT_TRUE(db.IsReadOnly());
  db.SetParamString("a", "1");
  EXPECT_TRUE(db.IsReadOnly()) << "no connection stays open after a write";
  db.GetParamAsString("a");
  EXPECT_TRUE(db.IsReadOnly());
  // The connection kept for reads refuses writes of its own.
  SqliteStatement insert = db.QueryRows("insert into kavo_params(name) values (?)", {"x"});
  try {
    // Preparing the insert works on the read-only connection; the refusal comes when the statement
    // runs, which is why QueryRows stands outside the try block.
    insert.Step();
    FAIL();
  } catch (const ESqlite3Exception& e) {
    EXPECT_THAT(e.SqliteMessage(), HasSubstr("readonly"));
  }
  // A read after a write from elsewhere sees it.
  KavoLocalDB(path_, false).SetParamString("a", "2");
  // The value 2 was written through another object, so an open read connection must not hold on to
  // an older view of the file.
  EXPECT_EQ(db.GetParamAsString("a"), "2");
}

TEST_F(LocalDBTest, ReadOnlyObjectRefusesEveryWriteAndChangesNothing) {
  KavoLocalDB(path_, false).SetParamString("color", "blue");
  // The whole content of the file is kept, so the later comparisons catch any change to it and not
  // just a changed parameter.
  const std::string before = testing::ReadFile(path_);

  std::vector<std::pair<std::string, Json>> handed;
  KavoLocalDB db(path_, true, {}, LoggedRetries());
  EXPECT_EQ(db.GetParamAsString("color"), "blue");
  const std::string message = "Database " + path_ + " is opened in read only mode";
  const std::function<void()> writes[] = {
      [&] { db.SetParamString("color", "red"); },
      [&] { db.SetParam("color", "red"); },
      [&] { db.DeleteParam("color"); },
      [&] { db.ExecuteNoResult("delete from kavo_params"); },
  };
  for (const auto& write : writes) {
    try {
      write();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
  // The refusal is not taken for a passing error, so no retry pause is asked for.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(testing::ReadFile(path_), before);

  KavoLocalDB with_callback(
      path_, true, [&](const std::string& name, const Json& value) { handed.emplace_back(name, value); });
  with_callback.SetParamString("color", "red");
  with_callback.SetParam("size", 3);
  // The two setters hand over different things. SetParamString passes its JSON text as a string,
  // so the quotes are part of the value ("\"red\""), while SetParam passes the value itself, here
  // the number 3. The callback is used even though the object is read-only.
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, Json>>{{"color", "\"red\""}, {"size", 3}}));
  EXPECT_EQ(testing::ReadFile(path_), before);
}

TEST_F(LocalDBTest, ReadOnlyObjectOnAMissingFile) {
  // Constructing a read-only object on a missing file does not fail; the error comes with the
  // first read.
  KavoLocalDB db(path_, true, {}, LoggedRetries());
  try {
    db.GetParamAsString("color");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Database " + path_ + " is locked or corrupted: unable to open database file");
  }
  // 32 attempts: 31 pauses of 50 to 199 ms between them.
  ASSERT_EQ(sleeps_.size(), 31u);
  // The pauses are random, so their range is checked and not their exact length.
  for (milliseconds d : sleeps_) {
    EXPECT_GE(d.count(), 50);
    EXPECT_LE(d.count(), 199);
  }
  // The log is emptied so that the next check counts only the pauses of the refused write.
  sleeps_.clear();
  EXPECT_THROW(db.SetParamString("color", "red"), Exception);
  EXPECT_TRUE(sleeps_.empty()) << "a refused write is refused at once";
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LocalDBTest, AFileThatIsNoDatabaseFailsAfterEveryAttempt) {
  // An SQLite file begins with a fixed header, which this content lacks.
  testing::WriteFile(path_, std::string(2048, 'x'));
  try {
    // A writable object has to open the file to see to its tables, so the failure already comes
    // from the constructor, after all 32 attempts.
    KavoLocalDB db(path_, false, {}, LoggedRetries());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Database " + path_ + " is locked or corrupted: file is not a database");
  }
  EXPECT_EQ(sleeps_.size(), 31u);
  EXPECT_EQ(testing::ReadFile(path_), std::string(2048, 'x'));
}

// ---------------------------------------------------------------------------
// A missing database file

TEST_F(LocalDBTest, InMemoryStandInAnswersReadsAndRefusesWrites) {
  KavoLocalDBOptions options;
  options.missing_file = path_;
  KavoLocalDB db(std::string(kInMemoryDBPath), false, {}, options);
  EXPECT_TRUE(db.IsInMemoryFallback());
  EXPECT_TRUE(db.IsReadOnly());

  EXPECT_EQ(db.GetParamAsString("uuid", "<<not defined>>"), "<<not defined>>");
  EXPECT_EQ(db.GetParamOrNull("uuid"), nullptr);
  EXPECT_EQ(db.GetParamsLike({"*"}), Json::object());
  EXPECT_EQ(db.QueryRows("select distinct name from kavo_params where name like ?", {"%"}).Step(),
            false);
  const Json dump = db.DumpTables();
  EXPECT_EQ(dump.size(), kTableNames.size());
  // Each table has to be present with an empty array: a missing table would compare as something
  // other than [].
  for (const std::string& table : kTableNames) EXPECT_EQ(dump[table], Json::array()) << table;
  // A dump names the missing file instead of showing the empty tables.
  try {
    db.CheckFileExistsForDump();
    ADD_FAILURE() << "no error";
  } catch (const EKavoDBFileMissing& e) {
    EXPECT_EQ(e.Message(), "Database file " + path_ + " does not exist: nothing to dump");
  }

  const std::string message = "Database file " + path_ + " does not exist: nothing can be written to it";
  const std::function<void()> writes[] = {
      [&] { db.SetParamString("uuid", "abc"); },
      [&] { db.SetParam("uuid", "abc"); },
      [&] { db.DeleteParam("uuid"); },
      [&] { db.ExecuteNoResult("delete from kavo_params"); },
  };
  for (const auto& write : writes) {
    try {
      write();
      FAIL();
    } catch (const EKavoDBFileMissing& e) {
      EXPECT_EQ(e.Message(), message);
      EXPECT_STREQ(e.ClassName(), "EKavoDBFileMissing");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A refused write must not leave even the folder behind.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "db"));

  // Without the file's name the error still says what happened.
  KavoLocalDB unnamed(std::string(kInMemoryDBPath), false);
  EXPECT_THROW(unnamed.SetParamString("uuid", "abc"), EKavoDBFileMissing);

  // A callback still receives the writes.
  std::vector<std::string> handed;
  KavoLocalDB with_callback(std::string(kInMemoryDBPath), false,
                            [&](const std::string& name, const Json&) { handed.push_back(name); });
  with_callback.SetParamString("uuid", "abc");
  EXPECT_EQ(handed, std::vector<std::string>{"uuid"});
}

TEST_F(LocalDBTest, FirstWriteCreatesTheMissingFileWithItsTablesAndMode) {
  // Each write, on a stand-in whose file and two folders are missing.
  const std::function<void(KavoLocalDB&)> writes[] = {
      [](KavoLocalDB& db) { db.SetParamString("uuid", "abc"); },
      [](KavoLocalDB& db) { db.SetParam("uuid", "abc"); },
      [](KavoLocalDB& db) { EXPECT_EQ(db.DeleteParam("uuid"), 0); },
      [](KavoLocalDB& db) { db.ExecuteNoResult("delete from kavo_params"); },
  };
  int round = 0;
  for (const auto& write : writes) {
    // round goes up here and is used again on the next line, which creates just the "base" folder.
    // "private" and "db" are left for the write to create, so two levels are missing.
    const std::string file = tmp_ / ("base" + std::to_string(++round) + "/private/db/kavodb.sqlite");
    ASSERT_TRUE(std::filesystem::create_directory(tmp_ / ("base" + std::to_string(round))));
    KavoLocalDBOptions options;
    options.missing_file = file;
    options.create_missing_file = true;
    options.file_mode = 0640;
    options.folder_mode = 0750;
    std::vector<std::string> created;
    // The callback refers to created, which is declared before db and so outlives it.
    options.on_created = [&](const std::string& name) { created.push_back(name); };
    KavoLocalDB db(std::string(kInMemoryDBPath), false, {}, options);
    write(db);
    EXPECT_EQ(created, std::vector<std::string>{file}) << round;
    EXPECT_FALSE(db.IsInMemoryFallback());
    EXPECT_EQ(db.DBPath(), file);
    // The expected mode depends on the umask of the test run: 0640 stays 0640 under 022 and
    // becomes 0600 under 077.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640 & ~CurrentUmask()));
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(file).parent_path()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0750 & ~CurrentUmask()));
    // The tables are there for another process, and the next write does
    // not create anything again.
    EXPECT_EQ(KavoLocalDB(file, true).DumpTables().size(), kTableNames.size());
    db.SetParamString("color", "blue");
    // Still one entry after a second write: that write went to the existing file and did not
    // report a creation again.
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(KavoLocalDB(file, true).GetParamAsString("color"), "blue");
  }
}

// ---------------------------------------------------------------------------
// Retries

TEST_F(LocalDBTest, ParamWriteIsRetriedWhileAnotherWriterHoldsTheLock) {
  // Creates the file and its tables before the lock is taken, so the writer below finds them in
  // place.
  KavoLocalDB db(path_, false);
  auto blocker = std::make_unique<SqliteDatabase>(path_, SqliteOpenMode::kReadWriteCreate,
                                                  milliseconds(0));
  // An immediate transaction takes the write lock while others can still read, so the writer can
  // be constructed and only its write has to wait.
  blocker->Execute("BEGIN IMMEDIATE");
  // The blocker lets go after the second pause: the third attempt writes.
  KavoLocalDB writer(path_, false, {}, LoggedRetries([&](size_t n) {
                       if (n == 2) blocker->Execute("COMMIT");
                     }));
  writer.SetParamString("color", "blue");
  // Two equal pauses of 300 ms are the whole log. A pause from opening would add an entry between
  // 50 and 199 ms, so this also shows that opening met no lock.
  EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(300), milliseconds(300)}));
  EXPECT_EQ(db.GetParamAsString("color"), "blue");
  EXPECT_TRUE(writer.IsReadOnly());
}

TEST_F(LocalDBTest, ParamWriteGivesUpAfterFiveAttempts) {
  KavoLocalDB(path_, false).SetParamString("color", "blue");
  SqliteDatabase blocker(path_, SqliteOpenMode::kReadWriteCreate, milliseconds(0));
  blocker.Execute("BEGIN IMMEDIATE");
  KavoLocalDB writer(path_, false, {}, LoggedRetries());
  try {
    writer.SetParamString("color", "red");
    FAIL();
  } catch (const ESqlite3Exception& e) {
    EXPECT_TRUE(e.IsBusy());
    EXPECT_THAT(e.Message(), HasSubstr(path_));
  }
  // Five attempts have four pauses between them; the fifth failure is thrown without another
  // pause.
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(4, milliseconds(300)));
  EXPECT_TRUE(writer.IsReadOnly()) << "the write connection was closed";
  blocker.Execute("ROLLBACK");
  // One row is left, the "blue" from the start, so none of the failed attempts stored anything.
  EXPECT_EQ(RawRows("color").size(), 1u);

  // Deletes are not retried.
  sleeps_.clear();
  // The lock is taken again because the rollback above released it.
  blocker.Execute("BEGIN IMMEDIATE");
  EXPECT_THROW(writer.DeleteParam("color"), ESqlite3Exception);
  EXPECT_TRUE(sleeps_.empty());
  blocker.Execute("ROLLBACK");
}

TEST_F(LocalDBTest, OpeningIsRetriedWhileTheFileIsLockedExclusively) {
  KavoLocalDB(path_, false).SetParamString("color", "blue");
  SqliteDatabase blocker(path_, SqliteOpenMode::kReadWriteCreate, milliseconds(0));
  // An exclusive lock keeps out readers too, unlike the immediate one used above, so even opening
  // the database for a read has to be retried.
  blocker.Execute("BEGIN EXCLUSIVE");
  blocker.Execute("insert into kavo_params(name, value, ptype) values ('size', '3', 'json')");
  KavoLocalDB reader(path_, false, {}, LoggedRetries([&](size_t n) {
                       // The commit at the third pause lets the fourth attempt through. It also
                       // makes the inserted row visible, so reading "3" below shows that the read
                       // came after the commit.
                       if (n == 3) blocker.Execute("COMMIT");
                     }));
  EXPECT_EQ(reader.GetParamAsString("size"), "3");
  ASSERT_EQ(sleeps_.size(), 3u);
  for (milliseconds d : sleeps_) {
    EXPECT_GE(d.count(), 50);
    EXPECT_LE(d.count(), 199);
  }
}

// ---------------------------------------------------------------------------
// Several writers at once

constexpr int kWritesPerWriter = 100;

// Writes kWritesPerWriter parameters "<prefix>.<i>" = i.
void WriteMany(const std::string& path, const std::string& prefix) {
  // Each writer has its own object, as one object must not be shared between threads.
  KavoLocalDB db(path, false);
  for (int i = 0; i < kWritesPerWriter; ++i) {
    db.SetParamString(prefix + "." + std::to_string(i), std::to_string(i));
    // All writers write this one name as well. Each write adds a row, so every writer leaves
    // kWritesPerWriter rows of it.
    db.SetParamString("shared", prefix);
  }
}

void ExpectAllWritesKept(const std::string& path, const std::vector<std::string>& prefixes) {
  KavoLocalDB db(path, true);
  for (const std::string& prefix : prefixes) {
    const Json params = db.GetParamsLike({prefix + ".*"});
    // A lost write would show as a missing name. The pattern ends in ".*" after the prefix, so
    // each writer's parameters are counted apart.
    ASSERT_EQ(params.size(), static_cast<size_t>(kWritesPerWriter)) << prefix;
    for (int i = 0; i < kWritesPerWriter; ++i) {
      EXPECT_EQ(params[prefix + "." + std::to_string(i)], i);
    }
  }
  // GetParamsLike would show just the latest row of "shared", so the rows are counted in SQL. Two
  // writers with 100 writes each have to leave 200.
  SqliteStatement shared = db.QueryRows("select count(*) from kavo_params where name='shared'");
  ASSERT_TRUE(shared.Step());
  EXPECT_EQ(shared.ColumnInt(0), static_cast<int64_t>(kWritesPerWriter * prefixes.size()));
  SqliteStatement check = db.QueryRows("pragma integrity_check");
  ASSERT_TRUE(check.Step());
  EXPECT_EQ(check.ColumnText(0), "ok");
}

TEST_F(LocalDBTest, TwoThreadsWritingAtOnceLoseNothing) {
  // Makes the file and its tables before the threads start, so they compete for writes and not for
  // creating the database.
  KavoLocalDB create(path_, false);
  std::exception_ptr errors[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. Each
    // thread writes to its own slot of errors, so the array needs no lock.
    threads[t] = std::thread([&, t] {
      try {
        WriteMany(path_, "thread" + std::to_string(t));
      } catch (const std::exception&) {
        // An exception that left the thread function would end the whole process, so it is kept
        // and thrown again on the main thread.
        errors[t] = std::current_exception();
      }
    });
  }
  // Both threads have to be joined before errors is read; joining makes what they wrote visible
  // here.
  for (auto& th : threads) th.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  ExpectAllWritesKept(path_, {"thread0", "thread1"});
}

TEST_F(LocalDBTest, TwoProcessesWritingAtOnceLoseNothing) {
  // Construction leaves no connection open, which matters because an SQLite connection must not be
  // carried over a fork.
  KavoLocalDB create(path_, false);
  // The child waits on this pipe until the parent writes a byte, so that both begin writing at
  // nearly the same time.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int code = 0;
    char c;
    // Exit codes tell the parent what happened: 3 when no start byte came, 1 when a write threw, 0
    // when all went well.
    if (read(go[0], &c, 1) != 1) _exit(3);
    try {
      WriteMany(path_, "child");
    } catch (const std::exception& e) {
      // Failures recorded in the child's copy of the test framework would not reach the parent, so
      // the child prints the error and reports through its exit code.
      std::fprintf(stderr, "child: %s\n", e.what());
      code = 1;
    }
    // _exit ends the child at once, so it does not run the remaining tests, write out copied
    // output buffers or destroy its copy of the fixture with the temporary folder.
    _exit(code);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::exception_ptr error;
  try {
    WriteMany(path_, "parent");
  } catch (const std::exception&) {
    // The error is held back until the child has been waited for; throwing here would take down
    // the fixture while the child may still be writing.
    error = std::current_exception();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (error) std::rethrow_exception(error);
  // An exit status has a meaning only when the child ended by itself, so an end by a signal is
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ExpectAllWritesKept(path_, {"child", "parent"});
}

}  // namespace
}  // namespace kavo
