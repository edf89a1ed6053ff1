// The application object run in-process with a command table of the test's
// own, so that the handler, the dispatch tiers and the rendering can be
// driven through commands that fail on purpose.

#include "cli/kavo_get_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/cmd_params.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/settings.h"
#include "clients/kavo_repo.h"
#include "cli/native_commands.h"
#include "platform/json.h"
#include "support/fake_central_server.h"
#include "support/test_support.h"

namespace kavo {
namespace {

// Checks what a run of the program leaves behind: the text on both output streams, the exit code,
// the process status and written files. Small commands produce chosen outcomes and are reached by
// word through a table; the fixture's Run builds a fresh application around that table, captures
// its streams in temporary files and returns the results. Paths, settings, progress, the argument
// list and the console streams are process-wide, so Run resets or swaps them around the
// application. The fake Python tier reports into fixture members that Run leaves alone, so a test
// with several runs must zero them or expect them to accumulate.
void CmdRaiseKavoError(KavoGetApp& app) {
  app.PrintLine("before the error");
  throw EKavoException("Package x is not signed");
}

// A second exception class, so that the handler's report can be seen to take the class name from
// the exception rather than print a fixed one.
void CmdRaiseConvertError(KavoGetApp&) { throw EConvertError("\"abc\" is an invalid integer"); }

// Fails by exit code alone, without throwing, which covers the path that bypasses the exception
// handler.
void CmdBadUsage(KavoGetApp& app) {
  app.PrintLine("Usage: bad-usage <file>");
  app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
}

// Records two different failures in a row; the second, 1031, is the one the run must report.
void CmdTwoFailures(KavoGetApp& app) {
  app.SetExitCode(KavoGetExitCode::ecServerError);
  app.SetExitCode(KavoGetExitCode::ecCheckFileHashFailed);
}

// A failing step of the run, then upload-package.
void CmdFailThenUpload(KavoGetApp& app) {
  // Leaves a failure behind on purpose: the upload that follows has to clear it for the run to end
  // with 0.
  app.SetExitCode(KavoGetExitCode::ecErrorDownloadingFile);
  CmdUploadPackage(app);
}

// Needs at least one argument after the word, since front() on an empty list is undefined.
void CmdUploadMultipart(KavoGetApp& app) { app.UploadPackages(app.arguments().front()); }

void CmdFillResult(KavoGetApp& app) {
  // The markup in the value shows whether rendering escapes it: HTML output must, the other
  // formats must leave it as it is.
  app.result()["result"] = Json{{"name", "<b>value</b>"}};
  app.PrintFmtColor(ConsoleColor::kLightGreen, "OK %", "done");
}

void CmdLocalRepository(KavoGetApp& app) {
  const std::string folder = app.LocalRepositoryFolder();
  // Stored before the index update, which throws when there is no Python tier; the closing line
  // below is then not printed.
  app.result()["result"] = folder;
  app.UpdateLocalRepoIndex(folder);
  app.PrintLine("local repository packages scan: OK");
}

// Whether the main repository needs the server login, and its URL.
void CmdMainRepo(KavoGetApp& app) {
  app.result()["needs_auth"] = app.RepoNeedsServerAuth();
  app.result()["repo_url"] = app.GetMainRepo().GetConfiguredRepoURL();
}

// The words that are native in these tests, matched with their case. A word left out, such as
// "install" or "Version", falls through to the Python tier or is refused as unknown, and
// DispatchTiers depends on that.
constexpr NativeCommand kTestCommands[] = {
    {"main-repo", CmdMainRepo},
    {"raise-error", CmdRaiseKavoError}, {"convert-error", CmdRaiseConvertError},
    {"bad-usage", CmdBadUsage},         {"two-failures", CmdTwoFailures},
    {"fill-result", CmdFillResult},     {"dnsdebug", CmdRenderOnly},
    {"version", CmdVersion},            {"local-repository", CmdLocalRepository},
    {"fail-then-upload", CmdFailThenUpload}, {"upload-multipart", CmdUploadMultipart},
};

// Stands in for the embedded interpreter. The application owns the tier and destroys it before Run
// returns, so the calls are recorded through pointers to fixture members, which outlive it.
class FakePythonTier : public PythonTier {
 public:
  FakePythonTier(int* calls, StringArray* indexed) : calls_(calls), indexed_(indexed) {}
  // Returns 4 where RunPythonAction sets 3, so the process status tells which of the two entries
  // was taken.
  int PythonExeMain(KavoGetApp&) override { return 4; }
  void RunPythonAction(KavoGetApp& app) override {
    ++*calls_;
    // A raw value rather than a KavoGetExitCode: the run then ends with status 3 and prints no
    // outcome line.
    app.SetExitCodeValue(3);
  }
  void UpdateLocalRepoIndex(KavoGetApp&, const std::string& folder) override { indexed_->push_back(folder); }

