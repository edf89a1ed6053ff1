#pragma once
// The client of the central server (KavoServer): its connection settings
// (loaded from an ini section or a JSON document, saved, copied), the names
// derived from them (the object's name, the bearer token's key in the
// session, the temporary client certificate files), and every request, on
// one kept connection of the object.
//
// Requests (HttpRequest, HttpPostData and the JSON family built on them):
// - The connection (an HttpTransport) is made on first need and kept; it is
//   replaced before a request when a setting that affects it changed, after
//   a successful answer to a 401, and after an answer 666 or 408.
// - Every request carries the session's cookies for its URL and, while the
//   session holds a token for the current user, "Authorization: Bearer ".
// - A 401 is answered by DoAuthorizeBasic (the OnAuthorize hook, else the
//   user's password stored in the session under "<user>@<host>") or, for a
//   Kerberos request, by DoAuthorizeNegotiate ("Authorization: Negotiate"
//   for "HTTP/<host in lower case>[@<spn domain>]", with the password
//   stored in the session when there is one, else the user's ticket cache).
//   The repeated request carries the cookies and the bearer token as the
//   session holds them then.
// - Sending does not raise by default: a connection that cannot be opened
//   gives status 400 and the body "Http client error: <reason>"; a failure
//   while sending (an unsupported method, a failing 401 handler, a
//   connection lost) gives 401 with the same kind of body; a request
//   started while another runs on the same thread (from a 401 handler or
//   the re-login hook) gives 666 and an empty body. Callers ask for an
//   error explicitly (raise_on_error, RaiseForStatus).
//
// One request at a time per object: a re-entrant request lock is held for
// the whole of each request. The connection and the lock are the
// process's that made the object: a fork child's first request connects
// anew, whatever its parent's threads were doing. Settings operations take no lock: they run on
// the thread that owns the object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/http_context.h"
#include "clients/http_request_thread.h"
#include "clients/login_method.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/load_once.h"

namespace kavo {

class HttpNegotiator;
class KavoPackage;
class KavoRepo;
class KavoSignatureChecker;
class KavoSigner;
class ProgressNotification;
class ServerRequestThread;
struct PasswordRules;
class KavoSession;

// Query arguments of a request: a single item is a ready query text (sent
// after "?" as it stands, nothing when empty); otherwise name/value pairs,
// URL-encoded (a name without a value gets an empty one).
using RequestArgs = std::vector<std::string>;
// The query text of `args` (without "?").
std::string RequestArgsQuery(const RequestArgs& args);

// One request of KavoServer::HttpRequest.
struct ServerRequest {
  std::string path;
  RequestArgs args;
  // "GET", "DELETE" or "POST" (exact case; anything else ends with 401).
  std::string method = "GET";
  // Answer a 401 with Negotiate (Kerberos) instead of Basic.
  bool use_kerberos = false;
  // Raise EHTTPException for a client or server error status.
  bool raise_on_error = false;
  // Content type and body of a POST; `body_source`, when set, is read
  // instead of `data` (a multipart body sends its own content type).
  std::string data_type = "application/json";
  std::string data;
  HttpBodySource* body_source = nullptr;
  // Extra header lines separated by CR LF; lines beginning "Cookie:" are
  // dropped (the session's cookies are sent).
  std::string headers;
};

class KavoServer : public KavoHttpContext {
 public:
  static constexpr int32_t kDefaultTimeOutMS = 60000;
  static constexpr int32_t kDefaultKeepAliveMS = 60000;

  // `application_name` names the calling program in the temporary
  // certificate names. Sets the process-wide GSSAPI library path to
  // "<base>/lib/libgssapi_krb5.so" (it takes effect only before the
  // library is first opened, and only when that file exists).
  explicit KavoServer(std::string application_name = {});
  ~KavoServer() override;
  KavoServer(const KavoServer&) = delete;
  KavoServer& operator=(const KavoServer&) = delete;

