#pragma once
// Which names a package may hold. The package object's unzip, strip and
// merge operations (UnzipPackage, GetStrippedPackage, MergeStrippedPackage,
// DeleteSourcesDir) are KavoPackage methods (packaging/package.h); they
// refuse an archive or a manifest as soon as one name fails this test,
// before anything is written.

#include <optional>
#include <string>
#include <string_view>

namespace kavo {

class ZipReader;

// Why `name` (a member of a package archive, or a path listed by its
// manifest) must not be written below a sources folder, or nullopt when it
// is safe. The zip layer's rule (UnsafeMemberNameReason: empty, NUL byte,
// absolute, drive letter, a ".." component between "/" or "\"), and also a
// folder part (the name up to its last "/", "\" or ":") holding ":" or two
// consecutive "\": names that point elsewhere on the systems packages
// are also built on. "notes..txt" and "a..b/c" are safe.
std::optional<std::string> UnsafePackageMemberNameReason(std::string_view name);

// A member of a package archive that must not be used, and why.
struct RefusedPackageMember {
  std::string name;  // as the archive gives it
  std::string reason;
};
// The first member of `zip` that a package may not hold, judged before
// anything of the archive is used: an unsafe name (above, and the bytes of
// the name as stored), a symbolic link, or a second member for a path
// another member already names ("./a//b" and "a/b" are one file: which of
// the two a check reads and which one lands on disk would depend on the
// reader). Nullopt when every member is fit.
std::optional<RefusedPackageMember> FirstRefusedPackageMember(const ZipReader& zip);

}  // namespace kavo
