// KavoPackage: checking a control signature, a package signature and the
// files of an unzipped package.
#include <sys/stat.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "packaging/cert_chain.h"
#include "packaging/manifest.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/package_unzip.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/zip.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

// `legacy_in_archive`: the older format's signature members of the package
// file the folder was unzipped from, or none for a folder on its own.
FolderCheckOptions CheckOptions(bool ignore_missing_files, bool delete_unexpected_files, bool create_missing_dirs,
                                const std::map<std::string, std::string>* legacy_in_archive) {
  FolderCheckOptions options;
  options.ignore_missing_files = ignore_missing_files;
  options.delete_unexpected_files = delete_unexpected_files;
  options.create_missing_dirs = create_missing_dirs;
  if (legacy_in_archive) options.legacy_members_in_archive = *legacy_in_archive;
  return options;
}

// The package's own certificates ("KAVO/certificate.crt" of its file or
// folder): helpers that find and chain its signer, never anchors. None
// when it has none or they do not read.
X509CertificatesChain OwnCertificates(const KavoPackage& package) {
  const std::string pem = package.GetCertificateData();
  if (pem.empty()) return {};
  try {
    return LoadCertificatesFromPem(pem);
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "Certificates of % not read: %", package.AsRequirement(), e.what());
    return {};
  }
}

// Whether the package holds a script: its file or folder has one, or its
// manifest lists one, so that every word gives a package with scripts the
// same verdict. A listed name counts as the file an installer writes for
// it on any file system (FileSystemNameKey): "." components dropped, "\"
// taken for a folder separator (as the Python tier's unzip takes it),
// trailing dots and blanks dropped (as Windows drops them), case and
// Unicode normalisation ignored (as the archive's lookup and a case-blind
// file system find it): "./SETUP.PY" and "setup.py." are setup.py.
bool HoldsScript(KavoPackage& package, const std::string& manifest_text, const std::string& kavo_dir) {
  if (package.HasAnyScript()) return true;
  std::vector<std::string> scripts;
  for (const std::string& script : PackageScriptFiles()) scripts.push_back(FileSystemNameKey(script));
  for (const ManifestEntry& entry : ParseManifest(manifest_text, kavo_dir))
    if (Contains(scripts, FileSystemNameKey(entry.path))) return true;
  return false;
}

// The signature of the manifest text by the first certificate of the
// package's "KAVO/certificate.crt", with its chain verified by `checker`
// (the file's other certificates help as untrusted issuers), and, for a
// package with scripts, that certificate's right to carry them. Returns
// the certificate's SHA-256 fingerprint; every failure is EKavoBadSignature
// around the inner message.
std::string VerifyManifestSignature(KavoPackage& package, KavoSignatureChecker& checker,
                                    const std::string& manifest_text, const std::string& signature,
                                    bool no_time_check, const std::string& kavo_dir) {
  try {
    const std::string pem = package.GetCertificateData();
    const X509CertificatesChain chain = pem.empty() ? X509CertificatesChain() : LoadCertificatesFromPem(pem);
    if (chain.empty()) throw EKavoBadCertificate(std::string(kRsNoCertificateFoundInPackage));
    const X509CertificatePtr& certificate = chain.front();
    std::string reason;
    if (!checker.VerifySignature(manifest_text, certificate, signature, reason, no_time_check,
                                 package.GetSignatureDate(), &chain, SignerUse::kPackage))
      throw EKavoBadSignature(FormatUtf8(kRsSignatureCannotBeCheckedWithBundle, reason));
    // Only scripts need a code-signing certificate, and only the one that
    // signed: every word refuses such a package for this one reason,
    // naming that certificate.
    if (HoldsScript(package, manifest_text, kavo_dir)) {
      if (const std::optional<std::string> why = CodeSigningProblem(*certificate))
        throw EKavoBadCertificate(FormatUtf8(kMsgPackageWithScriptSignedBy,
                                             kRsPackageWithScriptButNotCodeSigningCertificate, certificate->GetCN(),
                                             certificate->GetFingerprint(), *why));
    }
    return certificate->GetFingerprint(HashAlgo::kSha256);
  } catch (const std::exception& e) {
    // A fault of this machine is no verdict on the package.
    if (IsLocalFailure(e)) throw;
    throw EKavoBadSignature(
        FormatStr(kRsCheckPackageSignatureFailed, package.AsRequirement(), package.GetSigner(), e.what()));
  }
}