  // --- KavoHttpContext ---
  // The configured certificate, else the temporary one of this process,
  // server and user; empty when no file exists at that path.
  std::string GetClientCertificatePath() const override;
  std::string GetClientPrivateKeyPath() const override;
  std::string GetHttpProxy() const override { return http_proxy_; }
  OnAuthorize GetOnAuthorize() const override { return on_authorize_; }
  OnGetPrivateKeyPassword GetOnGetPrivateKeyPassword() const override { return on_get_private_key_password_; }
  OnPrivateKeyError GetOnPrivateKeyError() const override { return on_private_key_error_; }
  OnProxyConnectionRefused GetOnProxyConnectionRefused() const override { return on_proxy_connection_refused_; }
  std::string GetServerCABundle() const override { return server_ca_bundle_; }
  // Created on the first call.
  std::shared_ptr<KavoSession> GetSession() override;
  int32_t GetDefaultTimeOutMS() const override { return default_timeout_ms_; }
  std::string GetSPNDomain() const override { return spn_domain_; }
  std::string GetBaseURL() const override { return kavo_server_url_; }
  // The session's token of the current user; empty without session or user.
  std::string GetAuthToken() const override;

  // A different value marks the settings changed and the connection for
  // replacement.
  void SetClientCertificatePath(const std::string& path) override;
  void SetClientPrivateKeyPath(const std::string& path) override;
  void SetHttpProxy(const std::string& proxy) override;
  void SetServerCABundle(const std::string& value) override;
  // A different value marks the settings changed (an open connection keeps
  // its time-out).
  void SetDefaultTimeOutMS(int32_t timeout_ms) override;
  void SetSPNDomain(const std::string& domain) override;
  void SetOnAuthorize(OnAuthorize callback) override { on_authorize_ = std::move(callback); }
  void SetOnGetPrivateKeyPassword(OnGetPrivateKeyPassword callback) override {
    on_get_private_key_password_ = std::move(callback);
  }
  void SetOnPrivateKeyError(OnPrivateKeyError callback) override { on_private_key_error_ = std::move(callback); }
  void SetOnProxyConnectionRefused(OnProxyConnectionRefused callback) override {
    on_proxy_connection_refused_ = std::move(callback);
  }
  // Another session is shared (not copied) and marks the connection.
  void SetSession(std::shared_ptr<KavoSession> session) override;
  // Stores the token under the current user's token key; an empty token
  // removes it. Nothing without a session or a user.
  void SetAuthToken(const std::string& token) override;

  // --- settings ---
  // Stored without trailing "/"; a different text marks the settings
  // changed and the connection, and gives the path prefix and root URL.
  void SetKavoServerURL(const std::string& url);
  const std::string& GetKavoServerURL() const { return kavo_server_url_; }
  // UrlToCacheKey of the URL, computed on the first read that finds one.
  const std::string& GetName();
  const std::string& GetConfigFilename() const { return config_filename_; }
  const std::string& GetConfigSection() const { return config_section_; }
  const std::string& GetApplicationName() const { return application_name_; }
  // The path part of the URL, and "scheme://host[:port]".
  const std::string& UrlPathPrefix() const { return url_path_prefix_; }
  const std::string& RootURL() const { return root_url_; }
  int32_t GetHttpKeepAliveMS() const { return http_keep_alive_ms_; }
  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  KavoLoginMethod GetLoginMethod() const { return login_method_; }
  void SetLoginMethod(KavoLoginMethod method) { login_method_ = method; }
  bool IsConfigUpdated() const { return is_config_updated_; }
  void SetIsConfigUpdated(bool value) { is_config_updated_ = value; }
  // The connection is to be replaced before the next request.
  bool RebuildClient() const { return rebuild_client_; }
  // The configured paths, never the temporary ones.
  const std::string& ConfiguredClientCertificatePath() const { return client_certificate_path_; }
  const std::string& ConfiguredClientPrivateKeyPath() const { return client_private_key_path_; }

  // The session user (empty without a session).
  std::string GetUser() const;
  // A different user becomes the session user (which empties the session)
  // and marks the connection.
  void SetUser(const std::string& user);

  // Reads the keys of `section` ("global" when empty; some keys fall back
  // to "global") of the ini file; `reset` first returns every setting to
  // its default. Leaves the settings unchanged-marked.
  void LoadFromIni(const std::string& ini_filename, const std::string& section, bool reset);
  // Writes the settings that differ from the file (or, for absent keys,
  // from their defaults): "" means the file and section last read.
  void SaveToIni(const std::string& ini_filename = {}, const std::string& section = {});
  // Applies the members present in `doc` (or in its object at `path`);
  // "verify_cert" other than "0", "1" or the system bundle names a bundle
  // carried in doc's "server_certificates", written to
  // <temp dir>/server/<name>.crt. `reset` first returns the settings to
  // their defaults (verification on).
  void LoadFromJson(const Json& doc, std::string_view path, bool reset);
  // Copies callbacks, session (shared), URL, proxy, CA value, time-outs,
  // certificate and key (as `other` reports them), Kerberos domain and
  // application name.
  void AssignFrom(KavoServer& other);

