#pragma once
// Package requests: which entries of a repository index a caller wants.
//
// A request names a package uuid, or a package name with an optional
// version constraint ("tool", "tool(>=1.2)", "tool(>=1.0,<2.0)"), narrowed
// by sections, target operating systems, architectures, locales and
// maturities. Selection and search run PackageRequest's entry test over
// every entry of an index, so the test reads members without copying them.
//
// Index entries come in three shapes, each with its own rules where they
// differ (architecture, locale and target OS steps):
//   MatchesEntry    a JSON entry of the loose index (ParsePackagesIndex)
//   MatchesEntryDV  a document entry (ParsePackagesIndexDV)
//   MatchesPackage  a package object, through its attribute getters
// The test itself is MatchesEntryView at the end of this file, written
// against a small entry view, so that another representation of an index
// record only has to say how to read a member's text.
//
// Every comparison is byte for byte, letter case included. In an entry an
// empty or "all" architecture, locale or target OS means any and an empty
// maturity counts as "PROD"; in a request "all" means any only where a rule
// below says so.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_array.h"
#include "platform/json.h"

namespace kavo {

class KavoPackage;

// OS names covered by the condition name "unix".
inline constexpr std::array<std::string_view, 10> kUnixOsNames = {
    "ubuntu", "debian", "linuxmint", "raspbian", "rhel", "centos", "fedora", "macos", "darwin", "linux"};
// OS names covered by the condition name "linux".
inline constexpr std::array<std::string_view, 10> kLinuxOsNames = {
    "ubuntu", "debian", "linuxmint", "raspbian", "rhel",
    "centos", "fedora", "debian_based", "rhel_based", "redhat_based"};

// Number of "." in `version` plus one.
int VersionMemberCount(std::string_view version);

// The version constraint of a request text: "name(op version)" with an
// optional second constraint ",op2 version2". An operator is any run of
// "<", "=" and ">"; only "=", ">=", "<=", ">" and "<" ever pass.
struct PackageVersionCond {
  std::string package;
  std::string op;
  std::string version;
  std::string op2;
  std::string version2;
  // Dotted members of `version` that take part in the comparison, and
  // whether its build part (after "-") does.
  int32_t members = 0;
  bool has_build = false;
  // The same for `version2`.
  int32_t members2 = 0;
  bool has_build2 = false;

  void Clear() { *this = PackageVersionCond(); }
  // `name` must equal `package`; then `version` must pass the first
  // constraint and, when `op2` is set, the second one too (a range such as
  // "(>=1.0,<2.0)" means both bounds). Only `members` dotted members are
  // compared, so "(=1.2)" accepts 1.2.7 and 1.2-5.
  bool Matches(std::string_view name, std::string_view candidate_version) const;
  // "package(opversion)".
  std::string AsText() const;
  // The condition that the entry's own version satisfies: "=" and the
  // entry's "version", every member compared, builds not.
  static PackageVersionCond FromEntry(const Json& entry);
  static PackageVersionCond FromEntry(const KavoPackage& package);
};

// Parses a request text with
//   ([^()]+)\s*(\(\s*([<=>]*)\s*([^\s,]+)(,\s*([<=>]*)\s*(\S+))?\s*\))?
// (first match): the name keeps blanks written before "(", and a version
// without operator ("tool(2.0)") leaves `op` empty. A text that does not
// match, or too long for the matcher's backtracking limit, gives an empty
// condition. Never throws.
PackageVersionCond ParsePackageRequest(std::string_view text);

// One target operating system with optional version bounds, as written in
// a package's "target_os" ("ubuntu(>=20.04 <24)") or made from a host's
// name and version.
struct OsCondition {
  std::string name;
  // One item per dotted member; empty: no such bound.
  StringArray min_version;
  bool min_inclusive = true;
  StringArray max_version;
  bool max_inclusive = true;

  void Clear() { *this = OsCondition(); }
  bool HasLowerBound() const { return !min_version.empty(); }
  bool HasUpperBound() const { return !max_version.empty(); }

