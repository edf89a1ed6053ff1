#pragma once
// The application object of one run of kavo-get.
//
// DoRun performs the start-up steps in their fixed order, hands the action
// word to one of three tiers (native command, local agent service, embedded
// Python) and ends with the outcome line. Everything a command needs lives
// in this object for the run: the parsed command line, the output state
// (format, file, quiet flag, message lines, result document), the outcome
// code and the lazily created clients and engines.
//
// A native command is a plain function taking the application object: it
// reads the options and arguments, calls the libraries, prints message
// lines and fills result(); the handler around it catches its errors and
// renders the result document afterwards.
//
// Errors:
// - inside a native command: "Error: <class>: <message>" as a message
//   line, ecUnexpectedError, and the document is still rendered;
// - from configuration loading to the end of the dispatch: the message
//   alone on standard error and ecUnexpectedError (the outer handler);
// - before that (OpenSSL unusable): a report of the error on the console
//   and the exception exit code as process status, never 0.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/string_array.h"
#include "clients/login_method.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/credentials.h"
#include "cli/exit_codes.h"
#include "cli/python_tier.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/json_items.h"

namespace kavo {

class KavoGetApp;
class KavoHttpContext;
class KavoLocalDB;
struct HttpRequest;
struct HttpResponse;
class KavoMemcacheServer;
class PollKavoserviceThread;
class SpoolFile;
class KavoRepo;
class KavoServer;
class KavoSession;
class KavoSignatureChecker;
class KavoSigner;
class X509CertificatesChain;
class X509Store;
struct PackageRequest;
class VerifiedPackage;

using NativeCommandHandler = void (*)(KavoGetApp& app);

struct NativeCommand {
  std::string_view word;
  NativeCommandHandler run;
};

using NativeCommandTable = std::span<const NativeCommand>;

class KavoGetApp {
 public:
  // `argv0`: the executable as started; `params`: the arguments after it;
  // `log_level`: the text of the option loglevel read at start (empty when
  // absent); `native_commands`: the words of the native tier; `python`: the
  // Python tier, none when the build has none.
  KavoGetApp(std::string argv0, StringArray params, std::string log_level, NativeCommandTable native_commands,
             std::unique_ptr<PythonTier> python);
  ~KavoGetApp();
  KavoGetApp(const KavoGetApp&) = delete;
  KavoGetApp& operator=(const KavoGetApp&) = delete;

  // The whole run, once. Never throws: every error ends in an outcome.
  void DoRun();

  // The status the process ends with (see ProcessExitStatus).
  int ProcessStatus() const;

  // --- for commands ---

  // The program's options: after a script word none (they are the
  // script's, in its sys.argv).
  const CommandLine& options() const { return options_; }
  const std::string& action() const { return action_; }
  const StringArray& arguments() const { return arguments_; }
  const std::string& argv0() const { return argv0_; }
  const std::string& base_dir() const { return base_dir_; }
  const std::string& log_level() const { return log_level_; }
  // Paths of the libcrypto and libssl files in use, in that order. Looked
  // up (and OpenSSL initialised) on the first call, not at start: most
  // runs never ask.
  const StringArray& openssl_libraries() const;

  const std::string& output_format() const { return output_format_; }
  const std::string& output_file() const { return output_file_; }
  bool quiet() const { return quiet_; }

  // The result document (a JSON object) that the rendering shows.
  Json& result() { return result_; }
  // Member `name` of the result document, whose items become documents
  // only when it is written: one by one straight to the output when the
  // default template shows the document, all at once before any other
  // template renders it.
  void SetStreamedResultMember(const std::string& name, std::shared_ptr<const JsonItemSource> items);
  const StringArray& message_lines() const { return message_lines_; }
  // True when message lines are shown and collected (no output format).
  bool ShowsMessageLines() const { return output_format_.empty(); }
  // True when message lines reach the console (standard output, or
  // standard error with JSON output).
  bool MessageLinesShown() const;

  // A member of the result document too large to hold in memory: `text`
  // holds its JSON text, which the rendering copies into the document in
  // place of the member at `path` (member names, "result.objects"; the
  // member is made here, null, where it will show). Costs no memory when
  // RendersPlainJson(); any other rendering reads the text back in.
  void SetSpooledMember(std::string path, std::unique_ptr<SpoolFile> text);
  // True when the rendering will show the result document as its JSON
  // text alone: an output format other than HTML, no template, no message
  // lines.
  bool RendersPlainJson() const;

