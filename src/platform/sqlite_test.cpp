/*
 * Exercises the SQLite wrapper against real database files in a temporary folder. The tests open a
 * SqliteDatabase, change it with Execute and read rows back through a SqliteStatement from
 * Prepare, calling Step before reading columns. Failures are checked by exception type, code and
 * message text. Where a test needs a second connection, it opens the same path again, so the two
 * meet only through the file.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/test_support.h"

namespace kavo {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;

class SqliteTest : public ::testing::Test {
 protected:
  SqliteDatabase OpenRw(milliseconds busy = milliseconds(0)) {
    return SqliteDatabase(path_, SqliteOpenMode::kReadWriteCreate, busy);
  }

  // Must stay declared before path_, whose initialiser uses it: members are initialised in
  // declaration order.
  testing::TempDir tmp_;
  std::string path_ = tmp_ / "test.sqlite";
};

TEST_F(SqliteTest, OpenErrorsNameTheFileAndSqlitesReason) {
  try {
    SqliteDatabase db(path_, SqliteOpenMode::kReadOnly, milliseconds(0));
    // FAIL records the failure and returns from the test; it throws nothing, so the handler below
    // never sees it.
    FAIL() << "a missing file opened read-only";
  } catch (const ESqlite3Exception& e) {
    EXPECT_EQ(e.ErrorCode(), SQLITE_CANTOPEN);
    EXPECT_THAT(e.Message(), HasSubstr("\"" + path_ + "\""));
    EXPECT_THAT(e.Message(), HasSubstr("unable to open database file"));
    EXPECT_STREQ(e.ClassName(), "ESqlite3Exception");
  }
  // The failed read-only open must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SqliteTest, NamesStartingWithFileAreFileNamesNotUris) {
  // Only a relative name can start with "file:": work in the temporary folder.
  const testing::ScopedCurrentDir in_tmp(tmp_.path());

  // Read as a URI, the first name would give an in-memory database and leave no file, and the
  // second would create "plain.sqlite" without the prefix. The existence check below tells these
  // cases apart.
  for (const std::string name : {"file:kept.sqlite?mode=memory", "file:plain.sqlite"}) {
    SCOPED_TRACE(name);
    {
      SqliteDatabase db(name, SqliteOpenMode::kReadWriteCreate, milliseconds(0));
      db.Execute("create table t (v)");
      db.Execute("insert into t values (?)", {name});
    }
    EXPECT_TRUE(std::filesystem::exists(tmp_ / name));
    SqliteDatabase again(name, SqliteOpenMode::kReadOnly, milliseconds(0));
    SqliteStatement row = again.Prepare("select v from t");
    ASSERT_TRUE(row.Step());
    EXPECT_EQ(row.ColumnText(0), name);
    EXPECT_EQ(again.Path(), name);
  }
}

TEST_F(SqliteTest, BoundValuesComeBackUnchanged) {
  SqliteDatabase db = OpenRw();
  // The column has no declared type, so SQLite stores each value as bound instead of converting
  // it.
  db.Execute("create table t (v)");
  // The explicit length keeps all four bytes; without it the string would end at the NUL after
  // "a".
  const std::string bytes("a\0\xff\x01", 4);
  const struct {
    SqliteValue value;
    SqliteValue::Type type;
  } cases[] = {
      {SqliteValue(), SqliteValue::Type::kNull},
      {SqliteValue(int64_t{9223372036854775807}), SqliteValue::Type::kInteger},
      {SqliteValue(-42), SqliteValue::Type::kInteger},
      {SqliteValue(true), SqliteValue::Type::kInteger},
      {SqliteValue(0.1), SqliteValue::Type::kFloat},
      {SqliteValue("caf\xc3\xa9 ' \" ; --"), SqliteValue::Type::kText},
      {SqliteValue(std::string("nul\0inside", 10)), SqliteValue::Type::kText},
      {SqliteValue::Blob(bytes), SqliteValue::Type::kBlob},
  };
  for (const auto& c : cases) {
    db.Execute("delete from t");
    db.Execute("insert into t values (?)", {c.value});
    SqliteStatement rows = db.Prepare("select v from t");
    ASSERT_TRUE(rows.Step());
    const SqliteValue got = rows.Column(0);
    EXPECT_EQ(got.type(), c.type);
    // All three payloads are compared whatever the type, so those a type doesn't use must agree as
    // well.
    EXPECT_EQ(got.integer(), c.value.integer());
    EXPECT_EQ(got.floating(), c.value.floating());
    EXPECT_EQ(got.bytes(), c.value.bytes());
    EXPECT_FALSE(rows.Step());
  }
}

TEST_F(SqliteTest, PrepareErrorsNameFileStatementAndReason) {
  SqliteDatabase db = OpenRw();
  try {
    db.Prepare("selec 1");
    FAIL();
  } catch (const ESqlite3Exception& e) {
    EXPECT_THAT(e.Message(), HasSubstr("\"selec 1\""));
    EXPECT_THAT(e.Message(), HasSubstr(path_));
    EXPECT_THAT(e.SqliteMessage(), HasSubstr("syntax error"));
  }
}

TEST_F(SqliteTest, OnlyOneStatementRunsPerCall) {
  SqliteDatabase db = OpenRw();
  db.Execute("create table t (v)");
  EXPECT_THROW(db.Execute("insert into t values (1); drop table t"), ESqlite3Exception);
  EXPECT_THROW(db.Execute("insert into t values (1); garbage"), ESqlite3Exception);
  // A count of 0 shows that the leading inserts left no row either: text with a second statement
  // is refused as a whole.
  SqliteStatement count = db.Prepare("select count(*) from t");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.ColumnInt(0), 0);

  // Trailing separators and comments are no second statement.
  db.Execute("insert into t values (1);  -- done\n");
  // SQLite compiles a comment alone to no statement and reports success, so the error has to come
  // from the wrapper.
  EXPECT_THROW(db.Prepare("  -- nothing\n"), ESqlite3Exception);
}

TEST_F(SqliteTest, ParameterCountMustMatch) {
  SqliteDatabase db = OpenRw();
  db.Execute("create table t (a, b)");
  // SQLite would treat the unbound second parameter as NULL and insert the row, so the count needs
  // its own check.
  EXPECT_THROW(db.Execute("insert into t values (?, ?)", {1}), EArgumentException);
  EXPECT_THROW(db.Execute("insert into t values (?, ?)", {1, 2, 3}), EArgumentException);
  db.Execute("insert into t values (?, ?)", {1, "x"});
}

TEST_F(SqliteTest, CursorOutlivesTheDatabaseObject) {
  std::optional<SqliteStatement> rows;
  {
    SqliteDatabase db = OpenRw();
    db.Execute("create table t (v)");
    db.Execute("insert into t values ('a'), ('b')");
    // The database object dies at the end of this block while no row has been read yet; the
    // statement must keep the connection usable by itself.
    rows.emplace(db.Prepare("select v from t order by v"));
  }
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ(rows->ColumnText(0), "a");
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ(rows->ColumnName(0), "v");
  EXPECT_EQ(rows->ColumnText(0), "b");
  EXPECT_FALSE(rows->Step());
}

TEST_F(SqliteTest, ReadOnlyConnectionRefusesWrites) {
  // A read-only open can't create the file, so a temporary writable connection makes it first and
  // is gone by the end of this line.
  OpenRw().Execute("create table t (v)");
  SqliteDatabase db(path_, SqliteOpenMode::kReadOnly, milliseconds(0));
  EXPECT_TRUE(db.IsReadOnly());
  try {
    db.Execute("insert into t values (1)");
    FAIL();
  } catch (const ESqlite3Exception& e) {
    EXPECT_EQ(e.ErrorCode(), SQLITE_READONLY);
    EXPECT_THAT(e.Message(), HasSubstr(path_));
  }
}

TEST_F(SqliteTest, LockHeldElsewhereIsReportedBusy) {
  SqliteDatabase holder = OpenRw();
  holder.Execute("create table t (v)");
  // Takes the lock right away, so even a plain read from the other connection fails.
  holder.Execute("BEGIN EXCLUSIVE");
  EXPECT_TRUE(holder.InTransaction());
  SqliteDatabase other = OpenRw();
  try {
    other.Execute("select count(*) from t");
    FAIL();
  } catch (const ESqlite3Exception& e) {
    EXPECT_TRUE(e.IsBusy());
    EXPECT_EQ(e.SqliteMessage(), "database is locked");
  }
  // Once the lock is released, the same connection that was refused must work again.
  holder.Execute("COMMIT");
  other.Execute("select count(*) from t");
}

}  // namespace
}  // namespace kavo
