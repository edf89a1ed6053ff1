// The agent configuration commands: dynamic JSON configurations installed
// from a URL, a file or Base64 text once their SHA-256 matched, removed,
// listed from the central server, and the configuration of this console
// built as JSON.
//
// The digest is what makes a configuration trustworthy: the download
// itself goes without TLS verification (an agent being set up may not know
// its server's CA yet), so nothing is installed unless the data's SHA-256
// equals the expected one exactly, letter case included.

#include <string>

#include "base/cmd_params.h"
#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/json_config.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/command_line.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "clients/http_utils.h"
#include "clients/kavo_repo.h"
#include "clients/kavo_server.h"
#include "clients/kavo_wget.h"
#include "packaging/cert_chain.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/html_text.h"
#include "resources/cli_messages.h"
#include "resources/config_command_messages.h"

namespace kavo {

namespace {

// The download of configuration data connects within this time.
constexpr int64_t kConfigDownloadTimeoutMs = 4000;

// How a digest mismatch or a missing digest ends a command.
struct HashFailure {
  std::string_view mismatch_text;  // expected, actual
  // An outcome (1000 + ordinal), or a process exit code set directly.
  bool direct_codes;
};

// The data at `url`, or nothing after an error status, which is printed
// (the server's "msg" for a JSON answer, else the page on one line) and
// fails the command: an error page is no configuration, whose digest check
// would only blame the digest.
std::optional<std::string> DownloadConfig(KavoGetApp& app, const std::string& url) {
  const HttpResponse answer =
      HttpGetRequest(url, "", "GET", "", "0", nullptr, HttpOneShotOptions{}, kConfigDownloadTimeoutMs);
  if (answer.IsErrorStatus()) {
    app.PrintFmtColor(ConsoleColor::kLightRed, kRsConfigError, ConsoleSafeLine(answer.ErrorText()));
    app.SetExitCode(KavoGetExitCode::ecErrorDownloadingFile);
    return std::nullopt;
  }
  return answer.body;
}

// The expected digest: the one given, else the one the source's file name
// carries ("<name>_<sha256>.json"); empty when there is none.
std::string ExpectedHash(const std::string& given, std::string_view source_name) {
  if (!given.empty()) return given;
  std::string name;
  std::string hash;
  SplitConfigFileName64(source_name, name, hash);
  return hash;
}

// True when `data` has the expected digest; otherwise prints why and sets
// the outcome. `expected` empty: no digest known.
bool CheckConfigHash(KavoGetApp& app, const std::string& data, const std::string& expected,
                     const HashFailure& failure) {
  if (expected.empty()) {
    app.PrintLine(kRsMissingJsonConfigHash);
    if (failure.direct_codes)
      app.SetExitCodeValue(kConfigMissingHashExitCode);
    else
      app.SetExitCode(KavoGetExitCode::ecMissingJsonHash);
    return false;
  }
  const std::string actual = Sha256Hex(data);
  if (actual == expected) return true;
  app.PrintFmt(failure.mismatch_text, expected, actual);
  if (failure.direct_codes)
    app.SetExitCodeValue(kConfigBadHashExitCode);
  else
    app.SetExitCode(KavoGetExitCode::ecCheckJsonHashFailed);
  return false;
}

// Data whose digest matched but that is no JSON object would be reported
// as installed (or as "no changes needed") while nothing was: refuse it.
void RequireJsonObject(const std::string& data, std::string_view source) {
  const std::optional<Json> doc = JsonTryParse(data);
  if (!doc || !doc->is_object()) throw EKavoException(ConsoleFormat(kRsConfigNotJsonObject, source));
}

// Removes every dynamic configuration stored in conf.d; true when there was
// one.
bool RemoveDynamicConfigs() {
  bool removed = false;
  for (const std::string& file : FindFiles(KavoSettings::Instance().conf_d_dir, "*.json", true, false, 0)) {
    RemoveJsonConfig(FileNameWithoutExtension(file));
    removed = true;
  }
  return removed;
}

// Merges verified data into the configuration file in use and says whether
// that changed it. A reset starts the agent afresh from this data: the
// ini's sections of the data, the certificates and the dynamic
// configurations go. The dynamic configurations go last, once the merge
// succeeded, so that a failed merge loses nothing.
void ApplyConfig(KavoGetApp& app, const std::string& data, std::string_view source, bool reset) {
  RequireJsonObject(data, source);
  const std::string ini_file = KavoIniFilename();
  bool changed = ApplyJsonConfig(data, ini_file, reset);
  if (reset && RemoveDynamicConfigs()) changed = true;
  if (changed)
    app.PrintFmt(kRsInitialConfigInstalled, ini_file);
  else
    app.PrintFmt(kRsNoConfigChangesNeeded, ini_file);
}

void AddConfigFromUrl(KavoGetApp& app, const std::string& url, std::string name, const std::string& hash,
                      int32_t priority) {
  if (name.empty()) name = "default";
  const std::optional<std::string> data = DownloadConfig(app, url);
  if (!data) return;
  if (!CheckConfigHash(app, *data, ExpectedHash(hash, url), {kRsAddConfigBadHash, false})) return;
  RequireJsonObject(*data, url);
  app.PrintFmt(kRsNewConfigInstalled, InstallJsonConfig(*data, name, priority));
}

void InstallConfigFromUrl(KavoGetApp& app, const std::string& url, const std::string& hash, bool reset) {
  const std::optional<std::string> data = DownloadConfig(app, url);
  if (!data) return;
  if (!CheckConfigHash(app, *data, ExpectedHash(hash, url), {kRsConfigFileBadHash, true})) return;
  ApplyConfig(app, *data, url, reset);
}

void InstallConfigFromFile(KavoGetApp& app, const std::string& file, const std::string& hash, bool reset) {
  const std::string data = ReadWholeFile(file, kConfigFile);
  if (!CheckConfigHash(app, data, ExpectedHash(hash, file), {kRsConfigFileBadHash, false})) return;
  ApplyConfig(app, data, file, reset);
}

void InstallConfigFromBase64(KavoGetApp& app, const std::string& text, const std::string& hash, bool reset) {
  const std::string data = Base64Decode(text).value_or("");
  // No file name to take a digest from: an empty one never matches.
  const std::string actual = Sha256Hex(data);
  if (hash.empty() || actual != hash) {
    app.PrintFmt(kRsConfigDataBadHash, hash, actual);
    app.SetExitCodeValue(kConfigBadHashExitCode);
    return;
  }
  ApplyConfig(app, data, kRsConfigBase64Source, reset);
}

// The argument checks of the set-/reset- pairs: the source and an optional
// digest, else the pair's two usage lines.
struct ConfigSourceArgs {
  std::string source;
  std::string hash;
  bool reset;
};
std::optional<ConfigSourceArgs> SourceArguments(KavoGetApp& app, std::string_view usage1, std::string_view usage2) {
  const StringArray& args = app.arguments();
  if (args.empty() || args.size() > 2) {
    app.PrintLine(usage1);
    app.PrintLine(usage2);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return std::nullopt;
  }
  return ConfigSourceArgs{args[0], args.size() > 1 ? args[1] : std::string(), app.action().starts_with("reset-")};
}

// PEM blocks of a certificate file.
std::string PemBlocksOfFile(const std::string& file) {
  return ExtractPemBlocks(ReadWholeFile(file, kCertificateBundleFile));
}

}  // namespace

Json KavoGetApp::BuildJsonConfig(const std::string& name) {
  const std::string ini = AppIniFilename(kConsoleConfigName, kConsoleConfigName);
  // Members are added to `global` before it goes into the document: a
  // reference into an ordered document does not survive a later insertion.
  Json global = Json::object();
  Json server_certificates;
  global["repo_url"] = IniReadString(ini, "global", "repo_url", "");
  global["kavo_server"] = IniReadString(ini, "global", "kavo_server", "");
  // Without the key the console's own clients verify with the system's CA
  // bundle: the agents it configures must not verify less.
  const std::string verify_cert = IniReadString(ini, "global", "verify_cert", "1");
  if (VerifyCertIsSystemBundle(verify_cert)) {
    global["verify_cert"] = "1";
  } else if (IsExistingFile(verify_cert)) {
    const std::string bundle_name = FileNameWithoutExtension(verify_cert);
    global["verify_cert"] = bundle_name;
    server_certificates = Json{{bundle_name, PemBlocksOfFile(verify_cert)}};
  } else {
    global["verify_cert"] = "0";
  }
  for (const char* key : {"peercache_enable", "use_repo_rules", "use_kerberos", "use_fqdn_as_uuid", "use_ad_groups",
                          "allow_remote_reboot", "allow_remote_shutdown"}) {
    if (IniReadBool(ini, "global", key, false)) global[key] = true;
  }
  if (const std::string profiles =
          GetCmdParam("AppendHostProfiles", IniReadString(ini, "global", "append_host_profiles", ""));
      !profiles.empty())
    global["host_profiles"] = profiles;
  if (const std::string maturities = GetCmdParam("maturities", IniReadString(ini, "global", "maturities", ""));
      !maturities.empty())
    global["maturities"] = maturities;
  if (StrToBool(GetCmdParam("KavoServiceAdminFilter",
                            IniReadString(ini, "global", "kavoservice_admin_filter", "False"))))
    global["kavoservice_admin_filter"] = true;

  Json content = Json::object();
  content["global"] = std::move(global);
  if (!server_certificates.is_null()) content["server_certificates"] = std::move(server_certificates);
  if (const std::string& certs_dir = KavoSettings::Instance().public_certs_dir; !certs_dir.empty()) {
    Json certificates = Json::object();
    for (const std::string& file : FindFiles(certs_dir, "*.crt", true, false, 0))
      certificates[FileNameWithoutExtension(file)] = PemBlocksOfFile(file);
    content["certificates"] = std::move(certificates);
  }

  std::string config_name = name;
  if (config_name.empty()) {
    const std::string config_option = options().GetOptionValue('c', "config");
    config_name = FileNameWithoutExtension(config_option.empty() ? std::string("default") : config_option);
  }
  Json config = Json::object();
  config["name"] = config_name;
  config["priority"] = 0;
  config["content"] = JsonToText(content);
  return config;
}

void CmdAddConfigFromUrl(KavoGetApp& app) {
  const CommandLine& options = app.options();
  const int32_t priority =
      options.HasOption("json-config-priority") ? StrToInt(options.GetOptionValue("json-config-priority")) : -1;
  const StringArray& args = app.arguments();
  if (args.empty()) {
    app.PrintLine(kRsAddConfigFromUrlUsage);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return;
  }
  AddConfigFromUrl(app, args[0], options.GetOptionValue("json-config-name"), args.size() > 1 ? args[1] : "",
                   priority);
}

void CmdInstallConfigFromUrl(KavoGetApp& app) {
  if (const auto args = SourceArguments(app, kRsConfigFromUrlUsage1, kRsConfigFromUrlUsage2))
    InstallConfigFromUrl(app, args->source, args->hash, args->reset);
}

void CmdInstallConfigFromFile(KavoGetApp& app) {
  if (const auto args = SourceArguments(app, kRsConfigFromFileUsage1, kRsConfigFromFileUsage2))
    InstallConfigFromFile(app, args->source, args->hash, args->reset);
}

void CmdInstallConfigFromBase64(KavoGetApp& app) {
  if (const auto args = SourceArguments(app, kRsConfigFromBase64Usage1, kRsConfigFromBase64Usage2))
    InstallConfigFromBase64(app, args->source, args->hash, args->reset);
}

void CmdRemoveConfig(KavoGetApp& app) {
  for (const std::string& name : app.arguments()) RemoveJsonConfig(name);
}

void CmdListAvailableConfig(KavoGetApp& app) {
  app.EnsureServerAuthenticated();
  KavoServer& server = app.GetKavoServer();
  Json reply;
  HttpResponse answer;
  server.JsonGetDV(reply, "api/v3/list_configurations", {}, "GET", false, &answer);
  if (!JsonGetBool(reply, "success")) {
    // An answer without "msg" (a proxy's page, no connection) says at least
    // its status.
    std::string msg = JsonGetString(reply, "msg");
    if (msg.empty() && answer.IsErrorStatus()) msg = answer.StatusMessage();
    app.PrintFmt(kRsConfigError, msg);
    app.SetExitCode(KavoGetExitCode::ecServerError);
    return;
  }
  KavoRepo& repo = server.GetServerRepo();
  Json& result = app.result();
  result["kavoserver"] = server.AsDocVariant();
  result["mainrepo"] = repo.SettingsAsDocVariant();
  const Json& configurations = JsonMember(reply, "result");
  result["result"] = configurations;
  const std::string repo_url = repo.GetRepoURL();
  if (configurations.is_array()) {
    for (const Json& configuration : configurations) {
      app.PrintLine("");
      app.PrintFmt(kRsAvailableConfigLine, JsonGetString(configuration, "name"), repo_url,
                   JsonGetString(configuration, "filename"));
      const std::optional<Json> content = JsonTryParse(JsonGetString(configuration, "content"));
      if (content && content->is_object() && content->contains("global")) {
        const Json* server_url = JsonFindPath(*content, "global.kavo_server");
        const Json* repo_member = JsonFindPath(*content, "global.repo_url");
        app.PrintFmt(kRsAvailableConfigServer, server_url ? JsonValueToText(*server_url) : std::string());
        app.PrintFmt(kRsAvailableConfigRepo, repo_member ? JsonValueToText(*repo_member) : std::string());
      }
    }
  }
  app.SetExitCodeValue(0);
}

void CmdGetJsonConfig(KavoGetApp& app) {
  Json& result = app.result()["result"];
  result = app.BuildJsonConfig(app.options().GetOptionValue("json-config-name"));
  if (app.output_format() != "json") app.PrintFmt("%", JsonToText(result));
}

}  // namespace kavo