// The manifest text of a package file and the fingerprint of the
// certificate whose signature of it verified.
struct SignedManifest {
  std::string text;
  std::string signer;
};

// `zip` is the package's file, whose certificate the package reads too.
SignedManifest VerifyFileManifest(KavoPackage& package, const ZipReader& zip, KavoSignatureChecker& checker,
                                  bool no_time_check) {
  const std::string requirement = package.AsRequirement();
  const std::string& file = package.GetLocalPath();
  SignedManifest manifest;
  if (!ReadZipEntry(zip, kManifestMember, manifest.text))
    throw EKavoNotSigned(FormatStr(kMsgNoManifestWithContentFingerprints, requirement, file, "manifest.sha256"));
  std::string signature_text;
  if (!ReadZipEntry(zip, kSignatureMember, signature_text))
    throw EKavoNotSigned(FormatStr(kMsgNoSignatureInPackage, requirement, file));
  const std::string signature = DecodeSignatureBase64(signature_text);
  if (signature.empty()) throw EKavoBadSignature(FormatStr(kMsgInvalidBase64Signature, requirement, file));
  manifest.signer =
      VerifyManifestSignature(package, checker, manifest.text, signature, no_time_check, MakePath({file, "KAVO"}));
  return manifest;
}

// The control a file holds must be the entry's, attribute for attribute,
// in the form the signature covers (a missing attribute reads as null).
void RequireSameSignedControl(const Json& control, const Json& entry) {
  std::vector<std::string> names = SignedAttributesOf(entry);
  for (const char* name : {"package", "version", "package_uuid", "signature", "signer_fingerprint"})
    if (!Contains(names, std::string_view(name))) names.emplace_back(name);
  for (const std::string& name : names) {
    std::string in_file, in_entry;
    WriteCanonicalJson(JsonMember(control, name), in_file);
    WriteCanonicalJson(JsonMember(entry, name), in_entry);
    if (in_file != in_entry)
      throw EKavoBadSignature(FormatUtf8(kMsgEntryFileOtherControl, name, ConsoleSafeLine(in_file),
                                         ConsoleSafeLine(in_entry)));
  }
}

// The manifest lists every member (UnlistedMemberProblem), and every file
// member has the digest the signed manifest gives it.
void RequireMembersAsSigned(const ZipReader& zip, const std::string& file, const Manifest& signed_manifest) {
  // Names first: a member nobody signed is never inflated.
  if (const std::optional<std::string> why = UnlistedMemberProblem(zip, signed_manifest))
    throw EKavoCorruptedFiles(*why);
  std::map<std::string, std::string> expected;
  for (const ManifestEntry& e : signed_manifest)
    if (!e.IsFolder()) expected.emplace(e.path, e.digest);
  ManifestRules rules;
  rules.excluded_files = SignatureFiles();
  // An older-format signature member that UnlistedMemberProblem let pass
  // unlisted is no part of the package: it is not even inflated.
  for (const std::string& legacy : LegacySignatureFiles())
    if (expected.count(legacy) == 0) rules.excluded_files.push_back(legacy);
  rules.requirement = file;
  Manifest actual;
  AddZipToManifest(actual, zip, rules, nullptr, file);
  std::vector<std::string> changed, extra;
  for (const ManifestEntry& e : actual) {
    if (e.IsFolder()) continue;
    const auto it = expected.find(e.path);
    if (it == expected.end()) {
      extra.push_back(ConsoleSafeLine(e.path));
      continue;
    }
    if (it->second != e.digest) changed.push_back(ConsoleSafeLine(e.path));
    expected.erase(it);
  }
  if (changed.empty() && extra.empty() && expected.empty()) return;
  std::vector<std::string> missing;
  for (const auto& [path, digest] : expected) missing.push_back(ConsoleSafeLine(path));
  throw EKavoCorruptedFiles(
      FormatUtf8(kMsgEntryFileMembersDiffer, StrJoin(",", changed), StrJoin(",", missing), StrJoin(",", extra)));
}

}  // namespace