  // The package repository of this server, made on the first call: this
  // server's session, the settings of its configuration file and section,
  // and, when they name no repository, the server URL joined with "kavo"
  // (none for a server URL whose path is "kavo" itself). Every call hands
  // it this server's current client certificate and key, so that a
  // temporary certificate obtained at login serves the repository too.
  KavoRepo& GetServerRepo();
  // {"name", "kavo_server", "verify_cert", "server_uuid", "spn_domain"}.
  Json AsDocVariant();

  // "token_<SHA-256 hex of the URL>_<user>".
  std::string GetTokenKey(const std::string& user) const;
  // "tc-" + MD5 hex of "<pid>#<application>#<url>#<user>", and the ".crt"
  // and ".pem" files of that name in the user's temporary folder.
  std::string GetTempClientCertBaseName() const;
  std::string GetTempClientCertPath() const;
  std::string GetTempClientKeyPath() const;
  // A folder of this object's own under the user's temporary folder, made
  // on the first call and removed with the object.
  const std::string& GetTempDir();

  // --- requests ---
  // The path and query sent on the connection.
  std::string BuildRequestURL(std::string_view path, const RequestArgs& args) const;
  // The session's cookie lines for the root URL joined with `url`, then the
  // extra lines (CR LF separated) that do not begin with "Cookie:".
  std::string GetCookieHeader(std::string_view url, std::string_view extra_headers);

  // One request; see the top of this file for what it answers.
  HttpResponse HttpRequest(const ServerRequest& request);
  // A POST or PUT with a body ("Method <m> not handled" otherwise); raises
  // when no connection can be made; never raises on a status.
  // `on_progress` follows the transfer (an exception it raises ends it and
  // reaches the caller).
  HttpResponse HttpPostData(std::string_view path, const RequestArgs& args, const std::string& data,
                            HttpBodySource* body_source, std::string_view method, std::string_view data_type,
                            const HttpProgressCallback& on_progress = {});

  // The JSON family. *Text and the plain forms raise EHTTPException for an
  // error status (a connection failure is a 400 and raises too); the
  // plain forms parse the body. The DV forms fill `doc` and return whether
  // the body parsed and the status is no client error; JsonGetDV never
  // raises, the others raise the connection's errors.
  std::string JsonGetText(std::string_view path, const RequestArgs& args = {}, std::string_view method = "GET");
  Json JsonGet(std::string_view path, const RequestArgs& args = {}, std::string_view method = "GET");
  bool JsonGetDV(Json& doc, std::string_view path, const RequestArgs& args = {}, std::string_view method = "GET",
                 bool use_kerberos = false, HttpResponse* response = nullptr);
  std::string JsonPostText(std::string_view path, const RequestArgs& args, const std::string& data,
                           std::string_view method = "POST");
  Json JsonPost(std::string_view path, const RequestArgs& args, const Json& data, std::string_view method = "POST");
  bool JsonPostDV(Json& doc, std::string_view path, const RequestArgs& args, const Json& data,
                  std::string_view method = "POST");
  std::string JsonDeleteText(std::string_view path, const RequestArgs& args = {});
  Json JsonDelete(std::string_view path, const RequestArgs& args = {});
  bool JsonDeleteDV(Json& doc, std::string_view path, const RequestArgs& args = {});

  // The password of the client key of `certificate_file`: the session's
  // secret under that path, else the OnGetPrivateKeyPassword callback.
  std::string DoGetPrivateKeyPassword(const std::string& certificate_file, const std::string& key_file);

