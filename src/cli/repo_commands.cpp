// The repository commands (download-package, show-package, search-package,
// rsearch) and the run's main repository they work on.

#include <sys/utsname.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/machine_info.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "clients/kavo_repo.h"
#include "clients/kavo_server.h"
#include "clients/package_request.h"
#include "packaging/package.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/system_files.h"
#include "platform/uri.h"
#include "resources/package_command_messages.h"
#include "resources/repo_messages.h"

namespace kavo {

namespace {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", hexadecimal digits of either case.
bool IsGuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// True when the repository trusts no certificate: it keeps no entry.
bool TrustsNothing(KavoRepo& repo) { return repo.GetTrustAnchorFingerprints().empty() && repo.GetSignersStore(); }

// A repository that trusts no certificate keeps no entry: an empty answer
// must not pass for an empty repository. Said once per run; the run fails.
void WarnWithoutTrustAnchors(KavoGetApp& app, KavoRepo& repo) {
  static bool warned = false;
  if (!TrustsNothing(repo)) return;
  if (!warned) {
    warned = true;
    KAVO_LOG(kWarning, kRsRepoNoTrustAnchor, repo.GetSignersCABundlePath(), repo.GetRepoURL());
    app.PrintFmtColor(ConsoleColor::kLightRed, kRsRepoNoTrustAnchor, repo.GetSignersCABundlePath(),
                      repo.GetRepoURL());
  }
  app.SetExitCode(KavoGetExitCode::ecErrorCheckingPackage);
}

// The newest signed entry matching `request_text` in the main repository,
// or null.
Json NewestEntryFor(KavoGetApp& app, const std::string& request_text) {
  const PackageRequest request = app.MakePackageRequest(request_text);
  if (app.GetMainRepo().GetRepoURL().empty())
    throw EKavoException(FormatUtf8(kRsNoFileNorRepository, request_text, KavoIniFilename()));
  app.EnsureRepoServerAuth();
  // The first of the matching entries in ascending entry order once
  // sorted by signature date, newest first; made a document alone, so
  // that a package offered in many entries costs the memory of one.
  Json entry;
  app.GetMainRepo().SelectNewestSignedPackageDV(request, entry);
  WarnWithoutTrustAnchors(app, app.GetMainRepo());
  return entry;
}

bool IsPackageFile(const std::string& argument) {
  return IsPackageSourceDir(argument) ||
         (IsExistingFile(argument) && std::filesystem::path(argument).extension() == ".kavo");
}

// An argument written as a path ("./x", "pkg_1.0.kavo") names a file, not
// a package of the repository.
bool NamesAFile(const std::string& argument) {
  return argument.find('/') != std::string::npos || std::filesystem::path(argument).extension() == ".kavo";
}

}  // namespace

// --- request and host -------------------------------------------------------------

PackageRequest KavoGetApp::MakePackageRequest(const std::string& text) {
  PackageRequest request;
  if (!text.empty()) {
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
      request.package_uuid = text.substr(1, text.size() - 2);
    } else if (IsGuidText(text)) {
      request.package_uuid = text;
    } else {
      request.SetFromText(text);
    }
  }
  if (options_.HasOption("this")) CurrentHostCapabilities(request);
  if (options_.HasOption("target_os")) {
    const std::string os_version = options_.GetOptionValue("os_version");
    for (const std::string& os : StrSplitAtEvery(options_.GetOptionValue("target_os"), ',')) {
      request.AddTargetOs(os, os_version);
    }
  }
  // Every "," counts: "--locale=" asks for the builds without a locale,
  // not for every build.
  if (options_.HasOption("architecture"))
    request.architectures = StrSplitAtEvery(options_.GetOptionValue("architecture"), ',');
  if (options_.HasOption("maturity")) request.maturities = StrSplitAtEvery(options_.GetOptionValue("maturity"), ',');
  if (options_.HasOption("locale")) request.locales = StrSplitAtEvery(options_.GetOptionValue("locale"), ',');
  return request;
}

void KavoGetApp::CurrentHostCapabilities(PackageRequest& request) {
  struct utsname names {};
  if (uname(&names) == 0) {
    // Which host the request is narrowed to: said on standard error, so
    // that standard output holds the result alone, rendered as asked.
    const std::string line =
        ConsoleFormat(kRsHostUnameLine, names.sysname, names.release, names.version, names.nodename);
    KAVO_LOG(kInfo, "%", line);
    if (!quiet_) ErrorWriteLine(line);
  }
  request.AddTargetOs(LinuxPackageFamily(SystemRoot()), "");
  // The agent's package architecture on Linux is fixed to this one.
  request.architectures = {"arm64"};
  const KavoSettings& settings = KavoSettings::Instance();
  request.maturities = settings.maturities;
  request.locales = settings.locales;
}

// --- the main repository ----------------------------------------------------------

namespace {

// The main repository's section is "global", whose public_certs_dir is
// the run's setting: the run's value (its default <base>/ssl, or a
// command-line override) is the folder the repository trusts too.
void TrustTheRunsCertificates(KavoRepo& repo) {
  repo.SetSignersCABundlePath(KavoSettings::Instance().public_certs_dir);
}

}  // namespace

