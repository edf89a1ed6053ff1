// KavoPackage: checking a control signature, a package signature and the
// files of an unzipped package.
#include <sys/stat.h>

#include <exception>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "packaging/cert_chain.h"
#include "packaging/manifest.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

// The files of `sources_path` against the manifest text read from its
// "KAVO" folder.
std::vector<std::string> CompareWithManifestText(const std::string& sources_path, const std::string& manifest_text,
                                                 const FolderCheckOptions& options) {
  return CompareFolderWithManifest(sources_path, ParseManifest(manifest_text, MakePath({sources_path, "KAVO"})),
                                   options);
}

FolderCheckOptions CheckOptions(bool ignore_missing_files, bool delete_unexpected_files, bool create_missing_dirs) {
  FolderCheckOptions options;
  options.ignore_missing_files = ignore_missing_files;
  options.delete_unexpected_files = delete_unexpected_files;
  options.create_missing_dirs = create_missing_dirs;
  return options;
}

}  // namespace

std::string KavoPackage::CheckControlSignature(KavoSignatureChecker* checker, bool no_time_check) {
  if (GetSignature().empty()) throw EKavoNotSigned(FormatUtf8(kMsgControlNotSigned, AsRequirement(), repo_));
  if (!checker) throw EKavoMissingCertificate(std::string(kMsgNoTrustedVerifier));
  std::string reason;
  if (!checker->CheckSignedDocument(attributes_, reason, 0, {}, no_time_check))
    throw SSLVerifyException(FormatUtf8(kMsgControlSignatureFailed, AsRequirement(), reason));
  return GetSignerFingerprint();
}

std::string KavoPackage::CheckPackageSignature(KavoSignatureChecker& checker, bool ignore_missing_files,
                                               bool no_time_check) {
  const std::string requirement = AsRequirement();
  if (sources_path_.empty()) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotUnzippedSourcesPackage, requirement));
  if (!IsExistingFolder(sources_path_)) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotAValidPackageDirectory, sources_path_));
  const std::string manifest_file = MakePath({sources_path_, kManifestMember});
  if (!IsExistingFile(manifest_file))
    throw EKavoNotSigned(
        FormatStr(kMsgNoManifestWithContentFingerprints, requirement, sources_path_, "manifest.sha256"));
  const std::string manifest_text = ReadWholeFile(manifest_file, kManifestFile);
  // Only the form of the whole is checked before the signature: the
  // entries (and their paths) are read by the file comparison below, after
  // the signature said whether the manifest can be trusted at all.
  if (const std::optional<Json> parsed = JsonTryParse(manifest_text); !parsed || !parsed->is_array())
    throw EKavoBadSignature(FormatStr(kMsgManifestFileInvalid, MakePath({sources_path_, "KAVO"})));
  const std::string signature_file = MakePath({sources_path_, kSignatureMember});
  if (!IsExistingFile(signature_file)) throw EKavoNotSigned(FormatStr(kMsgNoSignatureInPackage, requirement, sources_path_));
  const std::string signature = DecodeSignatureBase64(ReadWholeFile(signature_file, kSignatureFile));
  if (signature.empty())
    throw EKavoBadSignature(FormatStr(kMsgInvalidBase64Signature, requirement, sources_path_));

  std::string fingerprint;
  try {
    const std::string pem = GetCertificateData();
    const X509CertificatesChain chain = pem.empty() ? X509CertificatesChain() : LoadCertificatesFromPem(pem);
    if (chain.empty()) throw EKavoBadCertificate(std::string(kRsNoCertificateFoundInPackage));
    const X509CertificatePtr& certificate = chain.front();
    std::string reason;
    if (!checker.VerifySignature(manifest_text, certificate, signature, reason, no_time_check, GetSignatureDate(),
                                 &chain))
      throw EKavoBadSignature(FormatUtf8(kRsSignatureCannotBeCheckedWithBundle, reason));
    if (HasAnyScript() && !certificate->IsCodeSigning())
      throw EKavoBadCertificate(std::string(kRsPackageWithScriptButNotCodeSigningCertificate));
    fingerprint = certificate->GetFingerprint(HashAlgo::kSha256);
  } catch (const std::exception& e) {
    throw EKavoBadSignature(FormatStr(kRsCheckPackageSignatureFailed, requirement, GetSigner(), e.what()));
  }

  // The files are compared with the very manifest text whose signature was
  // just checked, not with the file read again.
  const std::vector<std::string> errors =
      CompareWithManifestText(sources_path_, manifest_text, CheckOptions(ignore_missing_files, false, true));
  if (!errors.empty())
    throw EKavoCorruptedFiles(FormatStr(kRsPackageFilesCorrupted, requirement, sources_path_, StrJoin(",", errors)));
  return fingerprint;
}

std::vector<std::string> KavoPackage::CheckCorruptedFiles(bool ignore_missing_files, bool delete_unexpected_files,
                                                          bool create_missing_dirs) {
  const std::string requirement = AsRequirement();
  if (sources_path_.empty())
    throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotUnzippedForCorruptionCheck, requirement, local_path_));
  if (!IsExistingFolder(sources_path_)) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotAValidPackageDirectory, requirement));
  const std::string kavo_dir = MakePath({sources_path_, "KAVO"});
  const std::string manifest_file = MakePath({sources_path_, kManifestMember});
  if (!IsExistingFile(manifest_file)) throw EKavoBadSignature(FormatStr(kMsgNoManifestInDirectory, kavo_dir));
  return CompareWithManifestText(sources_path_, ReadWholeFile(manifest_file, kManifestFile),
                                 CheckOptions(ignore_missing_files, delete_unexpected_files, create_missing_dirs));
}

}  // namespace kavo