  // --- login and access rights (kavo_server_login.cpp) ---
  //
  // Login posts "api/v3/login" through a private copy of this object (so a
  // 401 handler of this object may log in while one of its requests waits)
  // and, on success only, takes over what the answer carries: the method
  // run, auth method, session user, bearer token, cookies, one-time-code
  // flag, roles, server uuid, edition and ACLs. A failed login changes
  // nothing but the auth method and the cached global configuration, which
  // every login forgets first. One login at a time: a login started while
  // another runs (on any thread) returns false at once. `error_message`
  // gets the refusal as text (at most 200 bytes, cut on a character
  // boundary). Network and TLS errors raise.
  bool Login(KavoLoginMethod method, std::string& error_message, bool get_token, const std::string& password,
             const std::string& otp_code, const std::string& certificate_path, Json* reply = nullptr);
  // Whether the last failed login was refused by an answer "not found"
  // that is none of a central server's (a JSON object with "success"): the
  // URL is no central server. The URL that answered so.
  bool LastLoginFoundNoServer() const { return last_login_found_no_server_; }
  const std::string& LastLoginRefusalUrl() const { return last_login_refusal_url_; }
  // Tells the server (errors ignored) and forgets the login.
  void Logout();
  // Forgets the server uuid, edition, ACLs, auth method, global
  // configuration, the user's stored password and token, the server's
  // cookies and the temporary certificate files; keeps the session user,
  // the login method, the roles and the one-time-code flag.
  void ClearAuthentication();
  const std::string& GetAuthMethod() const { return auth_method_; }
  bool GetOtpValidated() const { return otp_validated_; }
  const std::vector<std::string>& GetRoles() const { return roles_; }
  // The server uuid of the last successful ping or login; with none known
  // yet, a ping (with_version "0") asks for it first. May stay empty.
  std::string GetServerUUID();
  const std::string& GetEdition() const { return edition_; }
  // "<session user>@<host of the server URL>": where the user's password
  // lives in the session while a Kerberos login runs.
  std::string HostPasswordKey() const;
  // The password stored under HostPasswordKey; raises EKavoException "No
  // password available yet" when none is.
  std::string GetUserPassword() const;

  // The ACL object of the logged-in user: member names are ACL names, a
  // value is a boolean (granted or refused) or an array of targets ("*"
  // stands for every target).
  using OnUserAclsChange = std::function<void(KavoServer& server, const Json& current, const Json& next)>;
  void SetOnUserAclsChange(OnUserAclsChange handler) { on_user_acls_change_ = std::move(handler); }
  // "api/v3/get_current_user_acls" (or "api/v3/get_user_acls" for a named
  // user): its "result", an empty object when the answer is no success.
  Json GetUserAclsDV();
  Json GetUserAclsDVFor(const std::string& user_name);
  // Reads the current user's ACLs again (telling OnUserAclsChange when they
  // differ from the kept ones); false on any failure.
  bool ReloadUserAcls();
  // The kept ACLs, read on first need (an empty object when that fails).
  const Json& GetUserAcls();
  // Replaces the kept ACLs (what a login does).
  void SetUserAcls(Json acls) { user_acls_ = std::move(acls); }
  // Rights tests; ACL names are compared exactly. "admin" grants all.
  bool HasUserAcl(std::string_view target, std::string_view acl);
  bool HasAnyUserAcl(const std::vector<std::string>& targets, const std::vector<std::string>& acls);
  // "edit_<kind>_package": a boolean, or name patterns ("*", "?").
  bool CanEditPackage(std::string_view kind, std::string_view package_name);

  // A new temporary client key for `user`: the earlier temporary
  // certificate and key files deleted, the key written (mode 0600, removed
  // at exit and when SIGINT, SIGTERM or SIGHUP ends the process) encrypted
  // with a random 24-character password that the session keeps under the
  // temporary certificate path. Returns the PEM certificate signing request
  // (CN = user, TLS client use).
  //
  // The key's owner marker "<base name>.pid" beside it holds this process
  // id; first the temporary certificates, keys and markers of processes
  // that no longer run are removed (a process killed outright leaves them).
  std::string PrepareTempClientCertificate(const std::string& user);
  // Leaves the temporary certificate and key in place after the run
  // (server-login hands them to the user): no longer removed at exit or by
  // a signal, and no longer swept (their owner marker goes). Nothing
  // without a temporary certificate.
  void KeepTempClientCertificate();

  // The password rules of this server (its global configuration's
  // "check_password_complexity" chooses the strong or the weak set), made
  // on the first call and kept.
  const PasswordRules& GetPasswordValidator();

