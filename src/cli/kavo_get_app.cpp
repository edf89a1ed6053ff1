#include "cli/kavo_get_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/cmd_params.h"
#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/peer_cache.h"
#include "base/progress.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/templates.h"
#include "cli/help_lookup.h"
#include "cli/option_table.h"
#include "cli/service_mode.h"
#include "clients/kavo_memcache.h"
#include "clients/kavo_repo.h"
#include "clients/kavo_server.h"
#include "clients/local_db.h"
#include "clients/local_service_threads.h"
#include "clients/session_state.h"
#include "directory/ad_values.h"
#include "packaging/crypto.h"
#include "packaging/server_chain.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/http.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "resources/cli_messages.h"
#include "resources/help_text.h"
#include "resources/localdb_messages.h"
#include "resources/memcache_messages.h"

namespace kavo {

namespace {

// More members than any command and the result rendering put at the top
// of the result document.
constexpr size_t kResultMembersReserved = 32;

// The database `path` (KavoDBPath or KavoPublicDBPath). When `path` is
// the in-memory stand-in of the missing `file_name`, the first write
// creates that file with `file_mode` (its folders with `folder_mode`) and
// says so in a message line of `app`.
std::unique_ptr<KavoLocalDB> OpenLocalDB(KavoGetApp& app, const std::string& path, const std::string& file_name,
                                         mode_t file_mode, mode_t folder_mode) {
  KavoLocalDBOptions options;
  bool read_only = false;
  // A database that is there but cannot be read is not an empty one.
  struct stat st {};
  const std::string& file = path == kInMemoryDBPath ? file_name : path;
  if (::stat(file.c_str(), &st) != 0 ? errno != ENOENT && errno != ENOTDIR : ::access(file.c_str(), R_OK) != 0)
    throw EInOutError(FormatUtf8(kRsDatabaseFileUnreadable, file, ErrnoText(errno)));
  if (path == kInMemoryDBPath) {
    options.missing_file = file_name;
    options.create_missing_file = true;
    options.file_mode = file_mode;
    options.folder_mode = folder_mode;
    options.on_created = [&app](const std::string& file) {
      app.PrintFmt(kRsDatabaseFileCreated, ConsoleSafeLine(file));
    };
  } else {
    read_only = ::access(FolderOf(path).c_str(), W_OK) != 0;
  }
  return std::make_unique<KavoLocalDB>(path, read_only, OnKavoDBSetParam{}, std::move(options));
}

}  // namespace

std::string OutputFormatOf(const CommandLine& options) {
  if (options.HasOption("ldif")) return "ldif";
  if (options.HasOption('j', "json")) return "json";
  if (options.HasOption("html")) return "html";
  if (options.HasOption("output_format")) return options.GetOptionValue("output_format");
  return {};
}

KavoGetApp::KavoGetApp(std::string argv0, StringArray params, std::string log_level,
                       NativeCommandTable native_commands, std::unique_ptr<PythonTier> python)
    : argv0_(std::move(argv0)),
      options_(std::move(params)),
      log_level_(std::move(log_level)),
      native_commands_(native_commands),
      python_(std::move(python)) {}

KavoGetApp::~KavoGetApp() {
  // Release order: the key/value cache service, the service poll threads,
  // then the Python engine, which they may call into. Both threads are
  // asked to stop before either is waited for: a thread blocked handing an
  // answer to this (main) thread drops it when aborted, so neither join
  // waits for a pump that will not come.
  memcache_server_.reset();
  AbortPollThreads();
  for (PollKavoserviceThread* thread : {events_thread_.get(), tasks_thread_.get()}) {
    if (thread != nullptr) thread->WaitFor();
  }
  events_thread_.reset();
  tasks_thread_.reset();
  python_.reset();
  // The peer cache's threads and server end here, not among the static
  // destructors (the HTTP server module and the logs go there).
  PeerCacheFree();
}

void KavoGetApp::DoRun() {
  // Before anything is printed: with JSON output, standard output is kept
  // for the document alone.
  SetConsoleJsonMode(OutputFormatOf(options_) == "json");
  std::string early_class;
  std::string early_message;
  try {
    RunStartup();
  } catch (const std::exception& e) {
    ended_by_error_ = true;
    early_class = ExceptionClassName(e);
    early_message = e.what();
    KAVO_LOG(kException, "%: %", early_class, early_message);
  }
  try {
    FinalStep();
    if (ended_by_error_) {
      ConsoleWriteLine(kRsUnhandledException);
      ConsoleWriteLine(ConsoleFormat("%: %", early_class, early_message));
    }
  } catch (const std::exception& e) {
    // The console itself failed; nothing is left to report to.
    ended_by_error_ = true;
    KAVO_LOG(kException, "%: %", ExceptionClassName(e), e.what());
  }
}

int KavoGetApp::ProcessStatus() const {
  if (ended_by_error_) return exception_exit_code_ == 0 ? 1 : ProcessExitStatus(exception_exit_code_);
  return ProcessExitStatus(exit_code_);
}

void KavoGetApp::RunStartup() {
  result_ = Json::object();
  // Room for every member a command and the rendering add: a command's
  // list is then never copied when a later member arrives.
  JsonReserveMembers(result_, kResultMembersReserved);

  base_dir_ = KavoBaseDir();
  SetKavoBaseDir(base_dir_);

  CheckOpenSSL(base_dir_);
  // HTTPS requests verified with the setting "1" trust only the issuers of
  // their server's own chain, kept per server for an hour.
  SetHttpServerCaBundleProvider([](std::string_view url, std::string_view proxy) {
    return GetStrippedDownServerCABundlePathProxy(std::string(url), std::string(proxy), 3600, "",
                                                  StrippedDownCACacheFolder(GetUserTempDir()), KavoBaseDir());
  });

  action_ = options_.reading().action;
  arguments_ = options_.reading().arguments;

  output_format_ = OutputFormatOf(options_);
  output_file_ = options_.GetOptionValue("output");
  quiet_ = options_.HasOption("quiet") || output_format_ == "json";
  help_asked_ = options_.HasOption("?") || options_.HasOption('h', "help");

  try {
    LoadConfiguration();
    ApplyCommandLineSettings(options_, KavoSettings::Instance());
    if (options_.HasOption('v', "version") || options_.HasOption("V")) action_ = "version";
    // Without a template the rendering of a run that printed lines is
    // empty: an output file then gets the lines, the run's whole output.
    lines_to_output_file_ = !output_file_.empty() && output_format_.empty() && !options_.HasOption("template") &&
                            !options_.HasOption("templatestring") && LoadTemplate(action_ + ".").empty();
    // A run that shows the help does nothing else: no service, no port.
    // A run without an action word starts the services it is asked for,
    // and then says that they end with it.
    const bool help_only = help_asked_ || (action_ == "help" && !InstallationScriptExists());
    if (!help_only && options_.HasOption("memcache") && options_.GetOptionValue("memcache") != "0")
      StartMemcacheServer();
    if (!help_only && options_.HasOption("peercache") && KavoSettings::Instance().peercache_enable) {
      try {
        StartPeerCache();
      } catch (const std::exception& e) {
        PrintFmt(kRsUnableToStartPeercache, e.what());
      }
    }
    // Progress redraws its line in place: a file or a pipe would keep every
    // redraw.
    if (quiet_ || !StandardErrorIsTerminal()) SetProgressNotifier(NewQuietProgressNotifier());
    Dispatch();
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "%: %", ExceptionClassName(e), e.what());
    const std::string line = ConsoleSafeText(e.what());
    ErrorWriteLine(line);
    SetExitCode(KavoGetExitCode::ecUnexpectedError, line);
  }
  // With JSON output a script reads standard output: it gets a document
  // whatever ended the run (an unknown word, a bad option value, a service
  // that could not be reached), unless a Python script ran and wrote its
  // own.
  if (output_format_ == "json" && !document_rendered_ && !python_ran_) {
    try {
      RenderResultDocument();
    } catch (const std::exception& e) {
      KAVO_LOG(kError, "%: %", ExceptionClassName(e), e.what());
      ErrorWriteLine(ConsoleSafeText(e.what()));
      SetExitCode(KavoGetExitCode::ecUnexpectedError, e.what());
    }
  }
}