  // The local-service user of the run and its groups (result members
  // "localuser" and "localusergroups").
  void set_local_user(std::string user) { local_user_ = std::move(user); }
  void set_local_user_groups(StringArray groups) { local_user_groups_ = std::move(groups); }
  const std::string& local_user() const { return local_user_; }
  const StringArray& local_user_groups() const { return local_user_groups_; }

  // A message line: printed on the console unless the run is quiet or has
  // an output format, collected into "output" unless it has an output
  // format. With JSON output it goes to standard error (the document keeps
  // standard output) unless the option quiet is given; with an output file
  // and no template, into that file before the rendered text. PrintLine
  // takes a text of our own (a message constant, the help text) as it is;
  // PrintFmt and PrintFmtColor show the control characters of their text
  // arguments as "?" (ConsoleFormat), so outside text is printed through
  // them ("%" alone as the format for a bare text).
  void PrintLine(std::string_view text) { EmitLine(text, ConsoleColor::kDefault); }
  template <typename... Args>
  void PrintFmt(std::string_view format, const Args&... args) {
    EmitLine(ConsoleFormat(format, args...), ConsoleColor::kDefault);
  }
  template <typename... Args>
  void PrintFmtColor(ConsoleColor color, std::string_view format, const Args&... args) {
    EmitLine(ConsoleFormat(format, args...), color);
  }

  // Every call replaces the previous outcome: the last failure decides.
  // The reason of a failure (the member "error" of the document) is
  // `reason` when given (the caller wrote it on the console), else the
  // last error line (in red, or noted with NoteErrorLine) printed since the
  // outcome before, else the last message line since then: what the user
  // read just before the run failed.
  void SetExitCode(KavoGetExitCode code, std::string_view reason = {}) {
    SetExitCodeValue(ExitCodeValue(code), reason);
  }
  // For the few steps that set a plain status (a Python exit value, ...);
  // 0 forgets the reason of an earlier failure.
  void SetExitCodeValue(int value, std::string_view reason = {});
  int exit_code() const { return exit_code_; }
  // An error written to the console by other means than a message line
  // (a check line, a line on standard error), or one that the output
  // options kept off the console: it counts as the reason of the next
  // failure. `shown`: it reached the console.
  void NoteErrorLine(std::string_view text, bool shown);
  // The status used when an error ends the run before the configuration is
  // loaded (the Python engine sets its own).
  void SetExceptionExitCode(int value) { exception_exit_code_ = value; }

  // True when the Python tier exists and its library is installed under
  // the base folder.
  bool PythonTierAvailable() const;
  // The Python library under the base folder (whether it exists or not).
  std::string PythonLibraryPath() const;

  // Renders the result document (run by the native handler; service mode
  // calls it for its own document).
  void RenderResultDocument();

  // Opens `file` with the desktop's default application and waits for the
  // opener (at most 30 s); false when no opener exists or it failed.
  bool OpenDocument(const std::string& file);

  // The agent's private and public local databases, opened on first use
  // and kept for the run. Read-only when the database's folder is not
  // writable. A database file that does not exist is stood in for by an
  // empty database in memory whose writes fail naming the missing file.
  KavoLocalDB& GetKavoDB();
  KavoLocalDB& GetKavoPublicDB();

  // --- the central server (server_client.cpp) ---

  // The run's server session: one for the run, shared by the server client,
  // the main repository and the key passwords found during the run.
  std::shared_ptr<KavoSession> GetServerSession();
  // The run's server client, made on the first call: settings of section
  // "global" of the configuration in use (reset to their defaults first),
  // then the non-empty overrides of KavoSettings (kavo_server, http_proxy
  // when use_http_proxy_for_server is on, verify_cert, client_certificate,
  // client_private_key), the callbacks and the host's own certificate
  // (SetupServerClientCertificate); unless the run is quiet, the four
  // "Server ..." lines and an empty line on standard error.
  KavoServer& GetKavoServer();
  // Installs the key-password callback (also as the process-wide default)
  // on `context` and, when it has no client certificate yet, the host's
  // own: "<host uuid>.pem" and ".crt" in "private" next to the
  // configuration file, else next to the executable, taken only when the
  // certificate's issuer CN is the server's host, the key file is PEM text
  // and the certificate is valid today.
  void SetupServerClientCertificate(KavoHttpContext& context);
  // "Server: ", "Server CABundle: ", "Server client certificate: ",
  // "Server client key: " and an empty line, on standard error.
  void LogServerSettings();
  // The key-password callback of every TLS connection of the run: the
  // password of the key of `certificate_file` (GetPrivateKeyPassword), or
  // empty without a certificate.
  std::string OnGetClientKeyPassword(const std::string& certificate_file, const std::string& key_file);

