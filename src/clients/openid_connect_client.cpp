/*
 * Carries out the OpenID Connect authorization-code flow. Settings come from JSON or an ini
 * section, and an endpoint left empty is filled from the issuer's discovery document when first
 * asked for. GetAccessCode makes a random state, starts the browser on a thread and blocks in
 * ListenCodeState, whose server callback hands the redirect's parameters to the waiting thread
 * through a shared record. The code is then exchanged for a token, which the client keeps as the
 * fallback for its bearer requests. Exchanges with the provider share one method that applies the
 * proxy, certificate mode and timeout.
 */
#include "clients/openid_connect_client.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/ini_file.h"
#include "base/paths.h"
#include "base/processes.h"
#include "packaging/server_chain.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/http_server.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/peer_wait.h"
#include "platform/uri.h"
#include "resources/openid_messages.h"

namespace kavo {
namespace {

constexpr int64_t kRequestTimeoutMs = 5000;
// One random byte gives one character, so this is also the number of random bytes drawn.
constexpr size_t kStateLength = 20;
// Upper-case letters and "_" twice, digits once: 64 entries, indexed by the
// low 6 bits of a random byte.
constexpr std::string_view kStateChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
// The 6-bit mask yields indexes 0 to 63, so a shorter alphabet would be read past its end.
static_assert(kStateChars.size() == 64);
// The browser opener normally hands the URL over and ends at once; a fake
// one (or a slow desktop) is not waited for longer than the flow itself.
constexpr int kOpenerGraceMs = 5000;

// Results of JwtUnsafeParse, returned as plain int. The malformed code covers a wrong number of
// dots and a payload that is not base64url; the other failure means that the payload decoded but
// is no JSON object.
enum JwtResult { kJwtValid = 0, kJwtMalformed = 1, kJwtInvalidPayload = 4 };

using StringSetting = std::string OpenIdConnectSettings::*;

// Ties a key name to the settings member it fills, so that the JSON loader, the ini loader and the
// JSON writer walk the same table and agree on the text keys.
struct TextSetting {
  std::string_view name;
  StringSetting field;
};

// The text settings in their order; callback_timeout sits between
// verify_cert and useragent_message.
constexpr TextSetting kTextSettingsBefore[] = {
    {"scope", &OpenIdConnectSettings::scope},
    {"issuer", &OpenIdConnectSettings::issuer},
    {"redirect_uri", &OpenIdConnectSettings::redirect_uri},
    {"username_key", &OpenIdConnectSettings::username_key},
    {"authorization_endpoint", &OpenIdConnectSettings::authorization_endpoint},
    {"token_endpoint", &OpenIdConnectSettings::token_endpoint},
    {"userinfo_endpoint", &OpenIdConnectSettings::userinfo_endpoint},
    {"introspection_endpoint", &OpenIdConnectSettings::introspection_endpoint},
    {"end_session_endpoint", &OpenIdConnectSettings::end_session_endpoint},
    {"client_id", &OpenIdConnectSettings::client_id},
    {"client_secret", &OpenIdConnectSettings::client_secret},
    {"http_proxy", &OpenIdConnectSettings::http_proxy},
    {"verify_cert", &OpenIdConnectSettings::verify_cert},
};
constexpr std::string_view kCallbackTimeoutName = "callback_timeout";
constexpr TextSetting kUserAgentMessage = {"useragent_message", &OpenIdConnectSettings::useragent_message};

// Both sides of a pair are encoded, so a value such as "a&b" cannot split into two parameters. The
// result serves as a query string and as a form body alike.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text += '&';
    text += UriEncode(name);
    text += '=';
    text += UriEncode(value);
  }
  return text;
}

