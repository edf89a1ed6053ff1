// kavolicences: the central server (login, logout, any REST request), the
// local agent service (a JSON request, a token for a user), the package
// source editor, and the agent's base folder and configuration file.
//
// Every server call makes its own server object from the configuration
// file it names, but all of them share the module's one session, so the
// cookies, tokens and key passwords of a login carry over to the requests
// that follow. The interpreter lock is released while a call waits on the
// network and taken back (WithoutGil, also when the wait raises) before any
// Python object or error is touched.

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/string_array.h"
#include "clients/http_cookies.h"
#include "clients/kavo_server.h"
#include "clients/local_service.h"
#include "clients/login_method.h"
#include "clients/session_state.h"
#include "packaging/package_edit.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/python_class.h"
#include "resources/python_server_messages.h"
#include "resources/server_login_messages.h"

namespace kavo::kavolicences {
namespace {

constexpr const char* kServerApplicationName = "pykavolicences";
constexpr const char* kServerSection = "global";

// The module's server session: made by the first server call, shared by
// every server object the module makes, kept for the process. Read and
// written only with the interpreter lock held.
std::shared_ptr<KavoSession>& ModuleSession() {
  static std::shared_ptr<KavoSession> session;
  if (!session) session = std::make_shared<KavoSession>();
  return session;
}

// A server object for one call, on the module session, with the settings
// of section "global" of `config_filename`.
std::unique_ptr<KavoServer> PrepareServer(const std::string& config_filename) {
  auto server = std::make_unique<KavoServer>(kServerApplicationName);
  server->SetSession(ModuleSession());
  server->LoadFromIni(config_filename, kServerSection, false);
  return server;
}

// A member of a cookie of auth_context as text: strings as they are,
// missing members and null empty, anything else as its JSON text.
std::string CookieField(const Json& cookie, const char* name) {
  const auto it = cookie.find(name);
  if (it == cookie.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : JsonToText(*it);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The "Set-Cookie" lines of auth_context's session_cookies (name ->
// {"Value", "Expires", "Domain", "Path", ...}). The object comes from the
// script: a cookie whose texts hold a line break would add header lines of
// its own, and one whose name or value holds ";" further cookies or
// attributes, so such a cookie is left out and logged.
std::string SetCookieLines(const Json& cookies) {
  std::string lines;
  for (const auto& [name, cookie] : cookies.items()) {
    if (!cookie.is_object()) continue;
    const std::string value = CookieField(cookie, "Value");
    const std::string expires = CookieField(cookie, "Expires");
    const std::string domain = CookieField(cookie, "Domain");
    const std::string path = CookieField(cookie, "Path");
    if (name.find(';') != std::string::npos || value.find(';') != std::string::npos || HasLineBreak(name) ||
        HasLineBreak(value) || HasLineBreak(expires) || HasLineBreak(domain) || HasLineBreak(path)) {
      KAVO_LOG(kWarning, kMsgPyUnsafeCookieSkipped, JsonToText(Json(name)));
      continue;
    }
    lines += FormatUtf8("Set-Cookie: %=%; Expires=%; Domain=%; Path=%", name, value, expires, domain, path);
    lines += "\r\n";
  }
  return lines;
}

// Takes the client certificate, key password, tokens and cookies of a
// login result dict (or any dict shaped like it) into the server object
// and the session.
void ApplyAuthContext(KavoServer& server, PyObject* auth_context, bool use_ssl_auth, const std::string& token) {
  const PythonClassPtr context = PythonClass::CreateFromPyObject(auth_context, false);
  server.SetUser(context->GetString("user"));
  const std::shared_ptr<KavoSession> session = server.GetSession();
  if (use_ssl_auth) {
    const std::string certificate = context->GetString("client_certificate");
    const std::string key = context->GetString("client_private_key");
    if (IsExistingFile(certificate) && IsExistingFile(key)) {
      server.SetClientCertificatePath(certificate);
      server.SetClientPrivateKeyPath(key);
      if (context->HasKey("client_private_key_password")) {
        std::string password = context->GetString("client_private_key_password");
        ScopedWipe wipe(password);
        session->SetPassword(server.GetClientCertificatePath(), password);
      }
    }
  }
  std::string context_token = context->GetString("token");
  ScopedWipe wipe_token(context_token);
  if (!context_token.empty()) session->SetPassword(server.GetTokenKey(server.GetUser()), context_token);
  if (!token.empty()) session->SetPassword(server.GetTokenKey(server.GetUser()), token);
  const Json cookies = context->GetVariant("session_cookies");
  if (cookies.is_object()) {
    const std::string lines = SetCookieLines(cookies);
    if (!lines.empty()) session->GetCookieManager()->SetCookiesFromHeaders(server.GetKavoServerURL(), lines);
  }
}

// {"content", "http_status", "headers", "size"}, in that order.
PyObject* RequestResultDict(const HttpResponse& answer) {
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, PyRef> items[] = {
      {"content", StringToPy(answer.body)},
      {"http_status", PyRef::Steal(PyLong_FromLong(answer.status))},
      {"headers", StringToPy(answer.raw_headers)},
      {"size", PyRef::Steal(PyLong_FromLongLong(answer.ContentLength()))},
  };
  for (const auto& [key, value] : items) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* KavoserverLogout(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_filename", nullptr};
  const char* config_filename = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:kavoserver_logout(config_filename:str) -> bool",
                                   KeywordList(keywords), &config_filename)) {
    return nullptr;
  }
  std::unique_ptr<KavoServer> server = PrepareServer(config_filename);
  WithoutGil([&] { server->Logout(); });
  return PyBoolRef(true).release();
}

PyObject* KavoserverLogin(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_filename", "user",     "password", "cert",         "login_token",
                                   "get_token",       "get_acls", "otp_code", "login_method", nullptr};
  const char* config_filename = nullptr;
  const char* user_arg = nullptr;
  const char* password_arg = nullptr;
  PyObject* cert = nullptr;
  const char* login_token = nullptr;
  int get_token = 0;
  int get_acls = 0;
  const char* otp_code = nullptr;
  int login_method = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "ss|zOzppzi:kavoserver_login(config_filename:str, user:str, password:str=None, cert:tuple=None, "
          "login_token: str=None, get_token: bool=False, get_acls: bool=False, otp_code:str=None, "
          "login_method=0) -> dict",
          KeywordList(keywords), &config_filename, &user_arg, &password_arg, &cert, &login_token, &get_token,
          &get_acls, &otp_code, &login_method)) {
    return nullptr;
  }
  // Refused before the session changes.
  if (login_method < static_cast<int>(KavoLoginMethod::wlmAuto) ||
      login_method > static_cast<int>(KavoLoginMethod::wlmX509)) {
    throw EKavoException(FormatUtf8(kRsUnknownLoginMethod, login_method));
  }
  const auto method = static_cast<KavoLoginMethod>(login_method);
  StringArray cert_items;
  std::string key_password;
  ScopedWipe wipe_key_password(key_password);
  bool key_password_given = false;
  if (cert != nullptr && cert != Py_None) {
    cert_items = StringArrayFromPy(cert);
    if (cert_items.size() > 2) {
      key_password_given = true;
      key_password.swap(cert_items[2]);
    }
    if (cert_items.size() < 2) throw Exception(std::string(kRsPyCertTooShort));
  }
  const std::string user = user_arg;
  std::string password = TextOf(password_arg);
  ScopedWipe wipe_password(password);
  std::unique_ptr<KavoServer> server = PrepareServer(config_filename);
  const std::shared_ptr<KavoSession> session = server->GetSession();
  server->SetUser(user);
  if (!cert_items.empty()) {
    server->SetClientCertificatePath(cert_items[0]);
    server->SetClientPrivateKeyPath(cert_items[1]);
    const std::string certificate = server->GetClientCertificatePath();
    if (key_password_given && !certificate.empty()) session->SetPassword(certificate, key_password);
  }
  const std::string token_key = server->GetTokenKey(user);
  if (login_token != nullptr && *login_token != '\0') session->SetPassword(token_key, login_token);

