// KavoServer: login, logout and the access rights of the logged-in user.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/identity.h"
#include "clients/kavo_server.h"
#include "clients/oauth2_login.h"
#include "clients/session_state.h"
#include "base/paths.h"
#include "packaging/crypto.h"
#include "packaging/key_creation.h"
#include "packaging/x509.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/html_text.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/termination_cleanup.h"
#include "platform/uri.h"
#include "resources/server_login_messages.h"

namespace kavo {

namespace {

// A refused login's page is reported as text of at most this many bytes.
constexpr size_t kMaxLoginErrorBytes = 200;

constexpr std::string_view kLoginPath = "api/v3/login";

// The refusal text of a login answer: the page as plain text, cut on a
// character boundary so that the message stays valid UTF-8 (it ends up in
// the JSON result document).
std::string LoginErrorText(const HttpResponse& answer) {
  return HtmlToTextPrefix(answer.GetText(), kMaxLoginErrorBytes);
}

// The answer parsed when it is a JSON object whose "success" is true.
std::optional<Json> SuccessfulAnswer(const HttpResponse& answer) {
  // A body that isn't JSON, such as an HTML error page, gives nullopt just like a JSON refusal.
  // The caller then reads the reason from the raw answer through LoginErrorText.
  std::optional<Json> doc = JsonTryParse(answer.GetText());
  if (!doc || !IsSuccessAnswer(*doc)) return std::nullopt;
  return doc;
}

// The pointer leads into `doc`, so it is usable only as long as that document lives unchanged;
// null means the path was not found.
const Json* Member(const Json& doc, std::string_view path) { return JsonFindPath(doc, path); }

// A missing member and one of another JSON type both come back as an empty string, so callers need
// only one test for "nothing usable here".
std::string MemberText(const Json& doc, std::string_view path) {
  const Json* value = JsonFindPath(doc, path);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The comparison is exact and minds case; items that are not strings are passed over instead of
// raising a type error.
bool ArrayHoldsText(const Json& array, std::string_view text) {
  return std::any_of(array.begin(), array.end(),
                     [&](const Json& item) { return item.is_string() && item.get_ref<const std::string&>() == text; });
}

// A temporary client certificate's owner marker, "<base>.pid": the id of
// the process whose key it is, until the files go or are kept for good.
constexpr std::string_view kOwnerMarkerExtension = ".pid";
// What it holds: a process id, so a few bytes.
constexpr FileKind kOwnerMarkerFile{32, "an owner marker"};

// The files of a temporary client certificate: "<base>.crt", "<base>.pem"
// and the owner marker.
constexpr std::string_view kTempClientFileKinds[] = {".crt", ".pem", kOwnerMarkerExtension};

// The base name ("tc-" + 32 hexadecimal digits) that `file_name` begins
// with; empty when it begins otherwise.
std::string_view TempClientBaseOf(std::string_view file_name) {
  constexpr std::string_view kPrefix = "tc-";
  // 3 characters of prefix and 32 digits make 35, so a name of 34 characters or fewer is rejected
  // before substr is reached. The digits must be lowercase: an "A" among them rules the name out.
  constexpr size_t kBaseSize = kPrefix.size() + 32;
  if (file_name.size() < kBaseSize || !file_name.starts_with(kPrefix)) return {};
  const std::string_view base = file_name.substr(0, kBaseSize);
  const std::string_view digits = base.substr(kPrefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }))
    return {};
  // The view points into the caller's `file_name`, which has to outlive it.
  return base;
}

// Removes the temporary client certificates, keys and markers in `folder`
// whose owner process no longer runs: a process killed before its clean-up
// (SIGKILL, a power cut) leaves them. A marker that cannot be read keeps
// its files. The files' own temporaries ("<file>.tmp<pid>_<n>") of writers
// that no longer run go too, marker or not: one killed while it wrote its
// key leaves the key's temporary after its marker is gone.
void RemoveTempClientFilesOfDeadProcesses(const std::string& folder) {
  std::error_code error;
  // Bases are gathered first and deleted after the walk, so the folder does not change under the
  // directory iterator. The error_code forms end the loop on a folder that is missing or
  // unreadable, without throwing.
  std::vector<std::string> dead;
  std::set<std::string> written;  // files some writer left a temporary of
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string_view base = TempClientBaseOf(name);
    if (base.empty()) continue;
    for (const std::string_view kind : kTempClientFileKinds) {
      const std::string file = std::string(base).append(kind);
      // For "<base>.pem.tmp123_1", `file` is "<base>.pem" and the rest begins with ".tmp", so the
      // path of "<base>.pem" is noted. Several temporaries of one file collapse into one entry of
      // the set.
      if (name.size() > file.size() && name.starts_with(file) && name.substr(file.size()).starts_with(".tmp"))
        written.insert(MakePath({folder, file}));
    }
    if (name != std::string(base).append(kOwnerMarkerExtension)) continue;
    try {
      const std::string text(TrimBlanksAndControls(ReadWholeFile(it->path().string(), kOwnerMarkerFile)));
      int64_t pid = 0;
      // Zero and negative numbers name no single process, and the upper bound keeps the cast to
      // pid_t from changing the value. Text that is no number leaves the files alone, like a
      // marker that can't be read.
      if (ParseDecimal(text, pid) && pid > 0 && pid <= INT32_MAX && ProcessIsGone(static_cast<pid_t>(pid)))
        dead.emplace_back(base);
    } catch (const std::exception& e) {
      KAVO_LOG(kDebug, "Owner marker % not read: %", it->path().string(), e.what());
    }
  }
  for (const std::string& base : dead) {
    KAVO_LOG(kInfo, "Removing the temporary client certificate % of a process that has ended", base);
    // The marker is last in kTempClientFileKinds, so it goes after the certificate and the key. If
    // this sweep is itself cut short, the marker is still there and a later sweep can finish the
    // job.
    for (const std::string_view kind : kTempClientFileKinds) {
      const std::string path = MakePath({folder, base + std::string(kind)});
      // The error is ignored on purpose: a certificate may never have been written for this base,
      // and one file that can't be removed must not stop the others.
      std::filesystem::remove(path, error);
    }
  }
  for (const std::string& path : written) RemoveDeadTemporaries(path);
}

}  // namespace