// The query parameters of a redirect, percent-decoded, as a JSON object
// (the first of a repeated name wins).
Json QueryParameters(std::string_view query) {
  Json parameters = Json::object();
  while (!query.empty()) {
    // Both clamps serve the last pair. For "a=1" the search finds no "&", so end becomes 3;
    // removing end + 1 characters would overrun the view, so 3 are removed and the loop ends.
    const size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    // Only the first "=" splits, so "state=a=b" gives the value "a=b". A name without "=" is kept
    // with an empty value and therefore still counts as present.
    const size_t equal = pair.find('=');
    const std::string name = UriDecode(pair.substr(0, equal));
    const std::string value = equal == std::string_view::npos ? std::string() : UriDecode(pair.substr(equal + 1));
    if (!name.empty() && !parameters.contains(name)) parameters[name] = value;
  }
  return parameters;
}

// Runs the desktop opener on `url` on a thread of its own, so that the
// one-shot server listens while the browser is being started; joined when
// the object goes.
class BrowserLaunch {
 public:
  BrowserLaunch(const std::string& url, int timeout_ms) : argv_(DesktopOpenerCommand(url)) {
    // With no opener no thread starts, but the object is still valid: the flow goes on to wait for
    // a redirect until its timeout.
    if (argv_.empty()) {
      KAVO_LOG(kWarning, "No desktop opener found on PATH to open %", MaskUriPassword(url));
      return;
    }
    // The thread reads argv_ through this, so the object must stay in place and outlive the
    // thread; hence the deleted copies and the join in the destructor.
    thread_ = std::thread([this, timeout_ms] {
      // An exception leaving a thread function would terminate the process, so a failed start is
      // only logged.
      try {
        ProcessOptions options;
        options.timeout_ms = timeout_ms;
        const ProcessResult result = RunProcess(argv_, options);
        if (result.exit_code != 0)
          KAVO_LOG(kWarning, "% ended with exit code %: %", argv_[0], result.exit_code, result.output);
      } catch (const std::exception& error) {
        KAVO_LOG(kWarning, "Cannot start the browser: %", error.what());
      }
    });
  }
  ~BrowserLaunch() {
    // Destroying a std::thread that is still joinable terminates the process. The test is needed
    // because thread_ was never started when no opener was found.
    if (thread_.joinable()) thread_.join();
  }
  BrowserLaunch(const BrowserLaunch&) = delete;
  BrowserLaunch& operator=(const BrowserLaunch&) = delete;

 private:
  StringArray argv_;
  std::thread thread_;
};

}  // namespace

const std::vector<std::string_view>& OpenIdConnectSettingNames() {
  // Built on the first call and shared by later ones. The views refer to string literals, so they
  // stay valid for the life of the program.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const TextSetting& setting : kTextSettingsBefore) list.push_back(setting.name);
    list.push_back(kCallbackTimeoutName);
    list.push_back(kUserAgentMessage.name);
    return list;
  }();
  return names;
}

Json OpenIdConnectClient::SettingsAsJson() const {
  Json result = Json::object();
  for (const TextSetting& setting : kTextSettingsBefore) result[std::string(setting.name)] = settings_.*setting.field;
  result[std::string(kCallbackTimeoutName)] = settings_.callback_timeout;
  result[std::string(kUserAgentMessage.name)] = settings_.*kUserAgentMessage.field;
  return result;
}

bool OpenIdConnectClient::LoadFromJson(std::string_view json_text) {
  const std::optional<Json> parsed = JsonTryParse(json_text);
  if (!parsed || !parsed->is_object()) return false;
  // Refused before any setting changes.
  const std::optional<int32_t> timeout =
      JsonInt32Setting(JsonMember(*parsed, kCallbackTimeoutName), kCallbackTimeoutName);
  const auto load_text = [&](const TextSetting& setting) {
    const Json& value = JsonMember(*parsed, setting.name);
    // A null leaves the setting as it was, which lets one load overlay another: values from an
    // earlier source survive unless the new text replaces them.
    if (!value.is_null()) settings_.*setting.field = JsonValueToText(value);
  };
  for (const TextSetting& setting : kTextSettingsBefore) load_text(setting);
  if (timeout) settings_.callback_timeout = *timeout;
  load_text(kUserAgentMessage);
  return true;
}