  // --- package and host operations (kavo_server_packages.cpp) ---
  //
  // Sends `action` to every host of `hosts` (an array of host uuids; null
  // elements skipped) in one POST "api/v3/trigger_host_action" ("timeout" =
  // kavoservice_timeout): per host {"action", "uuid", "notify_server",
  // "force"} then the members of `args` (an object, or null), signed by
  // `signer` with its certificate. `reply` gets the parsed answer. `msg`:
  // empty when there is no host (nothing sent); "Error: Unable to get
  // private key to sign the actions" without a signer; for an answer with a
  // boolean "success", its "msg" (first 250 bytes), else `success_text`
  // when it is true and `error_format` filled with "the server refused the
  // action" when it is false; any other answer or error: `error_format`
  // ("%s" takes the reason). Returns whether the action was accepted: an
  // answer with "success" true and an empty "result"/"errors". Never
  // raises.
  bool TriggerHostAction(Json& reply, const Json& hosts, const std::string& action, const Json& args,
                         const std::string& success_text, const std::string& error_format, KavoSigner* signer,
                         std::string& msg, bool force, bool notify_server);

  // Downloads the server file at `path` into `target_dir` (the user's
  // temporary folder, the file then deleted at exit, when empty) and
  // returns its local path. A HEAD first gives the name: `target_file_name`
  // when given (used as it is), else the Content-Disposition value
  // `file; filename="<name>"`, else the last segment of the path; a name
  // from the server must be a plain file name. With `hash` (MD5, SHA-1 or
  // SHA-256 hex by its length) the file is checked and a cut transfer's
  // ".part" kept for resumption; without, a failed transfer leaves
  // nothing. The request lock is held throughout. Raises on any failure.
  std::string Wget(std::string_view path, const RequestArgs& args, const std::string& target_dir,
                   const std::string& hash, const std::string& target_file_name);

  // The uploads below stream the file (memory does not grow with its size)
  // and report on a progress step "Uploading <file name>" of the
  // process-wide notifier; cancelling that step ends the upload with
  // EKavoUserCanceled. They report failures as false and `msg`, and never
  // raise.
  //
  // One package, POST "api/v3/upload_packages" ("filesize", octet-stream).
  // Success: the answer's "success" is true. `msg`: " : " + the answer's
  // "msg" (after "Upload error for <name>" on failure), or, for an answer
  // that is no JSON object, " : <body> status: <status>". `done_file_name`:
  // "filename" of the answer's first "result"/"done" entry.
  bool UploadPackages(const std::string& file_name, std::string& msg, std::string& done_file_name);
  // Several files in one multipart POST "api/v3/upload_packages" (PostFiles).
  bool UploadPackageFiles(const std::vector<std::string>& file_names, std::string& msg);
  // A file, POST "api/v3/upload_file" with "filename" and "hash" (the
  // SHA-256 of the file, computed first when `hash` is empty; `hash` then
  // gets the server's "result"). `result`: the answer's "result".
  bool UploadFile(const std::string& file_name, std::string& result, std::string& msg, std::string& hash);

  // Uploads files as one multipart POST of `path`: the part of file i is
  // named part_names[i], else "<file name>-<i>". Raises EHTTPException for
  // an error status, EKavoUserCanceled when cancelled; returns the parsed
  // answer.
  Json PostFiles(std::string_view path, const RequestArgs& args, const std::vector<std::string>& part_names,
                 const std::vector<std::string>& file_paths);
  // The upload progress relay: with an upload step held, reports the
  // percentage at most every 200 ms and raises EKavoUserCanceled ("Action
  // canceled by user") once the step is cancelled. Nothing without a step.
  void OnUploadProgress(const HttpProgress& progress);

  // Posts the stripped package `stripped_file` (edited) to
  // "api/v3/merge_stripped_package" ("old_package_uuid", "application/zip").
  // Success: neither a client error nor a server error. On failure `msg` is
  // "Upload error for <name without extension> : " + the answer's "msg", or
  // its status without one.
  bool MergeStrippedPackage(const std::string& old_package_uuid, const std::string& stripped_file,
                            std::string& msg);
  // POST "api/v3/packages_delete" with `packages` as it is; success: the
  // answer's "success" is true; `msg`: its "msg", or "Error deleting
  // packages: <reason>" for an error.
  bool DeletePackages(const Json& packages, std::string& msg);
  // The stripped package of the package `ident` ("api/v3/get_stripped_package")
  // or, with `is_host`, the package of the host `ident` ("kavo-host/<host>.kavo",
  // the name percent-encoded). Raises EHTTPException for an error status.
  std::string DownloadStrippedPackage(const std::string& ident, bool is_host);

