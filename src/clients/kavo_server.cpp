/*
 * Keeps the settings of one server, holds a single HTTP transport built from them, and sends
 * requests through it. Settings come from an ini file, a JSON document or another instance;
 * setters whose value shapes the transport raise rebuild_client_, and GetHttpClient then drops the
 * old transport before the next request. The JSON calls run through HttpRequest or HttpPostData,
 * which both take request_lock_, get the client and hand over to Send. Send records the request's
 * details first, because the transport may call back on a 401 and the login handlers rebuild the
 * headers from them. Tokens, passwords and cookies live in the session, which several instances
 * can share.
 */
#include "clients/kavo_server.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "clients/kavo_repo.h"
#include "clients/session_state.h"
#include "packaging/crypto.h"
#include "packaging/server_chain.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/format.h"
#include "platform/gssapi_loader.h"
#include "platform/http_hooks.h"
#include "platform/http_negotiate.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/uri.h"
#include "resources/http_messages.h"

namespace kavo {

namespace {

// What a document without the section reads as: made as the program
// starts, not on first use (a request's thread, without the interpreter's
// lock, may be the first while another forks).
const Json kEmptyObject = Json::object();

constexpr std::string_view kGlobalSection = "global";

// "section, else global": the key of `section` when present, else that of
// "global", else `current`.
std::string ReadSectionElseGlobal(const ZuvIniFile& ini, std::string_view section, std::string_view key,
                                  const std::string& current) {
  // Presence is tested before reading, because a default handed to ReadString could not tell a
  // missing key from one that equals the default. With "http_proxy" only under "global", a named
  // section gets the global value.
  if (ini.ValueExists(section, key)) return ini.ReadString(section, key, current);
  if (ini.ValueExists(kGlobalSection, key)) return ini.ReadString(kGlobalSection, key, current);
  return current;
}

int32_t ReadIntSectionElseGlobal(const ZuvIniFile& ini, std::string_view section, std::string_view key,
                                 int32_t current) {
  if (ini.ValueExists(section, key)) return ini.ReadInteger(section, key, current);
  if (ini.ValueExists(kGlobalSection, key)) return ini.ReadInteger(kGlobalSection, key, current);
  return current;
}

// Header lines ("Name: value", CR LF or LF separated) as pairs.
HttpHeaders HeaderPairs(std::string_view text) {
  // Lines without a colon or with an empty name are skipped, and only leading spaces are cut from
  // a value. "X-A:  1\r\nbad\n" gives the single pair ("X-A", "1").
  HttpHeaders headers;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed empties the rest, which is what ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both read as an empty string.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (AsciiLowerText(key) == AsciiLowerText(name)) return value;
  return {};
}

// Clears `flag` on every way out of a scope.
class FlagScope {
 public:
  // The destructor writes false, not the former value, so scopes on the same flag must not nest:
  // the inner one would clear it too early. Callers test the flag before they open a scope. The
  // flag must outlive the scope.
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

// The status is assigned after SetFromError, so the code chosen by the caller is the one that
// stays.
HttpResponse ClientSideFailure(const std::string& url, int status, const std::exception& error) {
  HttpResponse response;
  response.SetFromError(url, error);
  response.status = status;
  return response;
}

}  // namespace

std::string UndefinedServerMessage() { return FormatStr(kRsUndefKavoSrvInIni, KavoIniFilename()); }

// The kept connection and the options it was made with.
struct KavoServer::Connection {
  // Kept next to the transport so that HttpRequest can drop the client certificate and build a
  // second transport from otherwise equal options.
  HttpTransportOptions options;
  std::unique_ptr<HttpTransport> transport;
};

KavoServer::KavoServer(std::string application_name) : application_name_(std::move(application_name)) {
  on_get_private_key_password_ = DefaultOnGetPrivateKeyPassword();
  on_private_key_error_ = DefaultOnPrivateKeyError();
  SetGssapiLibraryPath(MakePath({KavoBaseDir(), "lib", "libgssapi_krb5.so"}));
}

KavoServer::~KavoServer() {
  // The connection goes first: its callbacks hold a pointer to this object, and its options may
  // name a CA bundle inside the folder removed below.
  connection_.reset();
  if (!temp_dir_.empty()) {
    try {
      RemoveTree(temp_dir_);
    } catch (const std::exception& e) {
      // Only logged, since an exception that left a destructor would end the program.
      KAVO_LOG(kWarning, "Cannot remove the folder %: %", temp_dir_, e.what());
    }
  }
}

// --- KavoHttpContext -----------------------------------------------------------

std::string KavoServer::GetClientCertificatePath() const {
  // A configured path takes precedence over the temporary one. If it names no file the result is
  // empty; the temporary certificate is not tried instead.
  std::string path = client_certificate_path_.empty() ? GetTempClientCertPath() : client_certificate_path_;
  return IsExistingFile(path) ? path : std::string();
}

std::string KavoServer::GetClientPrivateKeyPath() const {
  // Checked apart from the certificate, so one of the two can be empty while the other is not.
  std::string path = client_private_key_path_.empty() ? GetTempClientKeyPath() : client_private_key_path_;
  return IsExistingFile(path) ? path : std::string();
}

std::shared_ptr<KavoSession> KavoServer::GetSession() {
  // Made on first use. The const methods cannot create it and treat a null session as "no user, no
  // token".
  if (!session_) session_ = std::make_shared<KavoSession>();
  return session_;
}

std::string KavoServer::GetAuthToken() const {
  const std::string user = GetUser();
  // The token is stored in the session like a password, under a key for this server and user. It
  // stays empty without a session, a user or an entry.
  std::string token;
  if (session_ && !user.empty()) session_->GetPassword(GetTokenKey(user), token);
  return token;
}

void KavoServer::SetClientCertificatePath(const std::string& path) {
  if (path == client_certificate_path_) return;
  client_certificate_path_ = path;
  // Two separate marks: the settings differ from what was loaded or saved, and the live transport
  // is out of date. The early return above keeps the connection open when the same value is set
  // again.
  is_config_updated_ = rebuild_client_ = true;
}

void KavoServer::SetClientPrivateKeyPath(const std::string& path) {
  if (path == client_private_key_path_) return;
  client_private_key_path_ = path;
  is_config_updated_ = rebuild_client_ = true;
}

void KavoServer::SetHttpProxy(const std::string& proxy) {
  if (proxy == http_proxy_) return;
  http_proxy_ = proxy;
  is_config_updated_ = rebuild_client_ = true;
}

void KavoServer::SetServerCABundle(const std::string& value) {
  if (value == server_ca_bundle_) return;
  // The text is either a switch ("0" or "1") or the path of a bundle file, so it must not be
  // handled as a path without a check.
  server_ca_bundle_ = value;
  is_config_updated_ = rebuild_client_ = true;
}

void KavoServer::SetDefaultTimeOutMS(int32_t timeout_ms) {
  if (timeout_ms == default_timeout_ms_) return;
  default_timeout_ms_ = timeout_ms;
  is_config_updated_ = true;
}

void KavoServer::SetSPNDomain(const std::string& domain) {
  if (domain == spn_domain_) return;
  spn_domain_ = domain;
  // No rebuild is needed: HttpRequest works out the Kerberos principal from this value anew for
  // each request that uses Kerberos.
  is_config_updated_ = true;
}

void KavoServer::SetSession(std::shared_ptr<KavoSession> session) {
  // Compares the pointers, not the contents. The session is not a saved setting, so
  // is_config_updated_ is left alone.
  if (session == session_) return;
  session_ = std::move(session);
  rebuild_client_ = true;
}

void KavoServer::SetAuthToken(const std::string& token) {
  const std::string user = GetUser();
  // Without a session or a user there is no key to store under, and the token is dropped silently.
  // The key depends on both the URL and the user, so set those first.
  if (!session_ || user.empty()) return;
  if (token.empty())
    session_->RemovePassword(GetTokenKey(user));
  else
    session_->SetPassword(GetTokenKey(user), token);
}

// --- settings ------------------------------------------------------------------

void KavoServer::SetKavoServerURL(const std::string& url) {
  if (url == kavo_server_url_) return;
  std::string stored = url;
  while (!stored.empty() && stored.back() == '/') stored.pop_back();
  kavo_server_url_ = std::move(stored);
  is_config_updated_ = rebuild_client_ = true;
  // The two parts are used together, the prefix by BuildRequestURL and the root by FullUrl, so
  // both change with the URL. A URL that does not parse clears both, which keeps parts of the
  // former server out of later requests.
  if (const std::optional<Uri> uri = ParseUri(kavo_server_url_)) {
    url_path_prefix_ = uri->path;
    root_url_ = uri->Root();
  } else {
    url_path_prefix_.clear();
    root_url_.clear();
  }
}

const std::string& KavoServer::GetName() {
  // Worked out once and then kept. It stays empty while no URL is set, so a later call can still
  // fill it.
  if (name_.empty() && !kavo_server_url_.empty()) name_ = UrlToCacheKey(kavo_server_url_);
  return name_;
}

KavoRepo& KavoServer::GetServerRepo() {
  if (!server_repo_) {
    auto repo = std::make_unique<KavoRepo>();
    repo->SetSession(GetSession());
    if (!config_filename_.empty())
      repo->LoadFromIni(config_filename_, config_section_.empty() ? std::string("global") : config_section_);
    if (repo->GetConfiguredRepoURL().empty() && !kavo_server_url_.empty()) {
      const std::optional<Uri> uri = ParseUri(kavo_server_url_);
      if (uri && uri->path != "kavo") repo->SetRepoURL(MakeUrlPath({kavo_server_url_, "kavo"}));
    }
    // Stored only when fully set up, so an exception while loading leaves nothing half made and
    // the next call starts again.
    server_repo_ = std::move(repo);
  }
  // Passed on at each call, not just at creation: the temporary paths depend on the current user,
  // and the files may have appeared since.
  server_repo_->SetClientPrivateKeyPath(GetClientPrivateKeyPath());
  server_repo_->SetClientCertificatePath(GetClientCertificatePath());
  return *server_repo_;
}

Json KavoServer::AsDocVariant() {
  // A summary, not a counterpart of LoadFromJson: proxy, timeout and client certificate are left
  // out, and the name and UUID given here are not read back there.
  Json doc = Json::object();
  doc["name"] = GetName();
  doc["kavo_server"] = kavo_server_url_;
  doc["verify_cert"] = server_ca_bundle_;
  doc["server_uuid"] = server_uuid_;
  doc["spn_domain"] = spn_domain_;
  return doc;
}

std::string KavoServer::GetUser() const { return session_ ? session_->GetSessionUser() : std::string(); }

void KavoServer::SetUser(const std::string& user) {
  // The user is part of the temporary certificate's name and of the token key, so a change calls
  // for a new connection. GetSession is used below because the session may not exist yet.
  if (user == GetUser()) return;
  GetSession()->SetSessionUser(user);
  rebuild_client_ = true;
}

void KavoServer::ResetSettings(std::string_view ca_bundle) {
  // Goes through the setters so that the rebuild and change marks follow only from values that
  // really differ. The SPN domain, keep-alive time and enabled state are not touched here.
  SetKavoServerURL({});
  SetHttpProxy({});
  SetClientCertificatePath({});
  SetClientPrivateKeyPath({});
  SetServerCABundle(std::string(ca_bundle));
  SetDefaultTimeOutMS(kDefaultTimeOutMS);
}

void KavoServer::LoadFromIni(const std::string& ini_filename, const std::string& section_name, bool reset) {
  const std::string section = section_name.empty() ? std::string(kGlobalSection) : section_name;
  if (reset) {
    ResetSettings("1");
    SetSPNDomain({});
    enabled_ = true;
  }
  const ZuvIniFile ini(ini_filename);
  // The current value serves as the default, so without a reset a missing key keeps what was
  // there. The client certificate, its key, the SPN domain and "enabled" work differently: their
  // defaults are fixed, so a missing key clears them, or enables the server.
  SetKavoServerURL(ini.ReadString(section, "kavo_server", kavo_server_url_));
  SetHttpProxy(ReadSectionElseGlobal(ini, section, "http_proxy", http_proxy_));
  // The proxy needs consent in this very section. With "http_proxy" under "global" and no
  // "use_http_proxy_for_server" here, the value just read is dropped again.
  if (!ini.ReadBool(section, "use_http_proxy_for_server", false)) SetHttpProxy({});
  SetServerCABundle(ReadSectionElseGlobal(ini, section, "verify_cert", server_ca_bundle_));
  SetDefaultTimeOutMS(ReadIntSectionElseGlobal(ini, section, "timeout", default_timeout_ms_));
  http_keep_alive_ms_ = ReadIntSectionElseGlobal(ini, section, "http_keep_alive_ms", http_keep_alive_ms_);
  SetClientCertificatePath(ini.ReadString(section, "client_certificate", ""));
  SetClientPrivateKeyPath(ini.ReadString(section, "client_private_key", ""));
  enabled_ = ini.ReadBool(section, "enabled", true);
  SetSPNDomain(ini.ReadString(section, "spn_domain", ""));
  // The setters above have raised the mark, but the values now match the file. rebuild_client_
  // stays as they left it, so the next request uses the new settings.
  is_config_updated_ = false;
  // Remembered as the defaults of SaveToIni and as the source GetServerRepo loads the repository
  // from.
  config_filename_ = ini_filename;
  config_section_ = section;
}

void KavoServer::SaveToIni(const std::string& ini_filename, const std::string& section_name) {
  // Empty arguments mean the file and section last loaded, then "global" when no section is known.
  const std::string file = ini_filename.empty() ? config_filename_ : ini_filename;
  std::string section = section_name.empty() ? config_section_ : section_name;
  if (section.empty()) section = kGlobalSection;
  ZuvIniFile ini(file);
  IniWriteStringIfChanged(ini, section, "kavo_server", kavo_server_url_, "");
  // An empty proxy is not written, so an older entry may stay in the file. The flag below is what
  // turns it off, as LoadFromIni drops the proxy when that flag is false.
  if (!http_proxy_.empty()) IniWriteStringIfChanged(ini, section, "http_proxy", http_proxy_, "");
  IniWriteBoolIfChanged(ini, section, "use_http_proxy_for_server", !http_proxy_.empty(), false);
  IniWriteStringIfChanged(ini, section, "verify_cert", server_ca_bundle_, "1");
  IniWriteStringIfChanged(ini, section, "spn_domain", spn_domain_, "");
  IniWriteStringIfChanged(ini, section, "client_certificate", client_certificate_path_, "");
  IniWriteStringIfChanged(ini, section, "client_private_key", client_private_key_path_, "");
  IniWriteIntegerIfChanged(ini, section, "timeout", default_timeout_ms_, kDefaultTimeOutMS);
  is_config_updated_ = false;
}

void KavoServer::LoadFromJson(const Json& doc, std::string_view path, bool reset) {
  // Verification stays on after a reset: a document without "verify_cert"
  // must not turn it off (an empty value would read as "no verification").
  if (reset) ResetSettings("1");
  // A path that leads to nothing, or to something other than an object, falls back to the shared
  // empty object. No member is then found and no setting is applied. The pointer stays valid
  // because that object lives as long as the program.
  const Json* node = &doc;
  if (!path.empty()) {
    node = JsonFindPath(doc, path);
    if (!node || !node->is_object()) node = &kEmptyObject;
  }
  auto member = [node](std::string_view name) { return JsonFindPath(*node, name); };
  if (const Json* value = member("kavo_server")) SetKavoServerURL(JsonValueToText(*value));
  if (const Json* value = member("http_proxy")) SetHttpProxy(JsonValueToText(*value));
  // A missing flag keeps the proxy here, whereas LoadFromIni drops it: only an explicit false
  // removes it.
  if (member("use_http_proxy_for_server") && !JsonGetBool(*node, "use_http_proxy_for_server", true))
    SetHttpProxy({});
  if (const Json* value = member("verify_cert")) {
    const std::string text = JsonValueToText(*value);
    // Three cases: a plain switch is taken as it is; an empty text or this installation's own
    // system bundle becomes "1"; other text names a bundle from elsewhere, whose contents must
    // come with the document.
    if (text == "0" || text == "1") {
      SetServerCABundle(text);
    } else if (text.empty() || text == GetSystemCABundlePath(KavoBaseDir())) {
      SetServerCABundle("1");
    } else {
      // A bundle carried in the document itself, under its own file name.
      std::string name = text.substr(text.find_last_of("/\\") == std::string::npos ? 0 : text.find_last_of("/\\") + 1);
      // The extension is cut whatever its case and then added in lower case: "C:\certs\My.CRT"
      // becomes "My.CRT", then "My", then "My.crt". A name without the extension gains it.
      if (name.size() >= 4 && AsciiLowerText(name.substr(name.size() - 4)) == ".crt") name.resize(name.size() - 4);
      name += ".crt";
      // The folder belongs to this object and is removed by its destructor, so the bundle path set
      // below lasts no longer than the object does.
      const std::string folder = MakePath({GetTempDir(), "server"});
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) throw EKavoException(FormatUtf8("Cannot create the folder %: %", folder, error.message()));
      const std::string bundle = MakePath({folder, name});
      // The contents are looked up from the root of the document, not from the node `path` led to,
      // and under the full original text rather than the shortened file name.
      WriteFileAtomic(bundle, JsonValueToText(JsonMember(JsonMember(doc, "server_certificates"), text)), 0600,
                      ExistingFileMode::kReplace);
      SetServerCABundle(bundle);
    }
  }
  // A value that gives no 32-bit number leaves the current timeout in place.
  if (const Json* value = member("timeout"))
    if (const std::optional<int32_t> ms = JsonInt32Setting(*value, "timeout")) SetDefaultTimeOutMS(*ms);
  if (const Json* value = member("http_keep_alive_ms"))
    if (const std::optional<int32_t> ms = JsonInt32Setting(*value, "http_keep_alive_ms")) http_keep_alive_ms_ = *ms;
  if (const Json* value = member("client_certificate")) SetClientCertificatePath(JsonValueToText(*value));
  if (const Json* value = member("client_private_key")) SetClientPrivateKeyPath(JsonValueToText(*value));
  if (const Json* value = member("spn_domain")) SetSPNDomain(JsonValueToText(*value));
  // Settings from a document have not been written to an ini file, so they count as changed even
  // when each equals the former value.
  is_config_updated_ = true;
}

void KavoServer::AssignFrom(KavoServer& other) {
  SetOnGetPrivateKeyPassword(other.GetOnGetPrivateKeyPassword());
  SetOnPrivateKeyError(other.GetOnPrivateKeyError());
  SetOnProxyConnectionRefused(other.GetOnProxyConnectionRefused());
  SetOnAuthorize(other.GetOnAuthorize());
  // GetSession creates the other's session if it has none, which is why `other` is not const. Both
  // objects then share it, so a login or cookie gained through one serves the other.
  SetSession(other.GetSession());
  SetKavoServerURL(other.GetKavoServerURL());
  SetHttpProxy(other.GetHttpProxy());
  SetServerCABundle(other.GetServerCABundle());
  SetDefaultTimeOutMS(other.GetDefaultTimeOutMS());
  http_keep_alive_ms_ = other.GetHttpKeepAliveMS();
  // The getter resolves the path, so a temporary certificate of the other object becomes an
  // explicit path here. Its name is derived from the other's application name and URL and need not
  // match what this object would derive.
  SetClientCertificatePath(other.GetClientCertificatePath());
  SetClientPrivateKeyPath(other.GetClientPrivateKeyPath());
  SetSPNDomain(other.GetSPNDomain());
  application_name_ = other.GetApplicationName();
}

std::string KavoServer::GetTokenKey(const std::string& user) const {
  // The key is "token_", the URL's hash in hexadecimal, "_" and the user. The same user on two
  // servers thus has two tokens, and changing the URL makes the former token unreachable until it
  // is set back.
  std::string key = "token_";
  key += Sha256Hex(kavo_server_url_);
  key += '_';
  key += user;
  return key;
}

std::string KavoServer::GetTempClientCertBaseName() const {
  // Process id, application, URL and user together pick the file, so processes running side by
  // side do not share one. The certificate and key paths both start from this name, which keeps
  // the pair together.
  const std::string identity =
      FormatUtf8("%#%#%#%", static_cast<int64_t>(getpid()), application_name_, kavo_server_url_, GetUser());
  std::string name = "tc-";
  name += Md5Hex(identity);
  return name;
}

std::string KavoServer::GetTempClientCertPath() const {
  std::string file = GetTempClientCertBaseName();
  file += ".crt";
  return MakePath({GetUserTempDir(), file});
}

std::string KavoServer::GetTempClientKeyPath() const {
  std::string file = GetTempClientCertBaseName();
  file += ".pem";
  return MakePath({GetUserTempDir(), file});
}

const std::string& KavoServer::GetTempDir() {
  // Made on first use and reused. The destructor relies on the name being empty when no folder was
  // made.
  if (temp_dir_.empty()) temp_dir_ = UniqueTempDir({}, "srv-", true, true);
  return temp_dir_;
}

// --- requests ------------------------------------------------------------------

std::string RequestArgsQuery(const RequestArgs& args) {
  // A single argument is a ready-made query and goes out unencoded; the caller must have encoded
  // it. Otherwise names and values alternate, and an odd last name gets an empty value: {"a", "1",
  // "b"} gives "a=1&b=".
  if (args.size() == 1) return args[0];
  std::string query;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i > 0) query += '&';
    query += UriEncode(args[i]);
    query += '=';
    if (i + 1 < args.size()) query += UriEncode(args[i + 1]);
  }
  return query;
}