  // --- login (server_login.cpp) ---

  // Logs the server client in with the run's login method: `message` (when
  // not empty) on standard error, then user and password (or token, from
  // bearer_token or, for exactly the configured URL, KAVOSERVER_TOKEN and
  // KAVOSERVER_TOTP) from the options, the environment and prompts; with
  // with-otp a code in braces at the end of the password, else asked. A
  // refusal naming "TOTP" asks the code once more. "Authenticated as % using
  // method %" on standard error, or the message line "Unable to login with
  // provided credentials: %" and false. `reply` receives the login answer.
  // Without a server URL it raises as RequireServerConfigured.
  bool LoginToServer(std::string_view message, bool get_token, Json* reply);
  // Raises "kavo_server is not defined in your <file> ini file" when the
  // server client has no URL: the one text of every word that needs the
  // server, the same the server client raises.
  void RequireServerConfigured();
  // Logs in unless the server client is logged in; raises "Authentication
  // on server failed" when that fails.
  void EnsureServerAuthenticated();
  // The server client's answer to a 401: for the login request itself,
  // Basic credentials on the request; for any other, a new login (the
  // request then goes again with the session's new cookies and token).
  bool ServerReloginHook(HttpRequest& request, const HttpResponse& answer);
  // "TOTP code: " and one line of standard input; "" with not-interactive.
  std::string AskOtpCode();

  // The parameter "uuid" of the public local database, read once.
  const std::string& GetHostUUID();

  // --- the local agent service (local_service_auth.cpp) ---

  // The bearer token of the local service for this run; empty until
  // obtained.
  const std::string& local_service_token() const { return local_service_token_; }
  // The token given by the caller: the option kavoservice-token, else
  // kavoservice_token; else KAVOSERVICE_TOKEN (with the groups of
  // KAVOSERVICE_GROUPS) when KAVOSERVICE_USER equals the service user
  // exactly.
  void GetServiceTokenFromOptions();
  // Obtains the token for `user`: through the Kerberos ticket and the
  // central server when the settings allow, else by a login with the
  // service password. A refused login raises. Without a token: the line
  // "Unable to authenticate on local service" on standard error, the
  // outcome ecLocalAuthFailed and false. `error_text` receives the
  // Kerberos way's error.
  bool AuthenticateLocalService(const std::string& user, std::string& error_text);
  // The run's local-service user, resolved (GetKavoServiceUser) and kept
  // on the first call.
  const std::string& EnsureLocalUser();

  // --- the main repository (repo_commands.cpp) ---

  // A request from a command-line text: "{uuid}" (taken as it is), a bare
  // GUID, else "name" or "name(constraint)"; then the options this,
  // target_os with os_version, architecture, maturity and locale.
  PackageRequest MakePackageRequest(const std::string& text);
  // Prints the uname line and narrows `request` to this host: its package
  // family as target OS, architecture "arm64", the setting maturities and
  // locales.
  void CurrentHostCapabilities(PackageRequest& request);
  // The run's package repository: the central server's own repository
  // (KavoServer::GetServerRepo) once the run has a server client; else one
  // made on the first call: the session of the run, section "global" of
  // the configuration in use, then repo_url
  // (else kavo_server + "/kavo" unless the server's path is "kavo"), the
  // proxy (use_http_proxy_for_repo), verify_cert, client certificate and
  // key, and SetupServerClientCertificate.
  KavoRepo& GetMainRepo();
  // True when the central-server login must precede repository access:
  // repo_url and kavo_server name the same host, unless the repository
  // has a client certificate and the option login_method is given empty.
  bool RepoNeedsServerAuth();
  // The login RepoNeedsServerAuth asks for.
  void EnsureRepoServerAuth();

