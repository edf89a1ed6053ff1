// The repository URL chosen by the central server's repository rules.

#include <string>
#include <vector>

#include "base/files.h"
#include "base/host_info.h"
#include "base/ip_address.h"
#include "clients/kavo_server.h"
#include "clients/kavo_wget.h"
#include "platform/json.h"
#include "platform/log_file.h"

namespace kavo {

namespace {

// A probe of a rule's repository gives up after this long.
constexpr int64_t kRuleProbeTimeoutMs = 4000;

// `agent_ip` in the address or subnet `value` ("a.b.c.d" or
// "a.b.c.d/length"); false for anything that does not parse.
bool AgentIpMatches(std::string_view agent_ip, std::string_view value) {
  // The agent's own address is checked first, so an empty or malformed one matches no network.
  return IsValidIPv4(agent_ip) && IsIpInNetwork(agent_ip, value);
}

// The name must match exactly, case included; entries that are not text are passed over.
bool ListsRepository(const Json& rule, const std::string& repo_name) {
  const Json& repositories = JsonMember(rule, "repositories");
  if (!repositories.is_array()) return false;
  return std::any_of(repositories.begin(), repositories.end(),
                     [&](const Json& name) { return name.is_string() && name.get<std::string>() == repo_name; });
}

// An exception counts as no answer, which lets the caller go on to the next rule.
bool ProbeAnswers(const std::string& url) {
  try {
    KavoWgetTryOptions options;
    options.timeout_ms = kRuleProbeTimeoutMs;
    HttpResponse response;
    return KavoWgetTry(url, response, options);
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Repository rule probe %: %", url, e.what());
    return false;
  }
}

}  // namespace

std::string StripUrlSuffix(std::string_view url, std::string_view suffix) {
  if (!suffix.empty() && url.ends_with(suffix)) url.remove_suffix(suffix.size());
  return std::string(url);
}

// Takes the rules by ascending sequence and returns the URL of the first one that lists the
// repository, matches the agent and, where a probe is due, answers it.
std::string SelectRepositoryByRules(const Json& rules, const std::string& agent_ip, const std::string& repo_name,
                                    const std::string& default_url, const std::string& suffix,
                                    const std::string& probe_path) {
  // Pointers into `rules`, which is not changed here, so sorting moves no JSON.
  std::vector<const Json*> ordered;
  if (rules.is_array())
    for (const Json& rule : rules)
      if (rule.is_object() && rule.contains("repositories")) ordered.push_back(&rule);
  // Stable, so rules with equal sequence numbers keep the order in which the server listed them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
    return JsonGetDouble(*a, "sequence") < JsonGetDouble(*b, "sequence");
  });
  for (const Json* rule : ordered) {
    if (!ListsRepository(*rule, repo_name)) continue;
    bool matched = JsonGetString(*rule, "condition") == "AGENT IP" &&
                   AgentIpMatches(agent_ip, JsonGetString(*rule, "value"));
    if (JsonGetBool(*rule, "negation")) matched = !matched;
    if (!matched) continue;
    const std::string url = StripUrlSuffix(JsonGetString(*rule, "repo_url"), suffix);
    // Without a fallback the rule's URL is final even if its repository is down, so probing it
    // would change nothing.
    if (JsonGetBool(*rule, "no_fallback") || probe_path.empty()) return url;
    // A silent repository does not end the search; later rules get their turn before the default.
    if (ProbeAnswers(MakeUrlPath({url, probe_path}))) return url;
  }
  return StripUrlSuffix(default_url, suffix);
}

}  // namespace kavo
