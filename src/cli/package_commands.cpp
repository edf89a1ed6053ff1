#include "cli/package_commands.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/cmd_params.h"
#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "clients/kavo_repo.h"
#include "clients/kavo_server.h"
#include "packaging/package.h"
#include "packaging/package_edit.h"
#include "packaging/package_unzip.h"
#include "packaging/signer.h"
#include "packaging/x509_store.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/zip.h"
#include "resources/cli_messages.h"
#include "resources/package_command_messages.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

// The check lines of one check, written only when the run is not quiet.
// "Checking <path>" leaves its line open for the package's description;
// a line that comes first (an error) ends it, so no verdict is glued to
// the path. An error line is the reason of a check that fails, written or
// not.
class CheckLines {
 public:
  explicit CheckLines(KavoGetApp& app) : app_(app), on_(!app.quiet()) {}

  void Checking(const std::string& path) {
    if (!on_) return;
    ConsoleWrite(ConsoleFormat(kRsCheckingPackage, path), ConsoleColor::kLightGray);
    open_ = true;
  }
  void SignedBy(int64_t size, const std::string& signer, DateTime signed_on) {
    if (!on_) return;
    ConsoleWriteLine(ConsoleFormat(kRsCheckSignedBy, FormatSize(size), signer, UtcToLocalDateText(signed_on)),
                     ConsoleColor::kLightGray);
    open_ = false;
  }
  void ControlOk(const std::string& fingerprint) { Line(kRsCheckControlOk, fingerprint, ConsoleColor::kLightGreen); }
  void ControlError(const std::string& message) { ErrorLine(kRsCheckControlError, message); }
  void FilesOk(const std::string& fingerprint) { Line(kRsCheckFilesOk, fingerprint, ConsoleColor::kLightGreen); }
  void FilesError(const std::string& message) { ErrorLine(kRsCheckFilesError, message); }
  void End() { Line("", "", ConsoleColor::kDefault); }

 private:
  void Line(std::string_view format, const std::string& value, ConsoleColor color) {
    if (!on_) return;
    if (open_) ConsoleWriteLine("");
    open_ = false;
    ConsoleWriteLine(ConsoleFormat(format, value), color);
  }
  void ErrorLine(std::string_view format, const std::string& value) {
    app_.NoteErrorLine(ConsoleFormat(format, value), on_);
    Line(format, value, ConsoleColor::kLightRed);
  }

  KavoGetApp& app_;
  const bool on_;
  bool open_ = false;
};

bool IsFileOrFolder(const std::string& path) { return IsExistingFile(path) || IsExistingFolder(path); }

// Prints the package's description; with `doc`, also fills the
// description members of the check document.
void Describe(const KavoPackage& package, CheckLines& lines, Json* doc) {
  const DateTime signed_on = package.GetSignatureDate();
  if (doc != nullptr) {
    (*doc)["package_uuid"] = package.GetPackageUUID();
    (*doc)["package"] = package.GetPackage();
    (*doc)["version"] = package.GetVersion();
    (*doc)["size"] = package.GetSize();
    (*doc)["signer"] = package.GetSigner();
    // An unsigned package has no date; it is not signed "now".
    (*doc)["signature_date"] = signed_on == 0 ? std::string() : FormatIsoDateTime(signed_on);
  }
  lines.SignedBy(package.GetSize(), package.GetSigner(), signed_on);
}

// Opens the package and prints its description (Describe). A file is
// opened once: its judgement, its control and every check that follows
// read that open file, whatever is put under its name meanwhile.
KavoPackagePtr OpenForCheck(const std::string& path, CheckLines& lines, Json* doc) {
  if (!IsFileOrFolder(path)) throw EKavoException(FormatUtf8(kRsFileOrDirectoryDoesNotExist, path));
  lines.Checking(path);
  KavoPackagePtr package;
  if (IsExistingFile(path)) {
    ZipReader zip = ZipReader::OpenFile(path);
    // Judged whole before anything of it is read, its control included.
    RequireOnePackageReading(zip, path);
    package = KavoPackage::CreateFromArchive(std::move(zip));
  } else {
    package = KavoPackage::CreateFromFile(path);
  }
  Describe(*package, lines, doc);
  return package;
}

