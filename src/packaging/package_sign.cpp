// KavoPackage: signing a package file or a sources folder, and re-signing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/conversions.h"
#include "base/files.h"
#include "base/progress.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "packaging/control.h"
#include "packaging/manifest.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/package_unzip.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/zip.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// A folder whose files a case-blind or Windows file system takes for one
// ("a.txt" and "A.txt") makes a package every word refuses: said now, by
// their names.
void RequireOneNamePerFileSystem(const Manifest& manifest, const std::string& requirement) {
  std::vector<std::string> files;
  for (const ManifestEntry& entry : manifest)
    if (!entry.IsFolder()) files.push_back(entry.path);
  std::sort(files.begin(), files.end());
  std::map<std::string, std::string> seen;
  for (const std::string& file : files) {
    const auto [it, added] = seen.emplace(FileSystemNameKey(file), file);
    if (!added)
      throw EKavoPackageSignError(FormatStr(
          kMsgUnsafeMemberToSign, file, requirement,
          "it and " + it->second + " are one file where case, Unicode normalisation or trailing dots and blanks "
          "do not count (Windows, macOS)"));
  }
}

// Finishes a progress step when it goes, whatever happened.
class StepFinisher {
 public:
  explicit StepFinisher(std::shared_ptr<ProgressNotification> step) : step_(std::move(step)) {}
  ~StepFinisher() {
    if (step_) step_->Finish();
  }
  StepFinisher(const StepFinisher&) = delete;
  StepFinisher& operator=(const StepFinisher&) = delete;

 private:
  std::shared_ptr<ProgressNotification> step_;
};

std::shared_ptr<ProgressNotification> StartStep(std::string_view target) {
  const std::shared_ptr<ProgressNotification> notifier = ProgressNotifier();
  if (!notifier) return nullptr;
  return notifier->StartProgress(FormatUtf8(kMsgSigningPackageStep, target), "", -1);
}

// Writes the signed package file of `package` (its LocalPath): the members
// of the file that count (not `excluded` nor matching `masks`), then the
// control, certificates, manifest and signature of `signing_members`.
void WriteSignedPackageFile(KavoPackage& package, const std::vector<std::string>& masks,
                            const std::vector<std::string>& excluded,
                            const std::array<std::string, 4>& signing_members) {
  const std::string& local_path = package.GetLocalPath();
  struct stat original {};
  if (::stat(local_path.c_str(), &original) != 0)
    throw EFOpenError("Unable to read file \"" + local_path + "\": " + ErrnoText(errno));
  // A new archive beside the package, renamed over it once it passed the
  // check every word makes of a package file: a failure leaves the
  // package as it was. The members that count are copied as they are
  // stored (no recompression) under the names the manifest lists; an
  // update in place would also keep what their writer put in their
  // headers besides (Info-ZIP's owners field on every member, a name
  // outside ASCII not flagged UTF-8), which the signature does not cover
  // and the check refuses. Excluded members go by the same rule as the
  // manifest, so the archive holds exactly what was signed, and each
  // signature member once.
  ReplacementFile signed_file(local_path, original.st_mode & 07777);
  {
    const ZipReader source = ZipReader::OpenFile(local_path);
    // Replaces the file signed_file made on Commit: the name is ours.
    ZipWriter zip = ZipWriter::Create(signed_file.TempPath());
    package.AttachZipProgress(zip);
    std::set<std::string> copied;
    for (const ZipEntry& entry : source.Entries()) {
      if (IsExcludedPath(entry.name, masks, excluded)) continue;
      if (!copied.insert(entry.name).second)
        throw EKavoPackageSignError(
            FormatStr(kMsgUnsafeMemberToSign, entry.name, package.AsRequirement(), "another member has the same name"));
      zip.CopyRaw(source, entry.index);
    }
    const std::array<std::string_view, 4> names = {kControlMember, kCertificateMember, kManifestMember,
                                                   kSignatureMember};
    for (size_t i = 0; i < names.size(); ++i)
      zip.AddBytes(names[i], signing_members[i], ZipCompression::kDeflate, ZipWriter::kDefaultLevel);
    zip.Commit();
  }
  if (::chmod(signed_file.TempPath().c_str(), original.st_mode & 07777) != 0)
    signed_file.Fail("Unable to set the mode of file", errno);
  // What the copy keeps of a member beyond its name and data (its
  // attributes: a link, a device, setuid) is refused as the check would.
  const ZipReader written = ZipReader::OpenFile(signed_file.TempPath());
  std::optional<std::string> why = PackageLayoutProblem(written);
  if (!why) {
    if (const std::optional<RefusedPackageMember> refused = FirstRefusedPackageMember(written))
      why = "member \"" + ConsoleSafeLine(refused->name) + "\": " + refused->reason;
  }
  if (!why) why = UnlistedMemberProblem(written);
  if (why) throw EKavoPackageSignError(FormatStr(kMsgPackageFileNotSignable, local_path, package.AsRequirement(), *why));
  signed_file.Commit();
}

}  // namespace

