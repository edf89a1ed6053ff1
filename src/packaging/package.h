#pragma once
// The package object: one package's control attributes (a JSON object) and
// where the package lives: a package file (a ".kavo" zip archive,
// LocalPath), an unzipped sources folder (SourcesPath) or a package archive
// held in memory (Content). Every other part of the tool reaches a package
// through a KavoPackagePtr: repository index entries, package files and
// sources folders opened by the front end, the Python modules.
//
// Attributes. Every package has the attributes of kControlKeys
// (packaging/control.h), created empty; "architecture" reads "all" and
// "priority" "optional" by default. Values are JSON values: texts for
// everything read from a control text, numbers, booleans or nested values
// when they come from JSON. Multi-valued attributes (architecture, locale,
// depends, conflicts, tags, impacted_process, signed_attributes) are one
// text with the items joined by "," (no blank); the list accessors split
// and join them. Names are compared exactly.
//
// Modified tells whether an attribute was changed or deleted since the
// last Clear or SaveControl. Storing a value equal to the one held (same
// kind, equal value) leaves it alone; the text "1" and the integer 1
// differ. Loading a control goes through the same rule, so a freshly
// loaded package normally reports Modified. Changes made through
// GetControlDoc bypass it.
//
// The methods live in these files: package.cpp (the object and its
// attributes), control.cpp (control text, reading and saving the control),
// package_archive.cpp (members of the package file, sources folder or
// in-memory archive), package_build.cpp (file names, versions, building),
// package_sign.cpp (signing), package_check.cpp (checks),
// package_deps.cpp (dependencies, prefixes, scripts, icon, target OS) and
// package_unzip.cpp (unzipping into a sources folder, stripped packages).
//
// A package object is used by one thread at a time.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conversions.h"
#include "base/string_array.h"
#include "packaging/control.h"
#include "packaging/manifest.h"
#include "packaging/package_deps.h"
#include "packaging/version.h"
#include "packaging/zip_utils.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/zip.h"

namespace kavo {

// The exceptions of the package code. They derive from the root class, not
// from EKavoException, and carry only their message.
KAVO_EXCEPTION(EKavoBadControl, Exception);
KAVO_EXCEPTION(EKavoPackage, Exception);
KAVO_EXCEPTION(EKavoPackageSignError, Exception);
KAVO_EXCEPTION(EKavoNotSourcesDirPackage, Exception);
KAVO_EXCEPTION(EKavoNotAPackage, Exception);
KAVO_EXCEPTION(EKavoNotSigned, Exception);
KAVO_EXCEPTION(EKavoMissingCertificate, Exception);
KAVO_EXCEPTION(SSLVerifyException, Exception);
KAVO_EXCEPTION(EKavoMissingLocalKavoFile, Exception);
KAVO_EXCEPTION(EKavoBadCertificate, Exception);
KAVO_EXCEPTION(EKavoBadSetup, Exception);
KAVO_EXCEPTION(EKavoBadSignature, Exception);
KAVO_EXCEPTION(EKavoCorruptedFiles, Exception);

// The two package scripts: "setup.py" and "update_package.py".
enum class PackageScript { kSetup, kUpdatePackage };

// The architectures a package may name.
inline constexpr std::array<std::string_view, 6> kValidArchitectures = {"armhf", "arm", "x86", "arm64", "x64", "all"};

// Layouts of AsJson.
enum class PackageJsonLayout { kCompact, kHumanReadable };

class KavoPackage;
using KavoPackagePtr = std::shared_ptr<KavoPackage>;
class VerifiedPackage;
class KavoSigner;
class KavoSignatureChecker;

class KavoPackage {
 public:
  // ---- Construction --------------------------------------------------------

  // A blank package (the defaults), then "package", "version" and "section"
  // set directly (Modified stays false). The tool's blank package is
  // ("", "0", "base").
  explicit KavoPackage(std::string_view package = "", std::string_view version = "0",
                       std::string_view section = "base");
  ~KavoPackage();
  KavoPackage(const KavoPackage&) = delete;
  KavoPackage& operator=(const KavoPackage&) = delete;