std::string KavoServer::BuildRequestURL(std::string_view path, const RequestArgs& args) const {
  // The result is relative to the server's root; FullUrl adds that part. With the prefix "base",
  // the path "list" and {"a", "1"} give "base/list?a=1", while "list?x=2" gives
  // "base/list?x=2&a=1". A path that ends in '?' or '&' gets no further separator.
  std::string url = url_path_prefix_.empty() ? std::string(path) : MakeUrlPath({url_path_prefix_, path});
  const std::string query = RequestArgsQuery(args);
  if (query.empty()) return url;
  // A path that carries a query of its own gets the pairs after it.
  if (args.size() == 1 || url.empty() || (url.back() != '?' && url.back() != '&'))
    url += args.size() != 1 && url.find('?') != std::string::npos ? '&' : '?';
  url += query;
  return url;
}

std::string KavoServer::FullUrl(const std::string& request_url) const { return MakeUrlPath({root_url_, request_url}); }

std::string KavoServer::GetCookieHeader(std::string_view url, std::string_view extra_headers) {
  // Cookies are chosen by the full URL, so the relative one is completed first.
  std::string header = GetSession()->GetCookieManager()->GetCookieHeader(MakeUrlPath({root_url_, url}));
  if (extra_headers.empty()) return header;
  if (!header.empty()) header += "\r\n";
  while (!extra_headers.empty()) {
    const size_t end = extra_headers.find("\r\n");
    const std::string_view line = extra_headers.substr(0, end);
    extra_headers = end == std::string_view::npos ? std::string_view() : extra_headers.substr(end + 2);
    // The session is the source of cookies; a line passed by the caller would otherwise send a
    // second Cookie header.
    if (line.starts_with("Cookie:")) continue;
    header.append(line);
    header += "\r\n";
  }
  return header;
}