// The control signature against the run's trusted certificates, the
// signer's validity dates enforced.
std::optional<std::string> CheckControl(KavoGetApp& app, KavoPackage& package, CheckLines& lines) {
  try {
    std::string fingerprint = package.CheckControlSignature(app.GetSignatureChecker().get(), false);
    lines.ControlOk(fingerprint);
    return fingerprint;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Control check of %: %: %", package.AsRequirement(), ExceptionClassName(e), e.what());
    lines.ControlError(e.what());
    return std::nullopt;
  }
}

// The sources folder the package was unzipped into, deleted when this
// goes (the package then no longer names it).
class UnzippedForCheck {
 public:
  explicit UnzippedForCheck(KavoPackage& package) : package_(package) { package_.UnzipPackage(); }
  ~UnzippedForCheck() { package_.DeleteSourcesDir(); }
  UnzippedForCheck(const UnzippedForCheck&) = delete;
  UnzippedForCheck& operator=(const UnzippedForCheck&) = delete;

 private:
  KavoPackage& package_;
};

// Unzips the package file for editing (CheckPackageDir), checking its
// files before they take the place of the sources folder.
std::string UnzipForEditing(KavoGetApp& app, KavoPackage& package, bool skip_package_check, CheckLines& lines) {
  const std::string target = DefaultPackageSourcesDir(package);
  if (skip_package_check && PathExists(target)) {
    RequireOwnSourcesFolder(target);
    app.PrintFmt(kRsSourceFolderAlreadyExists, target);
    return target;
  }
  std::function<void()> check;
  if (!skip_package_check)
    check = [&] { lines.FilesOk(package.CheckPackageSignature(*app.GetSignatureChecker())); };
  if (!UnzipPackageForEditing(package, target, check)) app.PrintFmt(kRsSourceFolderAlreadyExists, target);
  return target;
}

// The package of `sources_dir` with the changes asked before signing.
KavoPackagePtr OpenForSigning(const KavoGetApp& app, const std::string& sources_dir, bool increment_build,
                              const std::string& maturity, const std::string& new_prefix) {
  RequirePersonalCertificate(app);
  KavoPackagePtr package = KavoPackage::CreateFromFile(sources_dir);
  if (increment_build) package->IncrementBuild();
  if (!maturity.empty()) package->SetMaturity(maturity);
  if (!new_prefix.empty()) package->ChangePrefix(new_prefix, true);
  return package;
}

bool IncrementBuildOption(const KavoGetApp& app) { return app.options().HasOption('i', "inc-release"); }

// Read by the base library's lookup, as the installation's scripts expect:
// the first occurrence wins and "/maturity=" is accepted.
std::string MaturityOption() { return GetCmdParam("maturity"); }

bool KeepSignatureDateOption(const KavoGetApp& app) {
  return app.options().HasOption("keep_signature_date") || app.options().HasOption("keep-signature-date");
}

}  // namespace

// --- the run's trusted certificates -------------------------------------------------

std::shared_ptr<KavoSignatureChecker> KavoGetApp::GetSignatureChecker() {
  if (signature_checker_) return signature_checker_;
  const std::string folder = KavoSettings::Instance().public_certs_dir;
  if (!IsExistingFolder(folder)) throw EKavoException(FormatUtf8(kRsPublicCertsDirDoesNotExist, folder));
  PrintFmt(kRsUsingPublicCertsDir, folder);
  X509StoreRef store = X509Store::CreateFromDirectory(folder);
  AddServerRepoSigners(*store);
  signature_checker_ = KavoSignatureChecker::CreateWithStore(std::move(store));
  return signature_checker_;
}