  static KavoPackagePtr Create(std::string_view package = "", std::string_view version = "0",
                               std::string_view section = "base");
  // A blank package, then InitFromFile(path). What the read finds is not
  // checked: a path without control gives a blank package bound to nothing.
  static KavoPackagePtr CreateFromFile(const std::string& path);
  // A blank package, then the control of `zip`, the archive of a package
  // file (ZipReader::OpenFile or OpenDescriptor; ReadControl of a file:
  // LocalPath is its Name made absolute), and the package bound to that
  // open file: every later read of its archive (control, certificate,
  // members, checks, unzip) reads it, never the name opened again, so
  // what a check read is what the next use takes. Rewriting the file
  // (signing it, saving a control into it, AsZipWriter) or binding the
  // package elsewhere (ReadControl of a path, SetLocalPath) ends the
  // binding. Without control: a blank package bound to nothing.
  static KavoPackagePtr CreateFromArchive(ZipReader zip);
  // A blank package, then InitFromDocument (Packages index entries).
  static KavoPackagePtr CreateFromDocument(const Json& doc);
  // A blank package, then InitFromArray.
  static KavoPackagePtr CreateFromArray(const std::vector<Json>& pairs);

  // Every key of kControlKeys set to "", then "architecture" := "all",
  // "priority" := "optional". "signature" and the repository index keys are
  // not created.
  void InitDefaultAttributes();
  // The value InitDefaultAttributes gives `name`; nullopt for a name it
  // does not create. (A signature check that reads a record's fields
  // without a package object reads a member the record lacks as this.)
  static std::optional<std::string_view> DefaultAttributeText(std::string_view name);
  // Empties the attributes, sets the defaults, clears Modified and both
  // scripts. The locations, Repo, Content and the attached object stay.
  void Clear();
  // Clear, then SetAttributes(doc).
  bool InitFromDocument(const Json& doc);
  // Clear, then SetAttributesFromArray(pairs).
  void InitFromArray(const std::vector<Json>& pairs);

  // ---- Generic attribute access ----------------------------------------------

  // True when the name is present, whatever its value (null included).
  bool HasAttribute(std::string_view name) const;
  // True when every name is present (true for no name).
  bool HasAttributes(TextList names) const;
  // The value; null when missing.
  const Json& GetAttributeValue(std::string_view name) const;
  // When present, `value` := the value and true; else `value` := `def` and
  // false.
  bool TryGetAttribute(std::string_view name, Json& value, const Json& def = nullptr) const;
  Json GetAttributeDef(std::string_view name, const Json& def) const;

  // The change rule. Present and `value` null: the attribute is deleted
  // (Modified set). Present, or missing with `create_if_missing` and
  // `value` not null: Modified is set unless the value held is of the same
  // kind and equal, then `value` is stored (in place, or appended). Else
  // nothing. Returns whether the name was present before. An empty name
  // that would be stored raises EArgumentException.
  bool SetAttributeValue(std::string_view name, Json value, bool create_if_missing);
  bool SetAttribute(std::string_view name, Json value);
  // name, value, name, value...: SetAttribute for each pair, in order (a
  // name is turned into its text form). An odd count raises EKavoPackage
  // before anything is set.
  void SetAttributesFromArray(const std::vector<Json>& pairs);
  // SetAttribute for every member of a JSON object, in its order (a null
  // member deletes the attribute); false, and nothing set, for anything
  // else than an object with at least one member.
  bool SetAttributes(const Json& doc);
  // True when something was removed (Modified then set).
  bool DeleteAttribute(std::string_view name);
  // How many were removed.
  int DeleteAttributes(TextList names);

  Json& GetControlDoc() { return attributes_; }
  const Json& GetControlDoc() const { return attributes_; }
  std::string AsJson(PackageJsonLayout layout = PackageJsonLayout::kCompact) const;

  // The text form of the value (AttributeValueText: null or missing give
  // ""); an empty text gives `def`.
  std::string GetAttributeStrDef(std::string_view name, std::string_view def) const;
  std::string GetAttributeStr(std::string_view name) const { return GetAttributeStrDef(name, ""); }
  void SetAttributeStr(std::string_view name, std::string_view text);
  // Present: its text split at every ",", empty items dropped, items not
  // trimmed (a present empty text gives an empty list). Missing: `def`.
  StringArray GetAttributeArrayDef(std::string_view name, const StringArray& def) const;
  StringArray GetAttributeArray(std::string_view name) const { return GetAttributeArrayDef(name, {}); }
  // The items joined with "," (no blank), stored as text.
  void SetAttributeArray(std::string_view name, TextList items);
  // An integer value that fits 32 bits, a boolean (0 or 1) or null (0);
  // `def` when missing or anything else (a text of digits included).
  int32_t GetAttributeIntDef(std::string_view name, int32_t def) const;
  int32_t GetAttributeInt(std::string_view name) const { return GetAttributeIntDef(name, 0); }
  void SetAttributeInt(std::string_view name, int32_t value);
  // The same on 64 bits: sizes of packages over 2 GiB.
  int64_t GetAttributeInt64Def(std::string_view name, int64_t def) const;
  int64_t GetAttributeInt64(std::string_view name) const { return GetAttributeInt64Def(name, 0); }
  void SetAttributeInt64(std::string_view name, int64_t value);