void KavoGetApp::LoadConfiguration() {
  KavoSettings& settings = KavoSettings::Instance();
  if (options_.HasOption('c', "config")) {
    const std::string console_file = AppIniFilename(kConsoleConfigName, kConsoleConfigName);
    const std::string forced_base_dir = IniReadString(console_file, "global", "kavo_base_dir", "");
    if (!forced_base_dir.empty()) {
      KAVO_LOG(kInfo, kLogKavoBaseDirForced, forced_base_dir);
      base_dir_ = forced_base_dir;
      SetKavoBaseDir(base_dir_);
    }
    settings.LoadFromIni(console_file, "global");
    SetKavoIniFilename(console_file);
  } else {
    settings.LoadFromIni(KavoIniFilename(), "global");
  }
  // Every HTTP transfer of the run follows the agent's limits.
  SetHttpTransferLimits(HttpTransferLimits{settings.http_low_speed_limit, settings.http_low_speed_time_ms,
                                           settings.http_small_answer_timeout_ms});
}

void KavoGetApp::StartMemcacheServer() {
  const bool tls = options_.GetOptionValue("memcache_tls") == "1";
  const std::string port = options_.GetOptionValue("memcache");
  MemcacheServerSettings settings;
  // The store's maximum in MiB; anything but a positive number keeps the
  // default.
  uint64_t max_mb = 0;
  if (ParseDecimal(std::string_view(options_.GetOptionValue("memcache_max_mb")), max_mb) && max_mb > 0 &&
      max_mb <= (uint64_t{1} << 30))
    settings.max_store_bytes = max_mb << 20;
  memcache_server_ = std::make_unique<KavoMemcacheServer>(port, tls, false, std::move(settings));
  PrintLine(std::string(kRsMemcacheServerStarted).append(port));
  // Self-test: what a script of this run will do.
  KavoMemcacheClient client(port, tls, 2000, false);
  client.SetValue("started", FormatIsoDateTime(0), -1);
  PrintLine(client.GetValue("started", "ERROR"));
  PrintLine(client.LastError());
  PrintFmt(kRsMemcacheKeysCount, client.Count());
}

