#pragma once
// Which names a package may hold. The package object's unzip, strip and
// merge operations (UnzipPackage, GetStrippedPackage, MergeStrippedPackage,
// DeleteSourcesDir) are KavoPackage methods (packaging/package.h); they
// refuse an archive or a manifest as soon as one name fails this test,
// before anything is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packaging/manifest.h"

namespace kavo {

class ZipReader;
struct ZipEntry;

// Why `name` (a member of a package archive) must not be written below a
// sources folder, or nullopt when it is safe. The zip layer's rule
// (UnsafeMemberNameReason: empty, NUL or other control byte, absolute,
// drive letter, a ".." component between "/" or "\"), and also a
// backslash (one path to some readers, two to others) or a folder part
// (the name up to its last "/" or ":") holding ":": names that point
// elsewhere on the systems packages are also built on. "notes..txt" and
// "a..b/c" are safe.
std::optional<std::string> UnsafePackageMemberNameReason(std::string_view name);

// A member of a package archive that must not be used, and why.
struct RefusedPackageMember {
  std::string name;  // as the archive gives it
  std::string reason;
};
// The first member of `zip` that a package may not hold, judged before
// anything of the archive is used: an unsafe name (above, and the bytes of
// the name as stored), a symbolic link, a name not written in its one form
// ("./data.txt" or "a//b" for "data.txt" or "a/b": some readers take them
// for the same file, others not, so every word reads them one way by
// refusing them), or a second member for a path another member already
// names. Nullopt when every member is fit.
std::optional<RefusedPackageMember> FirstRefusedPackageMember(const ZipReader& zip);

// Why `zip`, a package archive, has no single reading, or nullopt: its zip
// structure (ZipReader::ReadLayout: the one end record ends the file,
// members follow one another without gap or overlap, each local header
// repeats its central entry, no field names another name...), judged from
// its headers before any member is inflated. Every reader of an accepted
// archive, CPython's zipfile in the installation scripts included, sees
// the members the package code checks, and only those.
std::optional<std::string> PackageLayoutProblem(const ZipReader& zip);

// The most an unlisted member of the older format may hold: a signature,
// or the SHA-1 manifest of the files (a line each, tens of thousands of
// files).
inline constexpr uint64_t kMaxLegacySignatureMemberBytes = 4 * 1024 * 1024;

// Whether `entry` is one of the older format's signature members
// ("KAVO/signature", "KAVO/manifest.sha1", LegacySignatureFiles) as
// packages of the transition carry them beside their signed manifest:
// under exactly that name, a regular file of at most
// kMaxLegacySignatureMemberBytes. Never written out by an unzip.
bool IsLegacySignatureMember(const ZipEntry& entry);

// Why `zip` holds a member that `manifest` (its signed manifest) does not
// list, or nullopt: every member must be listed, a file as a file and a
// folder as a listed folder or the folder of a listed path; only the
// manifest and its signature ("KAVO/manifest.sha256",
// "KAVO/signature.sha256") are not, and the older format's signature
// members (IsLegacySignatureMember), which nothing reads. Nobody signed
// anything else a manifest leaves out.
std::optional<std::string> UnlistedMemberProblem(const ZipReader& zip, const Manifest& manifest);
// The same against the archive's own manifest; nullopt for an archive
// without one that reads (no signed package: its check says so).
std::optional<std::string> UnlistedMemberProblem(const ZipReader& zip);

// Refuses a package archive, before anything of it is inflated, when
// readers could read it in more than one way (PackageLayoutProblem), when
// a member name is unfit (FirstRefusedPackageMember), or when it holds a
// member its own manifest does not list (UnlistedMemberProblem). Raises
// EKavoCorruptedFiles saying why; `requirement` names the package in the
// message of a refused name. UnzipPackage does this first; a check that
// reads the control of a package file before unpacking it calls it before
// (the overload that opens `file`, the package then named by its file).
void RequireOnePackageReading(const ZipReader& zip, const std::string& requirement);
void RequireOnePackageReading(const std::string& file);

}  // namespace kavo
