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

// The file `name` (a member or manifest path) comes to be on every file
// system a package is unpacked on, as a key: "/" and "\" separate folders,
// "." and empty components are dropped, each component loses its trailing
// dots and blanks (Windows drops them), and case and Unicode normalisation
// do not count (case-blind file systems, CaselessNameKey). Two paths of one
// key are one file somewhere: "./SETUP.PY", "setup.py." and "setup.py" are.
std::string FileSystemNameKey(std::string_view name);

// A member of a package archive that must not be used, and why.
struct RefusedPackageMember {
  std::string name;  // as the archive gives it
  std::string reason;
  // The name is unsafe by the rule of UnsafePackageMemberNameReason, which
  // has a message of its own; otherwise it is unfit for another reason.
  bool unsafe = false;
};
// The first member of `zip` that a package may not hold, judged before
// anything of the archive is used and after its layout was accepted
// (PackageLayoutProblem): an unsafe name (above, and the bytes of the name
// as stored), a symbolic link, a name not written in its one form
// ("./data.txt" or "a//b" for "data.txt" or "a/b": some readers take them
// for the same file, others not, so every word reads them one way by
// refusing them), a second member for a path another member already
// names, or a file whose path is one name with another member's on some
// file system (FileSystemNameKey: "a.txt" and "A.txt"; a folder of one
// name in two spellings is one folder and passes). Nullopt when every
// member is fit.
std::optional<RefusedPackageMember> FirstRefusedPackageMember(const ZipReader& zip);

// Why `zip`, a package archive, has no single reading, or nullopt: its zip
// structure (ZipReader::ReadLayout: walked front to back as a streaming
// reader walks it, it gives exactly the central directory's members, with
// the same names, sizes, CRCs and bytes, and every header field is one
// every reader reads alike), judged before the package code reads any of
// it. Every reader of an accepted archive (libzip, CPython's zipfile in the
// installation scripts, Info-ZIP's unzip, a reader streaming it from a
// pipe) sees the members the package code checks, and only those. The
// text names the member, says why, and says how to make a package every
// reader reads alike.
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
