#include "cli/key_commands.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/credentials.h"
#include "cli/package_commands.h"
#include "packaging/cert_chain.h"
#include "packaging/crypto.h"
#include "packaging/key_creation.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "packaging/signer_policy.h"
#include "packaging/x509.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "platform/path_parts.h"
#include "resources/cli_messages.h"
#include "resources/crypto_messages.h"
#include "resources/key_cert_messages.h"

namespace kavo {

namespace {

// Length of the password made for a new key when none is given.
constexpr int kGeneratedKeyPasswordLength = 12;
constexpr std::string_view kDefaultValidityDays = "3650";

// A date that cannot be read is shown empty, never as "now" (what
// FormatIsoDateTime makes of 0).
std::string IsoText(DateTime date) { return date == 0 ? std::string() : FormatIsoDateTime(date); }

// True when one of `names` (or its dash or Base64 form) is on the command
// line, whatever its value.
bool HasAnyOption(const KavoGetApp& app, std::initializer_list<std::string_view> names) {
  return FindOptionValueOrBase64(app.options(), names).has_value();
}

// A usage flag of create-keycert: on only for the exact value "1".
bool UsageFlag(const KavoGetApp& app, std::initializer_list<std::string_view> names, std::string_view default_value) {
  return app.GetOptionValueOrBase64(names, default_value) == "1";
}

// The folder of the personal certificate, else "private" in the user's
// home folder.
std::string DefaultKeyFolder() {
  const std::string& path = KavoSettings::Instance().personal_certificate_path;
  return path.empty() ? MakePath({UserHomeDir(), "private"}) : FolderOf(path);
}

// The common name, or the name given for the files, becomes a file name in
// the target folder: it may not lead anywhere else.
void CheckBaseName(const std::string& base_name) {
  if (base_name == "." || base_name == ".." || base_name.find('/') != std::string::npos ||
      base_name.find('\0') != std::string::npos)
    throw EKavoException(FormatUtf8(kRsBadCertificateBaseName, base_name));
}

// The certificate of `cert_file` with the key of `key_file`, read by the
// loader that wants both and reports a wrong password as such.
X509CertificatePtr LoadCertificateWithKey(const std::string& cert_file, const std::string& key_file,
                                          const std::string& password) {
  std::string material = ReadWholeFile(key_file, kCertificateFile);
  const ScopedWipe wipe(material);
  // A key file of its own holds no certificate: the first one of the
  // certificate file goes in front of it.
  if (key_file != cert_file)
    material.insert(0, X509Certificate::Create(cert_file, CertContent::kCertOnly, password)->AsPem());
  X509CertificatePtr loaded = NamingPkcs12File(
      key_file, [&] { return X509Certificate::CreateFromData(material, CertContent::kCertWithPrivateKey, password); });
  if (!loaded->HasPrivateKey()) throw EKavoBadKeyPassword(std::string(kRsBadKeyDataOrBadKeyPassword));
  return loaded;
}

// The certificates of the ".crt"/".pem" file or of the package file
// `file`.
X509CertificatesChain CertificatesOfFile(const std::string& file) {
  X509CertificatesChain certificates =
      std::filesystem::path(file).extension() == ".kavo"
          ? LoadCertificatesFromPem(KavoPackage::CreateFromFile(file)->GetCertificateData())
          : LoadCertificatesFromPemFile(file);
  // A file without any is not shown as an empty list.
  if (certificates.empty()) throw EKavoException(FormatUtf8(kRsNoCertificateInFile, file));
  return certificates;
}

// The chain a signer with the certificate `cert` of `file` ships: every
// certificate of a PEM file, the chain of a PKCS#12 file.
X509CertificatesChain SignerChainOfFile(const std::string& file, const X509CertificatePtr& cert,
                                        const std::string& password) {
  const std::string content = ReadWholeFile(file, kCertificateBundleFile);
  X509CertificatesChain chain;
  if (IsPemData(content)) {
    chain = LoadCertificatesFromPemFile(file);
  } else {
    chain = NamingPkcs12File(file, [&] { return LoadPkcs12CertificatesChain(content, password); });
    for (const X509CertificatePtr& c : chain) c->SetFileName(file);
  }
  if (chain.empty()) chain.Add(cert);
  return chain;
}

// Copies the new certificate into public_certs_dir under its own name,
// never over a file already there (a certificate trusted by the agent).
// False, with the failure printed and the outcome set, when it failed.
bool EnrollCertificate(KavoGetApp& app, const std::string& cert_file) {
  const std::string& dir = KavoSettings::Instance().public_certs_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EKavoException(FormatUtf8(kRsUnableToCreateFolder, dir, ec.message()));
  const std::string target = MakePath({dir, LeafOf(cert_file)});
  try {
    WriteNewFile(target, ReadWholeFile(cert_file, kCertificateBundleFile), 0644);
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "%: %", ExceptionClassName(e), e.what());
    app.PrintFmt(kRsUnableToCopyCertificate, target);
    app.SetExitCode(KavoGetExitCode::ecUnableToCopyCertificate);
    return false;
  }
  app.PrintFmt(kRsEnrolledIn, target);
  return true;
}

// Names the certificate as personal_certificate_path in the console
// configuration.
void SetAsDefaultPersonalCertificate(KavoGetApp& app, const std::string& cert_file) {
  const std::string config_file = AppIniFilename(kConsoleConfigName, kConsoleConfigName);
  std::error_code ec;
  std::filesystem::create_directories(FolderOf(config_file), ec);
  // Later runs start in other folders.
  IniWriteString(config_file, "global", "personal_certificate_path", ExpandPath(cert_file));
  app.PrintFmt(kRsPersonalCertificateConfigFilename, config_file);
}

}  // namespace