  std::string failure;
  bool logged_in = false;
  Json acls;
  WithoutGil([&] {
    logged_in = server->Login(method, failure, get_token != 0, password, TextOf(otp_code), {});
    // The kept rights of the login; asked of the server only when it sent
    // none, so read here, without the lock.
    if (logged_in && get_acls != 0) acls = server->GetUserAcls();
  });
  if (!logged_in) throw Exception(FormatUtf8(kRsPyLoginFailed, failure));

  Json result = Json::object();
  result["user"] = user;
  result["client_certificate"] = server->GetClientCertificatePath();
  result["client_private_key"] = server->GetClientPrivateKeyPath();
  if (!key_password_given && !result["client_certificate"].get<std::string>().empty())
    key_password_given = session->GetPassword(result["client_certificate"].get<std::string>(), key_password);
  if (key_password_given) result["client_private_key_password"] = key_password;
  if (get_acls != 0) result["user_acls"] = std::move(acls);
  std::string token;
  ScopedWipe wipe_token(token);
  if (get_token != 0 && session->GetPassword(token_key, token))
    result["token"] = token;
  else
    result["session_cookies"] = JsonParse(session->GetCookieManager()->AsJson(), "session_cookies");
  PyRef answer = DocVariantToPy(result);
  // The document held the key password and the token as well.
  for (const char* secret : {"client_private_key_password", "token"}) {
    if (result.contains(secret)) WipeSecret(result[secret].get_ref<std::string&>());
  }
  return answer.release();
}

