// KavoServer: the reachability probe, the server's global configuration
// and its password rules.

#include <chrono>
#include <string>

#include "clients/kavo_server.h"
#include "packaging/crypto.h"
#include "platform/http.h"
#include "platform/log_file.h"

namespace kavo {

namespace {

// Availability is asked of the server at most this often.
constexpr auto kAvailabilityPingInterval = std::chrono::milliseconds(5000);

// Switches of the global configuration that an older server does not send:
// they are on there.
constexpr std::string_view kEnableSwitches[] = {"fesk_enable", "kavowua_enable", "reporting_enable",
                                                "repo_rules_enable", "repo_sync_enable"};

}  // namespace

// The timeout is swapped in through the member default_timeout_ms_ for this one call. A request
// that throws gives nullopt, while an answer that reports failure is still returned to the caller.
std::optional<Json> KavoServer::Ping(int32_t timeout_ms, bool with_version) {
  const int32_t saved_timeout = default_timeout_ms_;
  // Zero or less keeps the current default, which is what GetServerUUID and IsAvailable ask for.
  if (timeout_ms > 0) default_timeout_ms_ = timeout_ms;
  std::optional<Json> result;
  try {
    result = JsonGet("ping", {"with_version", with_version ? "1" : "0"});
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Ping %: %", kavo_server_url_, e.what());
  }
  // Reached after a caught exception too, so a failed ping does not leave its short timeout
  // behind.
  default_timeout_ms_ = saved_timeout;
  if (result && IsSuccessAnswer(*result)) {
    const std::lock_guard lock(request_lock_);
    const Json* uuid = JsonFindPath(*result, "result.uuid");
    // A successful answer without a text uuid clears the known one; a failed ping leaves it as it
    // was.
    server_uuid_ = uuid && uuid->is_string() ? uuid->get<std::string>() : std::string();
  }
  return result;
}

// An empty uuid means "not known yet", so each call pings again until one succeeds.
std::string KavoServer::GetServerUUID() {
  if (server_uuid_.empty()) Ping(0, false);
  return server_uuid_;
}

bool KavoServer::IsAvailable() {
  try {
    const auto now = std::chrono::steady_clock::now();
    if (!last_availability_ping_ || now - *last_availability_ping_ > kAvailabilityPingInterval) {
      // Stamped before the ping, so an unanswered one also counts against the interval.
      last_availability_ping_ = now;
      Ping(0, true);
    }
    return !server_uuid_.empty();
  } catch (const EHTTPException&) {
    return false;
  }
}

// An empty object marks a failed fetch and is not taken as cached, so the next call asks again.
Json KavoServer::GetGlobalConfig() {
  if (global_config_ && global_config_->is_object() && !global_config_->empty()) return *global_config_;
  Json answer;
  JsonGetDV(answer, "api/v3/global_config");
  if (IsSuccessAnswer(answer) && answer.contains("result") && answer["result"].is_object()) {
    global_config_ = answer["result"];
    // Fills in missing switches only: a false sent by the server stays false.
    for (std::string_view name : kEnableSwitches)
      if (!global_config_->contains(name)) (*global_config_)[std::string(name)] = true;
  } else {
    global_config_ = Json::object();
  }
  return *global_config_;
}

const PasswordRules& KavoServer::GetPasswordValidator() {
  if (!password_rules_) {
    auto rules = std::make_unique<PasswordRules>();
    // Kept in a local because GetGlobalConfig returns a copy and the iterator below points into
    // it.
    const Json config = GetGlobalConfig();
    const auto strong = config.find("check_password_complexity");
    InitPasswordRules(*rules, strong != config.end() && strong->is_boolean() && strong->get<bool>());
    password_rules_ = std::move(rules);
  }
  return *password_rules_;
}

}  // namespace kavo