  // Edits a server package through its stripped copy: downloads it
  // ("stripped.kavo", Wget) into a new temporary folder, unzips it (safely:
  // nothing outside that folder) and reads it into `package`, checking its
  // signature with `download_check` when given (missing payload files
  // allowed with `ignore_missing_files`); writes `setup_py` and
  // `update_package_py` when not empty; then `on_process` changes it (its
  // false ends with its `msg`), else its build is incremented; re-signs it
  // with `rebuild_signer` when given (scripts hashed again when a setup.py
  // was given), zips it and merges it (MergeStrippedPackage). The package
  // gets "_server_uuid". The folder is always removed. False with `msg` on
  // any failure; "No PackageEntry instance for ProcessRemotePackageControl"
  // without a package object.
  using PackageProcessEvent = std::function<bool(const std::shared_ptr<KavoPackage>& package, std::string& msg)>;
  bool ProcessRemotePackageControl(const std::string& package_uuid, KavoSigner* rebuild_signer,
                                   KavoSignatureChecker* download_check, const PackageProcessEvent& on_process,
                                   std::shared_ptr<KavoPackage>& package, std::string& msg,
                                   const std::string& setup_py, const std::string& update_package_py,
                                   bool ignore_missing_files);

  // Called where uploads and merges change the server's packages, so that
  // a copy of its package index (the server repository's) is read again.
  void SetOnPackagesChanged(std::function<void()> handler) { on_packages_changed_ = std::move(handler); }

  // Runs one request on a thread of its own (server_request_thread.h),
  // its answer given to `on_response` on the main thread. `previous`, when
  // it runs or ran the same method, path, query and body, is returned
  // instead and nothing is sent.
  std::shared_ptr<ServerRequestThread> HttpRequestAsync(std::string_view path, const RequestArgs& args,
                                                        OnHttpResponseEvent on_response,
                                                        std::string_view method = "GET", const std::string& data = {},
                                                        const std::shared_ptr<ServerRequestThread>& previous = {});

  // Whether an item (array element or member value) of one of `values`
  // has a true "_edited" member. SOApplyUpdates raises ENotImplemented
  // "SOApplyUpdates" for edited rows (the server takes no edits from this
  // tool) and returns true when there are none.
  static bool SOHasUpdates(const std::vector<Json>& values);
  static bool SOApplyUpdates(const std::vector<Json>& values);

  // --- probes (kavo_server_probes.cpp) ---
  // The answer of "ping" (with_version "1" or "0"), none on any error; a
  // `timeout_ms` above 0 replaces the default time-out for the call. A
  // successful answer gives the server uuid.
  std::optional<Json> Ping(int32_t timeout_ms, bool with_version);
  // Pings at most once per 5000 ms; true while a server uuid is known (a
  // logout forgets it).
  bool IsAvailable();
  // The server's global configuration ("api/v3/global_config"), kept once
  // fetched; the five "*_enable" switches it lacks read true. An empty
  // object when the server did not answer (asked again next time).
  Json GetGlobalConfig();

 private:
  struct Connection;
  class UploadProgress;

  void PackagesChanged();

  void ResetSettings(std::string_view ca_bundle);
  bool HasUsableClientCertificate(const std::string& user);
  void StoreTempClientCertificate(const std::string& pem);
  std::string TempClientOwnerMarkerPath() const;
  // Removed at exit and when a termination signal ends the process.
  static void RegisterTempClientFile(const std::string& path);
  // The kept connection, replaced when closed or marked.
  Connection& GetHttpClient(std::string_view path);
  // Sends on the kept connection with the 401 loop; raises what the
  // transport raises.
  HttpResponse Send(Connection& connection, const std::string& method, const std::string& request_url,
                    const std::string& content_type, const std::string& data, HttpBodySource* body_source,
                    const std::string& extra_headers, bool use_kerberos,
                    const HttpProgressCallback& on_progress = {});
  std::vector<std::pair<std::string, std::string>> RequestHeaders(const std::string& request_url,
                                                                  const std::string& extra_headers);
  bool OnUnauthorized(::kavo::HttpRequest& request, const HttpResponse& answer);
  bool DoAuthorizeBasic(::kavo::HttpRequest& request, const HttpResponse& answer);
  bool DoAuthorizeNegotiate(::kavo::HttpRequest& request, const HttpResponse& answer);
  std::string FullUrl(const std::string& request_url) const;