  // --- data embedded in signed executables (agent_build.cpp) ---

  // Writes beside the signed executable `exe_path` a copy carrying `data`:
  // "<exe_path without extension>-<SHA-256 of data><extension>", read back
  // and checked against that hash (a copy that does not match is removed
  // and "Unexpected embedded data hash mismatch: expected %, actual %"
  // raised). Returns the copy's path.
  std::string StuffExe(const std::string& exe_path, std::string_view data);
  // The data embedded in `exe_path` (empty when there is none); with
  // `expected_sha256`, data of another SHA-256 raises the mismatch above.
  std::string GetStuff(const std::string& exe_path, std::string_view expected_sha256 = {});
  // build-kavoagent: saves this console's agent configuration on the
  // central server, embeds it into a copy of the server's installer, and
  // builds the kavoupgrade package carrying that installer; the package is
  // uploaded, or with DeployKavoAgentLocally copied with the installer into
  // the local repository (a copy that would replace a file fails with
  // ecUnableToCopyAgent). Works in a temporary folder removed at the end
  // whatever happens.
  void BuildKavoAgent();
  // Saves configuration `name` (`config`, a JSON object, gets "hash",
  // the SHA-256 of its "content") on the server, downloads the installer
  // the hash list vouches for into "kavoagent" under the main repository's
  // local root and writes "kavosetup-<version>_<name>_<hash>.exe" there
  // carrying the configuration as a one-element JSON array (read back and
  // checked). Returns that path; empty when the server lists no hashes.
  std::string UploadAgentConfigAndSetup(const std::string& name, Json config);
  // The server's list of installer hashes, checked against the built-in
  // code-signing CA (packaging/installer_hashes.h); fetched once per run.
  const Json& GetServerInstallerHashes();
  // The version of the next kavoupgrade package `package_name` (empty:
  // default_package_prefix + "-kavoupgrade") for the installer version
  // `installer_version`, after the best entry of the server's repository
  // (NextKavoUpgradeVersion).
  std::string KavoUpgradeVersion(const std::string& package_name, const std::string& installer_version);
  // Builds the kavoupgrade package in `temp_dir`/kavoupgrade from the
  // installation's "templates/kavoupgrade", the server's kavodeploy.exe
  // (checked against the hash list) in "patchs", the installer and
  // "kavoagent.sha256"; signs it and builds it into the option target_dir
  // (else `temp_dir`). Returns the package file, empty when none was
  // written or the server lists no hashes. Raises when kavodeploy.exe and
  // the installer differ in version.
  std::string BuildKavoUpgradePackage(const std::string& package_name, const std::string& version,
                                      const std::string& temp_dir, const std::string& installer_path,
                                      const std::string& maturity);
  // The local repository folder: key kavo_folder of section "main" of
  // "kavoserver.ini" in the base folder's "conf", else the base folder's
  // "kavoserver/repository/kavo".
  std::string LocalRepositoryFolder() const;
  // Rebuilds the index of the local repository `folder` through the
  // installation's Python library (PythonTier::UpdateLocalRepoIndex); a
  // run without the Python tier raises EKavoException naming the folder.
  void UpdateLocalRepoIndex(const std::string& folder);

  // --- the agent configuration (config_commands.cpp) ---

  // This console's settings as a JSON configuration that an agent can
  // install: {"name", "priority": 0, "content": <document as text>}. The
  // name is `name`, else the option config (without folder and extension),
  // else "default". The document holds section "global" of the console
  // configuration (repo_url, kavo_server, verify_cert: "1" for the system
  // bundle, a bundle file's name with its PEM blocks under
  // "server_certificates", else "0"; the switches that are on; host
  // profiles, maturities and the admin filter from the options or the
  // file) and the PEM blocks of every "*.crt" of public_certs_dir under
  // "certificates". A non-boolean admin filter raises EConvertError.
  Json BuildJsonConfig(const std::string& name);

  // --- credentials and prompts (credentials.cpp) ---
  // Prompts write on standard error and read standard input; the option
  // not-interactive suppresses them. Nothing is written back to the
  // configuration.