bool KavoPackage::HoldsScript(const std::string& manifest_text) {
  const std::string kavo_dir = MakePath({local_path_.empty() ? sources_path_ : local_path_, "KAVO"});
  return kavo::HoldsScript(*this, manifest_text, kavo_dir);
}

std::string KavoPackage::CheckControlSignature(KavoSignatureChecker* checker, bool no_time_check) {
  if (GetSignature().empty()) throw EKavoNotSigned(FormatUtf8(kMsgControlNotSigned, AsRequirement(), repo_));
  if (!checker) throw EKavoMissingCertificate(std::string(kMsgNoTrustedVerifier));
  const X509CertificatesChain helpers = OwnCertificates(*this);
  std::string reason;
  if (!checker->CheckSignedDocument(attributes_, reason, 0, {}, no_time_check, &helpers, SignerUse::kPackage))
    throw SSLVerifyException(FormatUtf8(kMsgControlSignatureFailed, AsRequirement(), reason));
  return GetSignerFingerprint();
}

std::string KavoPackage::ShownSourcesPath() const {
  return IsOwnUnzip() || (checking_unzip_ && !local_path_.empty()) ? local_path_ : sources_path_;
}

std::string KavoPackage::CheckPackageSignature(KavoSignatureChecker& checker, bool ignore_missing_files,
                                               bool no_time_check) {
  const std::string requirement = AsRequirement();
  if (sources_path_.empty()) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotUnzippedSourcesPackage, requirement));
  // A folder this package unzipped itself for a check is no place anyone
  // knows: the messages name the package file and its members instead.
  const std::string shown = ShownSourcesPath();
  if (!IsExistingFolder(sources_path_)) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotAValidPackageDirectory, shown));
  const std::string manifest_file = MakePath({sources_path_, kManifestMember});
  if (!IsExistingFile(manifest_file))
    throw EKavoNotSigned(FormatStr(kMsgNoManifestWithContentFingerprints, requirement, shown, "manifest.sha256"));
  const std::string manifest_text = ReadWholeFile(manifest_file, kManifestFile);
  // Only the form of the whole is checked before the signature: the
  // entries (and their paths) are read by the file comparison below, after
  // the signature said whether the manifest can be trusted at all.
  if (const std::optional<Json> parsed = JsonTryParse(manifest_text); !parsed || !parsed->is_array())
    throw EKavoBadSignature(FormatStr(kMsgManifestFileInvalid, MakePath({shown, "KAVO"})));
  const std::string signature_file = MakePath({sources_path_, kSignatureMember});
  if (!IsExistingFile(signature_file)) throw EKavoNotSigned(FormatStr(kMsgNoSignatureInPackage, requirement, shown));
  const std::string signature = DecodeSignatureBase64(ReadWholeFile(signature_file, kSignatureFile));
  if (signature.empty())
    throw EKavoBadSignature(FormatStr(kMsgInvalidBase64Signature, requirement, shown));

  const std::string fingerprint =
      VerifyManifestSignature(*this, checker, manifest_text, signature, no_time_check, MakePath({shown, "KAVO"}));

  // The files are compared with the very manifest text whose signature was
  // just checked, not with the file read again. The editor's files that
  // edit writes into a sources folder after its check are no part of a
  // package built without them (as builds before they were packed were).
  FolderCheckOptions options =
      CheckOptions(ignore_missing_files, false, true, IsOwnUnzip() ? &unzip_legacy_digests_ : nullptr);
  options.unlisted_by_rule = EditorProjectFiles();
  std::vector<std::string> errors = CompareFolderWithManifest(
      sources_path_, ParseManifest(manifest_text, MakePath({shown, "KAVO"})), options);
  if (!errors.empty()) {
    if (shown != sources_path_) {
      const std::string prefix = sources_path_ + "/";
      for (std::string& error : errors)
        if (error.starts_with(prefix)) error.erase(0, prefix.size());
    }
    throw EKavoCorruptedFiles(FormatStr(kRsPackageFilesCorrupted, requirement, shown, StrJoin(",", errors)));
  }
  return fingerprint;
}

