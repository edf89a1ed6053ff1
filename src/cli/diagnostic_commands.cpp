// Native commands that report on the tool itself and on the machine: the
// versions in use, a TCP port probe, the digests file names promise, the
// firmware and host summaries, and the configuration file in use.

#include <algorithm>
#include <optional>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/host_info.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/smbios.h"
#include "base/strings.h"
#include "cli/command_line.h"
#include "cli/native_commands.h"
#include "packaging/zip_utils.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/openssl.h"
#include "platform/path_parts.h"
#include "platform/pe_stuff.h"
#include "resources/agent_build_messages.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

// "result" as an object, made one when the command finds something else.
Json& ResultObject(KavoGetApp& app) {
  Json& result = app.result()["result"];
  if (!result.is_object()) result = Json::object();
  return result;
}

bool IsHexOfLength(std::string_view text, size_t length) {
  return text.size() == length && std::ranges::all_of(text, CharIsHexDigit);
}

// The digest of `file`: with the algorithm `hash_type` names, else the one
// the length of `expected` (the digest its name carries) tells, else all
// three. A named hash type wins over the name, so "--hashtype=sha256" on a
// file named with an MD5 shows its SHA-256.
std::string ComputedHashText(const std::string& file, std::string_view expected, std::string_view hash_type,
                             ProgressNotification& progress) {
  const auto hash = [&](HashAlgo algo, std::string_view step) {
    return HashFile(file, algo, progress.StartProgress(step, kRsHashing));
  };
  const bool by_name = hash_type != "sha1" && hash_type != "md5" && hash_type != "sha256";
  if (hash_type == "sha1" || (by_name && IsHexOfLength(expected, 40))) return hash(HashAlgo::kSha1, kRsHashStepSha1);
  if (hash_type == "md5" || (by_name && IsHexOfLength(expected, 32))) return hash(HashAlgo::kMd5, kRsHashStepMd5);
  if (hash_type == "sha256" || (by_name && IsHexOfLength(expected, 64)))
    return hash(HashAlgo::kSha256, kRsHashStepSha256);
  const std::string md5 = hash(HashAlgo::kMd5, kRsHashStepMd5);
  const std::string sha1 = hash(HashAlgo::kSha1, kRsHashStepSha1);
  const std::string sha256 = hash(HashAlgo::kSha256, kRsHashStepSha256);
  return FormatUtf8(kRsAllHashes, md5, sha1, sha256);
}

}  // namespace

void CmdVersion(KavoGetApp& app) {
  const std::string& path = app.argv0();
  const std::string file_name = LeafOf(path);
  const size_t dot = file_name.find_last_of('.');
  const std::string bare_name = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  const std::string version = GetApplicationVersion();

  Json& result = ResultObject(app);
  app.PrintFmt(kRsVersionLine, file_name, version);
  result[bare_name] = Json{{"path", path}, {"version", version}};

  app.PrintFmt(kRsVersionLine, "build_version", kBuildVersion);
  result["build_version"] = kBuildVersion;

  if (app.PythonTierAvailable()) {
    const std::string python_version = GetApplicationVersion(app.PythonLibraryPath());
    // The label stays this name whatever the library file is called.
    app.PrintFmt(kRsVersionLine, "libpython3.11.so", python_version);
    result["libpython"] = python_version;
  }

  const std::string openssl_version = OpenSslVersionText();
  app.PrintFmt(kRsOpenSslVersionLine, openssl_version);
  const StringArray& libraries = app.openssl_libraries();
  result["openssl-crypto"] = Json{{"path", libraries.size() > 0 ? libraries[0] : ""}, {"version", openssl_version}};
  result["openssl-ssl"] = Json{{"path", libraries.size() > 1 ? libraries[1] : ""}, {"version", openssl_version}};
}

void CmdCheckPort(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsCheckPortUsage);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return;
  }
  std::string target = app.arguments()[0];
  if (target.find(':') == std::string::npos) target += ":443";
  const size_t colon = target.find(':');
  const std::string host = target.substr(0, colon);
  // Only the part up to a second ":" is the port.
  const std::string port_text = target.substr(colon + 1, target.find(':', colon + 1) - colon - 1);
  const bool answers = IsPortInUse(host, StrToInt(port_text), 1000);
  app.PrintFmt(kRsCheckPortLine, target, answers);
  if (!answers) app.SetExitCode(KavoGetExitCode::ecPortNotOpened);
}