HttpHeaders KavoServer::RequestHeaders(const std::string& request_url, const std::string& extra_headers) {
  // Built from the session's current state on each call. The login handlers depend on this: they
  // call it again to pick up cookies and tokens stored since the first try.
  HttpHeaders headers = HeaderPairs(GetCookieHeader(request_url, extra_headers));
  std::string token = GetAuthToken();
  if (!token.empty()) {
    std::string value = "Bearer ";
    value += token;
    headers.emplace_back("Authorization", std::move(value));
    WipeSecret(token);
  }
  return headers;
}

KavoServer::Connection& KavoServer::GetHttpClient(std::string_view path) {
  KAVO_LOG_SCOPE("TKavoServer.GetHttpClient(%)", path);
  // The one place where a stale transport is replaced. The caller holds request_lock_, and the
  // reference returned is good until a later call finds the mark raised.
  if (connection_ && rebuild_client_) connection_.reset();
  rebuild_client_ = false;
  if (!connection_) {
    const std::optional<Uri> uri = ParseUri(kavo_server_url_);
    // HttpRequest turns this into an error response; HttpPostData lets it through to its caller.
    if (!uri) throw EKavoException(std::string(kRsNoKavoServerUrl));
    url_path_prefix_ = uri->path;
    auto connection = std::make_unique<Connection>();
    HttpTransportOptions& options = connection->options;
    options = TransportOptionsForContext(*this, kavo_server_url_);
    // A proxy setting that does not parse as a URL means a direct connection.
    if (!ParseUri(http_proxy_)) options.proxy.clear();
    // Both callbacks capture this object. That holds because the connection is a member and is
    // released in the destructor.
    options.tls.key_password = [this](const std::string& certificate, const std::string& key) {
      return DoGetPrivateKeyPassword(certificate, key);
    };
    options.keep_alive_ms = http_keep_alive_ms_;
    options.max_redirects = 1;
    options.accept_gzip = true;
    // The scheme is looked up when the 401 arrives, not when the transport is made, so one
    // connection serves both Basic and Kerberos requests. The flag set on an exception tells
    // HttpRequest that the login failed and not the transfer.
    options.on_authorize = [this](::kavo::HttpRequest& request, const HttpResponse& answer) {
      try {
        return request_uses_kerberos_ ? DoAuthorizeNegotiate(request, answer) : DoAuthorizeBasic(request, answer);
      } catch (const std::exception&) {
        authorize_raised_ = true;
        throw;
      }
    };
    connection->transport = std::make_unique<HttpTransport>(options);
    // Stored last: if building the transport throws, connection_ stays null and the next call
    // tries again, although rebuild_client_ is already cleared.
    connection_ = std::move(connection);
  }
  return *connection_;
}

