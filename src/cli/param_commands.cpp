/*
 * Command words that set, read, list, delete and dump parameters, each in a private and a public
 * form. The two forms differ in the KavoGetApp getter that supplies the database, so the public
 * entry points mostly just bind a getter to a shared helper. Commands that need arguments check
 * their number first and ask for the database afterwards. What is read goes into the run's result
 * document under "result"; a failed argument check or lookup prints a line and sets the exit code
 * instead.
 */
#include "cli/param_commands.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/conversions.h"
#include "clients/local_db.h"
#include "resources/param_messages.h"

namespace kavo {

namespace {

// Every name holding the bound pattern, each once, sorted.
constexpr std::string_view kSelectParamNamesSql =
    "select distinct name from kavo_params where name like ? order by name";

// Which of the two databases a command word works on, and how its usage
// line reads.
struct ParamTarget {
  // A pointer to the getter, not a database, so the constants below can be constexpr and the
  // getter runs only when DatabaseOf is called.
  KavoLocalDB& (KavoGetApp::*database)();
  std::string_view usage;
};

constexpr ParamTarget kPrivateSet{&KavoGetApp::GetKavoDB, kRsUsageSetParam};
constexpr ParamTarget kPublicSet{&KavoGetApp::GetKavoPublicDB, kRsUsageSetPublicParam};
constexpr ParamTarget kPrivateDelete{&KavoGetApp::GetKavoDB, kRsUsageDeleteParam};
constexpr ParamTarget kPublicDelete{&KavoGetApp::GetKavoPublicDB, kRsUsageDeletePublicParam};
constexpr ParamTarget kPrivateGet{&KavoGetApp::GetKavoDB, kRsUsageGetParam};
constexpr ParamTarget kPublicGet{&KavoGetApp::GetKavoPublicDB, kRsUsageGetPublicParam};

KavoLocalDB& DatabaseOf(KavoGetApp& app, const ParamTarget& target) { return (app.*target.database)(); }

// Prints the usage line and sets `outcome` when fewer than `count`
// arguments were given.
bool HasArguments(KavoGetApp& app, size_t count, const ParamTarget& target, KavoGetExitCode outcome) {
  // A minimum, not an exact count: set with three arguments passes, and the third is ignored.
  if (app.arguments().size() >= count) return true;
  app.PrintLine(target.usage);
  app.SetExitCode(outcome);
  return false;
}

void ReportUnknownParameter(KavoGetApp& app) {
  app.PrintLine(kRsUnknownParameter);
  app.SetExitCode(KavoGetExitCode::ecParamUnkown);
}

void SetParam(KavoGetApp& app, const ParamTarget& target) {
  // Without a value there is nothing to store: a missing second argument
  // must not become an empty parameter.
  if (!HasArguments(app, 2, target, KavoGetExitCode::ecBadCommandLine)) return;
  const StringArray& args = app.arguments();
  // Only the value goes through PyReprToJson; the name is used as typed.
  DatabaseOf(app, target).SetParamString(args[0], PyReprToJson(args[1]));
}

void DeleteParam(KavoGetApp& app, const ParamTarget& target) {
  if (!HasArguments(app, 1, target, KavoGetExitCode::ecParamUnkown)) return;
  // The returned text is passed as a value, not as the format, so a "%" inside it is not read as a
  // placeholder.
  app.PrintFmt("%", DatabaseOf(app, target).DeleteParam(app.arguments()[0]));
}

void GetParams(KavoGetApp& app, KavoLocalDB& db) {
  const StringArray& args = app.arguments();
  // Unlike GetParamList, the arguments are handed over as typed, with no "%" added, and an empty
  // list is passed on too.
  app.result()["result"] = db.GetParamsLike(std::vector<std::string>(args.begin(), args.end()));
}

void GetParamList(KavoGetApp& app, KavoLocalDB& db) {
  const StringArray& args = app.arguments();
  // "repo" becomes "%repo%", a match anywhere in the name; no argument gives "%", which matches
  // every name. A "%" or "_" typed by the user also acts as a LIKE wildcard.
  const std::string pattern = args.empty() ? std::string("%") : "%" + args[0] + "%";
  Json names = Json::array();
  SqliteStatement rows = db.QueryRows(kSelectParamNamesSql, {pattern});
  while (rows.Step()) names.push_back(rows.ColumnText(0));
  app.result()["result"] = std::move(names);
}

void DumpDb(KavoGetApp& app, KavoLocalDB& db) {
  // Must come before the dump: if it raises, "result" stays unset.
  db.CheckFileExistsForDump();
  app.result()["result"] = db.DumpTables();
}

}  // namespace

void CmdSetParam(KavoGetApp& app) { SetParam(app, kPrivateSet); }
void CmdSetPublicParam(KavoGetApp& app) { SetParam(app, kPublicSet); }

void CmdDeleteParam(KavoGetApp& app) { DeleteParam(app, kPrivateDelete); }
void CmdDeletePublicParam(KavoGetApp& app) { DeleteParam(app, kPublicDelete); }

void CmdGetParam(KavoGetApp& app) {
  if (!HasArguments(app, 1, kPrivateGet, KavoGetExitCode::ecParamUnkown)) return;
  const std::string& name = app.arguments()[0];
  // The message doubles as the default that marks a missing parameter; comparing as text works
  // whatever JSON type was stored.
  Json value = app.GetKavoDB().GetParam(name, Json(kRsParamNotDefined));
  if (JsonValueToText(value) == kRsParamNotDefined) {
    ReportUnknownParameter(app);
    return;
  }
  app.result()["result"] = std::move(value);
}

void CmdGetPublicParam(KavoGetApp& app) {
  if (!HasArguments(app, 1, kPublicGet, KavoGetExitCode::ecParamUnkown)) return;
  const std::string& name = app.arguments()[0];
  // Set before the lookup, so "name" is in the document even when the parameter is unknown.
  app.result()["name"] = name;
  Json value = app.GetKavoPublicDB().GetParam(name, Json(kRsParamNotDefined));
  if (JsonValueToText(value) == kRsParamNotDefined) {
    ReportUnknownParameter(app);
    return;
  }
  app.result()["result"] = std::move(value);
}

void CmdGetParams(KavoGetApp& app) { GetParams(app, app.GetKavoDB()); }
void CmdGetPublicParams(KavoGetApp& app) { GetParams(app, app.GetKavoPublicDB()); }

void CmdGetParamList(KavoGetApp& app) { GetParamList(app, app.GetKavoDB()); }
void CmdGetPublicParamList(KavoGetApp& app) { GetParamList(app, app.GetKavoPublicDB()); }

void CmdDumpDb(KavoGetApp& app) { DumpDb(app, app.GetKavoDB()); }
void CmdDumpPublicDb(KavoGetApp& app) { DumpDb(app, app.GetKavoPublicDB()); }

}  // namespace kavo