  // ---- Typed accessors -------------------------------------------------------

  std::string GetPackage() const { return GetAttributeStr("package"); }
  void SetPackage(std::string_view text) { SetAttributeStr("package", text); }
  std::string GetVersion() const { return GetAttributeStr("version"); }
  void SetVersion(std::string_view text) { SetAttributeStr("version", text); }
  std::string GetSection() const { return GetAttributeStr("section"); }
  void SetSection(std::string_view text) { SetAttributeStr("section", text); }
  StringArray GetArchitecture() const { return GetAttributeArray("architecture"); }
  void SetArchitecture(TextList items) { SetAttributeArray("architecture", items); }
  // "PROD" when empty.
  std::string GetMaturity() const { return GetAttributeStrDef("maturity", "PROD"); }
  void SetMaturity(std::string_view text) { SetAttributeStr("maturity", text); }
  StringArray GetLocale() const { return GetAttributeArray("locale"); }
  void SetLocale(TextList items) { SetAttributeArray("locale", items); }
  // "all" when empty.
  std::string GetTargetOs() const { return GetAttributeStrDef("target_os", "all"); }
  void SetTargetOs(std::string_view text) { SetAttributeStr("target_os", text); }
  std::string GetMinOsVersion() const { return GetAttributeStr("min_os_version"); }
  void SetMinOsVersion(std::string_view text) { SetAttributeStr("min_os_version", text); }
  std::string GetMaxOsVersion() const { return GetAttributeStr("max_os_version"); }
  void SetMaxOsVersion(std::string_view text) { SetAttributeStr("max_os_version", text); }
  std::string GetDescription() const { return GetDescriptionForLang(""); }
  void SetDescription(std::string_view text) { SetDescriptionForLang("", text); }
  // "description_<lang>" when `lang` is given and that text is not empty,
  // else "description".
  std::string GetDescriptionForLang(std::string_view lang) const;
  // Writes "description" for an empty `lang`, else "description_<lang>".
  void SetDescriptionForLang(std::string_view lang, std::string_view text);
  StringArray GetDepends() const { return GetAttributeArray("depends"); }
  void SetDepends(TextList items) { SetAttributeArray("depends", items); }
  StringArray GetConflicts() const { return GetAttributeArray("conflicts"); }
  void SetConflicts(TextList items) { SetAttributeArray("conflicts", items); }
  StringArray GetImpactedProcess() const { return GetAttributeArray("impacted_process"); }
  void SetImpactedProcess(TextList items) { SetAttributeArray("impacted_process", items); }
  // Not a control key: kept on the object, never written into a control.
  StringArray GetTags() const { return GetAttributeArray("tags"); }
  void SetTags(TextList items) { SetAttributeArray("tags", items); }
  std::string GetPackageUUID() const { return GetAttributeStr("package_uuid"); }
  void SetPackageUUID(std::string_view text) { SetAttributeStr("package_uuid", text); }
  std::string GetIconSha256sum() const { return GetAttributeStr("icon_sha256sum"); }
  void SetIconSha256sum(std::string_view text) { SetAttributeStr("icon_sha256sum", text); }
  std::string GetFilename() const { return GetAttributeStr("filename"); }
  void SetFilename(std::string_view text) { SetAttributeStr("filename", text); }
  // The package file's size in bytes, 64-bit: packages over 2 GiB exist.
  int64_t GetSize() const { return GetAttributeInt64("size"); }
  void SetSize(int64_t value) { SetAttributeInt64("size", value); }
  std::string GetMd5sum() const { return GetAttributeStr("md5sum"); }
  void SetMd5sum(std::string_view text) { SetAttributeStr("md5sum", text); }
  std::string GetSigner() const { return GetAttributeStr("signer"); }
  void SetSigner(std::string_view text) { SetAttributeStr("signer", text); }
  std::string GetSignerFingerprint() const { return GetAttributeStr("signer_fingerprint"); }
  void SetSignerFingerprint(std::string_view text) { SetAttributeStr("signer_fingerprint", text); }
  std::string GetSignature() const { return GetAttributeStr("signature"); }
  void SetSignature(std::string_view text) { SetAttributeStr("signature", text); }
  // 0 for an empty text. A text longer than 15 characters is read as ISO
  // 8601, a shorter one as "yyyyMMdd-hhmmss"; one that does not convert
  // raises EConvertError. UTC, not shifted.
  DateTime GetSignatureDate() const;
  // As 2024-05-01T10:20:30.000000; 0 stands for now (UTC), a date out of
  // range stores "".
  void SetSignatureDate(DateTime value);
  StringArray GetSignedAttributes() const { return GetAttributeArray("signed_attributes"); }
  void SetSignedAttributes(TextList items) { SetAttributeArray("signed_attributes", items); }