void KavoGetApp::StartPeerCache() {
  KavoSettings& settings = KavoSettings::Instance();
  const PeerCacheSettings& peer = settings.GetPeercacheSettings();
  if (!settings.peercache_enable || peer.port <= 0) return;
  std::string identifier = GetHostUUID();
  if (identifier.rfind("rnd-", 0) == 0) identifier.erase(0, 4);
  if (!GuidFromText(identifier)) identifier = AsciiUpperText(*GuidToText(StrHexToBytes(Md5Hex(identifier))));
  const bool started = PeerCacheStart(identifier, peer, settings.peercache_secret, "");
  peer_cache_started_ = started;
  PrintFmt(started ? kRsPeercacheStarted : kRsPeercacheNotStarted, peer.interface_name, peer.port);
}

void KavoGetApp::Dispatch() {
  // The options that route a word are read whatever the word.
  const bool to_service = options_.HasOption('S', "service") && !options_.HasOption('D', "direct");
  const bool keep_local = options_.HasOption("m");
  const bool no_python = options_.HasOption("nopython");
  const NativeCommand* native = nullptr;
  for (const NativeCommand& command : native_commands_) {
    if (command.word == action_ && !action_.empty()) native = &command;
  }
  const bool service_word = !native && ((to_service && !keep_local && IsServiceWord(action_)) ||
                                        IsAlwaysServiceWord(action_));
  const bool refused = !native && !service_word && (to_service || no_python);
  // A word of the Python tier that needs no script, or any word when the
  // installation's script is there to read it.
  const bool python_word = !native && !service_word && !refused &&
                           (RunsWithoutInstallationScript(action_) || InstallationScriptExists());
  const bool python_runs_it = python_word && PythonTierAvailable();

  if (help_asked_) {
    // Whatever the word (a Python statement or script included), its help
    // and nothing else.
    PrintHelp(action_, python_runs_it);
    return;
  }
  // The options of a Python script are the script's to read.
  if (!python_runs_it && !OptionValuesDo()) return;
  if (native != nullptr) {
    RunNativeCommand(*native);
  } else if (service_word) {
    ServiceModeDispatch();
  } else if (python_runs_it) {
    // A script that cannot be run is a failure of this run, with a
    // document for a script that reads it: no Python starts.
    if (IsScriptWord(action_)) {
      if (const std::string why = ScriptFileProblem(action_); !why.empty()) {
        const std::string line = ConsoleFormat(kRsScriptCannotRun, ConsoleSafeLine(action_), why);
        ConsoleWriteLine(line, ConsoleColor::kLightRed);
        SetExitCode(KavoGetExitCode::ecBadCommandLine, line);
        return;
      }
    }
    python_ran_ = true;
    python_->RunPythonAction(*this);
  } else if (action_.empty() && (memcache_server_ || peer_cache_started_) && !InstallationScriptExists()) {
    RefuseServicesWithoutAction();
  } else if ((action_.empty() || action_ == "help") && !InstallationScriptExists()) {
    // Without the installation's script nothing else would answer these.
    PrintHelp(arguments_.empty() ? std::string() : arguments_.front(), false);
  } else {
    RefuseAction(python_word, action_);
  }
}