HttpResponse KavoServer::Send(Connection& connection, const std::string& method, const std::string& request_url,
                              const std::string& content_type, const std::string& data, HttpBodySource* body_source,
                              const std::string& extra_headers, bool use_kerberos,
                              const HttpProgressCallback& on_progress) {
  // These members must be set before the transport runs, because on_authorize reads them in the
  // middle of the send. The negotiator goes too: its exchange belongs to a single request.
  request_uses_kerberos_ = use_kerberos;
  request_url_ = request_url;
  request_extra_headers_ = extra_headers;
  negotiator_.reset();
  ::kavo::HttpRequest request;
  request.method = method;
  request.url = FullUrl(request_url);
  request.headers = RequestHeaders(request_url, extra_headers);
  // Other methods send no body even when data is given. A body source takes precedence over
  // `data`, and a multipart one supplies its own content type because that carries the boundary
  // used in the body.
  if (method == "POST" || method == "PUT") {
    request.body_source = body_source;
    if (!body_source) request.body = data;
    const auto* multipart = dynamic_cast<const HttpMultipartBody*>(body_source);
    request.content_type = multipart ? multipart->ContentType() : content_type;
  }
  // The server answers with JSON documents: only a streamed upload may
  // take longer than the small-answer limit (downloads go to KavoWget).
  request.small_answer = body_source == nullptr;
  request.on_progress = on_progress;
  return connection.transport->Send(request);
}

