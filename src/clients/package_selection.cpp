/*
 * Holds the parts of entry ranking and key building that need no template. The Json overloads wrap
 * an entry in a JsonEntryView and hand it to the header's templates, so JSON entries follow the
 * same rules as other views. Comparisons pass each value through KeyValueWithDefault, while the
 * joined uuid and version keys take the raw texts. No state is kept between calls.
 */
#include "clients/package_selection.h"

#include <algorithm>

#include "packaging/zip_utils.h"

namespace kavo {

std::string_view KeyValueWithDefault(EntryMember member, std::string_view value) {
  if (!value.empty()) return value;
  switch (member) {
    case EntryMember::kTargetOs:
    case EntryMember::kArchitecture:
    case EntryMember::kLocale:
      return "all";
    case EntryMember::kMaturity:
      return "PROD";
    default:
      // An empty package or OS version stays empty and so sorts below any text.
      return value;
  }
}

int ArchitectureRank(std::string_view architecture) {
  const auto it = std::find(kValidArchitectures.begin(), kValidArchitectures.end(), architecture);
  // Two unknown architectures both get -1 and tie in CompareEntries, though ComparePackageKeys
  // still tells them apart by text.
  return it == kValidArchitectures.end() ? -1 : static_cast<int>(it - kValidArchitectures.begin());
}

int CompareEntries(const Json& a, const Json& b, bool skip_package, bool skip_maturity) {
  return CompareEntries(JsonEntryView(a), JsonEntryView(b), skip_package, skip_maturity);
}

int ComparePackageKeys(const Json& a, const Json& b) { return ComparePackageKeys(JsonEntryView(a), JsonEntryView(b)); }

StringArray PackageKeyValues(const Json& entry) {
  const JsonEntryView view(entry);
  StringArray result;
  for (const EntryMember member : kEntryKeyAttributes) {
    result.emplace_back(KeyValueWithDefault(member, view.Text(member)));
  }
  return result;
}

std::string FallbackUUIDOf(std::string_view package, std::string_view version, std::string_view architecture,
                           std::string_view locale, std::string_view maturity) {
  // An empty maturity leaves a trailing "-" here. Putting in defaults or reordering the parts
  // would change the uuids of existing entries.
  std::string joined;
  joined.append(package).append("-").append(version).append("-").append(architecture);
  joined.append("-").append(locale).append("-").append(maturity);
  std::string result = "fb-";
  result += Sha256Hex(joined);
  return result;
}

std::string FallbackPackageUUID(const Json& entry) { return FallbackPackageUUID(JsonEntryView(entry)); }

std::string PackageNameWithoutPrefix(std::string_view name, std::string_view prefix) {
  if (!prefix.empty()) {
    // The size test comes first so that name[prefix.size()] is in range. "kavotool-x" with "kavo"
    // fails on the "t" and stays whole.
    if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '-') {
      return std::string(name.substr(prefix.size() + 1));
    }
    return std::string(name);
  }
  const size_t dash = name.find('-');
  return std::string(dash == std::string_view::npos ? name : name.substr(dash + 1));
}

std::string ReplacePackagePrefix(std::string_view name, std::string_view new_prefix) {
  const size_t dash = name.find('-');
  // Names without a dash must leave here, since substr(npos) below would throw.
  if (dash == std::string_view::npos || name.substr(0, dash) == new_prefix) return std::string(name);
  if (new_prefix.empty()) return std::string(name.substr(dash + 1));
  std::string result(new_prefix);
  // The tail keeps its dash: "kavo-tool" with "corp" gives "corp" and "-tool".
  result.append(name.substr(dash));
  return result;
}

std::string VersionKeyOf(std::string_view package, std::string_view target_os, std::string_view min_os_version,
                         std::string_view max_os_version, std::string_view architecture, std::string_view locale) {
  std::string key(package);
  // An empty part still adds its "+", which keeps each part in its place.
  for (const std::string_view part : {target_os, min_os_version, max_os_version, architecture, locale}) {
    key += '+';
    key.append(part);
  }
  return key;
}

std::string PackageVersionKey(const Json& entry, bool without_prefix) {
  return PackageVersionKey(JsonEntryView(entry), without_prefix);
}

std::string PackageVersionKeyWithoutPrefix(const Json& entry, std::string_view prefix) {
  using M = EntryMember;
  const JsonEntryView view(entry);
  return VersionKeyOf(PackageNameWithoutPrefix(view.Text(M::kPackage), prefix), view.Text(M::kTargetOs),
                      view.Text(M::kMinOsVersion), view.Text(M::kMaxOsVersion), view.Text(M::kArchitecture),
                      view.Text(M::kLocale));
}

bool HasRegexMetachars(std::string_view text) {
  return text.find_first_of("$()*+.?[\\]^{|}") != std::string_view::npos;
}

}  // namespace kavo