PyObject* KavoserverRequest(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_filename", "action",   "method",       "data",
                                   "auth_context",    "user",     "password",     "try_kerberos",
                                   "additional_headers", "use_ssl_auth", "token", nullptr};
  const char* config_filename = nullptr;
  const char* action = nullptr;
  const char* method_arg = nullptr;
  PyBufferHolder data;
  PyObject* auth_context = nullptr;
  const char* user_arg = nullptr;
  const char* password_arg = nullptr;
  int try_kerberos = 0;
  const char* additional_headers = nullptr;
  int use_ssl_auth = 1;
  const char* token_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "ss|sz*Ozzpspz:kavoserver_request(config_filename, action:str, method:str=\"GET\", data:str=None, "
          "auth_context:dict=None, user:str=None, password:str=None, try_kerberos:bool=False, "
          "additional_headers:str=None, use_ssl_auth:bool=True, token: str=None) -> dict",
          KeywordList(keywords), &config_filename, &action, &method_arg, data.get(), &auth_context, &user_arg,
          &password_arg, &try_kerberos, &additional_headers, &use_ssl_auth, &token_arg)) {
    return nullptr;
  }
  const std::string user = TextOf(user_arg);
  std::string password = TextOf(password_arg);
  ScopedWipe wipe_password(password);
  std::string token = TextOf(token_arg);
  ScopedWipe wipe_token(token);

  std::unique_ptr<KavoServer> server = PrepareServer(config_filename);
  // Another user empties the session; without one the session's login
  // (its cookies and token) is used as it stands.
  if (!user.empty()) server->SetUser(user);
  if (use_ssl_auth != 0) {
    server->SetClientCertificatePath({});
    server->SetClientPrivateKeyPath({});
  }
  // The token argument belongs to an auth context: alone it is not kept.
  if (auth_context != nullptr && auth_context != Py_None)
    ApplyAuthContext(*server, auth_context, use_ssl_auth != 0, token);

  ServerRequest request;
  request.path = action;
  request.method = TextOf(method_arg);
  if (data.obtained()) {
    request.data = std::string(data.view());
    if (request.method.empty()) request.method = "POST";
  }
  if (request.method.empty()) request.method = "GET";
  request.use_kerberos = try_kerberos != 0;
  request.data_type = "application/json";
  request.headers = TextOf(additional_headers);
  if (!user.empty()) {
    server->SetUser(user);
    if (!password.empty()) server->GetSession()->SetPassword(server->HostPasswordKey(), password);
  }

  const HttpResponse answer = WithoutGil([&] { return server->HttpRequest(request); });
  // The client's own answer for a request that never got one: the script
  // sees the transport failure, not a made-up 400 or 401.
  if (answer.client_error) throw Exception(*answer.client_error);
  return RequestResultDict(answer);
}