// --- the certificate object ---------------------------------------------------

void CertificateToJson(Json& object, const X509Certificate& certificate) {
  object["certificate_path"] = certificate.GetFileName();
  object["cn"] = certificate.GetCN();
  object["issuer_cn"] = certificate.GetIssuerCN();
  object["subject_dn"] = certificate.GetSubjectDN();
  object["issuer_dn"] = certificate.GetIssuerDN();
  object["fingerprint"] = certificate.GetFingerprint(HashAlgo::kSha256);
  object["fingerprint_sha1"] = certificate.GetFingerprint(HashAlgo::kSha1);
  object["not_before"] = IsoText(certificate.GetNotBeforeDate());
  object["not_after"] = IsoText(certificate.GetNotAfterDate());
  object["is_self_signed"] = certificate.IsSelfSigned();
  object["is_ca"] = certificate.IsCA();
  object["is_code_signing"] = certificate.IsCodeSigning();
  object["is_client_auth"] = certificate.IsClientAuth();
  object["is_server_auth"] = certificate.IsServerAuth();
  object["serial_number"] = certificate.GetSerialNumber();
  object["subject_hash"] = certificate.GetSubjectOneLine();
  object["issuer_subject_hash"] = certificate.GetIssuerOneLine();
  Json altnames = Json::array();
  for (const std::string& name : certificate.GetSubjectAltNames()) altnames.push_back(name);
  object["altnames"] = std::move(altnames);
}

bool CheckPersonalCertificateIsCodeSigning(const std::string& certificate_file, const std::string& password,
                                           Json& certificate, std::string& key_file, std::string& error) {
  key_file.clear();
  error.clear();
  try {
    const X509CertificatePtr cert = X509Certificate::Create(certificate_file, CertContent::kCertOnly, password);
    CertificateToJson(certificate, *cert);
    // The verdict of signing a package with scripts with it: the signer
    // policy that signing and check-package, download-package apply.
    const KavoSigner judged(nullptr, SignerChainOfFile(certificate_file, cert, password));
    if (const std::optional<SignerRefusal> refusal = judged.Refusal(SignerUse::kPackage, true)) {
      error = refusal->rule == SignerRule::kCodeSigning
                  ? FormatStr(kRsNotCodeSigningCertificate, certificate_file)
                  : SignerRefusalMessage(*cert, *refusal, kMsgPackagesWithScriptsToSign);
    } else if (!FindPrivateKeyForCertificate(certificate_file, password, key_file)) {
      key_file.clear();
      error = FormatStr(kRsNoMatchingPrivateKey, certificate_file);
    }
  } catch (const std::exception& e) {
    key_file.clear();
    error = e.what();
  }
  return error.empty();
}

// --- the run's personal certificate and signer -----------------------------------

const X509CertificatesChain& KavoGetApp::GetPersonalCertificatesChain() {
  if (personal_chain_) return *personal_chain_;
  auto chain = std::make_shared<X509CertificatesChain>();
  const std::string path = KavoSettings::Instance().personal_certificate_path;
  if (IsExistingFile(path)) {
    const std::string content = ReadWholeFile(path, kCertificateBundleFile);
    if (IsPemData(content)) {
      chain->InitFromPEMFile(path);
    } else {
      std::string password = GetPrivateKeyPassword(path);
      const ScopedWipe wipe(password);
      *chain = NamingPkcs12File(path, [&] { return LoadPkcs12CertificatesChain(content, password); });
      for (const X509CertificatePtr& cert : *chain) cert->SetFileName(path);
    }
  }
  personal_chain_ = std::move(chain);
  return *personal_chain_;
}