std::string KavoPackage::CheckPackageFileSignature(KavoSignatureChecker& checker, bool no_time_check) {
  const std::optional<ZipReader> zip = FileArchive();
  if (!zip) throw EKavoNotAPackage(FormatStr(kMsgPackageFileMissing, local_path_, AsRequirement()));
  return VerifyFileManifest(*this, *zip, checker, no_time_check).signer;
}

std::string KavoPackage::CheckFileIsIndexEntry(const Json& entry, KavoSignatureChecker& checker) {
  // One archive for every read below: a package bound to its open file
  // reads nothing else.
  const std::optional<ZipReader> archive = FileArchive();
  if (!archive) throw EKavoNotAPackage(FormatStr(kMsgPackageFileMissing, local_path_, AsRequirement()));
  const ZipReader& zip = *archive;
  if (const std::optional<std::string> why = PackageLayoutProblem(zip)) throw EKavoCorruptedFiles(*why);
  if (const std::optional<RefusedPackageMember> refused = FirstRefusedPackageMember(zip)) {
    const std::string shown = ConsoleSafeLine(refused->name);
    throw EKavoCorruptedFiles(refused->unsafe ? FormatUtf8(kMsgEntryFileRefusedMember, shown, refused->reason)
                                              : FormatUtf8(kMsgRefusedMemberRemedy, shown, refused->reason,
                                                           kMsgPackageReadAlikeRemedy));
  }
  // The control is found by a name lookup that ignores case: a second
  // candidate would leave which one is read to the reader.
  size_t controls = 0;
  for (const ZipEntry& member : zip.Entries())
    if (EqualsNoCase(StrJoin("/", NameComponents(member.name)), kControlMember)) ++controls;
  if (controls != 1) throw EKavoCorruptedFiles(FormatUtf8(kMsgEntryFileControlCount, controls));
  // Both as package objects: the attributes a control leaves out read as
  // their defaults on either side, as the signature checks read them.
  RequireSameSignedControl(attributes_, CreateFromDocument(entry)->GetControlDoc());
  CheckControlSignature(&checker, false);

  const SignedManifest manifest = VerifyFileManifest(*this, zip, checker, false);
  const std::string promised = JsonValueToText(JsonMember(entry, "signer_fingerprint"));
  if (!EqualsNoCase(manifest.signer, promised))
    throw EKavoBadSignature(FormatUtf8(kMsgEntryFileOtherSigner, manifest.signer, promised));
  RequireMembersAsSigned(zip, local_path_, ParseManifest(manifest.text, MakePath({local_path_, "KAVO"})));
  return manifest.signer;
}

VerifiedPackage KavoPackage::VerifyIndexEntryFile(int fd, const std::string& path, const Json& entry,
                                                  KavoSignatureChecker& checker) {
  const KavoPackagePtr package = CreateFromArchive(ZipReader::OpenDescriptor(fd, path));
  const ZipReader* archive = package->BoundArchive();
  // Without a control the file is bound to nothing: no entry's file.
  if (!archive) throw EKavoCorruptedFiles(FormatUtf8(kMsgEntryFileControlCount, 0));
  ZipReader checked = archive->Share();
  package->CheckFileIsIndexEntry(entry, checker);
  return VerifiedPackage(package, std::move(checked));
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
  return CompareFolderWithManifest(sources_path_, ParseManifest(ReadWholeFile(manifest_file, kManifestFile), kavo_dir),
                                   CheckOptions(ignore_missing_files, delete_unexpected_files, create_missing_dirs,
                                                IsOwnUnzip() ? &unzip_legacy_digests_ : nullptr));
}

}  // namespace kavo