HttpResponse KavoServer::HttpRequest(const ServerRequest& request) {
  KAVO_LOG_SCOPE("TKavoServer.HttpRequest URL %/%", kavo_server_url_, request.path);
  if (kavo_server_url_.empty()) throw EKavoException(UndefinedServerMessage());
  const std::lock_guard lock(request_lock_);
  if (!made_in_.Here()) {
    // A fork child: a request of the parent that was under way is not in
    // this process.
    busy_ = authorizing_ = false;
    made_in_.Claim();
  }
  HttpResponse response;
  const std::string request_url = BuildRequestURL(request.path, request.args);
  // A call made from within another one, such as from a login hook, would overwrite the request_*
  // members the outer call still needs for its repeat. It gets an error response and nothing is
  // sent.
  if (busy_ || authorizing_) {
    KAVO_LOG(kError, "TKavoServer.HttpRequest is not reentrant. Aborting request with 666 status");
    response.url = FullUrl(request_url);
    response.status = kHttpClientSideError;
    return response;
  }
  FlagScope busy(busy_);
  KAVO_LOG(kDebug, "Get httpclient");
  Connection* connection = nullptr;
  try {
    connection = &GetHttpClient(request.path);
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Error httpclient %", e.what());
    // Returned without regard to raise_on_error, so callers that want an exception must check the
    // response themselves.
    response.SetFromError(kavo_server_url_, e);
    return response;
  }
  KAVO_LOG(kDebug, "done httpclient");
  if (request.use_kerberos) {
    if (const std::optional<Uri> uri = ParseUri(kavo_server_url_))
      negotiate_principal_ = NegotiatePrincipalName(uri->host, spn_domain_);
  }
  const std::string& method = request.method;
  // Runs at most twice; `retried` allows one repeat, without the client certificate.
  for (bool retried = false;;) {
    // PUT is refused here and goes through HttpPostData. The refusal is an ordinary 401 response
    // and sends nothing.
    if (method != "GET" && method != "DELETE" && method != "POST") {
      response = ClientSideFailure(FullUrl(request_url), 401, EHttpError(FormatStr(kRsUnsupportedMethod, method)));
    } else {
      authorize_raised_ = false;
      try {
        response = Send(*connection, method, request_url, request.data_type, request.data, request.body_source,
                        request.headers, request.use_kerberos);
      } catch (const std::exception& e) {
        // No connection at all (refused, unreachable, TLS set-up, client
        // key) is 400; a failure once connected (a 401 handler that
        // raised, a connection lost) leaves the request refused: 401.
        const bool connected = connection->transport->LastSendConnected();
        KAVO_LOG(kDebug, "Error sending %: %", request_url, e.what());
        response = ClientSideFailure(FullUrl(request_url), connected ? 401 : 400, e);
        // A 401 handler that failed (no credentials to log in with) leaves
        // the server's own 401 standing: that request did get an answer.
        if (authorize_raised_) response.client_error.reset();
      }
    }
    // The 400 may also be the one set above for a failure before the connection stood, so a
    // certificate or key that cannot be used leads to the same second try.
    if (response.status == 400 && !retried && !connection->options.tls.client_certificate_file.empty()) {
      // Some servers refuse a certificate they do not know with a 400:
      // the request goes once more without it.
      retried = true;
      // Cleared in the connection's own options, so later requests also go without the certificate
      // until a setting change or a failure makes GetHttpClient build a new connection.
      connection->options.tls.client_certificate_file.clear();
      connection->options.tls.client_key_file.clear();
      connection->transport = std::make_unique<HttpTransport>(connection->options);
      continue;
    }
    break;
  }
  response.url = FullUrl(request_url);
  // After a timeout or a client-side error the next request starts on a fresh connection.
  if (response.status == kHttpClientSideError || response.status == 408) rebuild_client_ = true;
  if (request.raise_on_error) response.RaiseForStatus();
  return response;
}