// --- what the central server and its repositories bring ----------------------------
// Package requests go to the main repository (DownloadRequestedPackage,
// repo_commands.cpp).

void KavoGetApp::AddServerRepoSigners(X509Store& store) {
  KavoRepo& repo = GetKavoServer().GetServerRepo();
  if (repo.GetConfiguredRepoURL().empty()) {
    // No repository without a server URL: nothing to add.
    KAVO_LOG(kDebug, "No central-server repository: only public_certs_dir is trusted");
    return;
  }
  if (options_.HasOption('u', "update")) {
    // The signers cached by an earlier run still serve when the server
    // cannot be reached.
    std::string error;
    try {
      if (!repo.Update(false, &error)) KAVO_LOG(kWarning, "Update of repository %: %", repo.GetRepoURL(), error);
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "Update of repository %: %", repo.GetRepoURL(), e.what());
    }
  }
  if (const std::shared_ptr<X509Store> signers = repo.GetSignersStore())
    for (const X509CertificatePtr& certificate : signers->GetCertificates()) store.AddCertificate(certificate, false);
}

// --- checks ------------------------------------------------------------------------

Json CheckPackage(KavoGetApp& app, const std::string& path) {
  Json doc = Json::object();
  CheckLines lines(app);
  try {
    KavoPackagePtr package = OpenForCheck(path, lines, &doc);
    const std::optional<std::string> control = CheckControl(app, *package, lines);
    if (control) {
      doc["trusted_certificate"] = *control;
      doc["control_trusted"] = true;
    }
    std::string fingerprint;
    if (IsExistingFile(path)) {
      const UnzippedForCheck unzipped(*package);
      fingerprint = package->CheckPackageSignature(*app.GetSignatureChecker());
    } else {
      fingerprint = package->CheckPackageSignature(*app.GetSignatureChecker());
    }
    lines.FilesOk(fingerprint);
    doc["trusted_certificate"] = fingerprint;
    // Every check must pass: a control that does not verify is no
    // package to rely on, whatever its files say.
    doc["result"] = control.has_value();
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Check of %: %: %", path, ExceptionClassName(e), e.what());
    lines.FilesError(e.what());
    doc["result"] = false;
  }
  lines.End();
  return doc;
}

namespace {

// CheckPackageDir of the file `path`, or of `fetched` (a package file
// fetched and proved its entry's, at `path`: read through its open file).
std::string CheckForEditing(KavoGetApp& app, const std::string& path, const VerifiedPackage* fetched,
                            bool skip_package_check) {
  std::string sources_dir;
  CheckLines lines(app);
  try {
    KavoPackagePtr package;
    if (fetched) {
      lines.Checking(path);
      package = fetched->Package();
      Describe(*package, lines, nullptr);
    } else {
      package = OpenForCheck(path, lines, nullptr);
    }
    CheckControl(app, *package, lines);
    if (fetched || IsExistingFile(path)) sources_dir = UnzipForEditing(app, *package, skip_package_check, lines);
  } catch (const EKavoSourcesFolderRefused&) {
    // Not the package's failure: a place another account may have
    // prepared. The command stops on it, saying so.
    throw;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Check of %: %: %", path, ExceptionClassName(e), e.what());
    lines.FilesError(e.what());
    sources_dir.clear();
  }
  lines.End();
  return sources_dir;
}

}  // namespace

std::string CheckPackageDir(KavoGetApp& app, const std::string& path, bool skip_package_check) {
  return CheckForEditing(app, path, nullptr, skip_package_check);
}

std::string CheckPackageDir(KavoGetApp& app, const VerifiedPackage& fetched, bool skip_package_check) {
  return CheckForEditing(app, fetched.Package()->GetLocalPath(), &fetched, skip_package_check);
}