  // A new random UUID (version 4, lower case, 36 characters, no braces)
  // stored as "package_uuid" and returned.
  std::string NewPackageUUID();

  bool HasValidPackageName() const { return IsValidPackageName(GetPackage()); }
  // Every item of the architecture list is in kValidArchitectures (true
  // for an empty list).
  bool HasValidArchitecture() const;

  // ---- Properties that are not attributes -----------------------------------

  const std::string& GetRepo() const { return repo_; }
  void SetRepo(std::string_view name) { repo_ = name; }
  const std::string& GetScript(PackageScript script) const;
  void SetScript(PackageScript script, std::string_view text);
  const std::string& GetSetupScript() const { return GetScript(PackageScript::kSetup); }
  void SetSetupScript(std::string_view text) { SetScript(PackageScript::kSetup, text); }
  const std::string& GetLocalPath() const { return local_path_; }
  void SetLocalPath(std::string_view path) {
    local_path_ = path;
    bound_archive_.reset();
  }
  // The archive of the open file the package is bound to
  // (CreateFromArchive), or null.
  const ZipReader* BoundArchive() const;
  // Renames the file the package is bound to `new_path`, only while its
  // name still holds that very file (same device and inode); LocalPath and
  // "filename" follow, the binding stays. The caller keeps other writers
  // of the name away between that test and the rename (a lock). Raises
  // EInOutError naming both files otherwise, or when the package is bound
  // to no file.
  void RenameBoundFile(const std::string& new_path);
  const std::string& GetSourcesPath() const { return sources_path_; }
  void SetSourcesPath(std::string_view path) { sources_path_ = path; }
  bool GetModified() const { return modified_; }
  // Kept alive with the package, released when replaced; never read.
  void SetAttachedObject(std::shared_ptr<void> object) { attached_object_ = std::move(object); }

  // The whole package archive held in memory; empty when none. Archive
  // access reads it when there is no package file.
  const std::string& GetContent() const { return content_; }
  void SetContent(std::string data) { content_ = std::move(data); }
  // Forgets the archive held in memory: the package is read from its file
  // or folder again.
  void InvalidateContent() { content_.clear(); }

  // ---- Names -------------------------------------------------------------------

  // Every character is an ASCII letter or digit or one of "-", ".", "_",
  // "~" (the empty name is valid).
  static bool IsValidPackageName(std::string_view name);
  // The prefix of a name is its part before the first "-". When `name` has
  // a "-", its prefix differs from `new_prefix` and `old_prefix` is empty
  // or equal to it, the prefix is replaced and the result is true.
  static bool ChangeNamePrefix(std::string& name, std::string_view new_prefix, std::string_view old_prefix = {});
  static std::string WithNamePrefix(std::string_view name, std::string_view new_prefix,
                                    std::string_view old_prefix = {});
  // In kMandatoryControlKeys, kOptionalControlKeys, kSignerControlKeys or
  // kRepoIndexKeys.
  static bool IsControlAttribute(std::string_view name);

  // ---- Control text (control.cpp) --------------------------------------------

  // WriteControlText of the attributes.
  std::string ControlAsText(bool with_repo_index_keys, bool with_missing_signature) const;
  // The text saved into packages and compared by SaveControl.
  std::string GetControlText() const { return ControlAsText(false, false); }
  // Merges the first record of `text` into the attributes (SetAttributes:
  // the change rule applies; keys that are no control keys are kept too).
  // False, and nothing changed, when the text holds no record.
  bool LoadControlText(std::string_view text);
  // Clear, then LoadControlText.
  bool InitFromControlText(std::string_view text);
  // Reads the control of a package file (its member "KAVO/control") or of
  // a sources folder (KAVO/control) and binds the package to it: for a file
  // "md5sum" (the file's MD5 with `compute_md5`, else the one its name
  // carries), "size" and "filename" are set, LocalPath := the absolute path
  // and SourcesPath := ""; for a folder "size" and "filename" are deleted,
  // LocalPath := "" and SourcesPath := the absolute path. An empty `path`
  // means DefaultControlLocation. Without control: "size" and "filename"
  // deleted, both paths emptied, false. A file that is no zip raises
  // EZipError.
  bool ReadControl(const std::string& path, bool compute_md5 = false);
  // Clear, then ReadControl.
  bool InitFromFile(const std::string& path, bool compute_md5 = false);
  // Writes GetControlText into a package file (replacing its member
  // "KAVO/control", or creating an archive holding only that member) or a
  // sources folder (a path that is an existing folder or ends with "/";
  // KAVO is created when missing), unless the same text is already there.
  // An empty `path` means DefaultControlLocation; none raises Exception.
  // A different control already there raises Exception unless `force`.
  // Returns the package of the control that was replaced when a different
  // one was there, else null. Modified is cleared once done.
  KavoPackagePtr SaveControl(const std::string& path = "", bool force = false);
  // SourcesPath when it is an existing folder, else LocalPath when it is an
  // existing file, else "".
  std::string DefaultControlLocation() const;