HttpResponse KavoServer::HttpPostData(std::string_view path, const RequestArgs& args, const std::string& data,
                                      HttpBodySource* body_source, std::string_view method,
                                      std::string_view data_type, const HttpProgressCallback& on_progress) {
  if (kavo_server_url_.empty()) throw EKavoException(UndefinedServerMessage());
  const std::lock_guard lock(request_lock_);
  // Unlike in HttpRequest, failures here reach the caller as exceptions, and a 400 is not tried
  // again without the certificate.
  Connection& connection = GetHttpClient(path);
  if (method != "POST" && method != "PUT") throw EKavoException(FormatStr(kRsMethodNotHandled, method));
  const std::string request_url = BuildRequestURL(path, args);
  // A body source is passed on for POST only; PUT sends `data`. Kerberos is not used on this
  // route.
  HttpResponse response = Send(connection, std::string(method), request_url, std::string(data_type), data,
                               method == "POST" ? body_source : nullptr, {}, false, on_progress);
  response.url = FullUrl(request_url);
  return response;
}

bool KavoServer::DoAuthorizeBasic(::kavo::HttpRequest& request, const HttpResponse& answer) {
  // A 401 that arrives while the hook is still running is not answered, or the hook could end up
  // calling itself without end.
  if (authorizing_) return false;
  FlagScope guard(authorizing_);
  std::string authorization;
  bool result = false;
  if (on_authorize_) {
    // The hook can log in by two ways: set the Authorization header itself, or store a new token
    // or cookie in the session. Comparing before and after shows which, as only a header it
    // changed must survive the rebuild below.
    const std::string before = HeaderValue(request.headers, "Authorization");
    result = on_authorize_(request, answer);
    const std::string after = HeaderValue(request.headers, "Authorization");
    if (after != before) authorization = after;
  } else {
    const std::string user = GetUser();
    std::string secret;
    if (!user.empty() && GetSession()->GetPassword(HostPasswordKey(), secret)) {
      // The helper gives a whole header line; the name is cut off because headers are kept as name
      // and value pairs.
      authorization = BasicAuthorizationHeader(user, secret).substr(std::string_view("Authorization: ").size());
      result = true;
    }
    WipeSecret(secret);
  }
  if (!result) return false;
  // The repeat carries the cookies and the token as the session holds them
  // now (a re-login stores new ones).
  request.headers = RequestHeaders(request_url_, request_extra_headers_);
  if (!authorization.empty()) {
    // RequestHeaders may have added a Bearer token. It has to go, or the repeat would carry two
    // Authorization headers.
    std::erase_if(request.headers, [](const auto& h) { return AsciiLowerText(h.first) == "authorization"; });
    request.headers.emplace_back("Authorization", authorization);
  }
  WipeSecret(authorization);
  // The repeat still runs on the present transport; the next request gets a new one.
  rebuild_client_ = true;
  return true;
}

