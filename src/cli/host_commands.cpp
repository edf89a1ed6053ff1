// The host commands: the central server's host inventory queried
// (list-hosts), remote actions signed with the user's key sent to the hosts
// a query selects (trigger-action), and this host's deployment status
// reported (fesk-send-status).

#include <algorithm>
#include <string>

#include "base/cmd_params.h"
#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/host_info.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "cli/server_reply.h"
#include "clients/kavo_server.h"
#include "packaging/signer.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "resources/host_command_messages.h"

namespace kavo {

namespace {

constexpr std::string_view kHostsPath = "api/v3/hosts";
constexpr std::string_view kFeskStatusPath = "api/v3/set_host_fesk_status";
// Characters of "order_by" kept after its leading "-".
constexpr size_t kMaxOrderByLength = 255;

// The host query of list-hosts (`search` its search text, defaulting to
// the first non-empty argument) or of trigger-action (no default search;
// the columns it acts on).
Json BuildHostQuery(KavoGetApp& app, bool for_trigger) {
  const CommandLine& options = app.options();
  Json query = Json::object();
  for (const char* flag : {"reachable", "has_errors", "need_upgrade"}) {
    if (options.HasOption(flag)) query[flag] = 1;
  }
  const std::string order_by = GetCmdParamEx("order_by", "", kHostQueryDefaultOrderBy);
  const bool descending = order_by.starts_with('-');
  query["order_by"] = order_by.substr(descending ? 1 : 0, kMaxOrderByLength);
  query["order_direction"] = descending ? 1 : 0;
  if (const std::string limit = GetCmdParamEx("limit", ""); !limit.empty()) query["limit"] = StrToInt(limit);
  if (const std::string query_id = GetCmdParamEx("query_id", ""); !query_id.empty())
    query["query_id"] = StrToInt(query_id);
  const std::string uuid = GetCmdParamEx("uuid", "");
  if (!uuid.empty()) query["uuid"] = uuid;
  std::string search_default;
  if (!for_trigger) {
    const StringArray& args = app.arguments();
    if (const auto found = std::ranges::find_if(args, [](const std::string& a) { return !a.empty(); });
        found != args.end())
      search_default = *found;
  }
  if (const std::string search = GetCmdParamEx("search", "q", search_default); uuid.empty() && !search.empty())
    query["filter"] = FormatUtf8(kHostQueryFilter, search);
  if (for_trigger) {
    query["no_default_columns"] = 1;
    query["columns"] = kTriggerActionColumns;
  } else if (const std::string columns = GetCmdParamEx("columns", ""); !columns.empty()) {
    query["no_default_columns"] = 1;
    query["columns"] = columns;
  }
  return query;
}

// POSTs the query to the server's host list, logged in first when the
// option login_method asks for it. The status of an answer is the caller's
// to judge; no answer raises.
HttpResponse PostHostQuery(KavoGetApp& app, const Json& query) {
  ServerRequest request;
  request.path = kHostsPath;
  request.method = "POST";
  request.data = JsonToText(query);
  request.data_type = "application/json";
  ApplyServerRequestOptions(app, request);
  HttpResponse answer = app.GetKavoServer().HttpRequest(request);
  RaiseWhenUnanswered(answer);
  return answer;
}

// The remote actions a host accepts, in the order help shows them; an
// action word is compared exactly.
constexpr std::string_view kHostActions[] = {
    "trigger_host_update",       "trigger_host_upgrade",      "trigger_install_packages",
    "trigger_remove_packages",   "trigger_forget_packages",   "trigger_cancel_all_tasks",
    "trigger_host_update_server_status", "trigger_host_register", "trigger_kavoservicerestart",
    "trigger_host_audit",        "trigger_audit_packages",    "trigger_cleanmgr",
    "start_kavoexit",            "show_message",              "trigger_gpupdate",
    "trigger_kavowua_scan",      "trigger_kavowua_download",  "trigger_kavowua_install",
    "trigger_kavowua_uninstall", "trigger_host_reboot",       "trigger_host_shutdown",
    "trigger_session_setup",
};

// The arguments of the action: a single JSON object (a Python literal
// such as "{'a': 1}" included) after the action word, else the
// "name=value" arguments as texts (a name without "=" gets an empty text).
Json ActionArguments(const StringArray& args) {
  if (args.size() == 2) {
    if (std::optional<Json> doc = JsonTryParse(PyReprToJson(args[1])); doc && doc->is_object()) return *doc;
  }
  Json object = Json::object();
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t equals = args[i].find('=');
    object[args[i].substr(0, equals)] = equals == std::string::npos ? std::string() : args[i].substr(equals + 1);
  }
  return object;
}

}  // namespace