bool OpenIdConnectClient::LoadSettingsFile(const std::string& file_name, std::string_view section) {
  std::string content;
  try {
    content = ReadWholeFile(file_name, kConfigFile);
  } catch (const std::exception& error) {
    KAVO_LOG(kDebug, "OpenID: no settings read from %: %", file_name, error.what());
    return false;
  }
  if (content.empty()) return false;
  // JSON is tried on the whole content first; a text that is no JSON object changes nothing, so
  // the ini pass starts from the earlier settings. This call stands outside the try above, so an
  // out-of-range callback_timeout in a JSON file raises to the caller instead of giving false.
  if (LoadFromJson(content)) return true;
  const ZuvIniFile ini(file_name);
  int read = 0;
  for (const TextSetting& setting : kTextSettingsBefore) {
    // An absent key keeps its earlier value, while a key that is present but empty overwrites it
    // and counts as read.
    if (!ini.ValueExists(section, setting.name)) continue;
    settings_.*setting.field = ini.ReadString(section, setting.name, "");
    ++read;
  }
  if (ini.ValueExists(section, kCallbackTimeoutName)) {
    settings_.callback_timeout = ini.ReadInteger(section, kCallbackTimeoutName, settings_.callback_timeout);
    ++read;
  }
  if (ini.ValueExists(section, kUserAgentMessage.name)) {
    settings_.useragent_message = ini.ReadString(section, kUserAgentMessage.name, "");
    ++read;
  }
  return read > 0;
}

std::string OpenIdConnectClient::CertificateMode() const {
  const std::string& verify = settings_.verify_cert;
  if (verify == "0") return verify;
  if (verify.empty() || verify == "1") return GetSystemCABundlePath(KavoBaseDir());
  // A word such as "true" also ends up here and is taken for the path of a CA file, not for a
  // switch.
  return verify;
}

HttpResponse OpenIdConnectClient::Request(const std::string& url, std::string_view method, const std::string& path,
                                          const QueryPairs& query, std::string_view body, std::string_view bearer,
                                          std::string_view content_type) {
  const std::optional<Uri> uri = ParseUri(url);
  // Nothing is sent for a URL that fails these checks. Discover treats the status 0 of this answer
  // like any other status but 200, as a failed discovery.
  if (!uri || !IsValidHttpUrl(url)) return HttpResponse();
  std::string address = url + path;
  if (!query.empty()) address += "?" + FormEncode(query);
  HttpOneShotOptions options;
  options.small_answer = true;
  options.extra_headers = "Accept: application/json";
  if (!bearer.empty()) {
    // Header lines are joined by a single line feed, placed in front of the added line because the
    // first one has no trailing break.
    options.extra_headers += "\nAuthorization: Bearer ";
    options.extra_headers += bearer;
  }
  KAVO_LOG(kDebug, kRsOpenIdRequest, method, uri->Root(), address.substr(uri->Root().size() + 1));
  const std::string certificate_mode = CertificateMode();
  // A GET carries neither body nor content type, so those two arguments are dropped on this
  // branch.
  if (method == "GET")
    return HttpGetRequest(address, settings_.http_proxy, method, certificate_mode, kRequestTimeoutMs, options);
  return HttpSendData(address, body, method, settings_.http_proxy, content_type, certificate_mode, kRequestTimeoutMs,
                      options);
}