  // ---- Archive access (package_archive.cpp) --------------------------------------

  // The member "KAVO/certificate.crt" of the package file when LocalPath
  // exists, else the file of the sources folder; "" when none or on any
  // failure.
  std::string GetCertificateData() const;
  // The path of a readable "KAVO/certificate.crt": for a package file the
  // member extracted into a new temporary folder (deleted at exit), else
  // the sources folder's file; "" when none or on any failure.
  std::string GetCertificateFileName() const;
  // The file `name` (a package-relative "/"-separated path) in the sources
  // folder; else, with a package file or an archive in memory, a member of
  // that name (ASCII case ignored). False on any failure.
  bool HasFile(std::string_view name) const;
  // A reader on the package file (progress relayed, AttachZipProgress), or
  // on the archive held in memory; nullopt when there is neither.
  std::optional<ZipReader> AsZipReader();
  // A writer that changes the package file in place (progress relayed);
  // nullopt without package file. An archive held in memory cannot be
  // written: Exception.
  std::optional<ZipWriter> AsZipWriter();
  // Starts a step "Zip reading" on the process-wide notifier (a writer then
  // also a step "Zip write") and relays the zip object's progress to the
  // last step started. The relay replaces the
  // previous one and is kept by the package; it may outlive the zip object.
  void AttachZipProgress(ZipReader& zip);
  void AttachZipProgress(ZipWriter& zip);

  // ---- File names, versions and building (package_build.cpp) ------------------------

  // name_version_architectures_tags_targetos_minos_maxos_maturity_locales
  // [_md5].kavo, the lists joined with "-", empty parts and parts equal to
  // "all" left out. A name IsValidPackageName refuses is replaced by its
  // MD5; a target OS that is not a tag and holds anything but ASCII letters
  // and digits too. Section "host": the name alone. "<x>-kavoupgrade" with
  // target OS exactly "windows": name, version, "windows", maturity,
  // locales[, md5]. Exception "Not enough information to build the package
  // filename for <requirement>" without package, version or architecture.
  std::string PackageFileName(bool with_md5 = false) const;
  // package_version_architectures_targetos_minos_maxos_maturity_locales-kavo
  // (parts trimmed, empty and "all" parts left out, MakeValidPackageName).
  std::string GetSourcesDirName() const;
  // [package, target OS, architectures or "all", locales or "all", maturity].
  StringArray GetPackageKey() const;
  // "package(=version)".
  std::string AsRequirement() const;
  // The "version" attribute parsed; an invalid one raises the parser's
  // exception.
  Version GetVersionRec() const;
  std::string GetVersionWithoutBuild() const;
  // "version" := `version` with the build part of the current version;
  // then IncrementBuild when asked.
  void SetVersionKeepBuild(std::string_view version, bool increment_build);
  // Adds 1 to the build part, else to the last part present.
  void IncrementBuild();
  // A package file holding only "KAVO/control", for a package without
  // sources folder, in `target_directory` (empty: the user's temporary
  // folder, the file then deleted at exit). Returns its path (LocalPath).
  std::string BuildManagementPackage(const std::string& target_directory = "");
  // Zips the sources folder into PackageFileName() in `target_directory`
  // (empty: the folder that holds the sources folder), leaving out
  // `excluded_files` and `exclude_masks` (empty: the defaults). Binds the
  // package to the new file (LocalPath; "filename", "md5sum" and "size" set
  // on the object only) and returns its path. A file of that name is
  // replaced only once the new one is complete. Large members are
  // compressed on every usable processor; the archive does not depend on
  // their number.
  std::string BuildPackage(const std::string& target_directory = "",
                           const std::vector<std::string>& excluded_files = {},
                           const std::vector<std::string>& exclude_masks = {});