void CmdCheckFileHash(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsMissingFileFilenames);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return;
  }
  const std::string hash_type = app.options().GetOptionValue("hashtype");
  const StringArray files = ExpandFileMasks(app.arguments());
  const auto total = static_cast<int64_t>(files.size());
  // Never finished: its "Done" line would only repeat the last file name.
  // The console ends the open line before any other text is written.
  const std::shared_ptr<ProgressNotification> progress = ProgressNotifier()->StartProgress(kRsHashingFiles, "", total);
  Json& result = ResultObject(app);
  int64_t count = 0;
  for (const std::string& file : files) {
    progress->Progress(file, ++count, total);
    const std::string expected = HashFromFileName(file);
    if (hash_type.empty() && expected.empty()) {
      app.PrintFmtColor(ConsoleColor::kLightRed, kRsHashNotFoundInFilename, file);
      app.SetExitCode(KavoGetExitCode::ecCheckFileHashFailed);
      result[file] = false;
      continue;
    }
    const std::string computed = ComputedHashText(file, expected, hash_type, *progress);
    if (!hash_type.empty()) {
      // Asked for a digest, not for a check: no verdict, no outcome.
      app.PrintFmt(kRsFileHashComputed, file, expected, computed);
      result[file] = expected;
      continue;
    }
    // Exact comparison: a digest in upper case in the name never matches.
    const bool good = computed == expected;
    result[file] = good;
    if (good) {
      app.PrintFmtColor(ConsoleColor::kLightGreen, kRsFileHashOk, file, computed);
    } else {
      app.PrintFmtColor(ConsoleColor::kLightRed, kRsFileHashMismatch, file, computed, expected);
      app.SetExitCode(KavoGetExitCode::ecCheckFileHashFailed);
    }
  }
}

void CmdBiosInfo(KavoGetApp& app) { app.result()["result"] = GetBiosInfo(); }

void CmdDmiInfo(KavoGetApp& app) { app.result()["result"] = GetSmbiosInfo(); }

void CmdSysInfo(KavoGetApp& app) { app.result()["result"] = GetHostInfo(); }

void CmdOpenConfig(KavoGetApp& app) {
  const std::string config_file = KavoIniFilename();
  // The path is reported whether or not a desktop application opened it.
  app.OpenDocument(config_file);
  app.result()["config_filename"] = config_file;
  app.PrintFmt("%", config_file);
}

void CmdInstallKavoService(KavoGetApp& app) {
  // Nothing to install on this platform.
  app.result()["result"] = nullptr;
}

void CmdRenderOnly(KavoGetApp& /*app*/) {}

void CmdStuffExe(KavoGetApp& app) {
  const StringArray& arguments = app.arguments();
  if (arguments.size() != 2) {
    app.PrintLine(kRsStuffExeUsage);
    app.SetExitCode(KavoGetExitCode::ecMissingExeFilename);
    return;
  }
  if (!IsExistingFile(arguments[0])) {
    app.PrintFmt(kRsExeNotFound, arguments[0]);
    app.SetExitCode(KavoGetExitCode::ecMissingExeFilename);
    return;
  }
  if (!IsExistingFile(arguments[1])) {
    app.PrintFmt(kRsJsonDataNotFound, arguments[1]);
    app.SetExitCode(KavoGetExitCode::ecMissingJSonFilename);
    return;
  }
  ResultObject(app)[arguments[0]] = app.StuffExe(arguments[0], ReadWholeFile(arguments[1], kPeStuffDataFile));
}

void CmdBuildKavoAgent(KavoGetApp& app) { app.BuildKavoAgent(); }

void CmdGetStuff(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsGetStuffUsage);
    app.SetExitCode(KavoGetExitCode::ecMissingExeFilename);
    return;
  }
  Json& result = ResultObject(app);
  for (const std::string& file : ExpandFileMasks(app.arguments())) {
    if (!IsExistingFile(file)) {
      result[file] = nullptr;
      continue;
    }
    const std::string data = app.GetStuff(file);
    if (data.empty()) {
      result[file] = nullptr;
      continue;
    }
    std::optional<Json> parsed = JsonTryParse(data);
    if (!parsed) throw EKavoException(FormatUtf8(kRsEmbeddedDataNotJson, file));
    result[file] = std::move(*parsed);
  }
}

}  // namespace kavo