bool KavoGetApp::OptionValuesDo() {
  std::string line;
  const std::string template_file = options_.GetOptionValue("template");
  // "--repo_url http://..." gives the option nothing and turns the URL into
  // the action word or an argument.
  if (const std::string option = OptionWithoutValue(action_, options_.params()); !option.empty()) {
    line = ConsoleFormat(kRsOptionNeedsValue, option, option);
  } else if (options_.HasOption("template") && !IsExistingNonFolder(template_file)) {
    // Rendering something else than asked is no success.
    line = ConsoleFormat(kRsTemplateFileDoesNotExist, template_file);
  } else {
    return true;
  }
  ConsoleWriteLine(line, ConsoleColor::kLightRed);
  SetExitCode(KavoGetExitCode::ecBadCommandLine, line);
  return false;
}

bool KavoGetApp::RunsWithoutInstallationScript(const std::string& word) {
  return word == "shell" || word == "run" || IsScriptWord(word);
}

bool KavoGetApp::InstallationScriptExists() const {
  return IsExistingNonFolder(MakePath({base_dir_, "kavo-get.py"}));
}

void KavoGetApp::PrintHelp(const std::string& word, bool script_word) {
  std::string text;
  if (word.empty()) {
    text = kHelpText;
  } else if (const std::string lines = HelpLinesOf(kHelpText, word); !lines.empty()) {
    text = lines + "\n" + std::string(kRsSeeHelp);
  } else if (script_word) {
    // The installation's script knows words this program does not.
    text = ConsoleFormat(kRsNoHelpForScriptWord, ConsoleSafeLine(word)) + "\n" + std::string(kRsSeeHelp);
  } else {
    RefuseAction(false, word);
    return;
  }
  // With JSON output the help is the document's result; otherwise it is
  // written whatever the output options, and nothing is rendered.
  if (output_format_ == "json") {
    result_["result"] = text;
    RenderResultDocument();
    return;
  }
  ConsoleWriteLine(text);
}

void KavoGetApp::RunNativeCommand(const NativeCommand& command) {
  try {
    command.run(*this);
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "% %: %", action_, ExceptionClassName(e), e.what());
    PrintFmtColor(ConsoleColor::kLightRed, kRsCommandError, ExceptionClassName(e), e.what());
    SetExitCode(KavoGetExitCode::ecUnexpectedError);
  }
  RenderResultDocument();
  ReportIgnoredOptions();
}

void KavoGetApp::ReportIgnoredOptions() {
  // What the word reads is decided by its table, whatever this run reached
  // before it ended. An option the run did read counts as read all the
  // same, should the table have fallen behind the code.
  // An override nothing reads was looked up to be applied all the same.
  const StringArray never_looked_up = OptionsNeverLookedUp(options_.params());
  for (const std::string& option : OptionsNotReadBy(action_, options_.params())) {
    if (std::ranges::find(never_looked_up, option) != never_looked_up.end() ||
        IsUnreadSettingOverride(std::string_view(option).substr(option.find_first_not_of('-'))))
      ErrorWriteLine(ConsoleFormat(kRsOptionIgnored, option, action_));
  }
}

void KavoGetApp::RefuseServicesWithoutAction() {
  // A service of the run serves the action of the run: with none, the run
  // ends at once and the service with it. Said rather than the help, which
  // would look like a success.
  std::string line;
  const auto say = [&line](std::string_view service, const std::string& option) {
    if (!line.empty()) line += '\n';
    line += ConsoleFormat(kRsServiceWithoutAction, service, option, option);
  };
  if (memcache_server_) say(kRsMemcacheServiceName, "--memcache=" + options_.GetOptionValue("memcache"));
  if (peer_cache_started_) say(kRsPeercacheServiceName, "--peercache");
  ConsoleWriteLine(line, ConsoleColor::kLightRed);
  SetExitCode(KavoGetExitCode::ecUnknownAction, line);
}