void CmdTriggerAction(KavoGetApp& app) {
  const StringArray& args = app.arguments();
  if (args.empty()) {
    ErrorWriteLine(kRsMissingActionArgument);
    ErrorWriteLine("");
    // No action was triggered: the list below is what to choose from.
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine, kRsMissingActionArgument);
  }
  if (args.empty() || args[0] == "help") {
    app.PrintLine(StrJoin("\r\n", kHostActions));
    Json list = Json::array();
    for (std::string_view action : kHostActions) list.push_back(action);
    app.result()["result"] = std::move(list);
    return;
  }
  const std::string& action = args[0];
  if (!StrIsOneOf(action, kHostActions, true))
    throw EKavoException(FormatUtf8(kRsBadActionArgument, StrJoin(" ", kHostActions)));

  const HttpResponse answer = PostHostQuery(app, BuildHostQuery(app, true));
  if (answer.IsClientError()) throw EKavoException(answer.GetText());
  const Json action_args = ActionArguments(args);

  app.PrintLine(kRsTriggerActionSeparator);
  app.PrintFmt(kRsTriggerActionHeader, action, JsonToText(action_args));
  app.PrintLine(kRsTriggerActionSeparator);
  Json uuids = Json::array();
  const Json selection = answer.AsDocVariant();
  const Json& hosts = JsonMember(selection, "result");
  if (hosts.is_array()) {
    for (const Json& host : hosts) {
      app.PrintFmt(kRsTriggerActionHost, JsonValueToText(JsonMember(host, "reachable")),
                   JsonValueToText(JsonMember(host, "computer_fqdn")), JsonValueToText(JsonMember(host, "uuid")));
      uuids.push_back(JsonMember(host, "uuid"));
    }
  }
  app.result()["hosts"] = uuids;

  const std::shared_ptr<KavoSigner> signer = app.GetSigner();
  Json reply;
  std::string msg;
  // Nothing is forced on a host, and hosts tell the server how the action
  // went.
  const bool accepted = app.GetKavoServer().TriggerHostAction(
      reply, uuids, action, action_args, std::string(kRsTriggerActionSuccess), std::string(kRsTriggerActionFailure),
      signer.get(), msg, false, true);
  Json& result = app.result();
  result["action"] = action;
  result["args"] = action_args;
  result["result"] = reply;
  // The outcome of the action is the command's: a refused or failed action
  // must not end as a success. No host selected is nothing to do.
  if (!msg.empty()) app.PrintFmt("%", msg);
  if (!accepted && !uuids.empty()) app.SetExitCode(KavoGetExitCode::ecServerError);
}

void CmdListHosts(KavoGetApp& app) {
  const Json query = BuildHostQuery(app, false);
  const HttpResponse answer = PostHostQuery(app, query);
  Json& result = app.result();
  result["action"] = kHostsPath;
  result["args"] = query;
  // An error status is reported by the members alone.
  FillReplyMembers(app, std::string(kHostsPath), answer);
}

void CmdFeskSendStatus(KavoGetApp& app) {
  const StringArray& args = app.arguments();
  if (args.empty()) {
    app.PrintLine(kRsFeskSendStatusUsage);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return;
  }
  const std::string& message = args[0];
  if (message.empty()) return;
  std::string mac_address = args.size() > 1 ? args[1] : std::string();
  if (mac_address.empty()) {
    const NetworkAddresses addresses = ListNetworkAddresses();
    if (addresses.mac_addresses.empty()) {
      ErrorWriteLine(kRsNoMacAddress);
      return;
    }
    mac_address = AsciiUpperText(addresses.mac_addresses.front());
  }
  // A status that does not reach the server never fails the command: it
  // runs from deployment scripts that must go on. It is said, though.
  try {
    app.RequireServerConfigured();
    const std::string token_file = app.options().GetOptionValue("fesk-token");
    std::string token_status;
    if (!token_file.empty() && PathExists(token_file)) token_status = ReadWholeFile(token_file, kTokenFile);
    Json status = Json::object();
    status["mac_address"] = mac_address;
    status["host_status"] = message;
    status["token_status"] = token_status;
    const HttpResponse answer =
        app.GetKavoServer().HttpPostData(kFeskStatusPath, {}, JsonToText(status), nullptr, "POST", "application/json");
    answer.RaiseForStatus();
  } catch (const std::exception& error) {
    ConsoleWriteLine(ConsoleFormat(kRsUnableToSendStatus, error.what()));
  }
}

}  // namespace kavo