// Splits a password with a one-time code appended in braces. "secret{123456}" has 14 characters:
// the brace is at index 14 - 8 = 6, the password becomes "secret" and the code is the 6 characters
// from index 7, "123456". Text without that ending is handed back whole as the password, with an
// empty code.
bool SplitPasswordAndOtp(std::string_view text, std::string& password, std::string& otp_code) {
  password = std::string(text);
  otp_code.clear();
  if (text.size() < 8 || text[text.size() - 8] != '{' || text.back() != '}') return false;
  password = std::string(text.substr(0, text.size() - 8));
  otp_code = std::string(text.substr(text.size() - 7, 6));
  return std::all_of(otp_code.begin(), otp_code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The marker lies in the folder that the sweep walks and ends in the extension it looks for; both
// have to stay in step with RemoveTempClientFilesOfDeadProcesses.
std::string KavoServer::TempClientOwnerMarkerPath() const {
  std::string file = GetTempClientCertBaseName();
  file += kOwnerMarkerExtension;
  return MakePath({GetUserTempDir(), file});
}

// Two separate registrations: one for the ordinary clean-up of temporary files, one for a
// termination signal. KeepTempClientCertificate has to undo both, since either alone would still
// delete the file.
void KavoServer::RegisterTempClientFile(const std::string& path) {
  RegisterTempFile(path);
  RemoveOnTerminationSignal(path);
}

// Makes a new key pair for `user`, leaves the encrypted key on disk and returns the signing
// request to send to the server. The certificate arrives later, through
// StoreTempClientCertificate.
std::string KavoServer::PrepareTempClientCertificate(const std::string& user) {
  const std::string cert_path = GetTempClientCertPath();
  const std::string key_path = GetTempClientKeyPath();
  // The old pair goes first, so that an earlier certificate can't end up beside a key it was not
  // issued for.
  for (const std::string& path : {cert_path, key_path}) {
    std::error_code error;
    std::filesystem::remove(path, error);
  }
  std::error_code folder_error;
  std::filesystem::create_directories(GetUserTempDir(), folder_error);
  RemoveTempClientFilesOfDeadProcesses(GetUserTempDir());
  // The marker goes first: a key on disk always has its owner named.
  const std::string marker = TempClientOwnerMarkerPath();
  WriteFileAtomic(marker, std::to_string(::getpid()), 0600);
  RegisterTempClientFile(marker);
  // Announced before the key is written, so that a signal arriving between the write and the
  // registration below still removes the file.
  RemoveOnTerminationSignal(key_path);
  // The key password is made up here and is not written to disk by this code; the session holds
  // it. The local copy is wiped on every way out, exceptions included.
  std::string key_password = RandomBytes(24);
  ScopedWipe wipe(key_password);
  ClientCsr csr = CreateClientCsr(user, key_password);
  WriteFileAtomic(key_path, csr.key_pem, 0600);
  WipeSecret(csr.key_pem);
  RegisterTempClientFile(key_path);
  // Stored under the path of the certificate, not of the key: HasUsableClientCertificate looks it
  // up by that path.
  GetSession()->SetPassword(cert_path, key_password);
  return csr.csr_pem;
}

// Takes the pair out of both clean-ups so that it survives the end of the process. Without a
// certificate nothing is changed and the registrations stay in force.
void KavoServer::KeepTempClientCertificate() {
  const std::string cert_path = GetTempClientCertPath();
  if (!IsExistingFile(cert_path)) return;  // a key without certificate is of no use: it goes at exit
  for (const std::string& path : {cert_path, GetTempClientKeyPath()}) {
    UnregisterTempFile(path);
    KeepOnTerminationSignal(path);
  }
  // Without its marker the pair is nobody's to sweep.
  const std::string marker = TempClientOwnerMarkerPath();
  std::error_code error;
  std::filesystem::remove(marker, error);
  UnregisterTempFile(marker);
  KeepOnTerminationSignal(marker);
}

// Whether the current client certificate can serve `user`: it exists and
// loads, is issued to the user (CN, case ignored), is valid today and,
// when it is the temporary one, the session still knows its key password.
bool KavoServer::HasUsableClientCertificate(const std::string& user) {
  const std::string path = GetClientCertificatePath();
  if (path.empty()) return false;
  try {
    const X509CertificatePtr certificate = LoadX509CertificateFromFile(path);
    // The CN is compared in ASCII lower case, so a certificate issued to "Alice" serves the user
    // "alice".
    if (!certificate || AsciiLowerText(certificate->GetCN()) != AsciiLowerText(user) || !certificate->IsDateValid())
      return false;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Client certificate % not usable: %", path, e.what());
    return false;
  }
  // A certificate at any other path passes without the password test. The temporary one is useless
  // once the session has lost the random key password, and a new request is then needed.
  return path != GetTempClientCertPath() || GetSession()->HasPassword(path);
}

// Writes the temporary certificate the server signed; it goes at exit.
void KavoServer::StoreTempClientCertificate(const std::string& pem) {
  if (pem.empty()) return;
  const std::string path = GetTempClientCertPath();
  // A failed write is only logged: the server has already accepted the login, and a missing
  // certificate must not turn that into a failure.
  try {
    WriteFileAtomic(path, pem, 0600);
    RegisterTempClientFile(path);
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Unable to write the client certificate %: %", path, e.what());
  }
}

// User "alice" on host "depot" gives "alice@depot". The key follows the current user and URL, so
// an entry must be removed before either of them changes.
std::string KavoServer::HostPasswordKey() const {
  std::string key = GetUser();
  key += '@';
  key += UrlHost(kavo_server_url_);
  return key;
}

// Sends one login request through a working copy of this object and takes over the user, token,
// cookies and rights only when the answer reports success. On a refusal it returns false with the
// reason in error_message, and `reply` is left untouched.
bool KavoServer::Login(KavoLoginMethod method, std::string& error_message, bool get_token,
                       const std::string& password, const std::string& otp_code, const std::string& certificate_path,
                       Json* reply) {
  error_message.clear();
  KAVO_LOG(kInfo, kRsLoginServerLog, kavo_server_url_, GetUser());
  // Only one login runs at a time. A second caller does not wait: it gets false at once, with an
  // empty error_message and the state of the running login undisturbed.
  std::unique_lock login_lock(login_lock_, std::try_to_lock);
  if (!login_lock.owns_lock()) return false;

  Json request = Json::object();
  std::string login_password;
  std::string login_otp;
  // Whatever happens, no copy of the password outlives the call.
  struct Wipe {
    Json& request;
    std::string& password;
    ~Wipe() {
      if (const auto it = request.find("password"); it != request.end() && it->is_string())
        WipeSecret(it->get_ref<std::string&>());
      WipeSecret(password);
    }
  } wipe{request, login_password};

  // These are reset before the attempt and so stay empty after a refusal. The roles, the rights
  // and the server's identity are replaced only after a successful answer.
  auth_method_.clear();
  global_config_.reset();
  last_login_found_no_server_ = false;
  last_login_refusal_url_.clear();
  const auto refused_by = [this](const HttpResponse& answer) {
    const std::optional<Json> doc = JsonTryParse(answer.GetText());
    // A 404 alone is not enough: a JSON object with a "success" member shows that the server
    // itself replied, even when it is {"success": false}. A 404 with an HTML page counts as no
    // server found.
    last_login_found_no_server_ = answer.status == 404 && !(doc && doc->is_object() && doc->contains("success"));
    last_login_refusal_url_ = answer.url;
  };
  request["user"] = GetUser();
  // The password is searched for an appended code only when no separate code was given. With an
  // explicit otp_code, a password ending in braces is used exactly as it stands.
  if (otp_code.empty() && !password.empty()) {
    SplitPasswordAndOtp(password, login_password, login_otp);
  } else {
    login_password = password;
    login_otp = otp_code;
  }
  if (!login_otp.empty()) request["otp_code"] = login_otp;
  request["get_token"] = get_token;

  // The token or certificate of a token or X509 login is set on this copy and not on the object
  // itself, so a refused attempt does not leave them configured here.
  KavoServer copy(application_name_);
  copy.AssignFrom(*this);

  const std::string user = GetUser();
  bool csr_sent = false;
  // The signing request travels with the login, which spares a second round trip when the server
  // signs it at once. It is left out when a usable certificate is already there.
  if (method != KavoLoginMethod::wlmX509 && method != KavoLoginMethod::wlmOAuth2 && !user.empty() &&
      !HasUsableClientCertificate(user)) {
    request["client_csr"] = PrepareTempClientCertificate(user);
    csr_sent = true;
  }
  // "alice" with a password gives wlmPassword, without one wlmOAuth2. "alice@corp" with a password
  // gives wlmKerberos; without one it gives wlmSessionKerberos if that is the name GetUserAtDomain
  // returns, else wlmOAuth2.
  if (method == KavoLoginMethod::wlmAuto) {
    if (user.find('@') == std::string::npos) {
      method = login_password.empty() ? KavoLoginMethod::wlmOAuth2 : KavoLoginMethod::wlmPassword;
    } else if (!login_password.empty()) {
      method = KavoLoginMethod::wlmKerberos;
    } else if (AsciiLowerText(user) == GetUserAtDomain()) {
      method = KavoLoginMethod::wlmSessionKerberos;
    } else {
      method = KavoLoginMethod::wlmOAuth2;
    }
  }

  // One post of the request on the copy; "password" never stays in the
  // request after it.
  const auto post = [&](bool use_kerberos) {
    ServerRequest login;
    login.path = std::string(kLoginPath);
    login.method = "POST";
    login.data_type = "application/json";
    login.use_kerberos = use_kerberos;
    login.data = JsonToText(request);
    // Runs once HttpRequest has returned or thrown. It clears both the member in `request` and the
    // serialized body, which holds the password a second time.
    struct DropPassword {
      Json& request;
      std::string& data;
      ~DropPassword() {
        if (const auto it = request.find("password"); it != request.end()) {
          if (it->is_string()) WipeSecret(it->get_ref<std::string&>());
          request.erase(it);
        }
        WipeSecret(data);
      }
    } drop{request, login.data};
    return copy.HttpRequest(login);
  };

  HttpResponse answer;
  switch (method) {
    case KavoLoginMethod::wlmPassword:
      request["password"] = login_password;
      answer = post(false);
      break;
    case KavoLoginMethod::wlmKerberos:
    case KavoLoginMethod::wlmSessionKerberos: {
      const std::string host_key = HostPasswordKey();
      // Takes the password out of the session again as soon as this case is left, also when the
      // request throws. `host_key` is declared before it and so outlives it.
      struct RemoveSecret {
        KavoSession& session;
        const std::string& key;
        ~RemoveSecret() { session.RemovePassword(key); }
      } remove{*GetSession(), host_key};
      if (method == KavoLoginMethod::wlmKerberos && !login_password.empty()) {
        request["password"] = login_password;
        // Stored for the duration of the request under the key that GetUserPassword reads.
        GetSession()->SetPassword(host_key, login_password);
      }
      answer = post(true);
      break;
    }
    case KavoLoginMethod::wlmToken:
      // For this method the `password` argument carries the token, which goes to the copy and not
      // into the request body.
      if (!login_password.empty()) copy.SetAuthToken(login_password);
      answer = post(false);
      break;
    case KavoLoginMethod::wlmX509:
      copy.SetClientCertificatePath(certificate_path);
      // The key is expected beside the certificate under the same name: "client.crt" leads to
      // "client.pem".
      copy.SetClientPrivateKeyPath(std::filesystem::path(certificate_path).replace_extension(".pem").string());
      answer = post(false);
      break;
    case KavoLoginMethod::wlmOAuth2:
    case KavoLoginMethod::wlmAuto: {  // the automatic choice above never leaves wlmAuto
      std::string code;
      ScopedWipe wipe_code(code);
      // Without a code nothing is posted to the login path. The reason is then whatever
      // GetOAuth2LoginCode put into error_message, and its refusal is classified like that of an
      // ordinary login.
      if (HttpResponse refusal; !GetOAuth2LoginCode(copy, code, error_message, &refusal)) {
        refused_by(refusal);
        return false;
      }
      // The code takes the place of the password, under a fixed user name. The real name is known
      // only from the answer, where SetUser takes it up.
      request["user"] = std::string(kOAuth2LoginUser);
      request["password"] = code;
      answer = post(false);
      break;
    }
  }

  std::optional<Json> doc = SuccessfulAnswer(answer);
  if (!doc) {
    error_message = LoginErrorText(answer);
    refused_by(answer);
    return false;
  }
  if (reply) *reply = *doc;
  login_method_ = method;
  rebuild_client_ = true;
  auth_method_ = MemberText(*doc, "result.auth_result.auth_method");
  // The name comes from the server and may differ from the one sent. It has to be set before the
  // token is stored, because the token's key is built from GetUser() and ClearAuthentication
  // removes it by that same key.
  SetUser(MemberText(*doc, "result.auth_result.user"));
  const std::string token = MemberText(*doc, "result.token");
  if (!token.empty()) GetSession()->SetPassword(GetTokenKey(GetUser()), token);
  GetSession()->GetCookieManager()->SetCookiesFromHeaders(answer.url, answer.raw_headers);
  const Json* otp_validated = Member(*doc, "result.auth_result.auth_otp_validated");
  // Only a JSON true counts; a missing member or another type means that the code was not
  // validated.
  otp_validated_ = otp_validated && otp_validated->is_boolean() && otp_validated->get<bool>();
  roles_.clear();
  if (const Json* roles = Member(*doc, "result.auth_result.roles"); roles && roles->is_array())
    for (const Json& role : *roles)
      if (role.is_string()) roles_.push_back(role.get<std::string>());
  server_uuid_ = MemberText(*doc, "result.server_uuid");
  edition_ = MemberText(*doc, "result.edition");
  // Without rights in the answer the old ones are dropped, not kept, so GetUserAcls fetches those
  // of the new user at first need.
  if (const Json* acls = Member(*doc, "result.user_acls"); acls && acls->is_object())
    user_acls_ = *acls;
  else
    user_acls_.reset();
  const std::string signed_certificate = MemberText(*doc, "result.client_certificate");
  if (csr_sent && !signed_certificate.empty()) {
    StoreTempClientCertificate(signed_certificate);
  } else if (GetClientCertificatePath().empty()) {
    Json temp_request = {{"client_csr", PrepareTempClientCertificate(GetUser())}};
    Json temp_answer;
    if (copy.JsonPostDV(temp_answer, "api/v3/get_temp_client_cert", {}, temp_request) &&
        temp_answer.is_object() && temp_answer.value("success", false))
      StoreTempClientCertificate(MemberText(temp_answer, "result.client_certificate"));
  }
  error_message.clear();
  return true;
}

// Forgets the login on this side only, without asking the server. The session entries are removed
// by keys built from the current user and URL, so this must run before those are changed.
void KavoServer::ClearAuthentication() {
  server_uuid_.clear();
  edition_.clear();
  user_acls_.reset();
  auth_method_.clear();
  global_config_.reset();
  const std::shared_ptr<KavoSession> session = GetSession();
  // HostPasswordKey needs the host of the URL, so the entry is looked for only when the URL can be
  // parsed.
  if (ParseUri(kavo_server_url_)) session->RemovePassword(HostPasswordKey());
  session->RemovePassword(GetTokenKey(GetUser()));
  session->GetCookieManager()->ClearForURL(kavo_server_url_);
  // The error_code form lets a file that was never made, or is already gone, pass without an
  // exception.
  for (const std::string& path : {GetTempClientCertPath(), GetTempClientKeyPath(), TempClientOwnerMarkerPath()}) {
    std::error_code error;
    std::filesystem::remove(path, error);
  }
  rebuild_client_ = true;
}

// The server is told first, because the request needs the credentials that ClearAuthentication
// then removes. An unreachable server is only logged, so the local state is cleared either way.
void KavoServer::Logout() {
  if (!kavo_server_url_.empty() && !GetUser().empty()) {
    try {
      JsonGet("api/v3/logout");
    } catch (const std::exception& e) {
      KAVO_LOG(kDebug, "Logout: %", e.what());
    }
  }
  ClearAuthentication();
}

std::string KavoServer::GetUserPassword() const {
  std::string password;
  if (session_ && ParseUri(kavo_server_url_) && session_->GetPassword(HostPasswordKey(), password)) return password;
  throw EKavoException(std::string(kRsNoPasswordAvailableYet));
}

// --- access rights -----------------------------------------------------------

Json KavoServer::GetUserAclsDV() {
  KAVO_LOG_SCOPE("TKavoServer.GetUserAclsDV");
  Json doc;
  if (JsonGetDV(doc, "api/v3/get_current_user_acls") && doc.is_object() && doc.value("success", false) &&
      doc.contains("result"))
    return doc["result"];
  return Json::object();
}

// The same as GetUserAclsDV for a named user, with the same empty object on failure.
Json KavoServer::GetUserAclsDVFor(const std::string& user_name) {
  KAVO_LOG_SCOPE("TKavoServer.GetUserAclsDV");
  Json doc;
  if (JsonGetDV(doc, "api/v3/get_user_acls", {"username", user_name}) && doc.is_object() &&
      doc.value("success", false) && doc.contains("result"))
    return doc["result"];
  return Json::object();
}

// Replaces the cached rights with those of the server. On a failure it returns false and the
// earlier rights stay in force.
bool KavoServer::ReloadUserAcls() {
  KAVO_LOG_SCOPE("ReloadUserAcls");
  const std::lock_guard lock(request_lock_);
  try {
    const Json answer = JsonGet("api/v3/get_current_user_acls");
    if (!answer.is_object() || !answer.value("success", false)) return false;
    // An answer without "result" is stored as JSON null. The cache then counts as filled, and the
    // is_object tests in the access checks deny.
    const Json next = answer.contains("result") ? answer["result"] : Json();
    // The handler is told only of a real change, judged on the serialized text, and not of the
    // first load. It runs with request_lock_ held and before the assignment, so user_acls_ still
    // has the old rights at that moment.
    if (user_acls_ && JsonToText(*user_acls_) != JsonToText(next) && on_user_acls_change_)
      on_user_acls_change_(*this, *user_acls_, next);
    user_acls_ = next;
    return true;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "ReloadUserAcls: %", e.what());
    return false;
  }
}

// Loads the rights on first use. After a failed load an empty object is cached, so rights are
// denied without a new request on every check, until a reload or login replaces it. The reference
// is valid only until user_acls_ is next replaced or reset.
const Json& KavoServer::GetUserAcls() {
  if (!user_acls_ && !ReloadUserAcls()) user_acls_ = Json::object();
  return *user_acls_;
}

bool KavoServer::HasUserAcl(std::string_view target, std::string_view acl) {
  if (GetUser().empty()) return false;
  // "admin" on the target implies every other right. The recursion goes one level deep, since the
  // inner call asks for "admin" itself.
  if (acl != "admin" && HasUserAcl(target, "admin")) return true;
  const Json& acls = GetUserAcls();
  if (!acls.is_object()) return false;
  const auto entry = acls.find(std::string(acl));
  if (entry == acls.end()) return false;
  // A boolean applies whatever the target is, so it is tested first: false denies even when no
  // target is named.
  if (entry->is_boolean()) return entry->get<bool>();
  // Without a target the question is whether the right is held at all, and the presence of the
  // entry answers it.
  if (target.empty()) return true;
  // With the entry ["lab", "office"], the target "lab" passes and "lab2" does not. Only a lone "*"
  // stands for all targets; no other pattern is expanded here, unlike in CanEditPackage.
  return entry->is_array() && (ArrayHoldsText(*entry, target) || ArrayHoldsText(*entry, "*"));
}

// One match is enough: a single target with "admin", or a single listed target under one of the
// names in `acls`. It does not show that the user has the right on all the targets.
bool KavoServer::HasAnyUserAcl(const std::vector<std::string>& targets, const std::vector<std::string>& acls) {
  if (targets.empty() ? HasUserAcl({}, "admin")
                      : std::any_of(targets.begin(), targets.end(),
                                    [this](const std::string& t) { return HasUserAcl(t, "admin"); }))
    return true;
  const Json& object = GetUserAcls();
  if (!object.is_object()) return false;
  for (const std::string& name : acls) {
    const auto entry = object.find(name);
    if (entry == object.end()) continue;
    if (entry->is_boolean()) return entry->get<bool>();
    if (targets.empty()) return true;
    if (!entry->is_array()) continue;
    if (ArrayHoldsText(*entry, "*")) return true;
    if (std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return ArrayHoldsText(*entry, t); }))
      return true;
  }
  return false;
}

bool KavoServer::CanEditPackage(std::string_view kind, std::string_view package_name) {
  if (HasUserAcl({}, "admin")) return true;
  const Json& object = GetUserAcls();
  if (!object.is_object()) return false;
  // The kind is part of the right's name: "base" leads to "edit_base_package".
  std::string name = "edit_";
  name += kind;
  name += "_package";
  const auto entry = object.find(name);
  if (entry == object.end()) return false;
  if (entry->is_boolean()) return entry->get<bool>();
  // An empty package name asks whether the user may edit packages of this kind at all, which a
  // non-boolean entry is enough to confirm.
  if (package_name.empty()) return true;
  if (!entry->is_array()) return false;
  // With the entry ["lib-*", "tool"], "lib-zip" passes by the mask and "tool" by equality, while
  // "tools" matches neither.
  return std::any_of(entry->begin(), entry->end(), [&](const Json& item) {
    if (!item.is_string()) return false;
    const std::string& pattern = item.get_ref<const std::string&>();
    // "*" any run ("**" too), "?" one character; "[" is no set here.
    return pattern == "*" || pattern == package_name || MatchesMask(package_name, pattern, false);
  });
}

}  // namespace kavo