std::string KavoPackage::SignControl(KavoSigner& signer, bool keep_signature_date) {
  NewPackageUUID();
  SetSignedAttributes(kControlKeys);
  const DateTime signature_date = keep_signature_date && HasAttribute("signature_date") ? GetSignatureDate() : 0;
  const std::vector<std::string> signed_attributes(kControlKeys.begin(), kControlKeys.end());
  signer.SignDocument(attributes_, signed_attributes, false, true, signature_date);
  return "";
}

void KavoPackage::BuildManifest(Manifest& manifest, const std::vector<std::string>& excluded_files,
                                const std::vector<std::string>& exclude_masks,
                                const std::vector<std::string>& forbidden_files, const ZipReader* zip,
                                const std::shared_ptr<ProgressNotification>& progress) {
  const std::string requirement = AsRequirement();
  if (local_path_.empty() && sources_path_.empty())
    throw EKavoMissingLocalKavoFile(FormatStr(kMsgNoPathToBuildManifest, requirement));
  if (!local_path_.empty() && !HasPackageFile())
    throw EKavoMissingLocalKavoFile(FormatStr(kMsgLocalPathIsNotAPackage, requirement, local_path_));
  if (!sources_path_.empty() && !IsExistingFolder(sources_path_))
    throw EKavoMissingLocalKavoFile(FormatStr(kMsgSourcesPathIsNotAPackage, requirement, sources_path_));

  ManifestRules rules;
  rules.excluded_files = Concat(excluded_files, SignatureFiles());
  rules.exclude_masks = exclude_masks;
  rules.forbidden_files = forbidden_files;
  rules.requirement = requirement;
  if (zip) {
    AddZipToManifest(manifest, *zip, rules, progress);
  } else if (!local_path_.empty()) {
    std::optional<ZipReader> reader = AsZipReader();
    AddZipToManifest(manifest, *reader, rules, progress, local_path_);
  } else {
    AddFolderToManifest(manifest, sources_path_, rules, progress);
  }
}