void KavoGetApp::RefuseAction(bool python_word, const std::string& word) {
  // Written whatever the output options: it is not a message line. A word
  // of the local agent service is no typo: what it lacks is said instead.
  std::string reason = IsServiceWord(word) && !InstallationScriptExists() && !options_.HasOption('S', "service")
                           ? ConsoleFormat(kRsServiceWordNeedsService, word, MakePath({base_dir_, "kavo-get.py"}))
                           : ConsoleFormat(kRsUnknownAction, ConsoleSafeLine(word));
  ConsoleWriteLine(reason, ConsoleColor::kLightRed);
  if (python_word && !PythonTierAvailable()) {
    const std::string missing = ConsoleFormat(kRsNoPythonTier, MakePath({base_dir_, "lib"}));
    ConsoleWriteLine(missing);
    reason.append(": ").append(missing);
  }
  ConsoleWriteLine(kRsSeeHelp);
  SetExitCode(KavoGetExitCode::ecUnknownAction, reason);
}

void KavoGetApp::FinalStep() {
  // A failure whose reason the output options kept off the console (an
  // output format other than JSON) still says why, before its outcome.
  if (const NotedLine& reason = FailureLine(); !reason.shown && !reason.text.empty() && !options_.HasOption("quiet"))
    ErrorWriteLine(reason.text);
  if (const std::string line = OutcomeLine(exit_code_); !line.empty()) ErrorWriteLine(line);
}

// The private database holds the agent's secrets: only its owner reads
// it. The public one is there for every user of the machine.
KavoLocalDB& KavoGetApp::GetKavoDB() {
  if (!kavo_db_) {
    kavo_db_ = OpenLocalDB(*this, KavoDBPath(), KavoDBFileName(), 0600, 0700);
  }
  return *kavo_db_;
}

KavoLocalDB& KavoGetApp::GetKavoPublicDB() {
  if (!kavo_public_db_) {
    kavo_public_db_ = OpenLocalDB(*this, KavoPublicDBPath(), KavoPublicDBFileName(), 0644, 0755);
  }
  return *kavo_public_db_;
}

const StringArray& KavoGetApp::openssl_libraries() const {
  if (!openssl_libraries_) openssl_libraries_ = LoadOpenSSL(base_dir_);
  return *openssl_libraries_;
}

bool KavoGetApp::PythonTierAvailable() const { return python_ != nullptr && IsExistingNonFolder(PythonLibraryPath()); }

std::string KavoGetApp::PythonLibraryPath() const { return PythonLibPath(base_dir_); }

void KavoGetApp::EmitLine(std::string_view text, ConsoleColor color) {
  // With JSON output the console stream is standard error.
  const bool shown = MessageLinesShown();
  if (output_format_.empty()) message_lines_.emplace_back(text);
  line_since_outcome_ = {std::string(text), shown};
  if (color == ConsoleColor::kLightRed) error_line_since_outcome_ = line_since_outcome_;
  if (shown) ConsoleWriteLine(text, color);
}

bool KavoGetApp::MessageLinesShown() const {
  if (output_format_ == "json") return !options_.HasOption("quiet");
  return output_format_.empty() && !quiet_ && !lines_to_output_file_;
}

void KavoGetApp::NoteErrorLine(std::string_view text, bool shown) {
  error_line_since_outcome_ = {std::string(text), shown};
}

void KavoGetApp::SetExitCodeValue(int value, std::string_view reason) {
  exit_code_ = value;
  if (value == 0) {
    failure_reason_ = {};
  } else if (!reason.empty()) {
    failure_reason_ = {std::string(reason), true};
  } else if (!error_line_since_outcome_.text.empty()) {
    failure_reason_ = error_line_since_outcome_;
  } else if (!line_since_outcome_.text.empty()) {
    failure_reason_ = line_since_outcome_;
  }
  error_line_since_outcome_ = {};
  line_since_outcome_ = {};
}

const KavoGetApp::NotedLine& KavoGetApp::FailureLine() const {
  static const NotedLine kNone;
  if (exit_code_ == 0) return kNone;
  // A step that set its outcome before printing why.
  if (failure_reason_.text.empty())
    return error_line_since_outcome_.text.empty() ? line_since_outcome_ : error_line_since_outcome_;
  return failure_reason_;
}

const std::string& KavoGetApp::FailureReason() const { return FailureLine().text; }

}  // namespace kavo