Json OpenIdConnectClient::Discover() {
  // Endpoint calls this while it already holds lock_, so the mutex has to be recursive; a plain
  // one would deadlock here.
  const std::lock_guard guard(lock_);
  // Only a document with members counts as cached. A failure stores an empty object, so each
  // further call contacts the issuer again until one succeeds.
  if (discovery_.is_object() && !discovery_.empty()) return discovery_;
  try {
    const HttpResponse answer =
        Request(settings_.issuer, "GET", "/.well-known/openid-configuration", {}, {}, {}, "application/json");
    discovery_failure_.clear();
    if (answer.status == 200) {
      const std::optional<Json> parsed = JsonTryParse(answer.body);
      discovery_ = parsed && parsed->is_object() ? *parsed : Json::object();
    } else {
      discovery_ = Json::object();
      discovery_failure_ = FormatUtf8(kRsOpenIdDiscoveryStatus, answer.status);
      KAVO_LOG(kWarning, "%", discovery_failure_);
    }
  } catch (const std::exception& error) {
    discovery_ = Json::object();
    // An exception fills both texts, whereas a bad status fills discovery_failure_ alone;
    // GetAccessCode takes its cause from discovery_failure_ and so covers both cases.
    last_error_ = FormatUtf8(kRsOpenIdDiscoveryError, error.what());
    discovery_failure_ = last_error_;
    KAVO_LOG(kWarning, "%", last_error_);
  }
  return discovery_;
}

// Writes the discovered value back into the setting, so later calls return it without looking at
// the document, and SettingsAsJson shows it as well. A member that is no string leaves the setting
// empty, and the next call looks again.
std::string OpenIdConnectClient::Endpoint(StringSetting field, const char* name) {
  const std::lock_guard guard(lock_);
  std::string& value = settings_.*field;
  if (value.empty()) {
    // The copy needs a name of its own, because member is a reference that may point into it.
    const Json document = Discover();
    const Json& member = JsonMember(document, name);
    value = member.is_string() ? member.get<std::string>() : std::string();
  }
  return value;
}

std::string OpenIdConnectClient::Getauthorization_endpoint() {
  return Endpoint(&OpenIdConnectSettings::authorization_endpoint, "authorization_endpoint");
}
std::string OpenIdConnectClient::Gettoken_endpoint() {
  return Endpoint(&OpenIdConnectSettings::token_endpoint, "token_endpoint");
}
std::string OpenIdConnectClient::Getuserinfo_endpoint() {
  return Endpoint(&OpenIdConnectSettings::userinfo_endpoint, "userinfo_endpoint");
}
std::string OpenIdConnectClient::Getintrospection_endpoint() {
  return Endpoint(&OpenIdConnectSettings::introspection_endpoint, "introspection_endpoint");
}
std::string OpenIdConnectClient::Getend_session_endpoint() {
  return Endpoint(&OpenIdConnectSettings::end_session_endpoint, "end_session_endpoint");
}

bool OpenIdConnectClient::GetAccessCode(std::string& code) {
  code.clear();
  const std::string random = CryptoRandom(kStateLength);
  state_.clear();
  // Byte 0xC5 masks to 5 and gives "F". Each index is hit by 4 of the 256 byte values, so a digit
  // has 4 chances and a letter, listed twice, has 8.
  for (const char byte : random) state_ += kStateChars[static_cast<unsigned char>(byte) & 0x3F];
  // state_ must be complete before this line: the same value goes out in the query and is compared
  // with the redirect in ListenCodeState.
  const std::string query = "?" + FormEncode({{"response_type", "code"},
                                              {"client_id", settings_.client_id},
                                              {"redirect_uri", settings_.redirect_uri},
                                              {"state", state_},
                                              {"scope", settings_.scope}});
  const std::string endpoint = Getauthorization_endpoint();
  if (endpoint.empty()) {
    std::string message = FormatUtf8(kRsOpenIdNoAuthorizationEndpoint, settings_.issuer);
    // The cause, when discovery failed (a TLS refusal, a status).
    if (!discovery_failure_.empty()) message += ": " + discovery_failure_;
    throw Exception(message);
  }
  // Computed in 64 bits, since a large timeout in seconds overflows 32 bits once multiplied by
  // 1000; the result is clamped before it is narrowed to int. A negative timeout counts as zero.
  // The default of 60 gives 65000 ms.
  const int64_t wait_ms = int64_t{std::max(settings_.callback_timeout, 0)} * 1000 + kOpenerGraceMs;
  // This has to be a named local. Its destructor joins the opener thread after ListenCodeState has
  // returned; a temporary would be joined on this line, before the server listens.
  BrowserLaunch browser(endpoint + query, static_cast<int>(std::min<int64_t>(wait_ms, INT32_MAX)));
  return ListenCodeState(code);
}