std::string KavoPackage::SignPackage(KavoSigner& signer, bool keep_signature_date,
                                     const std::vector<std::string>& excluded_files,
                                     const std::vector<std::string>& exclude_masks) {
  // The package file is read and rewritten by its name: the open file
  // read so far would no longer be the package's.
  bound_archive_.reset();
  NormalizeTargetOs(false);
  UpdateIconSha256sum();
  const std::string pem = signer.GetCertificatesPem();
  const std::string requirement = AsRequirement();
  const bool has_file = IsExistingFile(local_path_);
  if (!has_file && !IsExistingFolder(sources_path_)) throw Exception(FormatStr(kMsgCantSignPackage, requirement));

  const std::vector<std::string> excluded =
      Concat(Concat(excluded_files.empty() ? DefaultExcludedFiles() : excluded_files, SignatureFiles()),
             {std::string(kControlMember), std::string(kCertificateMember)});
  const std::vector<std::string>& masks = exclude_masks.empty() ? DefaultExcludeMasks() : exclude_masks;
  InvalidateContent();

  // What is signed is read first, and the signer judged on it, before the
  // control changes or anything is written: a certificate that the check
  // of the package would refuse (its dates, key usage, key, digest, a CA,
  // scripts without code signing) signs nothing, and says why.
  const std::shared_ptr<ProgressNotification> step = StartStep(has_file ? local_path_ : sources_path_);
  std::optional<StepFinisher> finisher;
  if (!has_file) finisher.emplace(step);
  Manifest manifest;
  BuildManifest(manifest, excluded, masks, {}, nullptr, step);
  if (!has_file) RequireOneNamePerFileSystem(manifest, requirement);
  const DateTime signature_date =
      keep_signature_date && HasAttribute("signature_date") ? GetSignatureDate() : DateTime(0);
  const bool holds_scripts = HoldsScript(ManifestToText(manifest, true));
  signer.RequireFit(SignerUse::kPackage, holds_scripts, signature_date,
                    FormatUtf8(holds_scripts ? kMsgPackageWithScriptsToSign : kMsgPackageToSign, requirement));

  SignControl(signer, keep_signature_date);
  const std::string control_text = GetControlText();
  AddControlAndCertificateToManifest(manifest, control_text, pem);
  const std::string manifest_text = ManifestToText(manifest, true);
  const std::string signature = EncodeSignatureBase64(signer.Sign(manifest_text));

  if (has_file) {
    WriteSignedPackageFile(*this, masks, excluded, {control_text, pem, manifest_text, signature});

    SetMd5sum(HashFile(local_path_, HashAlgo::kMd5, step));
    struct stat st {};
    if (::stat(local_path_.c_str(), &st) != 0)
      throw EFOpenError("Unable to read file \"" + local_path_ + "\": " + ErrnoText(errno));
    SetSize(static_cast<int64_t>(st.st_size));
    if (!SetFileDateUtc(local_path_, GetSignatureDate()))
      KAVO_LOG(kWarning, "Unable to set the date of % to its signature date: %", local_path_, ErrnoText(errno));

    if (!Md5FromPackageFileName(local_path_).empty()) {
      // The MD5 in the name is stale now: the file goes to its plain name,
      // but never over another file.
      const std::string new_name = PackageFileName(false);
      if (new_name != GetFilename()) {
        const std::string new_path = MakePath({fs::path(local_path_).parent_path().string(), new_name});
        if (new_path != local_path_) {
          if (!RenameNoReplace(local_path_, new_path)) {
            const int err = errno;
            SetFilename(fs::path(local_path_).filename().string());
            throw Exception(FormatStr(kMsgSignedPackageNotRenamed, local_path_, new_path, ErrnoText(err)));
          }
          local_path_ = new_path;
        }
        SetFilename(new_name);
      }
    }
    return signature;
  }

  SaveControl(sources_path_, true);
  WriteFileAtomic(MakePath({sources_path_, kCertificateMember}), pem);
  WriteFileAtomic(MakePath({sources_path_, kManifestMember}), manifest_text);
  WriteFileAtomic(MakePath({sources_path_, kSignatureMember}), signature);
  return signature;
}

std::string KavoPackage::SignUnzippedPackage(KavoSigner& signer, bool rehash_scripts) {
  return SignUnzippedPackage(signer, DefaultExcludedFiles(), {}, rehash_scripts);
}