  // Scans "name(>=1.2 <3)": the name runs to the first "(" (trimmed of
  // blanks and control characters); then ">" or "<" opens a lower or upper
  // bound, "=" makes it inclusive, "." and a blank close a member, ")" ends
  // the text (what follows is ignored); other characters between bounds
  // are ignored, so "ubuntu(20.04)" has no bounds. Both flags start false
  // for a non-empty text. Throws EKavoException "Badly formed OS condition
  // string: <text>" for a "(" without its ")".
  static OsCondition FromText(std::string_view text);
  // The name, then "(>=a.b <c)" for the bounds it has.
  std::string AsText() const;
  static bool Equals(const OsCondition& a, const OsCondition& b);
};
using OsConditions = std::vector<OsCondition>;

bool OsConditionsEqual(const OsConditions& a, const OsConditions& b);
// Appends each text parsed with OsCondition::FromText, unless `conditions`
// holds an equal one. With a `default_version`, a text without bounds gets
// that version as both bounds, both inclusive.
void ParseOsConditions(OsConditions& conditions, TextList texts, std::string_view default_version = {});
StringArray OsConditionsAsText(const OsConditions& conditions);
// Why the "target_os" text of an index entry cannot take part in the entry
// test (a part OsCondition::FromText refuses), or nullopt when it can.
std::optional<std::string> TargetOsTextProblem(std::string_view text);

// Whether a package's condition admits the host OS `os_name` at
// `os_version` (dotted members). The name fits when equal, or through the
// families "unix" and "linux" (kUnixOsNames, kLinuxOsNames) as long as the
// condition has no lower bound. The bounds are compared on at most 4
// members, a missing member reading "0"; an empty `os_version` skips them.
bool MatchOsCondition(const OsCondition& condition, std::string_view os_name, const StringArray& os_version);

// -1, 0 or 1: member by member, numerically when both members read as
// 64-bit integers, else byte by byte; a shorter list is padded with
// `default_member`. Compares at most `max_members` members (all when 0 or
// less).
int CompareDottedVersions(const StringArray& a, const StringArray& b, int max_members,
                          std::string_view default_member);

// "" when `value` is the default of attribute `name` ("all" for "locale",
// "architecture" and "target_os", "PROD" for "maturity"), else `value`.
std::string BlankDefaultAttribute(std::string_view name, std::string_view value);

struct PackageRequest {
  std::string package_uuid;  // empty: any
  std::string package;       // empty: any
  std::string version;       // exact version; empty: any
  StringArray sections;      // each list: empty means any
  // The host's operating systems, each with its version as both bounds.
  OsConditions target_os;
  StringArray architectures;
  StringArray locales;
  StringArray maturities;
  // A further request an entry must satisfy too; not owned.
  const PackageRequest* and_request = nullptr;
  // A name "<any prefix>-<package>" matches as well.
  bool any_prefix = false;
  PackageVersionCond version_cond;

  void Clear() { *this = PackageRequest(); }
  // Clears, then reads "name" or "name(constraint)". A text that begins
  // with "(", does not end with ")" or yields no name is a name as a whole.
  void SetFromText(std::string_view text);
  // Appends the host OS `os_name` at `os_version` (split at ".", every part
  // kept: an empty version is one empty member) as both bounds.
  void AddTargetOs(std::string_view os_name, std::string_view os_version);
  // Architectures or locales holding "all" or "" become empty (any);
  // maturities get "" next to "PROD" and "PROD" next to "".
  void Normalize();

  // {"package", "package_uuid", "target_os", "architectures", "maturities",
  // "locales", "sections"}, in this order. The version, its condition,
  // and_request and any_prefix are not written.
  Json AsDocVariant() const;
  // The inverse of AsDocVariant (plus "version"), then Normalize. Lists
  // are arrays or texts split at "," in the JSON form, arrays only in the
  // document form; target OS texts are deduplicated in the JSON form.
  static PackageRequest FromJson(const Json& doc);
  static PackageRequest FromDocVariant(const Json& doc);
  // "os~os version~architecture~os|os...~locale|locale...~maturity|...";
  // missing trailing fields, empty fields and empty list items add nothing.
  // Maturities are read only `with_maturities`. Then Normalize.
  static PackageRequest FromCapabilities(std::string_view text, bool with_maturities);
  // A request that selects the given entry: its "package_uuid", "package",
  // "version", "section", "architecture", "maturity", "target_os" and
  // "locale", except the attributes named in `excluded`; then Normalize.
  static PackageRequest FromEntry(const Json& entry, TextList excluded = {});
  static PackageRequest FromEntryDV(const Json& entry, TextList excluded = {});
  static PackageRequest FromPackage(const KavoPackage& package, TextList excluded = {});

  // Same texts, OS conditions, lists (in order) and the same and_request
  // object; any_prefix and version_cond are not compared.
  static bool Equals(const PackageRequest& a, const PackageRequest& b);

  // The version text an exact constraint "(=v)" names, or "". Such a
  // constraint accepts every version CompareVersion calls equal to v (on
  // the members v writes; a build that is no number equals every other:
  // "(=1.0-rc1)" accepts 1.0-1), and means the entry whose version is v
  // itself when there is one: the selections keep only such entries then.
  std::string_view ExactVersion() const {
    return version_cond.op == "=" ? std::string_view(version_cond.version) : std::string_view();
  }

  bool MatchesName(std::string_view name) const;
  // A package's target OS texts and its "min_os_version" and
  // "max_os_version" against the request's OS conditions: true for no
  // text or a first text "all" or ""; false when the request has no OS.
  // Throws on a badly formed OS text.
  bool MatchesTargetOs(TextList os_list, std::string_view min_os_version,
                       std::string_view max_os_version) const;

