#pragma once
// Ranking, keys and search texts of repository index entries, shared by the
// selection and search operations of KavoRepo (kavo_repo_select.cpp).
//
// The entry order ranks the builds of a package: the seven key attributes
// (kEntryKeyAttributes) with their defaults, then the version. In
// descending order a package's best build comes first: higher target OS,
// OS version and locale texts first, architecture "all" before "x64",
// "arm64", "x86", "arm", "armhf" and unknown values, higher maturity texts
// first, and the newest version first within one build.
//
// Every function works on any IndexEntryView (package_request.h), so a
// JSON entry and a record of the compact index store are ranked alike.

#include <array>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "base/version_compare.h"
#include "clients/package_request.h"
#include "packaging/package.h"
#include "platform/json.h"

namespace kavo {

// The attributes that identify one build of a package apart from its
// version, in ranking order.
inline constexpr std::array<EntryMember, 7> kEntryKeyAttributes = {
    EntryMember::kPackage,      EntryMember::kTargetOs, EntryMember::kMinOsVersion, EntryMember::kMaxOsVersion,
    EntryMember::kArchitecture, EntryMember::kLocale,   EntryMember::kMaturity};

// The value of a key attribute with its default: "all" for an empty target
// OS, architecture or locale, "PROD" for an empty maturity.
std::string_view KeyValueWithDefault(EntryMember member, std::string_view value);

// Position of `architecture` in kValidArchitectures; -1 when not there.
int ArchitectureRank(std::string_view architecture);

// -1, 0 or 1: the key attributes in order (architectures by rank, the
// others byte by byte), then the versions with every member and the build,
// in the one total order of CompareVersionOrder, so that the newest of a
// build is the same whatever the order of the index records.
template <IndexEntryView View>
int CompareEntries(const View& a, const View& b, bool skip_package = false, bool skip_maturity = false) {
  for (const EntryMember member : kEntryKeyAttributes) {
    if ((skip_package && member == EntryMember::kPackage) || (skip_maturity && member == EntryMember::kMaturity)) {
      continue;
    }
    const std::string_view va = KeyValueWithDefault(member, a.Text(member));
    const std::string_view vb = KeyValueWithDefault(member, b.Text(member));
    int c;
    if (member == EntryMember::kArchitecture) {
      const int ra = ArchitectureRank(va);
      const int rb = ArchitectureRank(vb);
      c = ra < rb ? -1 : (ra > rb ? 1 : 0);
    } else {
      c = va.compare(vb);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return CompareVersionOrder(a.Text(EntryMember::kVersion), b.Text(EntryMember::kVersion));
}

// 0 when both entries are the same build of the same package: the key
// attributes with defaults, each byte by byte; the version takes no part.
template <IndexEntryView View>
int ComparePackageKeys(const View& a, const View& b) {
  for (const EntryMember member : kEntryKeyAttributes) {
    const int c = KeyValueWithDefault(member, a.Text(member)).compare(KeyValueWithDefault(member, b.Text(member)));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// JSON-entry forms of the two above.
int CompareEntries(const Json& a, const Json& b, bool skip_package = false, bool skip_maturity = false);
int ComparePackageKeys(const Json& a, const Json& b);

// The seven key values with their defaults, in key order.
StringArray PackageKeyValues(const Json& entry);

// "fb-" and the lower-case SHA-256 hex of "package-version-architecture-
// locale-maturity" (raw values): the uuid of an entry that has none.
std::string FallbackPackageUUID(const Json& entry);
template <IndexEntryView View>
std::string FallbackPackageUUID(const View& entry);

// The name without `prefix` and its "-" when it begins with them; with an
// empty prefix, without everything up to the first "-" (a name without "-"
// stays).
std::string PackageNameWithoutPrefix(std::string_view name, std::string_view prefix = {});
// The part before the first "-" replaced by `new_prefix` (removed with its
// "-" when `new_prefix` is empty); a name without "-" or already carrying
// the prefix stays.
std::string ReplacePackagePrefix(std::string_view name, std::string_view new_prefix);
// The key of the newest-version lookup: the package (without its prefix
// when `without_prefix`), target OS, OS versions, architecture and locale,
// raw, joined by "+".
std::string PackageVersionKey(const Json& entry, bool without_prefix);
// The same with an explicit prefix removed from the package name.
std::string PackageVersionKeyWithoutPrefix(const Json& entry, std::string_view prefix);
template <IndexEntryView View>
std::string PackageVersionKey(const View& entry, bool without_prefix);

// True when `text` holds one of $ ( ) * + . ? [ \ ] ^ { | }.
bool HasRegexMetachars(std::string_view text);

// ---------------------------------------------------------------------------

std::string FallbackUUIDOf(std::string_view package, std::string_view version, std::string_view architecture,
                           std::string_view locale, std::string_view maturity);
std::string VersionKeyOf(std::string_view package, std::string_view target_os, std::string_view min_os_version,
                         std::string_view max_os_version, std::string_view architecture, std::string_view locale);

template <IndexEntryView View>
std::string FallbackPackageUUID(const View& entry) {
  using M = EntryMember;
  return FallbackUUIDOf(entry.Text(M::kPackage), entry.Text(M::kVersion), entry.Text(M::kArchitecture),
                        entry.Text(M::kLocale), entry.Text(M::kMaturity));
}

template <IndexEntryView View>
std::string PackageVersionKey(const View& entry, bool without_prefix) {
  using M = EntryMember;
  const std::string_view package = entry.Text(M::kPackage);
  const std::string name = without_prefix ? PackageNameWithoutPrefix(package) : std::string(package);
  return VersionKeyOf(name,
                      entry.Text(M::kTargetOs), entry.Text(M::kMinOsVersion), entry.Text(M::kMaxOsVersion),
                      entry.Text(M::kArchitecture), entry.Text(M::kLocale));
}

}  // namespace kavo