KavoRepo& KavoGetApp::GetMainRepo() {
  if (kavo_server_) {
    KavoRepo& repo = kavo_server_->GetServerRepo();
    if (server_repo_set_up_ != &repo) {
      TrustTheRunsCertificates(repo);
      SetupServerClientCertificate(repo);
      repo.SetCheckControlSignature(true);
      server_repo_set_up_ = &repo;
    }
    return repo;
  }
  if (main_repo_) return *main_repo_;
  auto repo = std::make_unique<KavoRepo>();
  repo->SetSession(GetServerSession());
  const KavoSettings& settings = KavoSettings::Instance();
  repo->LoadFromIni(settings.GetConfigFileName(), "global");
  TrustTheRunsCertificates(*repo);
  if (!settings.repo_url.empty()) {
    repo->SetRepoURL(settings.repo_url);
  } else if (repo->GetConfiguredRepoURL().empty() && !settings.kavo_server.empty()) {
    const std::optional<Uri> server = ParseUri(settings.kavo_server);
    if (server && server->path != "kavo") repo->SetRepoURL(MakeUrlPath({settings.kavo_server, "kavo"}));
  }
  if (settings.use_http_proxy_for_repo && !settings.http_proxy.empty()) repo->SetHttpProxy(settings.http_proxy);
  if (!settings.verify_cert.empty()) repo->SetServerCABundle(settings.verify_cert);
  if (!settings.client_certificate.empty()) repo->SetClientCertificatePath(settings.client_certificate);
  if (!settings.client_private_key.empty()) repo->SetClientPrivateKeyPath(settings.client_private_key);
  // What the command line lists, shows and downloads is what its signer
  // signed: each entry's own signature is checked, not only its signer.
  repo->SetCheckControlSignature(true);
  main_repo_ = std::move(repo);
  SetupServerClientCertificate(*main_repo_);
  return *main_repo_;
}

bool KavoGetApp::RepoNeedsServerAuth() {
  // An absent login_method reads as empty: the client certificate does.
  if (!GetMainRepo().GetClientCertificatePath().empty() && options_.GetOptionValue("login_method").empty()) {
    return false;
  }
  const KavoSettings& settings = KavoSettings::Instance();
  if (settings.repo_url.empty()) return false;
  const std::optional<Uri> repo = ParseUri(settings.repo_url);
  if (!repo || repo->IsFile()) return false;
  const std::optional<Uri> server = ParseUri(settings.kavo_server);
  if (!server) return false;
  return repo->host == server->host;
}

void KavoGetApp::EnsureRepoServerAuth() {
  if (RepoNeedsServerAuth()) EnsureServerAuthenticated();
}

std::optional<VerifiedPackage> KavoGetApp::DownloadRequestedPackage(const std::string& request) {
  const Json entry = NewestEntryFor(*this, request);
  if (entry.is_null()) return std::nullopt;
  return GetMainRepo().DownloadVerifiedPackage(entry);
}

// --- commands ---------------------------------------------------------------------

void CmdDownloadPackage(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsMissingPackageFilenames);
    app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
    return;
  }
  Json& result = app.result()["result"];
  if (!result.is_object()) result = Json::object();
  for (const std::string& argument : ExpandFileMasks(app.arguments())) {
    const Json entry = NewestEntryFor(app, argument);
    if (entry.is_null()) {
      // Downloading an empty entry would fetch the repository's own folder.
      throw EKavoException(FormatUtf8(kRsRepoNoPackageMatching, argument, app.GetMainRepo().GetRepoURL()));
    }
    app.PrintFmt(kRsRepoDownloadingPackage, entry.value("filename", std::string()));
    const std::string path = app.GetMainRepo().DownloadVerifiedPackage(entry).Package()->GetLocalPath();
    result[argument] = path;
    app.PrintFmt("%", path);
  }
}

void CmdShowPackage(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsMissingPackageFilenameOrName);
    app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
    return;
  }
  Json& result = app.result()["result"];
  if (!result.is_array()) result = Json::array();
  for (const std::string& argument : ExpandFileMasks(app.arguments())) {
    Json entry;
    if (IsPackageFile(argument)) {
      entry = KavoPackage::CreateFromFile(argument)->GetControlDoc();
    } else if (NamesAFile(argument) && !PathExists(argument)) {
      app.PrintFmtColor(ConsoleColor::kLightRed, kRsPackageDoesNotExist, argument);
      app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
    } else {
      entry = NewestEntryFor(app, argument);
      // Nothing to show is no answer to the request (a repository that
      // trusts nothing has said why already).
      if (entry.is_null() && !TrustsNothing(app.GetMainRepo())) {
        app.PrintFmtColor(ConsoleColor::kLightRed, kRsRepoNoPackageMatching, ConsoleSafeLine(argument),
                          app.GetMainRepo().GetRepoURL());
        app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
      }
    }
    if (!entry.is_null()) result.push_back(std::move(entry));
  }
}

void CmdSearchPackage(KavoGetApp& app) {
  const PackageRequest request = app.MakePackageRequest({});
  // Said as for a package request: what to set, and where.
  if (app.GetMainRepo().GetRepoURL().empty())
    throw EKavoException(FormatUtf8(kRsNoRepositoryConfigured, KavoIniFilename()));
  app.EnsureRepoServerAuth();
  KavoRepo::SearchOptions search;
  search.keywords = StrJoin(" ", app.arguments());
  search.request = &request;
  search.newest_only = app.options().HasOption("newest");
  search.add_newest_info = search.obsolete_only = app.options().HasOption("obsolete");
  search.use_regexp = app.options().HasOption("use_regexp");
  KavoRepo& repo = app.GetMainRepo();
  Json& result = app.result();
  app.SetStreamedResultMember("result", repo.SearchPackagesList(search));
  WarnWithoutTrustAnchors(app, repo);
  result["request"] = request.AsDocVariant();
  result["keywords"] = Json(app.arguments());
  result["repo"] = repo.SettingsAsDocVariant();
}

}  // namespace kavo