void CmdCheckPackage(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsMissingPackageFilenames);
    app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
    return;
  }
  Json& result = app.result()["result"];
  result = Json::object();
  for (const std::string& path : ExpandFileMasks(app.arguments())) {
    Json doc = CheckPackage(app, path);
    const bool passed = doc["result"].get<bool>();
    result[path] = std::move(doc);
    if (!passed) app.SetExitCode(KavoGetExitCode::ecErrorCheckingPackage);
  }
}

// --- edit ----------------------------------------------------------------------------

void CmdEditPackage(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsMissingPackageFilenames);
    app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
    return;
  }
  const bool skip_package_check = app.options().HasOption("skip_package_check");
  const bool interactive = !app.options().HasOption("not-interactive") && StandardStreamsAreTerminal();
  Json& result = app.result()["result"];
  result = Json::object();
  for (const std::string& argument : ExpandFileMasks(app.arguments())) {
    std::string key = argument;
    std::string sources_dir;
    if (IsPackageSourceDir(argument)) {
      sources_dir = WithoutFinalSlash(ExpandPath(argument));
    } else if (IsExistingFile(argument)) {
      sources_dir = CheckPackageDir(app, WithoutFinalSlash(ExpandPath(argument)), skip_package_check);
    } else if (const std::optional<VerifiedPackage> fetched = app.DownloadRequestedPackage(argument)) {
      // What is unzipped is the file the download checked.
      key = fetched->Package()->GetLocalPath();
      sources_dir = CheckPackageDir(app, *fetched, skip_package_check);
    } else {
      key.clear();
    }
    if (sources_dir.empty() || !IsPackageSourceDir(sources_dir)) {
      // Nothing to edit is a failure: nothing found, or a package that did
      // not pass its check.
      app.PrintFmtColor(ConsoleColor::kLightRed, kRsPackageNotFoundOrNotValid, argument);
      app.SetExitCode(key.empty() ? KavoGetExitCode::ecMissingPackageFilename
                                  : KavoGetExitCode::ecErrorCheckingPackage);
      continue;
    }
    result[key] = sources_dir;
    CreatePSProject(sources_dir);
    CreateVSCodeProject(sources_dir);
    // An editor needs someone at a terminal; a script or a pipe gets the
    // folder to work on.
    if (interactive) {
      EditPackageSources(sources_dir, KavoSettings::Instance().editor_for_packages);
    } else {
      app.PrintFmt(kRsSourcesToEdit, sources_dir);
    }
  }
}

// --- get-stripped-package -----------------------------------------------------------

std::string GetStrippedPackage(const std::string& path) {
  if (!IsExistingFile(path)) throw EKavoException(FormatUtf8(kRsStripFileDoesNotExist, path));
  const std::string stripped = KavoPackage::CreateFromFile(path)->GetStrippedPackage();
  const std::string target = fs::path(path).replace_extension().string() + "-stripped.kavo";
  WriteFileAtomic(target, stripped);
  return target;
}

void CmdGetStrippedPackage(KavoGetApp& app) {
  if (app.arguments().size() != 1) {
    app.PrintLine(kRsOnePackageFilenameRequired);
    app.SetExitCode(KavoGetExitCode::ecMissingPackageFilename);
    return;
  }
  app.result()["result"] = GetStrippedPackage(app.arguments().front());
}

// --- sign and build --------------------------------------------------------------------

void RequirePersonalCertificate(const KavoGetApp& app) {
  const KavoSettings& settings = KavoSettings::Instance();
  if (!settings.personal_certificate_path.empty() && IsExistingFile(settings.personal_certificate_path)) return;
  if (app.options().HasOption("personal_certificate_path"))
    throw EKavoException(FormatUtf8(kRsPersonalCertificateOptionNotFound, settings.personal_certificate_path));
  // An empty setting is named, and so is the configuration that holds the
  // certificate create-keycert made the default: read only with --config.
  const std::string& path = settings.personal_certificate_path;
  std::string message = FormatStr(kRsPersonalCertificateNotFound, path.empty() ? "personal_certificate_path" : path,
                                  settings.GetConfigFileName());
  if (app.options().HasOption('c', "config"))
    message += kRsPersonalCertificateSetItThere;
  else
    message += FormatUtf8(kRsPersonalCertificateConsoleConfig, AppIniFilename(kConsoleConfigName, kConsoleConfigName));
  throw EKavoException(message);
}