  // ---- Signing (package_sign.cpp) ----------------------------------------------------

  // Signs the control attributes: new package_uuid, signed_attributes := the
  // control keys, signature_date := now (kept with `keep_signature_date`
  // when present), then signer, signer_fingerprint and signature. Returns
  // "".
  std::string SignControl(KavoSigner& signer, bool keep_signature_date);
  // Signs the package file when LocalPath exists, else the sources folder:
  // control signature, "KAVO/certificate.crt", "KAVO/manifest.sha256" and
  // "KAVO/signature.sha256". `excluded_files` and `exclude_masks` (empty:
  // the defaults) are left out of the manifest and, for a package file,
  // deleted from it. A package file is written again through a temporary
  // file renamed over it, its members copied as they are stored under the
  // names its manifest lists (one outside ASCII flagged UTF-8), without
  // the extra fields of the writer that made them; one that would not
  // pass the check of a package file (a member whose attributes make it a
  // link or set its setuid bit, say) raises EKavoPackageSignError naming
  // the file and why, the file left as it was. When its name carries an
  // MD5 it is moved to PackageFileName() without one, never over an
  // existing file. Returns the Base64 signature.
  std::string SignPackage(KavoSigner& signer, bool keep_signature_date = false,
                          const std::vector<std::string>& excluded_files = {},
                          const std::vector<std::string>& exclude_masks = {});
  // Re-signs a sources folder whose payload may be absent (a stripped
  // package), keeping the payload digests of its manifest; the lists are
  // used as given (empty: nothing excluded).
  std::string SignUnzippedPackage(KavoSigner& signer, const std::vector<std::string>& excluded_files,
                                  const std::vector<std::string>& exclude_masks, bool rehash_scripts);
  // The same with DefaultExcludedFiles and no mask.
  std::string SignUnzippedPackage(KavoSigner& signer, bool rehash_scripts);
  // Appends the entries of the package file (or of `zip` when given) or of
  // the sources folder to `manifest` (unsorted); the signature members are
  // always left out and `forbidden_files` raise EKavoPackageSignError, with
  // `forbidden_cause` after the refusal's text.
  void BuildManifest(Manifest& manifest, const std::vector<std::string>& excluded_files,
                     const std::vector<std::string>& exclude_masks, const std::vector<std::string>& forbidden_files,
                     const ZipReader* zip = nullptr,
                     const std::shared_ptr<ProgressNotification>& progress = nullptr,
                     std::string_view forbidden_cause = {});
  // Deletes the signer attributes and, in the sources folder, the manifest,
  // signature and certificate. A package file is not changed.
  void RemoveSignature();
  // RemoveSignature, ChangePrefix(prefix, true), SetMaturity(maturity).
  void ChangePrefixAndMaturity(std::string_view maturity, std::string_view prefix);
  // Opens the sources folder, removes its signature, optionally increments
  // the build, changes the prefix and the maturity, signs the folder and
  // builds the package file next to it.
  static KavoPackagePtr BuildFromSources(const std::string& sources_dir, bool increment_build,
                                         std::string_view prefix, std::string_view maturity, KavoSigner& signer);

  // ---- Checks (package_check.cpp) ------------------------------------------------------