  // The entry test. Throws on a badly formed "target_os" in the entry.
  bool MatchesEntry(const Json& entry) const;
  bool MatchesEntryDV(const Json& entry) const;
  bool MatchesPackage(const KavoPackage& package) const;
};

// ---------------------------------------------------------------------------
// The entry test over any representation of an index entry.

// The members the test reads.
enum class EntryMember : uint8_t {
  kPackageUuid,
  kPackage,
  kVersion,
  kSection,
  kArchitecture,
  kMaturity,
  kLocale,
  kTargetOs,
  kMinOsVersion,
  kMaxOsVersion,
};
inline constexpr size_t kEntryMemberCount = 10;
inline constexpr std::array<std::string_view, kEntryMemberCount> kEntryMemberNames = {
    "package_uuid", "package", "version", "section", "architecture",
    "maturity", "locale", "target_os", "min_os_version", "max_os_version"};
constexpr std::string_view EntryMemberName(EntryMember member) {
  return kEntryMemberNames[static_cast<size_t>(member)];
}

// Which column of rules the architecture, locale and target OS steps follow.
//   kJson      list test: an absent or empty value, a value (or an array
//              whose first item is) "all" or "", or a request list whose
//              first item is "all" or "" passes; else any part (split at
//              "," or array item) in the request list. Target OS only when
//              the request's first OS is not "all" and the entry's text is
//              neither "" nor "all"; its parts split at "," as written.
//   kDocument  with a request list: the text "" or "all" passes, else any
//              part split at "," in the list. Target OS whenever the
//              request has one; empty parts dropped.
//   kPackage   the package's list (empty parts dropped): empty or holding
//              "all" passes, else any item in the request list. Target OS
//              whenever the request has one.
enum class EntryRules { kJson, kDocument, kPackage };

// What the entry test needs of an entry:
//   Text(member)         the member as text, "" when missing; the view
//                        keeps the text alive while it lives.
//   Items(member, out)   optional: true, with `out` filled with the item
//                        texts, when the member is a list of its own (a JSON
//                        array) rather than a text. A representation that
//                        holds only texts leaves it out.
template <typename View>
concept IndexEntryView = requires(const View& view, EntryMember member) {
  { view.Text(member) } -> std::convertible_to<std::string_view>;
};

// A JSON entry (either parser's) seen through the view above. A text
// member is read in place; a member of another kind reads as its JSON
// text, an array as its items joined by ",".
class JsonEntryView {
 public:
  explicit JsonEntryView(const Json& entry) : entry_(entry) {}
  std::string_view Text(EntryMember member) const;
  bool Items(EntryMember member, StringArray& items) const;

 private:
  const Json& entry_;
  // Texts made for members that are not JSON strings, one slot per member
  // so that views handed out earlier stay valid.
  mutable std::array<std::string, kEntryMemberCount> made_;
};

namespace entry_test {

// The parts of the rules above that do not depend on the representation.
bool ListPasses(EntryRules rules, std::string_view text, const StringArray* items, const StringArray& wanted);
bool MaturityPasses(std::string_view maturity, const StringArray& maturities);
// `items` as for ListPasses. Throws on a badly formed OS text.
bool TargetOsPasses(const PackageRequest& request, EntryRules rules, std::string_view text,
                    const StringArray* items, std::string_view min_os_version,
                    std::string_view max_os_version);

template <IndexEntryView View>
bool ReadItems(const View& view, EntryMember member, StringArray& items) {
  if constexpr (requires { { view.Items(member, items) } -> std::same_as<bool>; }) {
    return view.Items(member, items);
  } else {
    return false;
  }
}

}  // namespace entry_test

// The ten steps of the entry test, in order; the first that fails decides.
template <IndexEntryView View>
bool MatchesEntryView(const PackageRequest& request, const View& entry, EntryRules rules) {
  using M = EntryMember;
  if (!request.package_uuid.empty() && std::string_view(entry.Text(M::kPackageUuid)) != request.package_uuid) {
    return false;
  }
  const std::string_view package = entry.Text(M::kPackage);
  if (!request.MatchesName(package)) return false;
  if (!request.version.empty() && std::string_view(entry.Text(M::kVersion)) != request.version) return false;
  if (!request.version_cond.op.empty() && !request.version_cond.Matches(package, entry.Text(M::kVersion))) {
    return false;
  }
  if (!request.sections.empty() && !Contains(request.sections, entry.Text(M::kSection))) return false;

  StringArray items;
  const auto list_passes = [&](M member, const StringArray& wanted) {
    if (wanted.empty()) return true;  // every column passes an empty request list
    items.clear();
    const bool is_list = rules == EntryRules::kJson && entry_test::ReadItems(entry, member, items);
    return entry_test::ListPasses(rules, entry.Text(member), is_list ? &items : nullptr, wanted);
  };
  if (!list_passes(M::kArchitecture, request.architectures)) return false;
  if (!request.maturities.empty() && !entry_test::MaturityPasses(entry.Text(M::kMaturity), request.maturities)) {
    return false;
  }
  if (!list_passes(M::kLocale, request.locales)) return false;
  if (!request.target_os.empty()) {
    items.clear();
    const bool is_list = rules == EntryRules::kJson && entry_test::ReadItems(entry, M::kTargetOs, items);
    if (!entry_test::TargetOsPasses(request, rules, entry.Text(M::kTargetOs), is_list ? &items : nullptr,
                                    entry.Text(M::kMinOsVersion), entry.Text(M::kMaxOsVersion))) {
      return false;
    }
  }
  return request.and_request == nullptr || MatchesEntryView(*request.and_request, entry, rules);
}

}  // namespace kavo