std::string KavoPackage::SignUnzippedPackage(KavoSigner& signer, const std::vector<std::string>& excluded_files,
                                             const std::vector<std::string>& exclude_masks, bool rehash_scripts) {
  const std::string requirement = AsRequirement();
  if (sources_path_.empty()) throw EKavoNotSourcesDirPackage(FormatStr(kMsgNotUnzippedSourcesPackage, requirement));
  if (!IsExistingFolder(sources_path_))
    throw EKavoNotAPackage(FormatStr(kMsgNotAValidPackageDirectoryFor, sources_path_, requirement));
  // The general rules of the signer policy, before anything is written;
  // the right to carry scripts is judged below, script by script.
  signer.RequireFit(SignerUse::kPackage, false, 0, FormatUtf8(kMsgPackageToSign, requirement));

  UpdateIconSha256sum();
  SignControl(signer, false);
  const std::string control_text = GetControlText();
  const std::string kavo_dir = MakePath({sources_path_, "KAVO"});
  std::error_code error;
  fs::create_directories(kavo_dir, error);
  if (error) throw EKavoException(FormatUtf8(kMsgCannotCreateControlDir, kavo_dir, error.message()));
  WriteFileAtomic(MakePath({sources_path_, kControlMember}), control_text);
  InvalidateContent();
  const std::string pem = signer.GetCertificatesPem();
  WriteFileAtomic(MakePath({sources_path_, kCertificateMember}), pem);

  const std::string manifest_file = MakePath({sources_path_, kManifestMember});
  if (!IsExistingFile(manifest_file))
    throw EKavoNotSigned(FormatStr(kMsgNoManifestWithFilesFingerprints, requirement, sources_path_, "manifest.sha256"));
  Manifest manifest = ParseManifest(ReadWholeFile(manifest_file, kManifestFile), kavo_dir);

  for (size_t i = manifest.size(); i-- > 0;) {
    ManifestEntry& entry = manifest[i];
    if (IsExcludedPath(entry.path, exclude_masks, excluded_files)) {
      manifest.erase(manifest.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (entry.path == kControlMember) {
      entry.digest = Sha256Hex(control_text);
      continue;
    }
    if (entry.path == kCertificateMember) {
      entry.digest = Sha256Hex(pem);
      continue;
    }
    if (!rehash_scripts) continue;
    const std::string script = MakePath({sources_path_, entry.path});
    if (!StrIsOneOf(entry.path, PackageScriptFiles(), false) || !IsExistingFile(script)) continue;
    const std::string digest = HashFile(script, HashAlgo::kSha256);
    if (digest == entry.digest) continue;
    if (!signer.IsCodeSigning()) throw EKavoPackageSignError(FormatStr(kMsgCertificateNotCodeSigning, entry.path));
    entry.digest = digest;
  }

  SortManifest(manifest);
  const std::string manifest_text = ManifestToText(manifest, false);
  const std::string signature = EncodeSignatureBase64(signer.Sign(manifest_text));
  WriteFileAtomic(manifest_file, manifest_text);
  WriteFileAtomic(MakePath({sources_path_, kSignatureMember}), signature);
  return signature;
}

void KavoPackage::RemoveSignature() {
  DeleteAttributes({"signer", "signer_fingerprint", "signature", "signature_date", "signed_attributes"});
  if (IsExistingFolder(sources_path_)) {
    for (std::string_view member : {kManifestMember, kSignatureMember, kCertificateMember}) {
      const std::string file = MakePath({sources_path_, member});
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw EInOutError("Unable to delete \"" + file + "\": " + ErrnoText(errno));
    }
  }
  InvalidateContent();
}

void KavoPackage::ChangePrefixAndMaturity(std::string_view maturity, std::string_view prefix) {
  RemoveSignature();
  ChangePrefix(prefix, true);
  SetMaturity(maturity);
}

KavoPackagePtr KavoPackage::BuildFromSources(const std::string& sources_dir, bool increment_build,
                                             std::string_view prefix, std::string_view maturity,
                                             KavoSigner& signer) {
  KavoPackagePtr package = CreateFromFile(sources_dir);
  package->RemoveSignature();
  if (increment_build) package->IncrementBuild();
  if (!prefix.empty()) {
    package->ChangePrefix(prefix, false);
    package->ChangeDependenciesPrefix(prefix);
  }
  if (!maturity.empty()) package->SetMaturity(maturity);
  package->SignPackage(signer, false, DefaultExcludedFiles(), DefaultExcludeMasks());
  package->BuildPackage("", DefaultExcludedFiles(), DefaultExcludeMasks());
  return package;
}

}  // namespace kavo