  std::string application_name_;
  std::string name_;
  std::string kavo_server_url_;
  std::string url_path_prefix_;
  std::string root_url_;
  std::string config_filename_;
  std::string config_section_;
  std::string server_ca_bundle_ = "1";
  std::string client_certificate_path_;
  std::string client_private_key_path_;
  std::string http_proxy_;
  std::string spn_domain_;
  int32_t default_timeout_ms_ = kDefaultTimeOutMS;
  int32_t http_keep_alive_ms_ = kDefaultKeepAliveMS;
  bool enabled_ = true;
  KavoLoginMethod login_method_ = KavoLoginMethod::wlmAuto;
  bool is_config_updated_ = false;
  bool rebuild_client_ = false;
  std::string temp_dir_;

  // Login state (kavo_server_login.cpp).
  ProcessLocalLock<std::mutex> login_lock_;
  std::string auth_method_;
  bool otp_validated_ = false;
  bool last_login_found_no_server_ = false;
  std::string last_login_refusal_url_;
  std::vector<std::string> roles_;
  std::string server_uuid_;
  std::string edition_;
  std::optional<Json> user_acls_;
  std::optional<Json> global_config_;
  std::unique_ptr<PasswordRules> password_rules_;
  std::optional<std::chrono::steady_clock::time_point> last_availability_ping_;
  OnUserAclsChange on_user_acls_change_;

  std::shared_ptr<KavoSession> session_;
  OnAuthorize on_authorize_;
  OnGetPrivateKeyPassword on_get_private_key_password_;
  OnPrivateKeyError on_private_key_error_;
  OnProxyConnectionRefused on_proxy_connection_refused_;

  ProcessLocalLock<std::recursive_mutex> request_lock_;
  // A request and its 401 handler under way (of this process: in a fork
  // child, those of its parent's threads are not, see ClaimForThisProcess).
  bool busy_ = false;
  bool authorizing_ = false;
  MadeInProcess made_in_;
  // The 401 handler of the last request raised: the server had answered.
  bool authorize_raised_ = false;
  // What the request under way answers a 401 with.
  bool request_uses_kerberos_ = false;
  std::string request_extra_headers_;
  std::string request_url_;
  std::string negotiate_principal_;
  std::unique_ptr<HttpNegotiator> negotiator_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<KavoRepo> server_repo_;

  // Uploads (kavo_server_packages.cpp).
  std::shared_ptr<ProgressNotification> upload_notification_;
  int64_t last_upload_report_ms_ = -1;
  std::function<void()> on_packages_changed_;
};

// True when the server's answer is a JSON object whose "success" is the
// boolean true (1 or "true" are not).
bool IsSuccessAnswer(const Json& answer);

// The error text of a server answer: the <title> of an HTML page (empty
// without one), the "msg" of a JSON document that has one, else the body.
std::string ExtractErrorMessage(std::string_view body);

// `url` without `suffix` at its end (unchanged when it does not end so).
std::string StripUrlSuffix(std::string_view url, std::string_view suffix);

// The repository URL the server's repository rules give the repository
// `repo_name` of an agent at `agent_ip`. Rules (objects with "sequence",
// "repositories", "condition", "value", "negation", "repo_url",
// "no_fallback") are taken by ascending "sequence"; a rule applies when
// `repo_name` is one of its "repositories" and, for the condition "AGENT
// IP", `agent_ip` lies in its "value" (an IPv4 address, or a subnet
// "address/prefix length"), inverted by "negation". The first applying
// rule whose "repo_url" answers a HEAD of `probe_path` (4000 ms, no proxy)
// wins; with "no_fallback", or without `probe_path`, it wins unprobed.
// Else `default_url`. The result is stripped of `suffix`.
std::string SelectRepositoryByRules(const Json& rules, const std::string& agent_ip, const std::string& repo_name,
                                    const std::string& default_url, const std::string& suffix,
                                    const std::string& probe_path);

// A password typed with a one-time code in braces at its end: when `text`
// ends with "{" + 6 characters + "}", `password` is `text` without those 8
// characters and `otp_code` the 6 characters, and the result tells whether
// they are digits. Otherwise `password` is `text`, `otp_code` empty, and the
// result false.
bool SplitPasswordAndOtp(std::string_view text, std::string& password, std::string& otp_code);

// The error of HttpRequest and HttpPostData when the server URL is empty:
// "kavo_server is not defined in your <ini file> ini file".
std::string UndefinedServerMessage();

}  // namespace kavo