std::string SignPackage(KavoGetApp& app, const std::string& sources_dir, bool increment_build,
                        const std::string& maturity, const std::string& new_prefix) {
  KavoPackagePtr package = OpenForSigning(app, sources_dir, increment_build, maturity, new_prefix);
  return package->SignPackage(*app.GetSigner(), KeepSignatureDateOption(app));
}

std::string BuildPackage(KavoGetApp& app, const std::string& sources_dir, bool increment_build,
                         const std::string& maturity, const std::string& new_prefix) {
  KavoPackagePtr package = OpenForSigning(app, sources_dir, increment_build, maturity, new_prefix);
  package->SignPackage(*app.GetSigner(), KeepSignatureDateOption(app));
  std::string target_dir = app.options().GetOptionValue("target_dir");
  if (!target_dir.empty()) target_dir = WithoutFinalSlash(ExpandPath(target_dir));
  const std::string built = package->BuildPackage(target_dir);
  return IsExistingFile(built) ? built : std::string();
}

void CmdSignPackage(KavoGetApp& app) {
  if (app.arguments().size() != 1) {
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    app.PrintLine(kRsSignPackageUsage);
    return;
  }
  const std::string& sources_dir = app.arguments().front();
  if (!IsExistingFolder(sources_dir)) {
    app.PrintFmt(kRsPackageDirectoryDoesNotExist, sources_dir);
    app.SetExitCode(KavoGetExitCode::ecErrorSigningPackage);
    return;
  }
  try {
    app.result()["result"] =
        SignPackage(app, sources_dir, IncrementBuildOption(app), MaturityOption(), GetCmdParam("new_prefix"));
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "sign-package %: %: %", sources_dir, ExceptionClassName(e), e.what());
    app.PrintFmt("%", e.what());
    app.SetExitCode(KavoGetExitCode::ecErrorSigningPackage);
  }
}

void CmdBuildPackage(KavoGetApp& app) {
  if (app.arguments().size() != 1 || !IsExistingFolder(app.arguments().front())) {
    app.PrintFmt(kRsBuildUsage, app.action());
    app.SetExitCode(KavoGetExitCode::ecErrorBuildingPackage);
    return;
  }
  try {
    const std::string sources_dir = WithoutFinalSlash(ExpandPath(app.arguments().front()));
    const std::string built = BuildPackage(app, sources_dir, IncrementBuildOption(app), MaturityOption(), "");
    if (built.empty()) {
      app.PrintLine(kRsErrorBuildingPackage);
      app.SetExitCode(KavoGetExitCode::ecErrorBuildingPackage);
      return;
    }
    if (app.action() == "build-package") {
      app.PrintFmt(kRsDoneBuilding, built);
      app.result()["result"] = built;
      return;
    }
    std::string message;
    if (app.UploadPackageFile(built, message)) {
      app.PrintFmt(kRsUploadOk, message);
      app.result()["upload_ok"] = true;
    } else {
      app.PrintFmt(kRsUploadError, message);
      app.SetExitCode(KavoGetExitCode::ecErrorUploadingPackage);
    }
    app.result()["upload_msg"] = message;
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "% %: %: %", app.action(), app.arguments().front(), ExceptionClassName(e), e.what());
    app.PrintFmt("%", e.what());
    app.SetExitCode(KavoGetExitCode::ecErrorBuildingPackage);
  }
}

}  // namespace kavo