PyObject* KavoLocalJsonGet(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"action", "authtoken", "user", "password", "timeoutms", "data", nullptr};
  const char* action = nullptr;
  const char* authtoken = nullptr;
  const char* user_arg = nullptr;
  const char* password_arg = nullptr;
  int timeout_ms = -1;
  const char* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "s|zzziz:kavo_local_json_get(action:str, authtoken=', user=', password=', timeoutms:int =-1, "
          "data:str=None) -> dict",
          KeywordList(keywords), &action, &authtoken, &user_arg, &password_arg, &timeout_ms, &data)) {
    return nullptr;
  }
  const std::string user = TextOf(user_arg);
  std::string password = TextOf(password_arg);
  ScopedWipe wipe_password(password);
  const HttpResponse answer = WithoutGil([&] {
    std::string token = TextOf(authtoken);
    ScopedWipe wipe_token(token);
    if (token.empty()) token = user.empty() ? GetLocalServiceToken() : GetLocalServiceUserToken(user, password);
    try {
      return KAVOLocalGet(action, token, user, password, timeout_ms, {}, nullptr, TextOf(data));
    } catch (const EHTTPException& error) {
      return error.Response();
    }
  });
  // Every refusal and failure of the service, server errors included, is
  // an error for the script: an answer of 500 is no result.
  if (answer.IsErrorStatus()) throw Exception(FormatUtf8(kRsPyLocalJsonGetError, answer.GetText()));
  if (answer.IsJson()) {
    if (std::optional<Json> document = JsonTryParse(answer.body)) return DocVariantToPy(*document).release();
  }
  return StringToPy(answer.GetText()).release();
}

PyObject* KavoLocalLogin(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user", "password", "timeoutms", nullptr};
  const char* user = nullptr;
  const char* password_arg = nullptr;
  int timeout_ms = -1;  // accepted; the token exchange keeps its own time-out
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s|zi:kavo_local_login(user, password: str, timeoutms:int =-1 ) -> str",
                                   KeywordList(keywords), &user, &password_arg, &timeout_ms)) {
    return nullptr;
  }
  std::string password = TextOf(password_arg);
  ScopedWipe wipe_password(password);
  std::string token;
  ScopedWipe wipe_token(token);
  StringArray groups;
  WithoutGil([&] { token = GetLocalServiceUserToken(user, password, &groups); });
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) return nullptr;
  const PyRef token_object = StringToPy(token);
  const PyRef groups_object = StringArrayToPyList(groups, false);
  if (PyDict_SetItemString(dict.get(), "token", token_object.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "groups", groups_object.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* EditKavoSources(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"sources_dir", "editor_for_packages", nullptr};
  const char* sources_dir = nullptr;
  const char* editor = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s|s:edit_kavo_sources(sources_dir: str, editor_for_packages: str=')",
                                   KeywordList(keywords), &sources_dir, &editor)) {
    return nullptr;
  }
  return StringToPy(EditPackageSources(sources_dir, editor)).release();
}

PyObject* SetKavoBaseDirFunction(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"adir", nullptr};
  const char* dir = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:set_kavo_base_dir(adir: str)", KeywordList(keywords), &dir))
    return nullptr;
  const std::string folder = dir;
  if (folder.empty()) throw Exception(std::string(kRsPyADirEmpty));
  if (!IsExistingFolder(folder)) throw Exception(std::string(kRsPyADirMissing));
  SetKavoBaseDir(folder);
  return PyNoneRef().release();
}

PyObject* GetKavoBaseDirFunction(PyObject* /*args*/, PyObject* /*kwargs*/) {
  return StringToPy(KavoBaseDir()).release();
}

PyObject* GetKavoConfigfilename(PyObject* /*args*/, PyObject* /*kwargs*/) {
  return StringToPy(KavoIniFilename()).release();
}

PyObject* SetKavoConfigfilename(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_filename", nullptr};
  const char* name_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:set_kavo_configfilename(config_filename: str)",
                                   KeywordList(keywords), &name_arg)) {
    return nullptr;
  }
  const std::string name = name_arg != nullptr ? std::string(name_arg) : KavoIniFilename();
  if (!IsExistingFile(name)) throw Exception(std::string(kRsPyConfigFilenameMissing));
  SetKavoIniFilename(name);
  KavoSettings& settings = KavoSettings::Instance();
  settings.SetDefaults();
  settings.LoadFromIni(name, kServerSection);
  return StringToPy(name).release();
}

}  // namespace kavo::kavolicences