 private:
  int* calls_;
  StringArray* indexed_;
};

// Keeps both forms of the outcome: exit_code is the application's full code, such as 1018, and
// status is what the process would return, here 1018 & 0xFF = 250.
struct RunResult {
  std::string out;
  std::string err;
  int status = 0;
  int exit_code = 0;
};

// Returns everything written to the stream and closes it, so the handle must not be used
// afterwards. The rewind is needed because the position stands at the end after writing.
std::string ReadBack(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  // Appends just the n bytes read, so a short last block brings no stale buffer content along. The
  // loop ends when fread returns 0, at end of file or on an error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

class KavoGetAppTest : public ::testing::Test {
 protected:
  KavoGetAppTest()
      : base_env_("KAVOBASEDIR", base_.str()), home_env_("HOME", home_.str()) {
    std::filesystem::create_directories(base_.path() / "lib");
  }
  // Puts the process-wide state back so that the next test inherits nothing. The JSON mode and the
  // logger are reset here and not in Run.
  ~KavoGetAppTest() override {
    SetConsoleStreamsForTesting(nullptr, nullptr);
    SetConsoleJsonMode(false);
    ResetLoggerForTesting();
    ResetProgressForTesting();
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
  }

  // Behaves like a new process on each call: cached paths and settings are dropped first, so files
  // a test wrote since its previous run are taken into account. The base and home folders stay the
  // same for the whole test.
  RunResult Run(StringArray params, std::string argv0 = "/opt/kavo/kavo-get", bool with_python = false) {
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    ResetProgressForTesting();
    // Has to come before params is moved into the application below; afterwards the list would no
    // longer hold the arguments.
    const StringArray previous = ReplaceCmdArguments(params);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    SetConsoleStreamsForTesting(out, err);
    RunResult result;
    {
      // The inner block destroys the application while the capture streams are still installed, so
      // nothing it does on the way out can meet a closed stream.
      KavoGetApp app(std::move(argv0), std::move(params), "", kTestCommands,
                     with_python ? std::make_unique<FakePythonTier>(&python_calls_, &indexed_) : nullptr);
      app.DoRun();
      result.status = app.ProcessStatus();
      result.exit_code = app.exit_code();
    }
    // Detach the console before ReadBack closes the two files, or it would keep pointers to closed
    // streams.
    SetConsoleStreamsForTesting(nullptr, nullptr);
    ReplaceCmdArguments(previous);
    result.out = ReadBack(out);
    result.err = ReadBack(err);
    return result;
  }

  // An empty file is enough: the tests need the library to be present, and the fake tier does not
  // load it.
  void InstallPythonLibrary() { testing::WriteFile(base_ / "lib/libpython3.11.so", ""); }

  // The folders are declared before the environment objects because members are initialised in
  // this order and the constructor passes the folders' paths on. Destruction runs in reverse, so
  // the variables go before the folders they name.
  testing::TempDir base_;
  testing::TempDir home_;
  testing::ScopedEnv base_env_;
  testing::ScopedEnv home_env_;
  // Not cleared by Run; a test that compares it over several runs sets it to 0 itself.
  int python_calls_ = 0;
  // The folders whose index the Python tier was asked to update.
  StringArray indexed_;
};

TEST_F(KavoGetAppTest, CommandErrorPrintsClassAndMessageAndStillRenders) {
  const RunResult r = Run({"raise-error"});
  // The last, empty line is the rendered document: with message lines and no chosen format there
  // is nothing else to render, but its line end is still written.
  EXPECT_EQ(r.out, "before the error\nError: EKavoException: Package x is not signed\n\n");
  EXPECT_EQ(r.err, "1025 : ecUnexpectedError\n");
  EXPECT_EQ(r.exit_code, 1025);
  // 1025 is 4 * 256 + 1, so its low byte is 1.
  EXPECT_EQ(r.status, 1);

  // With JSON output the lines go to standard error, and the document
  // says why the run failed.
  const RunResult json = Run({"raise-error", "--json"});
  const Json doc = JsonParse(json.out);
  EXPECT_EQ(doc["exit_code"], 1025);
  EXPECT_EQ(doc["error"], "Error: EKavoException: Package x is not signed");
  EXPECT_FALSE(doc.contains("output"));  // message lines are not collected with a format
  EXPECT_EQ(json.err, "before the error\nError: EKavoException: Package x is not signed\n1025 : ecUnexpectedError\n");
}

TEST_F(KavoGetAppTest, ConversionErrorInACommandNamesItsClass) {
  // The template is rendered after the failure and already sees the final code, hence the 1025
  // under the error line.
  const RunResult r = Run({"convert-error", "--templatestring={{exit_code}}"});
  EXPECT_EQ(r.out, "Error: EConvertError: \"abc\" is an invalid integer\n1025\n");
}

TEST_F(KavoGetAppTest, BadCommandLineEndsWithNonZeroStatus) {
  const RunResult r = Run({"bad-usage"});
  EXPECT_EQ(r.exit_code, 1024);
  // The low byte of 1024 is 0, which a shell would read as success, so the status has to be
  // something other than the plain low byte.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "1024 : ecBadCommandLine\n");
}

TEST_F(KavoGetAppTest, LastFailureDecides) {
  const RunResult r = Run({"two-failures", "--templatestring={{exit_code}}"});
  EXPECT_EQ(r.out, "1031\n");
  EXPECT_EQ(r.err, "1031 : ecCheckFileHashFailed\n");
}

TEST_F(KavoGetAppTest, RenderOnlyCommandGivesTheStandardMembersInOrder) {
  // The option stands before the word here: the action is found wherever it is among the
  // arguments.
  const RunResult r = Run({"--json", "dnsdebug"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const Json doc = JsonParse(r.out);
  StringArray names;
  for (const auto& [name, value] : doc.items()) names.push_back(name);
  // The comparison includes the order, so a new standard member must be added at its place in this
  // list. There is no "output" or "result", as the command prints no line and sets no result.
  EXPECT_EQ(names, (StringArray{"output_format", "config_filename", "exit_code", "loglevel", "computer_fqdn", "date",
                                "localuser", "usernameanddomain", "localusergroups"}));
  EXPECT_EQ(doc["output_format"], "json");
  EXPECT_EQ(doc["config_filename"], base_ / "kavo-get.ini");
  EXPECT_EQ(doc["localusergroups"], Json::array());
  // 19 characters is the length of YYYY-MM-DD, one separator and HH:MM:SS: 10 + 1 + 8.
  EXPECT_EQ(doc["date"].get<std::string>().size(), 19u);
}

TEST_F(KavoGetAppTest, WithoutLinesTheFormatIsTxtAndTheTemplateFileIsUsed) {
  testing::WriteFile(base_ / "templates/dnsdebug.txt", "format={{output_format}} code={{exit_code}}");
  // The template is found by the command's word and the format, dnsdebug and txt, and the console
  // output gets a line end that the file does not have.
  EXPECT_EQ(Run({"dnsdebug"}).out, "format=txt code=0\n");
  // A user's own template (in ~/<executable name>/templates) wins over the
  // installation's.
  testing::WriteFile(home_ / (ApplicationName() + "/templates/dnsdebug.txt"), "user template");
  EXPECT_EQ(Run({"dnsdebug"}).out, "user template\n");
}

TEST_F(KavoGetAppTest, LinesKeepTheFormatEmptyAndRenderAnEmptyLine) {
  const RunResult r = Run({"fill-result"});
  EXPECT_EQ(r.out, "OK done\n\n");  // not a terminal: no colour sequences
}

TEST_F(KavoGetAppTest, TemplateStringTurnsSingleQuotesIntoDoubleQuotes) {
  // Inside the result section, name comes from the result, while output is found in the enclosing
  // document. It equals "OK done" without a line end, so the helper gives true; the quotes inside
  // the template are single because the option converts them.
  const RunResult r = Run({"fill-result", "--templatestring={{#result}}{{name}} {{Equals output,'OK done'}}{{/result}}"});
  EXPECT_EQ(r.out, "OK done\n<b>value</b> true\n");
}

TEST_F(KavoGetAppTest, TemplateOptionNamingAFile) {
  testing::WriteFile(home_ / "t.mustache", "from file {{result.name}}");
  // --quiet drops the "OK done" line but not the rendered document, so the output is the
  // template's text alone.
  EXPECT_EQ(Run({"fill-result", "--quiet", "--template=" + (home_ / "t.mustache")}).out, "from file <b>value</b>\n");
  // A template option naming no file renders nothing else in its place:
  // the command does not run.
  const RunResult r = Run({"fill-result", "--quiet", "--template=" + (home_ / "missing")});
  EXPECT_EQ(r.out, "Template file " + (home_ / "missing") + " does not exist (option --template)\n");
  EXPECT_EQ(r.status, 1);  // 1024, ecBadCommandLine
}

TEST_F(KavoGetAppTest, HtmlEscapesValuesAndWritesAFile) {
  const std::string file = home_ / "out.html";
  const RunResult r =
      Run({"fill-result", "--html", "--noshellopen", "--output=" + file, "--templatestring={{result.name}}"});
  EXPECT_EQ(r.out, "");
  // The name of the written file is all that standard error receives; the command's "OK done" line
  // shows up on neither stream.
  EXPECT_EQ(r.err, file + "\n");
  // A file gets the document exactly as rendered, without the line end added on the console.
  EXPECT_EQ(testing::ReadFile(file), "&lt;b&gt;value&lt;/b&gt;");
}

TEST_F(KavoGetAppTest, HtmlWithoutOutputWritesATemporaryFile) {
  const RunResult r = Run({"dnsdebug", "--html", "--noshellopen"});
  ASSERT_FALSE(r.err.empty());
  // Cuts off the line end after the reported path.
  const std::string path = r.err.substr(0, r.err.size() - 1);
  // The temporary folder lies under HOME, which the fixture points at its own folder.
  EXPECT_TRUE(path.starts_with(home_ / ".local/kavo/tmp/dnsdebug")) << path;
  EXPECT_TRUE(path.ends_with(".html")) << path;
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(KavoGetAppTest, OutputFileTakesTheLastOccurrence) {
  const std::string a = home_ / "a.txt";
  const std::string b = home_ / "b.txt";
  const RunResult r = Run({"--output=" + a, "dnsdebug", "--output=" + b, "--templatestring=text"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, b + "\n");
  EXPECT_EQ(testing::ReadFile(b), "text");
  // The earlier option must have no effect at all: its file is not even created.
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST_F(KavoGetAppTest, OutputFileThatIsAPipeIsWrittenThroughNotReplaced) {
  // As "/dev/null" or a process substitution's "/dev/fd/N": the node
  // itself must survive, and its reader gets the document.
  const std::string fifo = home_ / "result.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to exist before the run: opening a pipe for writing blocks until there is one,
  // and this test has a single thread. With O_NONBLOCK the read end opens at once although nobody
  // writes yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const RunResult r = Run({"dnsdebug", "--output=" + fifo, "--templatestring=code {{exit_code}}"});
  char buffer[64] = {};
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, fifo + "\n");
  // read gives -1 on failure, which must not become a huge size; it counts as empty text here and
  // fails the comparison.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "code 0");
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const auto& entry : std::filesystem::directory_iterator(home_.path()))  // no temporary file left
    EXPECT_FALSE(entry.path().filename().string().starts_with("result.fifo.")) << entry.path();
}

TEST_F(KavoGetAppTest, UnknownActionWithJsonGivesADocumentWithTheReason) {
  const RunResult r = Run({"--json", "--nopython", "nosuchword"});
  const Json doc = JsonParse(r.out);
  // The document carries the first message line alone; the hint about "help" goes just to standard
  // error.
  EXPECT_EQ(doc["error"], "Unknown action nosuchword");
  EXPECT_EQ(doc["exit_code"], 1018);
  EXPECT_EQ(r.err, "Unknown action nosuchword\nRun \"kavo-get help\" for the actions and options of this program.\n"
                   "1018 : ecUnknownAction\n");
  // 1018 is 3 * 256 + 250, so the low byte is 250.
  EXPECT_EQ(r.status, 250);
}

TEST_F(KavoGetAppTest, DispatchTiers) {
  InstallPythonLibrary();
  // Needed by the case without a word, which runs this script. An empty file will do, as the fake
  // tier does not read it.
  testing::WriteFile(base_ / "kavo-get.py", "");
  struct Case {
    StringArray params;
    int python_calls;  // runs of the Python tier
    // Compared as a whole, so an empty string also means that no outcome line was printed.
    std::string err;
  };
  // Both the library and the tier are present, so a refusal comes from the word or the options.
  // "install" with -S stays away from the Python tier unless -D is given too, and --nopython
  // closes that tier altogether.
  const Case cases[] = {
      {{"install"}, 1, ""},
      {{"Version"}, 1, ""},  // words match with their case
      {{}, 1, ""},           // no word: the installation's script
      {{"install", "-S", "-D"}, 1, ""},
      {{"install", "--service", "-m"}, 0, "1018 : ecUnknownAction\n"},
      {{"install", "--nopython"}, 0, "1018 : ecUnknownAction\n"},
      {{"nosuchword", "-S"}, 0, "1018 : ecUnknownAction\n"},
      // Service mode without packages: nothing to send, nothing to wait for.
      {{"install", "-S", "--kavoservice-token=t", "--waitevents=0"}, 0, ""},
  };
  for (const Case& c : cases) {
    // Several cases share the word "install", so the number of arguments is added to tell them
    // apart, as in "install 3".
    SCOPED_TRACE(c.params.empty() ? "(no word)" : c.params[0] + " " + std::to_string(c.params.size()));
    python_calls_ = 0;
    const RunResult r = Run(c.params, "/opt/kavo/kavo-get", /*with_python=*/true);
    EXPECT_EQ(python_calls_, c.python_calls);
    EXPECT_EQ(r.err, c.err);
    if (c.python_calls > 0) {
      EXPECT_EQ(r.status, 3);  // the tier's exit value, no outcome line
    }
  }
}

// The tier and the library are both required. The first run has the library without a tier, the
// second a tier without the library, and each must be refused.
TEST_F(KavoGetAppTest, PythonWordsAreRefusedWithoutTheLibraryOrTheTier) {
  InstallPythonLibrary();
  testing::WriteFile(base_ / "kavo-get.py", "");
  EXPECT_EQ(Run({"install"}).err, "1018 : ecUnknownAction\n");  // no tier in the build
  std::filesystem::remove(base_ / "lib/libpython3.11.so");
  python_calls_ = 0;
  EXPECT_EQ(Run({"install"}, "/opt/kavo/kavo-get", true).err, "1018 : ecUnknownAction\n");
  EXPECT_EQ(python_calls_, 0);
}

TEST_F(KavoGetAppTest, InterpreterModeByExecutableName) {
  // Without a Python tier the interpreter mode ends through the error report
  // on standard error, as an interpreter reports, with a non-zero status.
  // The arguments are the interpreter's: "--json" or "-j" among them does
  // not move the report.
  for (const StringArray& params : {StringArray{"dnsdebug"}, StringArray{"--json", "dnsdebug"},
                                    StringArray{"script.py", "-j"}}) {
    SCOPED_TRACE(params[0]);
    const RunResult r = Run(params, "/usr/local/bin/python3.11");
    // 1015 & 0xFF is 247. No outcome line such as "1018 : ecUnknownAction" follows the report in
    // this mode.
    EXPECT_EQ(r.status, 1015 & 0xFF);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "An unhandled exception occurred:\n"
                     "EKavoException: Python interpreter mode is not available\n");
  }
  // With a tier the value of PythonExeMain becomes the status. The name counts with its .exe
  // ending as well, and an empty argument list is accepted.
  EXPECT_EQ(Run({}, "/x/python.exe", true).status, 4);
  // Another case is not the interpreter's name.
  EXPECT_EQ(Run({"dnsdebug", "--quiet"}, "/x/Python3", true).status, 0);
}

TEST_F(KavoGetAppTest, HelpOfAWordRunsNothing) {
  RunResult r = Run({"--help", "dnsdebug", "--templatestring={{output_format}}|{{exit_code}}"});
  EXPECT_TRUE(r.out.starts_with("  dnsdebug : ")) << r.out.substr(0, 100);
  // Rendering would have put the exit code 0 after the bar, so finding no "|0" shows that the
  // template was not rendered.
  EXPECT_EQ(r.out.find("|0"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);

  // Not even a word of the installation's script, or the script alone.
  InstallPythonLibrary();
  testing::WriteFile(base_ / "kavo-get.py", "");
  python_calls_ = 0;
  // "scriptword" is in no table, yet asking for its help ends with 0 rather than as an unknown
  // action.
  for (const StringArray& params : {StringArray{"install", "--help"}, StringArray{"-h"},
                                    StringArray{"run", "print(1)", "-?"}, StringArray{"scriptword", "--help"}}) {
    r = Run(params, "/opt/kavo/kavo-get", /*with_python=*/true);
    EXPECT_EQ(r.status, 0) << params[0];
  }
  EXPECT_EQ(python_calls_, 0);
}

TEST_F(KavoGetAppTest, VersionOptionOverridesTheWord) {
  const RunResult r = Run({"-v", "dnsdebug", "--json"});
  const Json doc = JsonParse(r.out);
  // A literal that has to change together with the program's build version.
  EXPECT_EQ(doc["result"]["build_version"], "2.7.0.18709-e414e9a3");
  // The path is the argv0 that Run passes by default.
  EXPECT_EQ(doc["result"]["kavo-get"]["path"], "/opt/kavo/kavo-get");
  EXPECT_TRUE(doc["result"]["openssl-crypto"]["version"].get<std::string>().starts_with("OpenSSL"));
  EXPECT_FALSE(doc["result"].contains("libpython"));
}

TEST_F(KavoGetAppTest, BadOverrideEndsBeforeAnyCommandRuns) {
  const RunResult r = Run({"--kavoservice_port=abc", "fill-result"});
  EXPECT_EQ(r.out, "");
  // Option values are checked before dispatch, and this report differs from a command's error: it
  // goes to standard error, names the option instead of the exception class, and no document is
  // rendered, not even the empty line.
  EXPECT_EQ(r.err, "Option --kavoservice_port: \"abc\" is an invalid integer\n1025 : ecUnexpectedError\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(KavoGetAppTest, ConsoleConfigurationMovesTheBaseFolder) {
  testing::TempDir other_base;
  testing::WriteFile(other_base / "templates/dnsdebug.txt", "other base {{config_filename}}");
  const std::string console = home_ / "console.ini";
  testing::WriteFile(console, "[global]\nkavo_base_dir=" + other_base.str() + "\n");
  // The template comes from the folder named in the console file, and config_filename becomes that
  // file instead of the kavo-get.ini of the base folder.
  EXPECT_EQ(Run({"-c", console, "dnsdebug"}).out, "other base " + console + "\n");
  // A bare name is looked for in ~/.config/kavoconsole.
  testing::WriteFile(home_ / ".config/kavoconsole/mine.ini", "[global]\nkavo_base_dir=" + other_base.str() + "\n");
  EXPECT_EQ(Run({"dnsdebug", "--config=mine"}).out,
            "other base " + (home_ / ".config/kavoconsole/mine.ini") + "\n");
}

// The local repository: configured in the installation's kavoserver.ini,
// else under the base folder; its index is rebuilt by the Python tier.
TEST_F(KavoGetAppTest, LocalRepositoryFolderAndItsIndex) {
  InstallPythonLibrary();
  const std::string default_folder = base_ / "kavoserver/repository/kavo";
  RunResult r = Run({"local-repository", "--json"}, "/opt/kavo/kavo-get", /*with_python=*/true);
  EXPECT_EQ(JsonParse(r.out)["result"], default_folder) << r.out;
  EXPECT_EQ(indexed_, StringArray{default_folder});

  testing::WriteFile(base_ / "conf/kavoserver.ini", "[main]\nkavo_folder=/srv/kavo repo/kavo\n");
  r = Run({"local-repository", "--json"}, "/opt/kavo/kavo-get", /*with_python=*/true);
  EXPECT_EQ(JsonParse(r.out)["result"], "/srv/kavo repo/kavo");
  // Run does not clear this list, so it holds the folder of the first run followed by that of the
  // second.
  EXPECT_EQ(indexed_, (StringArray{default_folder, "/srv/kavo repo/kavo"}));

  // Without the Python tier the command fails and names the folder.
  r = Run({"local-repository"});
  // The success line is missing because the index update threw before it, and the extra line end
  // is again the empty rendered document.
  EXPECT_EQ(r.out,
            "Error: EKavoException: Python engine not available: unable to update the index of the local "
            "repository /srv/kavo repo/kavo\n\n");
  EXPECT_EQ(r.exit_code, 1025);
  // Still the two entries of the earlier runs: this one had no tier to ask.
  EXPECT_EQ(indexed_.size(), 2u);
}

TEST_F(KavoGetAppTest, MainRepositoryUrlAndTheLoginRule) {
  struct Case {
    const char* ini;
    const char* option;
    bool needs_auth;
    const char* repo_url;
  };
  const Case cases[] = {
      // Repository on the server's host: login first.
      {"repo_url=https://127.0.0.1:8443/kavo\nkavo_server=https://127.0.0.1\n", "", true,
       "https://127.0.0.1:8443/kavo"},
      // Host names compared as written.
      {"repo_url=https://localhost/kavo\nkavo_server=https://127.0.0.1\n", "", false, "https://localhost/kavo"},
      {"repo_url=file:///srv/kavo\nkavo_server=https://127.0.0.1\n", "", false, "file:///srv/kavo"},
      // A client certificate and an empty login_method (absent reads as
      // empty): no login. A login method named: login first.
      {"repo_url=https://h/kavo\nkavo_server=https://h\nclient_certificate=/c.pem\n", "--login_method=", false,
       "https://h/kavo"},
      {"repo_url=https://h/kavo\nkavo_server=https://h\nclient_certificate=/c.pem\n", "", false, "https://h/kavo"},
      {"repo_url=https://h/kavo\nkavo_server=https://h\nclient_certificate=/c.pem\n", "--login_method=password",
       true, "https://h/kavo"},
      // Without repo_url, the server's "kavo" folder (on the server's host),
      // never a second one.
      {"kavo_server=https://h:8443/\n", "", true, "https://h:8443/kavo"},
      {"kavo_server=https://h:8443/kavo\n", "", false, ""},
  };
  for (const Case& c : cases) {
    // Overwrites the previous case's file; Run drops the cached settings, so each case is read
    // afresh.
    testing::WriteFile(base_ / "kavo-get.ini", std::string("[global]\n") + c.ini);
    StringArray params = {"main-repo", "--json"};
    // An empty string means the option is not passed at all, which is a different command line
    // from "--login_method=" with an empty value.
    if (*c.option) params.emplace_back(c.option);
    const RunResult r = Run(params);
    const Json doc = JsonParse(r.out);
    EXPECT_EQ(doc["needs_auth"], c.needs_auth) << c.ini << c.option << r.out;
    EXPECT_EQ(doc["repo_url"], c.repo_url) << c.ini;
  }
}

TEST_F(KavoGetAppTest, UploadPackageStartsFromASuccessfulOutcome) {
  testing::FakeCentralServer server;
  testing::WriteFile(base_ / "kavo-get.ini", "[global]\nkavo_server=" + server.Url("/kavo") + "\n");
  const std::string package = home_ / "tool_1.0-1.kavo";
  testing::WriteFile(package, "package");
  // The credentials are given as options, and --not-interactive keeps the run from waiting for
  // input.
  const RunResult r = Run({"fail-then-upload", package, "--kavo_server_user=admin", "--kavo_server_password=secret",
                           "--not-interactive"});
  // The command recorded a download failure before the upload, so 0 here means that the upload
  // replaced the earlier code.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string("OK ") + package), std::string::npos) << r.out;
}

TEST_F(KavoGetAppTest, MultipartUploadKeepsTheAnswer) {
  testing::FakeCentralServer server;
  testing::WriteFile(base_ / "kavo-get.ini", "[global]\nkavo_server=" + server.Url("/kavo") + "\n");
  const std::string package = home_ / "kavo-agent-upgrade.kavo";
  testing::WriteFile(package, "package");
  const StringArray login = {"--kavo_server_user=admin", "--kavo_server_password=secret", "--not-interactive"};
  // The order matters further down: "--json" sits at index 2, after the word and the package and
  // before the login options.
  StringArray params = {"upload-multipart", package, "--json"};
  params.insert(params.end(), login.begin(), login.end());
  RunResult r = Run(params);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json doc = JsonParse(r.out);
  // The server's answer is kept in the result under a member for this upload, so its message can
  // be read from the JSON document.
  EXPECT_EQ(JsonFindPath(doc, "result.upload_kavoupgrade.msg")->get<std::string>(), "1 packages uploaded");
  EXPECT_EQ(server.Uploads()[0]["parts"][0], "kavo-agent-upgrade.kavo");

  // The scripted answer has HTTP status 200 but success false in its body, so the failure must be
  // recognised from the body.
  server.Script("/kavo/api/v3/upload_packages",
                Json::array({{{"status", 200}, {"body", {{"success", false}, {"msg", "not an agent"}}}}}));
  params.erase(params.begin() + 2);  // message lines, no JSON
  r = Run(params);
  EXPECT_EQ(r.exit_code, ExitCodeValue(KavoGetExitCode::ecUnexpectedError));
  // The server's own message has to reach the user next to the package path, while the exit code
  // is the general 1025.
  EXPECT_NE(r.out.find(std::string("ERROR uploading ") + package + ": not an agent"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kavo