  // Checks the control signature against `checker` (null: no trusted
  // verifier); returns signer_fingerprint.
  std::string CheckControlSignature(KavoSignatureChecker* checker, bool no_time_check = false);
  // Checks an unzipped package: the manifest's signature against `checker`,
  // the code-signing right for scripts, then every file against the
  // manifest (CheckCorruptedFiles). Every failure of the signature check is
  // EKavoBadSignature around the inner message. Returns the SHA-256
  // fingerprint of the signing certificate.
  std::string CheckPackageSignature(KavoSignatureChecker& checker, bool ignore_missing_files = false,
                                    bool no_time_check = false);
  // Checks the package file without unzipping it: the signature of its
  // manifest, as CheckPackageSignature does, but not the file digests.
  // Returns the SHA-256 fingerprint of the signing certificate.
  std::string CheckPackageFileSignature(KavoSignatureChecker& checker, bool no_time_check = false);
  // Proves that this package file is the repository index entry `entry`,
  // whose control signature the caller verified: the archive holds no
  // member a package may not hold (FirstRefusedPackageMember) and exactly
  // one KAVO/control; that control, read as installing reads it, equals
  // the entry in every signed attribute (the entry's "signed_attributes",
  // and package, version, package_uuid, signature, signer_fingerprint);
  // its control signature verifies with `checker`; the manifest is signed
  // by the certificate the entry names, with a chain `checker` trusts; and
  // every member has the digest the signed manifest gives, none missing,
  // none extra (the signature members and the older format's aside).
  // Returns the signer's SHA-256 fingerprint. Raises EKavoCorruptedFiles
  // (members) or EKavoBadSignature (control, signer, signatures) saying
  // why.
  std::string CheckFileIsIndexEntry(const Json& entry, KavoSignatureChecker& checker);
  // Proves, through the one descriptor `fd` (the file named `path`), that
  // the file is the index entry `entry` (CheckFileIsIndexEntry). The
  // result keeps that open file (as ZipReader::OpenDescriptor keeps it):
  // whatever takes the package afterwards reads the file checked,
  // whatever is put under its name since.
  static VerifiedPackage VerifyIndexEntryFile(int fd, const std::string& path, const Json& entry,
                                              KavoSignatureChecker& checker);
  // Compares the sources folder with its manifest (CompareFolderWithManifest);
  // returns the errors, empty when it matches. Here and in
  // CheckPackageSignature, the older format's signature members the
  // manifest lists are compared with the package file's bytes while the
  // folder is the one UnzipPackage filled from it (no unzip writes them
  // out), and are not asked of a folder on its own.
  std::vector<std::string> CheckCorruptedFiles(bool ignore_missing_files, bool delete_unexpected_files,
                                               bool create_missing_dirs);

  // ---- Dependencies, prefixes, scripts, icon, target OS (package_deps.cpp) ------------

  // Replaces the prefix (the part before the first "-") of the package name
  // (not for sections "host", "profile", "unit") and, with
  // `with_dependencies`, of the names in depends and conflicts. True when
  // something changed.
  bool ChangePrefix(std::string_view new_prefix, bool with_dependencies);
  // True when depends or conflicts changed (and was stored).
  bool ChangeDependenciesPrefix(std::string_view new_prefix);
  // Whether the package has the script: its file in the sources folder or
  // the package file; without either, its script text. Neither file, folder
  // nor text: EKavoBadSetup.
  bool HasScript(PackageScript script) const;
  bool HasSetupScript() const { return HasScript(PackageScript::kSetup); }
  bool HasUpdatePackageScript() const { return HasScript(PackageScript::kUpdatePackage); }
  bool HasAnyScript() const { return HasSetupScript() || HasUpdatePackageScript(); }
  // Add: each name not yet listed is appended, and removed from the other
  // list. Remove: every occurrence is removed.
  void AddDepends(TextList names);
  void RemoveDepends(TextList names);
  void AddConflicts(TextList names);
  void RemoveConflicts(TextList names);
  // icon_sha256sum := SHA-256 of "KAVO/icon.png" of the package file (when
  // it exists) or the sources folder; "" without icon.
  void UpdateIconSha256sum();
  // target_os in lower case ("all" for none); with `fold_os_versions` the
  // OS versions become a windows condition; "all" wins in a list. Raises
  // EKavoBadControl for an invalid target OS or an unsafe filename.
  void NormalizeTargetOs(bool fold_os_versions);
  // target_os parsed (("all") when empty). An invalid entry raises
  // EKavoBadControl with `raise_on_error`, else it is skipped.
  OsVersionConditionsArray GetTargetOsConditions(bool raise_on_error) const;

  // ---- Unzip, strip and merge (package_unzip.cpp) ------------------------------

  // Extracts the package file into `target_dir` (empty: a new temporary
  // folder deleted at exit) and makes it the sources folder; with a
  // checker, the signature and digests are checked afterwards. Every
  // member is checked before anything is written. On failure the folder is
  // put back as it was, whatever the depth of the package's tree: a folder
  // made by this call is deleted, an existing one keeps every file it had,
  // with its content. A roll-back that cannot finish is itself an error
  // (EInOutError with the first error and what stays wrong; files that
  // could not be put back are kept in a folder it names). Returns the
  // folder.
  std::string UnzipPackage(const std::string& target_dir = "",
                           const std::shared_ptr<KavoSignatureChecker>& checker = nullptr,
                           bool ignore_missing_files = false);
  // A zip in memory holding the members of StrippedPackageFiles that the
  // package file has, copied as stored.
  std::string GetStrippedPackage();
  // Puts a stripped package back into the sources folder and makes the
  // folder match the merged manifest (files it does not list are deleted,
  // folders it lists created, digests checked). The manifest's paths are
  // checked before anything is written.
  void MergeStrippedPackage(const std::string& data);
  void MergeStrippedPackageFromFile(const std::string& file_name);
  // Deletes the sources folder and forgets it; failures are logged only.
  void DeleteSourcesDir();

