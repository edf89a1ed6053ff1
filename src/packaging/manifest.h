#pragma once
// The manifest of a signed package, "KAVO/manifest.sha256": the SHA-256 of
// every file of the package, which the RSA signature in
// "KAVO/signature.sha256" covers.
//
// Format, byte for byte: one compact JSON array (no whitespace, no final
// line end) of [path, digest] pairs:
//
//   [["KAVO",""],["KAVO/certificate.crt","5e3c..."],["setup.py","9f86..."]]
//
// - path: package-relative, "/"-separated, no leading "/";
// - digest: lower-case hexadecimal SHA-256 of the file (64 characters), or
//   "" for a folder listed because it holds no file of its own;
// - pairs sorted by path, then digest, byte by byte;
// - "KAVO/control" and "KAVO/certificate.crt" are listed,
//   "KAVO/manifest.sha256" and "KAVO/signature.sha256" never are.
//
// A manifest comes from outside (package files, stripped packages), so every
// path is checked before it is joined to a folder: a path that could reach
// outside the package ("..", absolute, a drive letter) or that has an empty
// component is refused, and no walk over a sources folder follows a link to
// a folder.

#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "platform/zip.h"

namespace kavo {

struct ManifestEntry {
  std::string path;
  // Lower-case hexadecimal SHA-256; empty for a folder.
  std::string digest;

  bool IsFolder() const { return digest.empty(); }
  // Path, then digest, by unsigned bytes: the order of the manifest.
  auto operator<=>(const ManifestEntry&) const = default;
};

using Manifest = std::vector<ManifestEntry>;

// ---- Text -----------------------------------------------------------------------

// Sorts into manifest order.
void SortManifest(Manifest& manifest);

// The manifest text of the entries as they are (sort first). With
// `escape_non_ascii` every character above 0x7F is written as "\u" and four
// lower-case hexadecimal digits (UTF-16 code units), as signing a package
// writes it; without, it stays plain UTF-8, as re-signing an unzipped
// package writes it. Readers accept both.
std::string ManifestToText(const Manifest& manifest, bool escape_non_ascii);

// Why a path of a package (a member, a manifest entry) holding a backslash
// is refused, or nullopt when it holds none: the Python tier's unzip and
// the tools of Windows take it for a folder separator, the package code
// and those of Unix for a letter, so ".\setup.py" would be the script to
// some and a file of another name to others.
std::optional<std::string> BackslashReason(std::string_view path);

// Why a manifest path must not be joined to a package folder, or nullopt
// when it is safe: the safe extractor's rule (UnsafeMemberNameReason: no
// "..", not absolute, no drive letter, no NUL or other control byte), no
// backslash (one path to some readers, two to others) and no empty
// component ("a//b", a final "/").
std::optional<std::string> UnsafeManifestPathReason(std::string_view path);

// Parses a manifest text. It must be a JSON array of pairs of texts whose
// paths are safe (UnsafeManifestPathReason); otherwise EKavoBadSignature
// "Manifest file in <kavo_dir> is invalid." (with the unsafe path and the
// reason for a path that is refused). `kavo_dir` is the "KAVO" folder the
// manifest was read from, for the message.
Manifest ParseManifest(std::string_view text, const std::string& kavo_dir);

// ---- Building ---------------------------------------------------------------------

// What a manifest leaves out and refuses.
struct ManifestRules {
  // IsExcludedPath(path, exclude_masks, excluded_files) leaves a path out
  // (an excluded folder with everything in it).
  std::vector<std::string> excluded_files;
  std::vector<std::string> exclude_masks;
  // Exact paths that must not be in the package at all: EKavoPackageSignError
  // "File <path> is not allowed in manifest of <requirement>".
  std::vector<std::string> forbidden_files;
  // The package's requirement text ("name(=version)"), for messages.
  std::string requirement;
  // Why the forbidden files are, appended to their refusal.
  std::string forbidden_cause;
  // Threads for the digests; 0: every usable processor.
  unsigned threads = 0;
};

// Appends the entries of the sources folder `sources_dir`: each file with
// its digest, and each folder that holds no file of its own (an empty
// folder, one with only sub-folders or only excluded files) with an empty
// digest; a name UnsafeManifestPathReason refuses raises
// EKavoPackageSignError. Links to folders are not followed (ListSourceEntries). The files
// are hashed on several threads; `progress` (may be null) gets "Hashing
// file <name>" with the bytes done of the bytes to hash, and its cancel
// stops the walk with EKavoUserCanceled.
void AddFolderToManifest(Manifest& manifest, const std::string& sources_dir, const ManifestRules& rules,
                         const std::shared_ptr<ProgressNotification>& progress = nullptr);

// Appends the entries of a package archive, member by member in zip order:
// a folder entry "name/" as ("name", ""), a file with the SHA-256 of its
// uncompressed bytes, which also drops the entry of its own folder (a
// folder is listed only when no file directly in it follows it). A member
// whose name is unsafe raises EKavoPackageSignError. `archive_file` is the
// file `zip` reads, when it reads one: further readers are opened on it to
// hash the members on several threads (empty: `zip` alone reads them).
void AddZipToManifest(Manifest& manifest, const ZipReader& zip, const ManifestRules& rules,
                      const std::shared_ptr<ProgressNotification>& progress = nullptr,
                      const std::string& archive_file = "");

// Appends ("KAVO/control", SHA-256 of `control_text`) and
// ("KAVO/certificate.crt", SHA-256 of `certificates_pem`), then sorts.
void AddControlAndCertificateToManifest(Manifest& manifest, std::string_view control_text,
                                        std::string_view certificates_pem);

// ---- Checking -----------------------------------------------------------------------

struct FolderCheckOptions {
  // A listed file that is missing is no error.
  bool ignore_missing_files = false;
  // A file that the manifest does not list is deleted instead of reported.
  bool delete_unexpected_files = false;
  // A listed folder that is missing is created instead of reported (inside
  // the package folder only, never through a link).
  bool create_missing_dirs = false;
  // Paths (a folder with everything in it) the manifest leaves out by rule:
  // present without being listed, they are neither reported nor deleted.
  std::vector<std::string> unlisted_by_rule;
  // The older format's signature members ("KAVO/signature",
  // "KAVO/manifest.sha1") of the package file the folder was just unzipped
  // from, name -> SHA-256. No unzip writes them out: a listed one is
  // compared with the archive's bytes, and is missing when the archive
  // lacks it. Without them (a folder checked on its own), a listed one the
  // folder lacks is no error, and one it holds is compared as any file.
  std::optional<std::map<std::string, std::string>> legacy_members_in_archive;
  // Threads for the digests; 0: every usable processor.
  unsigned threads = 0;
};

// Compares the sources folder with its manifest and returns the errors, as
// full paths (sources_dir + "/" + manifest path), in this order: files whose
// digest differs or that are missing (manifest order), listed folders that
// are missing, then files the manifest does not list ("KAVO/manifest.sha256"
// and "KAVO/signature.sha256" never count). A path reached through a link
// to a folder counts as missing. A file that exists but cannot be read
// raises EInOutError naming it.
std::vector<std::string> CompareFolderWithManifest(const std::string& sources_dir, const Manifest& manifest,
                                                   const FolderCheckOptions& options);

// SHA-256 of each file, in the order given, computed on `threads` threads
// (0: every usable processor). An unreadable file raises EInOutError.
std::vector<std::string> HashFilesSha256(const std::vector<std::string>& files, unsigned threads = 0);

}  // namespace kavo