  // The option lookup with Base64 forms (see credentials.h) over this run's
  // command line.
  std::string GetOptionValueOrBase64(std::initializer_list<std::string_view> names,
                                     std::string_view default_value = {}) const;
  // The method of the server client's last login, when not wlmAuto; else
  // the key lastloginmethod of section "global" of the configuration in
  // use (default wlmAuto), overridden by the option login_method. A name
  // that is not known raises "Unknown login method: %".
  KavoLoginMethod GetLoginMethod() const;
  // The central-server user: the options kavo_server_user, KavoServerUser;
  // else KAVOSERVER_USER when KAVOSERVER_URL is unset or names the
  // configured server; else, asked at a prompt, with a default chosen by
  // the login method (lastkavoserveruser or the user at domain for
  // password and Kerberos logins, the user at domain for the session
  // ticket, none otherwise). With not-interactive, the default.
  std::string GetKavoServerUser();
  // The central-server password from the options or KAVOSERVER_PASSWORD;
  // else asked hidden for `user`, unless the login method needs none.
  std::string GetKavoServerPassword(const std::string& user);
  // The local agent service user: the options kavoservice_user, user, then
  // KAVOSERVICE_USER, then the user at domain. Never empty.
  std::string GetKavoServiceUser();
  // The local agent service password from the options or
  // KAVOSERVICE_PASSWORD; "-" or nothing found asks for it, unless the
  // current user needs none (service_auth_type nopassword or filetoken).
  std::string GetKavoServicePassword();
  // The password of the private key `key_path` (empty:
  // personal_certificate_path): the one obtained earlier in this run, else
  // the options private_key_password_64, PrivateKeyPassword64,
  // private_key_password, PrivateKeyPassword, else the first line of the
  // file named by private_key_password_path / -w (or that value itself),
  // else asked hidden until not empty (unless not-interactive,
  // not_interactive, no_private_key_password or NoPrivateKeyPassword). A
  // password found is kept for the key for the rest of the run.
  std::string GetPrivateKeyPassword(const std::string& key_path);
  // The same for a key about to be written: a password typed at a terminal
  // is asked twice, and two answers that differ raise.
  std::string GetNewPrivateKeyPassword(const std::string& key_path);
  // The CA key password: the options ca_key_password, CAKeyPassword, else
  // asked hidden until not empty (unless not-interactive). Not kept.
  std::string GetCAKeyPassword(const std::string& ca_key_path);

  // --- the personal signer (key_commands.cpp) ---
  // Both are built on the first call and kept for the run.

  // The certificates of personal_certificate_path, leaf first: every one of
  // a PEM file, else those of a PKCS#12 file opened with the key password
  // (GetPrivateKeyPassword); empty when the setting names no file.
  const X509CertificatesChain& GetPersonalCertificatesChain();
  // The run's signer: the private key matching the personal certificate
  // (in its PKCS#12 file, or a ".pem" file beside it) opened with the key
  // password, and the personal chain. Raises EKavoException "ERROR No
  // matching private key found with supplied password for : <file>" when
  // no key matches, EKavoBadKeyPassword when the key does not load.
  std::shared_ptr<KavoSigner> GetSigner();

  // --- the trusted certificates of the run (package_commands.cpp) ---

  // Built on the first call and kept for the run: the certificates of the
  // files of public_certs_dir (the first of each file trusted), plus those
  // of AddServerRepoSigners. Prints the message line "Using
  // public_certs_dir: <folder>"; raises EKavoException when the folder
  // does not exist.
  std::shared_ptr<KavoSignatureChecker> GetSignatureChecker();

  // --- what the central server and its repositories bring to the package
  // commands (package_commands.cpp until the repository client fills them) ---

  // Adds the signers of the central server's own package repository to
  // `store` as untrusted intermediates, its index refreshed first when the
  // option u or update is given.
  void AddServerRepoSigners(X509Store& store);
  // The package file for a package request given to edit: the newest
  // matching entry of the main repository, downloaded into its cache
  // (logging in first when needed) and bound to the file its download
  // checked; nullopt when nothing matches.
  std::optional<VerifiedPackage> DownloadRequestedPackage(const std::string& request);

  // --- uploads to the central server (upload_commands.cpp) ---