bool KavoServer::DoAuthorizeNegotiate(::kavo::HttpRequest& request, const HttpResponse& answer) {
  const std::string challenge = answer.Header("WWW-Authenticate");
  if (answer.raw_headers.find("Negotiate") == std::string::npos) {
    // No Kerberos asked: the re-login hook answers, and the repeat carries
    // what it left in the session, as for Basic.
    return on_authorize_ && DoAuthorizeBasic(request, answer);
  }
  std::string line;
  try {
    // Kept between rounds, since a negotiation may take several 401 answers, each challenge
    // continuing the last. Send clears it for the next request.
    if (!negotiator_) {
      const std::string user = GetSession()->GetSessionUser();
      std::string secret;
      // session_ can be used directly because GetSession above has made sure it exists. Without a
      // stored user and password neither is passed, rather than an empty pair.
      if (!user.empty() && session_->GetPassword(HostPasswordKey(), secret)) {
        negotiator_ = std::make_unique<HttpNegotiator>(negotiate_principal_, user, secret);
      } else {
        negotiator_ = std::make_unique<HttpNegotiator>(negotiate_principal_, std::nullopt, std::nullopt);
      }
      WipeSecret(secret);
    }
    line = negotiator_->AuthorizationLine(challenge);
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Unable to negotiate SSPI: %", e.what());
    // Returning false asks for no repeat, so the server's 401 stands as the answer. Throwing would
    // set authorize_raised_ and go through the error path of HttpRequest.
    return false;
  }
  request.headers = RequestHeaders(request_url_, request_extra_headers_);
  std::erase_if(request.headers, [](const auto& h) { return AsciiLowerText(h.first) == "authorization"; });
  request.headers.emplace_back("Authorization", line.substr(std::string_view("Authorization: ").size()));
  return true;
}