 private:
  Json attributes_ = Json::object();
  bool modified_ = false;
  std::string content_;
  std::array<std::string, 2> scripts_;
  // The folder of the package's files as the check messages name it.
  std::string ShownSourcesPath() const;
  // The archive of the package file: the open file it is bound to while
  // LocalPath names it, else the file at LocalPath opened now; nullopt
  // when there is neither.
  std::optional<ZipReader> FileArchive() const;
  // Whether there is a package file to read (FileArchive).
  bool HasPackageFile() const;
  // The control member of `zip`, the package file at `full_path`: the
  // file branch of ReadControl, the size read from the open file.
  bool ReadFileControl(const ZipReader& zip, const std::string& full_path, bool compute_md5);

  std::string sources_path_;
  std::string local_path_;
  // The folder UnzipPackage filled from the package file; while it is the
  // sources folder, messages name the package file instead.
  std::string temporary_unzip_dir_;
  // True while UnzipPackage checks what it just unzipped: a failure undoes
  // the unzip, so messages name the package file and its members, not a
  // folder that will not be there.
  bool checking_unzip_ = false;
  // The older format's signature members of the package file (name ->
  // SHA-256), which UnzipPackage did not write out into that folder: while
  // it is the sources folder, the checks compare those the manifest lists
  // with them.
  std::map<std::string, std::string> unzip_legacy_digests_;
  // Whether the sources folder is still the one UnzipPackage filled from
  // the package file.
  bool IsOwnUnzip() const {
    return !temporary_unzip_dir_.empty() && sources_path_ == temporary_unzip_dir_ && !local_path_.empty();
  }
  std::string repo_;
  std::shared_ptr<void> attached_object_;
  std::unique_ptr<ZipProgressProxy> zip_progress_;
  // The open package file of CreateFromArchive, while LocalPath is
  // bound_path_.
  std::optional<ZipReader> bound_archive_;
  std::string bound_path_;
};

// A package file proved to be what its check asked (a repository index
// entry: KavoPackage::VerifyIndexEntryFile), made by the check alone: the
// package, bound to the one open file its check read, which the value
// keeps open whatever becomes of the package object. What takes it
// afterwards (handing it out, unzipping or editing it) reads that open
// file: a file put under its name since is not the one checked.
class VerifiedPackage {
 public:
  const KavoPackagePtr& Package() const { return package_; }

 private:
  friend class KavoPackage;
  VerifiedPackage(KavoPackagePtr package, ZipReader checked)
      : package_(std::move(package)), checked_(std::move(checked)) {}
  KavoPackagePtr package_;
  ZipReader checked_;
};

// Package identity in arrays: the same object, or where stated the same
// non-empty package_uuid.
// True when an item of `packages` is `package` itself or has its
// package_uuid (not empty).
bool IsPackageInArray(const KavoPackagePtr& package, const std::vector<KavoPackagePtr>& packages);

// An ordered list of packages with the operations the tool needs on it.
class KavoPackageArray : public std::vector<KavoPackagePtr> {
 public:
  using std::vector<KavoPackagePtr>::vector;

  // IsPackageInArray on this array.
  bool Contains(const KavoPackagePtr& package) const;
  // Appends; with `unique` nothing is appended when Contains (false).
  bool Add(const KavoPackagePtr& package, bool unique = false);
  // Removes the first item that is `package` itself (every such item with
  // `all`); true when something was removed.
  bool Remove(const KavoPackagePtr& package, bool all = false);
  // Removes every item that is one of `packages` itself; returns this.
  KavoPackageArray& Exclude(const std::vector<KavoPackagePtr>& packages);
  // A new array of the items that are one of `packages` itself, in this
  // array's order, each once.
  KavoPackageArray Intersect(const std::vector<KavoPackagePtr>& packages) const;
  // Appends all of `packages`.
  void Extend(const std::vector<KavoPackagePtr>& packages);
  // Appends each of `packages` that IsPackageInArray does not find here.
  void Union(const std::vector<KavoPackagePtr>& packages);
  // `mustache_template` rendered (HTML escaping on) against each package's
  // attributes, joined with `separator`.
  std::string RenderJoined(std::string_view separator, std::string_view mustache_template) const;
  // Null for an empty array.
  KavoPackagePtr First() const;
  KavoPackagePtr Last() const;
  size_t Count() const { return size(); }
};

}  // namespace kavo