std::shared_ptr<KavoSigner> KavoGetApp::GetSigner() {
  if (signer_) return signer_;
  // A missing file is said to be missing, before any password is asked.
  RequirePersonalCertificate(*this);
  const std::string cert_file = KavoSettings::Instance().personal_certificate_path;
  std::string password = GetPrivateKeyPassword(cert_file);
  const ScopedWipe wipe(password);
  std::string key_file;
  if (!FindPrivateKeyForCertificate(cert_file, password, key_file))
    throw EKavoException(FormatStr(kRsNoMatchingPrivateKey, cert_file));
  const X509CertificatePtr loaded = LoadCertificateWithKey(cert_file, key_file, password);
  X509CertificatesChain chain = GetPersonalCertificatesChain();
  if (chain.empty()) chain.Add(loaded);
  signer_ = std::make_shared<KavoSigner>(PrivateKey::CreateFromPKey(EvpPkeyUpRef(loaded->GetPrivateKey())),
                                         std::move(chain));
  return signer_;
}

// --- create-keycert ---------------------------------------------------------------

void CmdCreateKeyCert(KavoGetApp& app) {
  const KavoSettings& settings = KavoSettings::Instance();
  // The file this run read its settings from (the CA's paths among them);
  // --set_as_default_personal_cert names the console configuration it
  // writes when it does.
  if (!app.quiet()) ErrorWriteLine(ConsoleFormat(kRsUsingConfigFile, KavoIniFilename()));

  std::string folder = app.GetOptionValueOrBase64({"base_dir", "BaseDir", "private_dir"});
  if (folder.empty()) folder = DefaultKeyFolder();
  std::string common_name = app.GetOptionValueOrBase64({"common_name", "CommonName64", "CommonName"});
  KeyCertRequest request;
  request.is_code_signing = UsageFlag(app, {"code_signing", "CodeSigning"}, "1");
  request.is_ca = UsageFlag(app, {"ca", "CA"}, "0");
  request.is_client_auth = UsageFlag(app, {"client_auth", "ClientAuth"}, "1");
  request.is_server_auth = UsageFlag(app, {"server_auth", "ServerAuth"}, "0");
  request.export_pkcs12 = UsageFlag(app, {"export_pkcs12"}, "0");
  const bool force = app.options().HasOption('f', "force");

  if (!app.quiet()) ErrorWriteLine(ConsoleFormat(kRsBaseDir, folder));
  {
    // CreateSignedKeyCert creates it too, and reports a failure then.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }

  if (common_name.empty() && !app.options().HasOption("not-interactive")) common_name = AskLine(kRsCommonNamePrompt);
  if (common_name.empty()) throw EKavoException(std::string(kRsNoCommonName));

  std::string base_name = app.GetOptionValueOrBase64({"base_name"});
  if (base_name.empty()) base_name = common_name;
  CheckBaseName(base_name);
  const std::string cert_file = MakePath({folder, base_name + ".crt"});
  const std::string key_file = WithFinalSlash(folder) + base_name + ".pem";
  if (!force) {
    if (PathExists(cert_file)) throw EKavoException(FormatStr(kRsCertificateAlreadyExists, cert_file));
    if (PathExists(key_file)) throw EKavoException(FormatStr(kRsKeyAlreadyExists, key_file));
  }

  // A new key is never written in clear unless asked for: without a
  // password given, one is made (also when -f replaces an existing key).
  bool password_generated = false;
  const ScopedWipe wipe_key_password(request.key_password);
  if (!HasAnyOption(app, {"NoPrivateKeyPassword", "no_private_key_password"})) {
    request.key_password = app.GetNewPrivateKeyPassword(key_file);
    if (request.key_password.empty()) {
      request.key_password = RandomBytes(kGeneratedKeyPasswordLength);
      password_generated = true;
    }
  }

  request.country = app.GetOptionValueOrBase64({"country", "Country"});
  request.locality = app.GetOptionValueOrBase64({"locality", "Locality"});
  request.organization = app.GetOptionValueOrBase64({"organization", "Organization"});
  request.org_unit = app.GetOptionValueOrBase64({"org_unit", "OrgUnit"});
  request.email = app.GetOptionValueOrBase64({"email", "Email"});

  request.ca_key_file_name = app.GetOptionValueOrBase64({"ca_key_filename", "CAKeyFilename"}, settings.default_ca_key_path);
  request.ca_cert_file_name =
      app.GetOptionValueOrBase64({"ca_cert_filename", "CACertFilename"}, settings.default_ca_cert_path);
  const ScopedWipe wipe_ca_key_password(request.ca_key_password);
  if (IsExistingFile(request.ca_key_file_name)) {
    ConsoleWriteLine(ConsoleFormat(kRsCAKeyFilename, request.ca_key_file_name));
    if (!IsExistingFile(request.ca_cert_file_name))
      throw EKavoException(FormatStr(kMsgCaCertificateDoesNotExist, request.ca_cert_file_name));
    ConsoleWriteLine(ConsoleFormat(kRsSignedBy, request.ca_cert_file_name));
    if (!HasAnyOption(app, {"NoCAKeyPassword", "no_ca_key_password"}))
      request.ca_key_password = app.GetCAKeyPassword(request.ca_key_file_name);
  }

  request.validity_days = StrToInt(app.GetOptionValueOrBase64({"validity_days"}, kDefaultValidityDays));
  const std::optional<std::string> key_size = FindOptionValueOrBase64(app.options(), {"key_size"});
  request.key_size = key_size ? StrToInt(*key_size) : -1;
  // Another size keeps the default, as it always did: said, so that nobody
  // takes the key for the size asked.
  if (request.key_size > 0 && !SetDefaultRsaKeySize(request.key_size))
    ErrorWriteLine(ConsoleFormat(kRsKeySizeNotSupported, request.key_size, DefaultRsaKeySize()));
  request.subjects = app.GetOptionValueOrBase64({"subjects"});
  request.key_file_name = key_file;
  request.cert_base_name = base_name;
  request.dest_dir = folder;
  request.common_name = common_name;

  const X509CertificatePtr cert = CreateSignedKeyCert(request);

  Json object = Json::object();
  object["private_key_path"] = key_file;
  CertificateToJson(object, *cert);
  if (password_generated) object["key_password"] = request.key_password;
  app.PrintFmt(kRsPrivateKeyFilename, key_file);
  app.PrintFmt(kRsCertificateFilename, cert->GetFileName());
  if (password_generated) app.PrintFmt(kRsNewPrivateKeyPassword, request.key_password);

  const std::string written = object["certificate_path"].get<std::string>();
  app.result()["result"] = std::move(object);
  if (!IsExistingFile(written)) throw EKavoException(FormatUtf8(kRsCertificateDoesNotExist, written));

  if (HasAnyOption(app, {"EnrollNewCert", "enroll_newcert"}) && !EnrollCertificate(app, written)) return;
  if (HasAnyOption(app, {"SetAsDefaultPersonalCert", "set_as_default_personal_cert"}))
    SetAsDefaultPersonalCertificate(app, written);
}

// --- show-cert ------------------------------------------------------------------------

void CmdShowCert(KavoGetApp& app) {
  if (app.arguments().empty()) {
    app.PrintFmtColor(ConsoleColor::kLightRed, kRsShowCertUsage);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return;
  }
  Json& result = app.result()["result"];
  result = Json::array();
  try {
    for (const std::string& file : ExpandFileMasks(app.arguments())) {
      for (const X509CertificatePtr& cert : CertificatesOfFile(file)) {
        Json object = Json::object();
        object["filename"] = file;
        CertificateToJson(object, *cert);
        result.push_back(std::move(object));
      }
    }
  } catch (const std::exception& e) {
    app.PrintFmtColor(ConsoleColor::kLightRed, kRsErrorLoadingCerts, e.what());
    app.SetExitCode(KavoGetExitCode::ecPersonalCertificateCheckError);
  }
}

// --- check-valid-codesigning-cert ---------------------------------------------------------

void CmdCheckValidCodesigningCert(KavoGetApp& app) {
  const std::string cert_file = KavoSettings::Instance().personal_certificate_path;
  // No file, nothing to open: the check fails on the file, without asking
  // for a password first.
  std::string password = IsExistingFile(cert_file) ? app.GetPrivateKeyPassword(cert_file) : std::string();
  const ScopedWipe wipe(password);
  Json& result = app.result()["result"];
  result = Json::object();
  std::string key_file;
  std::string error;
  if (CheckPersonalCertificateIsCodeSigning(cert_file, password, result, key_file, error)) {
    app.PrintFmt(kRsCodeSigningCertOk, key_file);
  } else {
    app.PrintFmt(kRsCheckCodeSigningError, error);
    app.SetExitCode(KavoGetExitCode::ecPersonalCertificateCheckError);
  }
}

}  // namespace kavo