std::string KavoServer::DoGetPrivateKeyPassword(const std::string& certificate_file, const std::string& key_file) {
  std::string password;
  // The session's password, stored under the certificate's path, is tried first, so the hook need
  // not ask again for one already known. With neither, the password is empty.
  if (!certificate_file.empty() && session_ && session_->GetPassword(certificate_file, password)) return password;
  if (on_get_private_key_password_) return on_get_private_key_password_(certificate_file, key_file);
  return password;
}

// --- the JSON family -------------------------------------------------------------

std::string KavoServer::JsonGetText(std::string_view path, const RequestArgs& args, std::string_view method) {
  ServerRequest request;
  request.path = std::string(path);
  request.args = args;
  request.method = std::string(method);
  request.raise_on_error = true;
  const HttpResponse response = HttpRequest(request);
  // Needed besides raise_on_error: HttpRequest returns early, without raising, when the client
  // cannot be made or the call is nested.
  response.RaiseForStatus();
  return response.body;
}

Json KavoServer::JsonGet(std::string_view path, const RequestArgs& args, std::string_view method) {
  return JsonParse(JsonGetText(path, args, method), path);
}

bool KavoServer::JsonGetDV(Json& doc, std::string_view path, const RequestArgs& args, std::string_view method,
                           bool use_kerberos, HttpResponse* response) {
  KAVO_LOG_SCOPE("TKavoServer.JsonGetDV %", path);
  // Set before anything can fail, so the caller finds an object after each failure.
  doc = Json::object();
  try {
    ServerRequest request;
    request.path = std::string(path);
    request.args = args;
    request.method = std::string(method);
    request.use_kerberos = use_kerberos;
    const HttpResponse answer = HttpRequest(request);
    // Copied out before parsing, so the caller can see the status even when the body is not JSON
    // and the result is false.
    if (response) *response = answer;
    std::optional<Json> parsed = JsonTryParse(answer.body);
    if (!parsed) return false;
    doc = std::move(*parsed);
    // A false result can come with a filled document: a JSON error body from the server is kept
    // for the caller to read.
    return !answer.IsClientError();
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "TKavoServer.JsonGetDV % failed: %", path, e.what());
    return false;
  }
}

std::string KavoServer::JsonPostText(std::string_view path, const RequestArgs& args, const std::string& data,
                                     std::string_view method) {
  const HttpResponse response = HttpPostData(path, args, data, nullptr, method, "application/json");
  response.RaiseForStatus();
  return response.body;
}

Json KavoServer::JsonPost(std::string_view path, const RequestArgs& args, const Json& data, std::string_view method) {
  return JsonParse(JsonPostText(path, args, JsonToAsciiText(data), method), path);
}

bool KavoServer::JsonPostDV(Json& doc, std::string_view path, const RequestArgs& args, const Json& data,
                            std::string_view method) {
  // Nothing is caught here, in contrast to JsonGetDV: a missing URL or a lost connection raises
  // and leaves `doc` as it was.
  const HttpResponse response = HttpPostData(path, args, JsonToText(data), nullptr, method, "application/json");
  std::optional<Json> parsed = JsonTryParse(response.body);
  if (!parsed) {
    doc = Json::object();
    return false;
  }
  doc = std::move(*parsed);
  return !response.IsClientError();
}

std::string KavoServer::JsonDeleteText(std::string_view path, const RequestArgs& args) {
  // Goes the GET way because HttpRequest accepts DELETE and neither carries a body.
  return JsonGetText(path, args, "DELETE");
}

Json KavoServer::JsonDelete(std::string_view path, const RequestArgs& args) {
  return JsonParse(JsonDeleteText(path, args), path);
}

bool KavoServer::JsonDeleteDV(Json& doc, std::string_view path, const RequestArgs& args) {
  // JsonDeleteText raises on an error status, so false means only that the answer was not JSON,
  // and no status check is needed below.
  std::optional<Json> parsed = JsonTryParse(JsonDeleteText(path, args));
  if (!parsed) {
    doc = Json::object();
    return false;
  }
  doc = std::move(*parsed);
  return true;
}

}  // namespace kavo
