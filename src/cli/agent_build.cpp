// The application object's part in building the agent installer: data
// embedded into a copy of a signed executable and read back from it. The
// executable format and the embedding itself are platform/pe_stuff.h's.

#include "cli/agent_build.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/ini_file.h"
#include "base/files.h"
#include "base/cmd_params.h"
#include "base/host_info.h"
#include "base/json_config.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/tree_copy.h"
#include "base/version_compare.h"
#include "cli/command_line.h"
#include "cli/kavo_get_app.h"
#include "cli/package_commands.h"
#include "clients/kavo_repo.h"
#include "clients/kavo_server.h"
#include "packaging/crypto.h"
#include "packaging/installer_hashes.h"
#include "packaging/package.h"
#include "packaging/signed_json.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/log_file.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/pe_stuff.h"
#include "resources/agent_build_messages.h"
#include "resources/cli_messages.h"
#include "resources/key_cert_messages.h"
#include "resources/template_messages.h"

namespace kavo {

namespace {

// `path` with "-<suffix>" put before its extension (the part of its file
// name from the last "."); at the end when it has none.
std::string WithSuffixBeforeExtension(const std::string& path, const std::string& suffix) {
  // With no slash, find_last_of gives npos and adding 1 wraps to 0, so the whole path counts as
  // the file name.
  const size_t name_at = path.find_last_of('/') + 1;
  const size_t dot = path.find_last_of('.');
  // A dot left of the file name belongs to a folder: in "/a.b/setup" the dot is at 2 and the name
  // starts at 5, so the suffix goes to the end, "/a.b/setup-<suffix>".
  const size_t split = dot == std::string::npos || dot < name_at ? path.size() : dot;
  return path.substr(0, split) + "-" + suffix + path.substr(split);
}

// The SHA-256 an agent configuration carries as "hash": that of its
// "content" text.
std::string ConfigContentHash(const Json& config) {
  // Stays null for a value that is no object as well as for an object without "content", so both
  // give the same hash; callers that must tell them apart check is_object() themselves.
  const Json* content = config.is_object() && config.contains("content") ? &config["content"] : nullptr;
  if (content == nullptr) return Sha256Hex("");
  // A string is hashed by its own characters, without JSON quotes or escapes; other kinds of value
  // are hashed by their JSON text.
  return Sha256Hex(content->is_string() ? content->get<std::string>() : JsonToText(*content));
}

// A folder made for one command and removed when it ends, whatever
// happens.
class CommandTempDir {
 public:
  CommandTempDir() : path_(UniqueTempDir({}, "kavoagent-", false, true)) {}
  ~CommandTempDir() {
    // An exception leaving a destructor would end the program, so a failed removal is only logged.
    try {
      RemoveTree(path_);
    } catch (const std::exception& e) {
      KAVO_LOG(kError, "temporary folder %: %", path_, e.what());
    }
  }
  // Two copies would both remove the same folder, the first while the other is still in use.
  CommandTempDir(const CommandTempDir&) = delete;
  CommandTempDir& operator=(const CommandTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void CreateFolder(const std::string& folder) {
  std::error_code error;
  // create_directories returns false for a folder that is already there, so success is judged by
  // the error code and a look at the result instead.
  std::filesystem::create_directories(folder, error);
  if (error || !IsExistingFolder(folder))
    throw EKavoException(FormatUtf8(kRsUnableToCreateFolder, folder, error.message()));
}

// The modification times of the tree below `source` given to the same
// entries below `target` (a copy of it): the template's file times are
// part of what the package carries.
void CopyTreeTimes(const std::string& source, const std::string& target) {
  std::error_code error;
  // The error is tested before the iterator is used, and increment(error) replaces ++, which would
  // throw. A failure ends the walk without a report, leaving the remaining copies with the times
  // they have.
  for (auto it = std::filesystem::recursive_directory_iterator(source, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // last_write_time follows links, so a link would pass on the time of what it points to and
    // stamp whatever the copied link leads to.
    if (it->is_symlink()) continue;
    const std::filesystem::path copy = std::filesystem::path(target) / std::filesystem::relative(it->path(), source);
    // Kept apart from `error`, so that one entry whose time cannot be read or set does not end the
    // walk.
    std::error_code ignored;
    const auto time = std::filesystem::last_write_time(it->path(), ignored);
    if (!ignored) std::filesystem::last_write_time(copy, time, ignored);
  }
}

// The file names of two paths compared as the installer's platform does:
// without case.
bool SamePathIgnoringCase(const std::string& a, const std::string& b) {
  // The paths are made absolute and "." and ".." are resolved as text alone: "x/../Setup.exe" and
  // "setup.exe" match, but two links to one file do not.
  return AsciiLowerText(std::filesystem::absolute(a).lexically_normal().string()) ==
         AsciiLowerText(std::filesystem::absolute(b).lexically_normal().string());
}

}  // namespace

std::string NextKavoUpgradeVersion(std::string_view best_version, std::string_view installer_version) {
  const size_t dash = best_version.find('-');
  // Without a dash the length is npos and the view covers the whole version.
  const std::string_view upstream = best_version.substr(0, dash);
  // The upstream part is compared as text, not with CompareVersion: "2.5-3" against installer
  // version "2.5.0" starts again at "2.5.0-0".
  if (best_version.empty() || upstream != installer_version) return std::string(installer_version) + "-0";
  // Everything after the first dash is the revision, so "2.5.0-1-2" yields "1-2", which is not a
  // number.
  const std::string_view revision = dash == std::string_view::npos ? "0" : best_version.substr(dash + 1);
  uint32_t number = 0;
  // The largest uint32_t is refused because adding 1 would wrap to 0 and rank the next package
  // below the present one. A leading "+" is refused too.
  if (!ParseDecimal(revision, number) || revision.front() == '+' || number == UINT32_MAX)
    throw EConvertError(FormatUtf8(kInvalidInteger, revision));
  // For example "2.5.0-3" with installer version "2.5.0" gives "2.5.0-4", and plain "2.5.0" gives
  // "2.5.0-1".
  return std::string(installer_version) + "-" + std::to_string(number + 1);
}

std::string AgentConfigurationName(std::string_view config_name, std::string_view config,
                                   std::string_view agent_ini, std::string_view console_ini) {
  if (!config_name.empty()) return std::string(config_name);
  // These are exact text comparisons: another spelling of the same ini path falls through and is
  // named after its file.
  if (config.empty() || config == kConsoleConfigName || config == agent_ini || config == console_ini) return "default";
  const std::string name = FileNameWithoutExtension(config);
  return name.empty() ? std::string("default") : name;
}

// The hash of the data goes into the copy's name, so copies of one executable carrying different
// data do not overwrite each other. The copy is then read back before its path is returned.
std::string KavoGetApp::StuffExe(const std::string& exe_path, std::string_view data) {
  const std::string hash = Sha256Hex(data);
  const std::string target = WithSuffixBeforeExtension(exe_path, hash);
  StuffPeFile(exe_path, target, data);
  try {
    // Called for its check alone: it throws when the data read back does not hash to the value
    // computed before writing.
    GetStuff(target, hash);
  } catch (const Exception&) {
    // What this call wrote and cannot vouch for goes.
    ::unlink(target.c_str());
    throw;
  }
  return target;
}

std::string KavoGetApp::LocalRepositoryFolder() const {
  return IniReadString(MakePath({base_dir(), "conf", "kavoserver.ini"}), "main", "kavo_folder",
                       MakePath({base_dir(), "kavoserver", "repository", "kavo"}));
}

void KavoGetApp::UpdateLocalRepoIndex(const std::string& folder) {
  // Tested before python_ is used, so that a missing Python tier ends in an error naming the
  // folder.
  if (!PythonTierAvailable()) throw EKavoException(FormatUtf8(kRsLocalRepoIndexNeedsPython, folder));
  python_->UpdateLocalRepoIndex(*this, folder);
}

std::string KavoGetApp::GetStuff(const std::string& exe_path, std::string_view expected_sha256) {
  std::string data = ReadPeStuff(exe_path);
  // An empty expected hash means no check. Otherwise the texts must match exactly, so the caller
  // has to give the hash in the letter case Sha256Hex writes.
  if (!expected_sha256.empty()) {
    const std::string actual = Sha256Hex(data);
    if (actual != expected_sha256) throw EKavoException(FormatUtf8(kRsEmbeddedDataHashMismatch, expected_sha256, actual));
  }
  return data;
}

// The list is fetched at the first call and kept, so the setup and deploy downloads of one run are
// held against the same hashes. The reference points into the member and holds as long as that
// value is not replaced.
const Json& KavoGetApp::GetServerInstallerHashes() {
  if (!installer_hashes_) {
    Json reply;
    if (!GetKavoServer().JsonGetDV(reply, kInstallerHashesPath))
      throw EKavoException(FormatUtf8(kRsKavoserverAccessError, "for " + std::string(kInstallerHashesPath)));
    // Assigned only once the check has returned: if it throws, the member stays unset and the next
    // call asks the server again.
    installer_hashes_ = CheckInstallerHashesReply(reply, BuiltinCodeSigningCAPem());
  }
  return *installer_hashes_;
}

// Saves the configuration on the server first, then downloads the installer and embeds the same
// JSON text in a copy of it. Returns that copy's path, or an empty text when the server lists no
// installer hashes; the configuration is saved by then.
std::string KavoGetApp::UploadAgentConfigAndSetup(const std::string& name, Json config) {
  // The name becomes part of a file name: it must stay one.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw EKavoException(FormatUtf8(kRsBadConfigName, name));
  const std::string folder = MakePath({GetMainRepo().GetLocalRootPath(), "kavoagent"});
  CreateFolder(folder);

  if (!config.is_object()) throw EKavoException(std::string(kRsConfigDataNotJsonObject));
  // Taken before "hash" is added, though the addition would not change it, since only "content" is
  // hashed.
  const std::string hash = ConfigContentHash(config);
  config["hash"] = hash;
  // The configuration travels as an array of one element; the check after embedding relies on that
  // when it takes the brackets off.
  Json configs = Json::array();
  configs.push_back(config);
  const std::string configs_text = JsonToText(configs);

  EnsureServerAuthenticated();
  const std::string answer_text =
      GetKavoServer().JsonPostText("api/v3/add_configurations", {"set_kavoagent", name}, configs_text);
  // With exceptions off, an answer that is not JSON becomes a discarded value, which is no object,
  // and so reaches the same error as a refusal, with the first 250 bytes of the answer as its
  // message.
  const Json answer = Json::parse(answer_text, nullptr, false);
  if (!answer.is_object() || !JsonGetBool(answer, "success"))
    throw EKavoException(FormatUtf8(kRsErrorSavingConfig, name,
                                    answer.is_object() ? JsonGetString(answer, "msg") : answer_text.substr(0, 250)));

  const Json& hashes = GetServerInstallerHashes();
  if (hashes.empty()) return {};
  const std::string downloaded = GetKavoServer().Wget("kavo/kavoagent/kavosetup.exe", {}, folder,
                                                      JsonGetString(hashes, "kavosetup.exe"), "kavosetup.exe");
  const std::string setup_version = GetPEFileVersion(downloaded);
  const std::string own_version = GetApplicationVersion();
  // An older installer is only warned about; the build goes on with it.
  if (CompareVersion(setup_version, own_version) < 0)
    Logger(FormatUtf8(kRsSetupExeVersionLower, setup_version, own_version), LogLevel::kWarning);

  // Version, name and content hash together form the file name, such as
  // "kavosetup-2.5.0_default_<hash>.exe", so another configuration gets another file.
  const std::string target = MakePath({folder, FormatUtf8("kavosetup-%_%_%.exe", setup_version, name, hash)});
  StuffPeFile(downloaded, target, configs_text);
  const std::string embedded = ReadPeStuff(target);
  // Cuts the first and last character, the array's brackets, so "[{...}]" parses as the object
  // itself. The size test keeps size() - 2 from wrapping on shorter data.
  const Json embedded_config =
      embedded.size() >= 2 ? Json::parse(embedded.substr(1, embedded.size() - 2), nullptr, false) : Json();
  const std::string actual = ConfigContentHash(embedded_config);
  // The hash is computed anew from the embedded content, not read from its "hash" member. The
  // object test is needed as well, because a value that is no object hashes like a configuration
  // without content.
  if (!embedded_config.is_object() || actual != hash)
    throw EKavoException(FormatUtf8(kRsEmbeddedDataHashMismatch, hash, actual));
  return target;
}

std::string KavoGetApp::KavoUpgradeVersion(const std::string& package_name, const std::string& installer_version) {
  const std::string name =
      package_name.empty() ? KavoSettings::Instance().default_package_prefix + "-kavoupgrade" : package_name;
  // Points at an entry held elsewhere, so its version is copied out at once. With no entry found
  // best_version stays empty and the numbering starts at "-0".
  const Json* best = nullptr;
  std::string best_version;
  if (GetKavoServer().GetServerRepo().FindBestPackageDV(name, best) && best != nullptr)
    best_version = JsonGetString(*best, "version");
  return NextKavoUpgradeVersion(best_version, installer_version);
}

// Fills a copy of the template with the deploy tool, the installer and its hash file, then signs
// that folder and builds the package from it. Returns an empty text when the server lists no
// hashes or no package file results.
std::string KavoGetApp::BuildKavoUpgradePackage(const std::string& package_name, const std::string& version,
                                                const std::string& temp_dir, const std::string& installer_path,
                                                const std::string& maturity) {
  // Asked first, so that a missing certificate stops the command before anything is copied or
  // downloaded.
  RequirePersonalCertificate(*this);
  const std::string sources = MakePath({WithoutFinalSlash(temp_dir), "kavoupgrade"});
  const std::string template_dir = MakePath({base_dir(), "templates", "kavoupgrade"});
  if (!IsExistingFolder(template_dir)) throw EKavoException(FormatUtf8(kRsKavoupgradeTemplateMissing, template_dir));
  if (!CopyDirTree(template_dir, sources)) throw EKavoException(FormatUtf8(kRsUnableToCopyFile, template_dir, sources));
  CopyTreeTimes(template_dir, sources);
  const std::string patchs = MakePath({sources, "patchs"});
  CreateFolder(patchs);

  const Json& hashes = GetServerInstallerHashes();
  if (hashes.empty()) return {};
  KavoServer& server = GetKavoServer();
  const std::string deploy_dir = MakePath({server.GetServerRepo().GetLocalRootPath(), "kavoagent"});
  CreateFolder(deploy_dir);
  const std::string deploy_hash = JsonGetString(hashes, "kavodeploy.exe");
  const std::string deploy = MakePath({deploy_dir, "kavodeploy.exe"});
  // A kavodeploy.exe already in the folder is reused when its hash matches the server's list,
  // whatever the letter case; existence is tested first because hashing needs a file.
  if (!IsExistingFile(deploy) || AsciiLowerText(FileSha256Hex(deploy)) != AsciiLowerText(deploy_hash))
    server.Wget("kavo/kavoagent/kavodeploy.exe", {}, deploy_dir, deploy_hash, "kavodeploy.exe");
  const std::string deploy_copy = MakePath({patchs, "kavodeploy.exe"});
  std::error_code error;
  std::filesystem::copy_file(deploy, deploy_copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) throw EKavoException(FormatUtf8(kRsUnableToCopyFile, deploy, deploy_copy));

  const std::string installer_name = std::filesystem::path(installer_path).filename().string();
  const std::string installer_copy = MakePath({sources, installer_name});
  // copy_file reports an error when source and target are the same file, so an installer that
  // already lies in the sources folder is left where it is.
  if (!SamePathIgnoringCase(installer_path, installer_copy)) {
    std::filesystem::copy_file(installer_path, installer_copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) throw EKavoException(FormatUtf8(kRsUnableToCopyFile, installer_path, installer_copy));
  }
  WriteFileAtomic(MakePath({sources, "kavoagent.sha256"}),
                  AsciiLowerText(FileSha256Hex(installer_copy)) + " " + installer_name);

  // Loaded once all files are in place, and the attributes are set before signing, so that the
  // signature is made over the final state.
  KavoPackagePtr package = KavoPackage::CreateFromFile(sources);
  package->SetAttributeStr("package", package_name);
  package->SetAttributeStr("version", version);
  package->SetAttributeStr("forced_install_on", FormatIsoDateTime(NowUtc()));
  package->SetAttributeStr("maturity", maturity);
  package->SignPackage(*GetSigner(), false);

  const std::string deploy_version = GetPEFileVersion(deploy_copy);
  const std::string setup_version = GetPEFileVersion(installer_copy);
  // Compared as text, so "2.5" and "2.5.0" count as different. A mismatch stops the build before a
  // package file is written.
  if (deploy_version != setup_version)
    throw EKavoException(FormatUtf8(kRsKavodeployVersionMismatch, deploy_version, setup_version));

  std::string target_dir = options().GetOptionValue("target_dir");
  // Without the option the package lands in temp_dir and lasts as long as the caller keeps that
  // folder.
  target_dir = target_dir.empty() ? WithoutFinalSlash(temp_dir) : WithoutFinalSlash(ExpandPath(target_dir));
  const std::string built = package->BuildPackage(target_dir);
  return IsExistingFile(built) ? built : std::string();
}

void KavoGetApp::BuildKavoAgent() {
  // Declared first and so destroyed last: the folder is there for every step below and goes on
  // early returns and exceptions too.
  const CommandTempDir temp;
  const KavoSettings& settings = KavoSettings::Instance();

  const std::string name =
      AgentConfigurationName(options().GetOptionValue("config-name"), options().GetOptionValue('c', "config"),
                             KavoIniFilename(), AppIniFilename(kConsoleConfigName, kConsoleConfigName));

  Json config = BuildJsonConfig(name);
  PrintLine(kRsEmbeddedConfigHeader);
  {
    const Json* content = config.is_object() && config.contains("content") ? &config["content"] : nullptr;
    const std::string summary =
        JsonConfigSummary(content != nullptr && content->is_string() ? content->get<std::string>() : "");
    // Prints the summary line by line, dropping a "\r" before the "\n": "a\r\nb\n" prints "a" and
    // "b", and the final line end adds no empty line.
    for (std::string_view rest = summary; !rest.empty();) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      PrintFmt("%", line);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    PrintLine(kRsEmbeddedConfigFooter);
    Json& result = result_["result"];
    if (!result.is_object()) result = Json::object();
    // Copied here because the configuration is moved into the upload call below.
    result["embedded_config"] = config;
  }

  const std::string installer = UploadAgentConfigAndSetup(name, std::move(config));
  result_["result"]["kavoagent_filename"] = installer;

  std::string maturity = GetCmdParam("maturity");
  if (maturity.empty()) maturity = settings.default_maturity;
  const std::string installer_version = installer.empty() ? std::string() : GetApplicationVersion(installer);
  const std::string package_name = settings.default_package_prefix + "-kavoupgrade";
  const std::string version = KavoUpgradeVersion(package_name, installer_version);
  const std::string package = BuildKavoUpgradePackage(package_name, version, temp.path(), installer, maturity);
  result_["result"]["kavoupgrade_filename"] = package;

  if (options().HasOption("DeployKavoAgentLocally") || options().HasOption("deploy_kavo_agent_locally")) {
    const std::string repository = LocalRepositoryFolder();
    if (!IsExistingFolder(repository)) throw EKavoException(FormatStr(kRsLocalRepoDoesNotExist, repository));
    std::error_code error;
    const std::string installer_target =
        MakePath({repository, std::filesystem::path(installer).filename().string()});
    // With copy_options::none an existing file of that name is an error, so a file already in the
    // repository is not replaced; the command ends with its own exit code.
    if (!std::filesystem::copy_file(installer, installer_target, std::filesystem::copy_options::none, error)) {
      PrintLine(kRsFailsToCopyKavoagent);
      SetExitCode(KavoGetExitCode::ecUnableToCopyAgent);
      return;
    }
    PrintFmt(kRsKavoagentCopiedTo, installer_target);
    const std::string package_target = MakePath({repository, std::filesystem::path(package).filename().string()});
    if (!std::filesystem::copy_file(package, package_target, std::filesystem::copy_options::none, error)) {
      PrintFmt(kRsFailsToCopyKavoupgrade, package_target);
      SetExitCode(KavoGetExitCode::ecUnableToCopyAgent);
      return;
    }
    PrintFmt(kRsKavoupgradeCopied, package_target);
    // Run after both copies have succeeded, so that the index is rebuilt with the installer and
    // the package in place.
    UpdateLocalRepoIndex(repository);
    PrintLine(kRsLocalRepoScanOk);
  } else {
    PrintLine(kRsBuildingKavoupgrade);
    PrintLine(kRsUploadingKavoagent);
    // Has to happen before this method returns, since by default the package lies in the temporary
    // folder.
    UploadPackages(package);
  }
}

}  // namespace kavo