  // Uploads one package file: "Package % does not exists" or "File % is not
  // a package." (any extension but exactly ".kavo") as `message` and false
  // without a login; else logs in and uploads (the server's message).
  bool UploadPackageFile(const std::string& package_file, std::string& message);
  // Logs in and uploads `package_file` as a multipart form; its answer goes
  // to result.upload_kavoupgrade; "OK : <msg>", or raises "ERROR uploading
  // <file>: <msg>" when the server refused it.
  void UploadPackages(const std::string& package_file);

 private:
  void RunStartup();
  std::string PrivateKeyPassword(const std::string& key_path, bool new_key);
  void LoadConfiguration();
  void StartMemcacheServer();
  void StartPeerCache();
  void Dispatch();
  // False, with the reason printed and ecBadCommandLine, when an option
  // that needs a value has none, or the template file does not exist.
  bool OptionValuesDo();
  // "shell", "run" and "<file>.py" run in the Python tier without the
  // installation's script.
  static bool RunsWithoutInstallationScript(const std::string& word);
  bool InstallationScriptExists() const;
  // The whole help text (`word` empty), or the entries of `word` and where
  // to read the rest; a word without an entry is refused as unknown, unless
  // `script_word` (the installation's script would run it). On the
  // console, or as the result of the document with JSON output.
  void PrintHelp(const std::string& word, bool script_word);
  void RunNativeCommand(const NativeCommand& command);
  // One warning on standard error for each option that nothing read.
  void ReportIgnoredOptions();
  // "Unknown action <word>" and ecUnknownAction. `python_word`: only the
  // embedded Python could have run the word. A word of the local agent
  // service given without --service, which no script can run here, is
  // refused saying that it needs one of the two.
  void RefuseAction(bool python_word, const std::string& word);
  // A run without an action word that started a service: it says that the
  // service ended with the run, and ends with ecUnknownAction.
  void RefuseServicesWithoutAction();

  // --- service mode (service_mode.cpp) ---
  // The word carried out by the local agent service: its token, the poll
  // threads (when waiting), the requests, the waiting for the queued tasks
  // and the result document, rendered also when a request failed (the
  // error then passes on).
  void ServiceModeDispatch();
  // The word's requests (with the common `query` parameters).
  void RunServiceWord(const StringArray& query, int trycount, int retrydelay);
  // An enqueue answer: its "msg" printed, its "tasks" queued. False (with
  // ecLocalAgentTaskError) when it has no tasks; raises for an empty one.
  bool ParseEnqueuedTask(const Json& answer);
  // Follows the events and task lists until none of the queued tasks is
  // running or pending, or no answer came for `waitevents` seconds.
  void WaitForServiceTasks(int64_t waitevents);
  // Runs the answers the poll threads still hand over after waiting, until
  // every queued task's end was reported, or both threads are back in
  // their long poll with nothing queued (or a bound); then stops them.
  void DrainServiceAnswers();
  bool PollThreadsIdle() const;
  bool QueuedTasksEnded();
  // Asks both poll threads to stop; what they still hold is dropped.
  void AbortPollThreads();
  void ServicePing(int trycount, int retrydelay);
  // Notify events of the poll threads (main thread).
  void OnServiceEvent(PollKavoserviceThread& sender);
  void OnServiceTasks(PollKavoserviceThread& sender);
  void HandleServiceEvent(const Json& event);
  // The queued task whose "id" is `id`, or nullptr.
  Json* FindTaskById(const Json& id);
  // A progress line written in place (not collected).
  void PrintProgressLine(std::string_view text);
  // The result document of service mode: "tasks" first.
  void RenderServiceResultDocument();
  // The rendering shared with native commands, after the members are set:
  // template, then standard output or the output file.
  void RenderDocumentText(bool service_mode);
  // The streamed and spooled members made whole documents in result_.
  void MaterializeStreamedMembers();
  // The rendered document, which `write` hands to its sink in pieces, to
  // its file or the standard output.
  void WriteRenderedText(const std::function<void(const std::function<void(std::string_view)>&)>& write,
                         const std::string& format, bool service_mode);
  // The compact JSON text of result_ (what the default template gives),
  // the streamed members written item by item and the spooled one copied
  // from its file; `sink` receives it in pieces.
  void WriteResultJson(const std::function<void(std::string_view)>& sink) const;
  // True when "output" of the document holds no text.
  bool DocumentOutputEmpty() const;
  // The template the options or the templates folder give for `format`;
  // "" when none.
  std::string TemplateText(const std::string& format) const;
  // "txt" when no format was asked for and the document has no output.
  void ChooseDefaultFormat();
  void FinalStep();
  void EmitLine(std::string_view text, ConsoleColor color);
  // The member "error" of a failed run's document: why it failed
  // (FailureReason), placed before "exit_code". Nothing for a run that
  // succeeded.
  void AddErrorMember(Json& document) const;
  // Why the run failed (see SetExitCode); empty for a run that succeeded.
  const std::string& FailureReason() const;