bool OpenIdConnectClient::ListenCodeState(std::string& code, CodeCallback callback) {
  code.clear();
  const std::optional<Uri> uri = ParseUri(settings_.redirect_uri);
  if (!uri || uri->PortNumber() == 0) return false;
  const std::string redirect_path = uri->RequestPath();
  // Only the redirect counts: a favicon request or a port probe must not
  // end the wait.
  const auto is_redirect = [redirect_path, callback](const HttpServerRequest& request) {
    if (callback == CodeCallback::kAnyPathWithCode) return QueryParameters(request.query).contains("code");
    return request.path == redirect_path;
  };

  struct Catch {
    std::mutex mutex;
    std::condition_variable done;
    bool caught = false;
    Json parameters;
  };
  // Shared ownership keeps the record alive for a callback that is still running while this
  // function returns after a timeout.
  const auto caught = std::make_shared<Catch>();
  const std::string page = settings_.useragent_message;
  HttpServerOptions options;
  options.port = uri->PortNumber();
  options.thread_count = 2;
  options.keep_alive_ms = 1000;
  options.max_body_size = 64 * 1024;
  options.max_bodies_in_flight = uint64_t{1} << 20;
  // The wait ends once the browser has its page: stopping the server
  // earlier could cut the answer short.
  options.on_answered = [caught, is_redirect](const HttpServerRequest& request, int) {
    if (!is_redirect(request)) return;
    std::lock_guard<std::mutex> guard(caught->mutex);
    // The first redirect wins: a reload of the page must not replace parameters that the waiting
    // thread may already be using.
    if (caught->caught) return;
    caught->caught = true;
    caught->parameters = QueryParameters(request.query);
    caught->done.notify_all();
  };
  std::unique_ptr<HttpServer> server;
  try {
    // Applies the same test as on_answered, so the request that gets the page is also the one that
    // ends the wait. The state is checked only afterwards, which means that the browser shows the
    // page even when the redirect is then rejected.
    server = StartHttpServer(options, [page, is_redirect](const HttpServerRequest& request,
                                                           HttpServerResponse& response) {
      if (!is_redirect(request)) {
        response.SetText(404, "Not found");
        return;
      }
      response.status = 200;
      response.content_type = "text/html; charset=utf-8";
      response.body = page;
    });
  } catch (const EHttpServerError& error) {
    KAVO_LOG(kWarning, "OpenID: cannot wait for the redirect to %: %", settings_.redirect_uri, error.what());
    return false;
  }
  Json parameters;
  {
    std::unique_lock<std::mutex> guard(caught->mutex);
    const PeerWaitEnd waited =
        WaitInSlices(PeerDeadline::After(int64_t{std::max(settings_.callback_timeout, 0)} * 1000), [&](int ms) {
          // wait_for releases the mutex while it sleeps, so on_answered can record the redirect.
          // The predicate also covers a redirect that came before the wait began, whose
          // notification nobody heard.
          return caught->done.wait_for(guard, std::chrono::milliseconds(ms), [&] { return caught->caught; });
        });
    if (waited == PeerWaitEnd::kInterrupted) {
      KAVO_LOG(kWarning, "OpenID: the wait for the redirect to % was interrupted", settings_.redirect_uri);
      return false;
    }
    const bool arrived = waited == PeerWaitEnd::kReady;
    if (!arrived) {
      KAVO_LOG(kWarning, "OpenID: no redirect to % within % s", settings_.redirect_uri, settings_.callback_timeout);
      return false;
    }
    // Copied while the lock is held, because server threads may still be in on_answered.
    parameters = caught->parameters;
  }
  // Comes after the lock's scope has closed, so that an on_answered call waiting for the mutex can
  // still finish.
  server->Stop();
  const Json& state = JsonMember(parameters, "state");
  // The test for an empty state_ matters when no GetAccessCode has run: a redirect with "state="
  // would otherwise equal the empty member and be accepted.
  const bool state_accepted = callback == CodeCallback::kAnyPathWithCode
                                  ? state.is_null()
                                  : !state_.empty() && state.is_string() && state.get<std::string>() == state_;
  if (!state_accepted) {
    KAVO_LOG(kWarning, "OpenID: the redirect to % did not carry the expected state", settings_.redirect_uri);
    return false;
  }
  code = JsonGetString(parameters, "code");
  return true;
}