  const std::string argv0_;
  const CommandLine options_;
  const std::string log_level_;
  const NativeCommandTable native_commands_;

  std::string action_;
  StringArray arguments_;
  std::string base_dir_;
  mutable std::optional<StringArray> openssl_libraries_;

  std::string output_format_;
  std::string output_file_;
  bool quiet_ = false;
  // --help, -h or -? was given.
  bool help_asked_ = false;
  // The message lines go to the output file, not to the console.
  bool lines_to_output_file_ = false;
  // The result document was (or was being) written.
  bool document_rendered_ = false;
  // The Python tier ran the word: its script writes its own output.
  bool python_ran_ = false;
  Json result_ = Json::object();
  std::vector<std::pair<std::string, std::shared_ptr<const JsonItemSource>>> streamed_members_;
  StringArray message_lines_;
  std::string spooled_path_;
  std::unique_ptr<SpoolFile> spooled_;
  // A line printed (or kept off the console by the output options) since
  // the last change of the outcome.
  struct NotedLine {
    std::string text;
    bool shown = false;  // it reached the console
  };
  // The last message line and the last error line since the outcome last
  // changed, and the reason of the last failure (SetExitCode).
  const NotedLine& FailureLine() const;
  NotedLine line_since_outcome_;
  NotedLine error_line_since_outcome_;
  NotedLine failure_reason_;

  std::string local_user_;
  StringArray local_user_groups_;
  std::string local_service_token_;

  int exit_code_ = 0;
  int exception_exit_code_ = 0;
  bool ended_by_error_ = false;

  std::unique_ptr<PythonTier> python_;

  // The key/value cache service of the run (option memcache), or none.
  std::unique_ptr<KavoMemcacheServer> memcache_server_;
  bool peer_cache_started_ = false;

  std::unique_ptr<KavoLocalDB> kavo_db_;
  std::unique_ptr<KavoLocalDB> kavo_public_db_;

  std::shared_ptr<KavoSession> server_session_;
  std::unique_ptr<KavoServer> kavo_server_;
  std::unique_ptr<KavoRepo> main_repo_;
  // The server's repository once it got the run's callbacks.
  KavoRepo* server_repo_set_up_ = nullptr;
  std::optional<std::string> host_uuid_;
  // The server's verified list of installer hashes, once fetched.
  std::optional<Json> installer_hashes_;

  // Service mode. The poll threads call back into this object (on the
  // main thread); the destructor aborts and joins them first.
  std::unique_ptr<PollKavoserviceThread> events_thread_;
  std::unique_ptr<PollKavoserviceThread> tasks_thread_;
  // Guards the task lists and the progress state the callbacks change.
  std::recursive_mutex task_list_lock_;
  Json enqueued_tasks_ = Json::array();
  // Null until a task list arrived after the tasks were queued.
  Json running_tasks_;
  Json tasks_answer_;
  // The first task list handed over while waiting may have been asked for
  // before the tasks were queued, or after they all ended: the queued
  // tasks it does not show are awaited until their end event arrives or a
  // later task list shows them gone.
  bool first_task_list_ = false;
  std::vector<Json> awaited_task_ids_;
  // Ids of the queued tasks whose end (FINISH, ERROR, CANCEL) was reported.
  std::vector<Json> ended_task_ids_;
  std::chrono::steady_clock::time_point last_event_time_;
  size_t last_progress_length_ = 0;

  std::shared_ptr<X509CertificatesChain> personal_chain_;
  std::shared_ptr<KavoSigner> signer_;
  std::shared_ptr<KavoSignatureChecker> signature_checker_;
};

// The output format the options ask for: "ldif", "json" (json or j),
// "html", the value of output_format, or empty.
std::string OutputFormatOf(const CommandLine& options);

}  // namespace kavo