Json OpenIdConnectClient::ExchangeCodeForToken(const std::string& code) {
  // The old token is dropped first, so a failed exchange leaves none behind instead of a stale
  // one.
  access_token_.clear();
  std::string the_code = code;
  if (the_code.empty() && !GetAccessCode(the_code)) return Json();
  const std::string body = FormEncode({{"grant_type", "authorization_code"},
                                       {"code", the_code},
                                       {"client_id", settings_.client_id},
                                       {"client_secret", settings_.client_secret},
                                       {"redirect_uri", settings_.redirect_uri}});
  const HttpResponse answer =
      Request(Gettoken_endpoint(), "POST", "", {}, body, {}, "application/x-www-form-urlencoded");
  // An error answer in JSON is returned to the caller like a good one, and a body that does not
  // parse becomes null; in both cases access_token_ stays empty unless the member is there.
  Json result = JsonTryParse(answer.body).value_or(Json());
  if (result.is_object() && result.contains("access_token")) access_token_ = JsonValueToText(result["access_token"]);
  return result;
}

Json OpenIdConnectClient::BearerGet(const std::string& endpoint, const std::string& access_token) {
  std::string token = access_token.empty() ? access_token_ : access_token;
  if (token.empty()) {
    // The returned JSON is not needed, since the outcome is read from access_token_. If the flow
    // gave no token, the request below goes out without an Authorization header.
    ExchangeCodeForToken("");
    token = access_token_;
  }
  const HttpResponse answer = Request(endpoint, "GET", "", {}, {}, token, "application/json");
  return JsonTryParse(answer.body).value_or(Json());
}

Json OpenIdConnectClient::UserInfo(const std::string& access_token) {
  // The endpoint is resolved before a token is looked for, so a needed discovery runs ahead of the
  // browser flow.
  return BearerGet(Getuserinfo_endpoint(), access_token);
}

Json OpenIdConnectClient::Introspect(const std::string& access_token) {
  return BearerGet(Getintrospection_endpoint(), access_token);
}

bool OpenIdConnectClient::OpenEndSession() {
  const StringArray argv = DesktopOpenerCommand(Getend_session_endpoint());
  if (argv.empty()) return false;
  try {
    ProcessOptions options;
    options.timeout_ms = kOpenerGraceMs;
    // Runs on the calling thread, unlike BrowserLaunch, so the caller waits for the opener with a
    // limit of 5 seconds. An opener that ends with a nonzero exit code gives false, and of the
    // exceptions only EProcess is turned into false.
    return RunProcess(argv, options).exit_code == 0;
  } catch (const EProcess& error) {
    KAVO_LOG(kWarning, "Cannot start the browser: %", error.what());
    return false;
  }
}

int JwtUnsafeParse(std::string_view token, Json& payload) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return kJwtMalformed;
  const size_t second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" are malformed.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return kJwtMalformed;
  // In "aaa.bbbb.cc" the dots are at 3 and 8, so the 4 characters from index 4 are decoded. The
  // header and signature parts are not looked at.
  const std::optional<std::string> decoded = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!decoded) return kJwtMalformed;
  std::optional<Json> parsed = JsonTryParse(*decoded);
  if (!parsed || !parsed->is_object()) return kJwtInvalidPayload;
  // Assigned only after the last check, so the failing returns above leave the caller's value
  // alone.
  payload = std::move(*parsed);
  return kJwtValid;
}

}  // namespace kavo
