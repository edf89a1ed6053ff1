/*
 * Builds package requests from several sources and tests index entries against them. Text, JSON,
 * stored documents, capability strings and package objects are all read into one PackageRequest,
 * whose lists Normalize brings into the form the tests expect. For a match, the entry is wrapped
 * in a view that hands out its members as text, and MatchesEntryView gets it together with the
 * rules of its kind. The functions in entry_test hold the points where those rules differ.
 * Operating system conditions are parsed along the way, and a badly formed one ends the call with
 * an exception.
 */
#include "clients/package_request.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/json_values.h"
#include "base/strings.h"
#include "base/version_compare.h"
#include "packaging/package.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/load_once.h"
#include "platform/regex.h"
#include "resources/package_request_messages.h"

namespace kavo {

namespace {

// Calls `visit` with each part of `text` split at ",", as the list
// attributes of an index are split everywhere (no empty last part after a
// final ","); empty parts are skipped with `drop_empty`. True as soon as
// `visit` is.
template <typename Visit>
bool AnyPart(std::string_view text, bool drop_empty, Visit&& visit) {
  while (!text.empty()) {
    // StrTokenAt takes the part and its comma off the front of the text, so the loop also moves on
    // past a skipped part. "a,,b" gives "a", "" and "b", or just "a" and "b" with drop_empty.
    const std::string_view part = StrTokenAt(text, ",");
    if (drop_empty && part.empty()) continue;
    if (visit(part)) return true;
  }
  return false;
}

// The visitor returns false each time, so no part ends the walk early. The views point into the
// caller's text, which has to outlive them.
std::vector<std::string_view> Parts(std::string_view text, bool drop_empty) {
  std::vector<std::string_view> parts;
  AnyPart(text, drop_empty, [&](std::string_view part) {
    parts.push_back(part);
    return false;
  });
  return parts;
}

bool PassesConstraint(std::string_view op, std::string_view candidate, std::string_view version, int members,
                      bool has_build) {
  const int c = CompareVersion(candidate, version, members, has_build);
  if (op == "=") return c == 0;
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  if (op == "<") return c < 0;
  // The request pattern accepts any run of "<", "=" and ">", so an operator such as "=>" or an
  // empty one can arrive here; it lets no version through.
  return false;
}

bool IsExcluded(TextList excluded, std::string_view name) { return StrIsOneOfExact(name, excluded); }

// A package object seen as an index entry, through its getters: the
// maturity reads "PROD" and the target OS "all" when empty.
class KavoPackageEntryView {
 public:
  // Only a reference is kept, so the package has to outlive the view.
  explicit KavoPackageEntryView(const KavoPackage& package) : package_(package) {}
  std::string_view Text(EntryMember member) const {
    // Each member has a slot of its own, so the views returned for different members stay valid
    // side by side. A second call for the same member rewrites its slot.
    std::string& text = made_[static_cast<size_t>(member)];
    switch (member) {
      case EntryMember::kMaturity:
        text = package_.GetMaturity();
        break;
      case EntryMember::kTargetOs:
        text = package_.GetTargetOs();
        break;
      default:
        text = package_.GetAttributeStr(EntryMemberName(member));
        break;
    }
    return text;
  }

 private:
  const KavoPackage& package_;
  mutable std::array<std::string, kEntryMemberCount> made_;
};

// Repeated conditions are kept, in contrast to ParseOsConditions. A badly formed text throws out
// of FromText.
void AppendOsConditions(OsConditions& conditions, TextList texts) {
  for (std::string_view text : texts) conditions.push_back(OsCondition::FromText(text));
}

using ListReader = StringArray (*)(const Json& value);

// The JSON form of a request (AsDocVariant's members and "version"); the
// two forms differ in how a list member reads and in whether repeated OS
// conditions are kept.
PackageRequest ReadRequestDocument(const Json& doc, ListReader read_list, bool drop_repeated_os) {
  PackageRequest request;
  if (!doc.is_object()) return request;
  request.package_uuid = JsonGetString(doc, "package_uuid");
  request.package = JsonGetString(doc, "package");
  request.version = JsonGetString(doc, "version");
  request.sections = read_list(JsonMember(doc, "sections"));
  request.architectures = read_list(JsonMember(doc, "architectures"));
  request.maturities = read_list(JsonMember(doc, "maturities"));
  request.locales = read_list(JsonMember(doc, "locales"));
  const StringArray os = read_list(JsonMember(doc, "target_os"));
  if (drop_repeated_os) {
    ParseOsConditions(request.target_os, os);
  } else {
    AppendOsConditions(request.target_os, os);
  }
  // Has to come after all lists are read, since it adds to or clears them by their content.
  request.Normalize();
  return request;
}

// The request that selects a JSON or document entry: a list member is an
// array or a text split at "," (the document form without empty parts, and
// its section taken whole).
PackageRequest ReadEntry(const Json& entry, TextList excluded, EntryRules rules) {
  const JsonEntryView view(entry);
  const bool document = rules == EntryRules::kDocument;
  const ListReader read_list = document ? VariantToStringArray : SOToStringArray;
  PackageRequest request;
  // An excluded member leaves its field as it was made, so the resulting request says nothing
  // about it.
  const auto wanted = [&](EntryMember member) { return !IsExcluded(excluded, EntryMemberName(member)); };
  const auto list = [&](EntryMember member) { return read_list(JsonMember(entry, EntryMemberName(member))); };
  if (wanted(EntryMember::kPackageUuid)) request.package_uuid = view.Text(EntryMember::kPackageUuid);
  if (wanted(EntryMember::kPackage)) request.package = view.Text(EntryMember::kPackage);
  if (wanted(EntryMember::kVersion)) request.version = view.Text(EntryMember::kVersion);
  if (wanted(EntryMember::kSection)) {
    // Taken whole, "base,extra" is one section, while the JSON form makes two of it. A null
    // section also gives a list with one empty text here, not an empty list.
    request.sections = document ? StringArray{std::string(view.Text(EntryMember::kSection))}
                                : list(EntryMember::kSection);
  }
  if (wanted(EntryMember::kArchitecture)) request.architectures = list(EntryMember::kArchitecture);
  if (wanted(EntryMember::kMaturity)) request.maturities = list(EntryMember::kMaturity);
  if (wanted(EntryMember::kTargetOs)) AppendOsConditions(request.target_os, list(EntryMember::kTargetOs));
  if (wanted(EntryMember::kLocale)) request.locales = list(EntryMember::kLocale);
  request.Normalize();
  return request;
}

}  // namespace

// ---- Version constraint ------------------------------------------------------

int VersionMemberCount(std::string_view version) {
  // One more than the number of dots: "1.2.3" gives 3, and an empty text still gives 1.
  return static_cast<int>(std::count(version.begin(), version.end(), '.')) + 1;
}

// The name must be equal and both constraints must hold. With "foo(>=1.2,<2)", version 1.5 passes
// the first and then the second; with no second operator the first decides alone.
bool PackageVersionCond::Matches(std::string_view name, std::string_view candidate_version) const {
  if (name != package) return false;
  if (!PassesConstraint(op, candidate_version, version, members, has_build)) return false;
  return op2.empty() || PassesConstraint(op2, candidate_version, version2, members2, has_build2);
}

std::string PackageVersionCond::AsText() const { return package + "(" + op + version + ")"; }

// Pins the entry to exactly its own version. The member count and build flag keep their defaults
// here, while ParsePackageRequest derives them from the text.
PackageVersionCond PackageVersionCond::FromEntry(const Json& entry) {
  const JsonEntryView view(entry);
  PackageVersionCond cond;
  cond.package = view.Text(EntryMember::kPackage);
  cond.op = "=";
  cond.version = view.Text(EntryMember::kVersion);
  return cond;
}

PackageVersionCond PackageVersionCond::FromEntry(const KavoPackage& package) {
  PackageVersionCond cond;
  cond.package = package.GetPackage();
  cond.op = "=";
  cond.version = package.GetVersion();
  return cond;
}

// Takes "foo(>=1.2,<2.0-1)" apart into package "foo", ">=" with "1.2" and "<" with "2.0-1". The
// first version then has 2 members and no build; the second has 2 members and, because of its "-",
// a build.
PackageVersionCond ParsePackageRequest(std::string_view text) {
  // Group numbers: 1 name, 3 operator, 4 version, 6 second operator,
  // 7 second version.
  // A one-time load: a script's thread may compile it while another forks.
  static constinit std::atomic<const Regex*> compiled{nullptr};
  const Regex& kRequest = LoadOnce(
      compiled, [] { return Regex(R"(([^()]+)\s*(\(\s*([<=>]*)\s*([^\s,]+)(,\s*([<=>]*)\s*(\S+))?\s*\))?)"); });
  PackageVersionCond cond;
  std::optional<RegexMatch> m;
  try {
    m = kRequest.Match(text);
  } catch (const ERegexError&) {
    // The operator and version groups backtrack over each other: a text of
    // thousands of "<" exhausts the match limit. Such a text has no usable
    // constraint; it is read like a text that does not match.
  }
  // Without a match the package stays empty, which SetFromText takes as the sign to use the whole
  // text as a plain name.
  if (m) {
    cond.package = m->Group(1);
    cond.op = m->Group(3);
    cond.version = m->Group(4);
    cond.op2 = m->Group(6);
    cond.version2 = m->Group(7);
  }
  cond.members = VersionMemberCount(cond.version);
  cond.has_build = cond.version.find('-') != std::string::npos;
  cond.members2 = VersionMemberCount(cond.version2);
  cond.has_build2 = cond.version2.find('-') != std::string::npos;
  return cond;
}

// ---- OS conditions ---------------------------------------------------------------

OsCondition OsCondition::FromText(std::string_view text) {
  OsCondition cond;
  if (text.empty()) return cond;
  // From here on a bound is exclusive until an "=" is read after its operator. An empty text has
  // already returned with the defaults.
  cond.min_inclusive = false;
  cond.max_inclusive = false;

  // Read character by character, "windows(>=10.0 <11)" runs so: "(" ends the name, ">" opens the
  // lower bound, "=" makes it inclusive, "." closes "10", the blank closes "0", "<" opens the
  // upper bound and ")" closes "11". That leaves min_version {"10","0"}, inclusive, and
  // max_version {"11"}, exclusive.
  enum class State { kName, kBetweenBounds, kLower, kUpper, kDone };
  State state = State::kName;
  size_t member_start = 0;
  // Chooses the bound by the current state, so it has to be called before the state changes. The
  // next member starts behind the separator at `end`.
  const auto close_member = [&](size_t end) {
    StringArray& bound = state == State::kLower ? cond.min_version : cond.max_version;
    bound.emplace_back(text.substr(member_start, end - member_start));
    member_start = end + 1;
  };
  // Reading stops at the closing parenthesis; whatever follows it is ignored.
  for (size_t i = 0; i < text.size() && state != State::kDone; ++i) {
    const char c = text[i];
    switch (state) {
      case State::kName:
        if (c == '(') {
          cond.name = TrimBlanksAndControls(text.substr(0, i));
          state = State::kBetweenBounds;
        }
        break;
      case State::kBetweenBounds:
        if (c == '<' || c == '>') {
          state = c == '<' ? State::kUpper : State::kLower;
          member_start = i + 1;
        } else if (c == ')') {
          state = State::kDone;
        }
        break;
      case State::kLower:
      case State::kUpper:
        if (c == '=') {
          (state == State::kLower ? cond.min_inclusive : cond.max_inclusive) = true;
          // Moves the start past the "=", which would otherwise become part of the first version
          // member.
          member_start = i + 1;
        } else if (c == '.') {
          close_member(i);
        } else if (c == ' ') {
          close_member(i);
          state = State::kBetweenBounds;
        } else if (c == ')') {
          close_member(i);
          state = State::kDone;
        }
        break;
      case State::kDone:
        break;
    }
  }
  if (state == State::kName) {
    // No parenthesis at all: the text is a name alone, without bounds.
    cond.name = TrimBlanksAndControls(text);
  } else if (state != State::kDone) {
    // A parenthesis was opened but never closed, as in "debian(>=10".
    throw EKavoException(FormatUtf8(kRsBadlyFormedOsCondition, text));
  }
  return cond;
}

std::string OsCondition::AsText() const {
  std::string text = name;
  if (!HasLowerBound() && !HasUpperBound()) return text;
  text += '(';
  if (HasLowerBound()) {
    text += min_inclusive ? ">=" : ">";
    text += StrJoin(".", min_version);
  }
  // FromText ends the lower bound at this blank, so it is needed for the text to be read back.
  if (HasLowerBound() && HasUpperBound()) text += ' ';
  if (HasUpperBound()) {
    text += max_inclusive ? "<=" : "<";
    text += StrJoin(".", max_version);
  }
  text += ')';
  return text;
}

// Versions are compared as lists of texts, so "10" and "10.0" are different conditions here,
// although MatchOsCondition treats them alike.
bool OsCondition::Equals(const OsCondition& a, const OsCondition& b) {
  return a.name == b.name && a.min_version == b.min_version && a.max_version == b.max_version &&
         a.min_inclusive == b.min_inclusive && a.max_inclusive == b.max_inclusive;
}

// The order counts: the same conditions in another sequence are not equal.
bool OsConditionsEqual(const OsConditions& a, const OsConditions& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), &OsCondition::Equals);
}

// Gives the message of the first part that does not parse, or nothing when all do. Empty parts do
// no harm, as FromText accepts an empty text.
std::optional<std::string> TargetOsTextProblem(std::string_view text) {
  for (const std::string_view part : Parts(text, false)) {
    try {
      OsCondition::FromText(part);
    } catch (const EKavoException& e) {
      return e.what();
    }
  }
  return std::nullopt;
}

void ParseOsConditions(OsConditions& conditions, TextList texts, std::string_view default_version) {
  for (std::string_view text : texts) {
    OsCondition cond = OsCondition::FromText(text);
    // A condition without bounds is tied to exactly the default version: "debian" with "12.4"
    // becomes "debian(>=12.4 <=12.4)". One that has a bound of its own keeps it.
    if (!default_version.empty() && !cond.HasLowerBound() && !cond.HasUpperBound()) {
      cond.min_version = StrSplitAtEvery(default_version, '.');
      cond.max_version = cond.min_version;
      cond.min_inclusive = true;
      cond.max_inclusive = true;
    }
    // Compared only after the default version was filled in, and also against conditions the
    // caller had in the list before.
    const bool known = std::any_of(conditions.begin(), conditions.end(),
                                   [&](const OsCondition& c) { return OsCondition::Equals(c, cond); });
    if (!known) conditions.push_back(std::move(cond));
  }
}

StringArray OsConditionsAsText(const OsConditions& conditions) {
  StringArray texts;
  texts.reserve(conditions.size());
  for (const OsCondition& cond : conditions) texts.push_back(cond.AsText());
  return texts;
}

// Compares member by member and stops at the first difference. "10.9" is below "10.10" because 9
// and 10 are compared as numbers, and "10" equals "10.0" when the default member is "0".
int CompareDottedVersions(const StringArray& a, const StringArray& b, int max_members,
                          std::string_view default_member) {
  const size_t longest = std::max(a.size(), b.size());
  // Zero or a negative limit means no limit. It is tested before the cast, which would turn a
  // negative number into a huge one.
  const size_t count = max_members <= 0 ? longest : std::min(longest, static_cast<size_t>(max_members));
  // Two empty lists compare as 1, as nothing ever made the result 0.
  int result = 1;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view x = i < a.size() ? std::string_view(a[i]) : default_member;
    const std::string_view y = i < b.size() ? std::string_view(b[i]) : default_member;
    int64_t xi = 0;
    int64_t yi = 0;
    if (ParseDecimal(x, xi) && ParseDecimal(y, yi)) {
      result = (xi > yi) - (xi < yi);
    } else {
      // As soon as one of the two members is not a decimal number, both are compared as text.
      const int c = x.compare(y);
      result = (c > 0) - (c < 0);
    }
    if (result != 0) break;
  }
  return result;
}

bool MatchOsCondition(const OsCondition& condition, std::string_view os_name, const StringArray& os_version) {
  const bool same_name = os_name == condition.name;
  // A version bound belongs to one OS: a family name does not lend it.
  if (!same_name && condition.HasLowerBound()) return false;
  bool fits = same_name || (condition.name == "unix" && StrIsOneOfExact(os_name, kUnixOsNames)) ||
              (condition.name == "linux" && StrIsOneOfExact(os_name, kLinuxOsNames));
  // A host without a known version passes the bounds; only the name decides then.
  if (fits && condition.HasLowerBound() && !os_version.empty()) {
    // Up to four members are compared, with missing ones read as "0". Host 10.0.19045 against
    // ">=10" gives 10 = 10, 0 = 0 and 19045 > 0, so it lies above the bound.
    const int c = CompareDottedVersions(os_version, condition.min_version, 4, "0");
    fits = c > 0 || (c == 0 && condition.min_inclusive);
  }
  if (fits && condition.HasUpperBound() && !os_version.empty()) {
    // The same filling with "0" makes "<=10" refuse host 10.0.19045, because its third member is
    // greater than 0.
    const int c = CompareDottedVersions(os_version, condition.max_version, 4, "0");
    fits = c < 0 || (c == 0 && condition.max_inclusive);
  }
  return fits;
}

// Turns the values that stand for the default into an empty text, so that "all" or "PROD" written
// out and an attribute left empty come out the same.
std::string BlankDefaultAttribute(std::string_view name, std::string_view value) {
  if ((name == "locale" || name == "architecture" || name == "target_os") && value == "all") return {};
  if (name == "maturity" && value == "PROD") return {};
  return std::string(value);
}

// ---- Request ------------------------------------------------------------------------

void PackageRequest::SetFromText(std::string_view text) {
  // Nothing of an earlier text may remain, as the name and the constraint are set on different
  // paths below.
  Clear();
  const size_t open = text.find('(');
  // Only a text with something before "(" and with ")" at its very end is read as a constraint;
  // "foo(bar" stays a plain name. Having found a "(" also guarantees that back() has a character
  // to read.
  if (open != std::string_view::npos && open > 0 && text.back() == ')') {
    version_cond = ParsePackageRequest(text);
    package = version_cond.package;
  }
  // A text without any name in it (")()") must not become the empty name,
  // which would select every package: it is a name as a whole.
  if (package.empty()) {
    version_cond.Clear();
    package = text;
  }
}

// Describes a host, not a range: both bounds hold its one version, and MatchesTargetOs later reads
// the lower one as the host's version.
void PackageRequest::AddTargetOs(std::string_view os_name, std::string_view os_version) {
  OsCondition cond;
  cond.name = os_name;
  cond.min_version = StrSplitAtEvery(os_version, '.');
  cond.max_version = cond.min_version;
  target_os.push_back(std::move(cond));
}

// "all" or an empty item among the architectures or locales means no restriction, which the tests
// express as an empty list. For maturities, "PROD" and the empty text mean the same, so a list
// with one of them gets the other too: {"PROD"} becomes {"PROD", ""}. A second call changes
// nothing.
void PackageRequest::Normalize() {
  if (Contains(architectures, "all") || Contains(architectures, "")) architectures.clear();
  if (Contains(maturities, "PROD") && !Contains(maturities, "")) maturities.emplace_back();
  if (Contains(maturities, "") && !Contains(maturities, "PROD")) maturities.emplace_back("PROD");
  if (Contains(locales, "all") || Contains(locales, "")) locales.clear();
}

// The OS conditions are written as text, in the form FromText parses again. Neither the version
// nor the version constraint is written.
Json PackageRequest::AsDocVariant() const {
  Json doc = Json::object();
  doc["package"] = package;
  doc["package_uuid"] = package_uuid;
  doc["target_os"] = OsConditionsAsText(target_os);
  doc["architectures"] = architectures;
  doc["maturities"] = maturities;
  doc["locales"] = locales;
  doc["sections"] = sections;
  return doc;
}

PackageRequest PackageRequest::FromJson(const Json& doc) {
  return ReadRequestDocument(doc, SOToStringArray, true);
}

PackageRequest PackageRequest::FromDocVariant(const Json& doc) {
  return ReadRequestDocument(doc, SOArrayToStringArray, false);
}

// The fields between "~" are OS, OS version, architecture, further OS names, locales and
// maturities, the last three split at "|". "debian~12.4~x64~linux|unix~fr" gives debian, linux and
// unix, each tied to 12.4, with x64 and fr.
PackageRequest PackageRequest::FromCapabilities(std::string_view text, bool with_maturities) {
  PackageRequest request;
  if (text.empty()) return request;
  StringArray fields = StrSplitAtEvery(text, '~');
  // Missing fields at the end become empty texts, so the indexes up to 5 are valid for any input;
  // surplus fields are kept but not read.
  fields.resize(std::max<size_t>(fields.size(), 6));
  // Taken after the resize, which may move the strings and would leave an earlier reference
  // dangling.
  const std::string& os_version = fields[1];
  if (!fields[0].empty()) {
    request.target_os.push_back(OsCondition::FromText(fields[0]));
    if (!os_version.empty()) {
      // The host's own version replaces any bounds written with the name, as a closed range of a
      // single version.
      OsCondition& first = request.target_os.front();
      first.min_version = StrSplitAtEvery(os_version, '.');
      first.max_version = first.min_version;
      first.min_inclusive = true;
      first.max_inclusive = true;
    }
  }
  if (!fields[2].empty()) request.architectures = {fields[2]};
  // The further names get the same version as their default. A name that repeats the first
  // condition is dropped.
  ParseOsConditions(request.target_os, StrSplit(fields[3], "|"), os_version);
  request.locales = StrSplit(fields[4], "|");
  if (with_maturities) request.maturities = StrSplit(fields[5], "|");
  request.Normalize();
  return request;
}

PackageRequest PackageRequest::FromEntry(const Json& entry, TextList excluded) {
  return ReadEntry(entry, excluded, EntryRules::kJson);
}

PackageRequest PackageRequest::FromEntryDV(const Json& entry, TextList excluded) {
  return ReadEntry(entry, excluded, EntryRules::kDocument);
}

// Reads through the package's getters, so an empty maturity arrives as "PROD" and an empty target
// OS as "all". A member named in `excluded` is left empty in the request.
PackageRequest PackageRequest::FromPackage(const KavoPackage& package, TextList excluded) {
  PackageRequest request;
  const auto wanted = [&](std::string_view name) { return !IsExcluded(excluded, name); };
  if (wanted("package_uuid")) request.package_uuid = package.GetPackageUUID();
  if (wanted("package")) request.package = package.GetPackage();
  if (wanted("version")) request.version = package.GetVersion();
  // One item, not split at ",", as in the document form.
  if (wanted("section")) request.sections = {package.GetSection()};
  if (wanted("architecture")) request.architectures = package.GetArchitecture();
  if (wanted("maturity")) {
    request.maturities = StrSplit(package.GetMaturity(), ",");
    if (Contains(request.maturities, "PROD") && !Contains(request.maturities, "")) {
      request.maturities.emplace_back();
    }
  }
  if (wanted("target_os")) AppendOsConditions(request.target_os, StrSplit(package.GetTargetOs(), ","));
  if (wanted("locale")) request.locales = package.GetLocale();
  request.Normalize();
  return request;
}

// The lists are compared in order, so {"fr","en"} and {"en","fr"} make different requests. The
// version constraint and any_prefix take no part.
bool PackageRequest::Equals(const PackageRequest& a, const PackageRequest& b) {
  return a.package == b.package && a.version == b.version && a.package_uuid == b.package_uuid &&
         OsConditionsEqual(a.target_os, b.target_os) && a.sections == b.sections &&
         a.architectures == b.architectures && a.locales == b.locales && a.maturities == b.maturities &&
         a.and_request == b.and_request;
}

// A request without a package name fits any name. With any_prefix the name is cut at its first
// "-": "tis-firefox-esr" fits "firefox-esr" but not "esr".
bool PackageRequest::MatchesName(std::string_view name) const {
  if (package.empty() || name == package) return true;
  if (!any_prefix) return false;
  const size_t dash = name.find('-');
  return dash != std::string_view::npos && name.substr(dash + 1) == package;
}

// The conditions come from the package, while target_os describes the host; one fitting pair is
// enough. A badly formed text in os_list throws.
bool PackageRequest::MatchesTargetOs(TextList os_list, std::string_view min_os_version,
                                     std::string_view max_os_version) const {
  // The size is tested first because the first item is read next. Only that item decides whether
  // the package is for all systems.
  if (os_list.empty() || os_list[0] == "all" || os_list[0].empty()) return true;
  OsConditions conditions;
  ParseOsConditions(conditions, os_list);
  const StringArray min_version = min_os_version.empty() ? StringArray() : StrSplitAtEvery(min_os_version, '.');
  const StringArray max_version = max_os_version.empty() ? StringArray() : StrSplitAtEvery(max_os_version, '.');
  for (OsCondition& cond : conditions) {
    // The package's own OS versions stand in for the bounds its target OS
    // text leaves open.
    if (!min_version.empty() && !cond.HasLowerBound()) {
      cond.min_version = min_version;
      cond.min_inclusive = true;
    }
    if (!max_version.empty() && !cond.HasUpperBound()) {
      cond.max_version = max_version;
      cond.max_inclusive = true;
    }
    // The host's lower bound serves as its version, which is why the builders of host requests set
    // both bounds to the same value.
    for (const OsCondition& host : target_os) {
      if (MatchOsCondition(cond, host.name, host.min_version)) return true;
    }
  }
  return false;
}

// The temporary view lives until the call returns, and the texts it hands out may not be used
// beyond that.
bool PackageRequest::MatchesEntry(const Json& entry) const {
  return MatchesEntryView(*this, JsonEntryView(entry), EntryRules::kJson);
}

bool PackageRequest::MatchesEntryDV(const Json& entry) const {
  return MatchesEntryView(*this, JsonEntryView(entry), EntryRules::kDocument);
}

bool PackageRequest::MatchesPackage(const KavoPackage& package) const {
  return MatchesEntryView(*this, KavoPackageEntryView(package), EntryRules::kPackage);
}

// ---- Entry test -----------------------------------------------------------------------

std::string_view JsonEntryView::Text(EntryMember member) const {
  const Json& value = JsonMember(entry_, EntryMemberName(member));
  // A string is returned as a view into the entry itself, without a copy, so the entry has to
  // outlive the result.
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return {};
  std::string& text = made_[static_cast<size_t>(member)];
  // Other types need a text made for them, kept in the member's slot: the array ["x64","arm"]
  // reads "x64,arm".
  text = value.is_array() ? StrJoin(",", SOArrayToStringArray(value)) : JsonValueToText(value);
  return text;
}

// False means that the member is not an array and `items` was not touched; the text of the member
// is then what there is to split.
bool JsonEntryView::Items(EntryMember member, StringArray& items) const {
  const Json& value = JsonMember(entry_, EntryMemberName(member));
  if (!value.is_array()) return false;
  items = SOArrayToStringArray(value);
  return true;
}

namespace entry_test {

// No wanted values means no restriction. Otherwise one common value is enough; the three kinds of
// entry differ in what they take as "all".
bool ListPasses(EntryRules rules, std::string_view text, const StringArray* items, const StringArray& wanted) {
  if (wanted.empty()) return true;
  const auto is_wanted = [&](std::string_view part) { return Contains(wanted, part); };
  switch (rules) {
    case EntryRules::kJson:
      // Only the first item of either list is looked at for "all".
      if (wanted[0] == "all" || wanted[0].empty()) return true;
      if (items != nullptr) {
        // An empty array restricts nothing, the same as one that starts with "all" or an empty
        // item.
        if (items->empty() || (*items)[0] == "all" || (*items)[0].empty()) return true;
        return std::any_of(items->begin(), items->end(), is_wanted);
      }
      if (text.empty() || text == "all") return true;
      return AnyPart(text, false, is_wanted);
    case EntryRules::kDocument:
      // Only the whole text counts as "all" here: "all,x64" is compared part by part, so it passes
      // only if one of the two is wanted.
      if (text.empty() || text == "all") return true;
      return AnyPart(text, false, is_wanted);
    case EntryRules::kPackage: {
      bool any = false;
      bool all = false;
      // Here "all" counts at any place in the list. The walk stops at the first wanted part, so
      // `any` and `all` may not cover the rest, which no longer matters because `shared` is then
      // true.
      const bool shared = AnyPart(text, true, [&](std::string_view part) {
        any = true;
        all = all || part == "all";
        return is_wanted(part);
      });
      // `any` stays false for an empty text and for one of commas alone; both count as no
      // restriction.
      return !any || all || shared;
    }
  }
  return false;
}

// "ALL" passes whatever is asked for, and an empty maturity stands for "PROD". A list such as
// "DEV,PREPROD" passes if one of its parts is wanted.
bool MaturityPasses(std::string_view maturity, const StringArray& maturities) {
  if (maturity == "ALL" || Contains(maturities, maturity)) return true;
  if (maturity.empty()) return Contains(maturities, "PROD");
  return AnyPart(maturity, false, [&](std::string_view part) { return Contains(maturities, part); });
}

// The rules differ on empty parts. For ",debian" the JSON and package rules keep the empty first
// part, which MatchesTargetOs takes as "all systems"; the document rules drop it, so the host has
// to fit debian.
bool TargetOsPasses(const PackageRequest& request, EntryRules rules, std::string_view text,
                    const StringArray* items, std::string_view min_os_version,
                    std::string_view max_os_version) {
  if (request.target_os.empty()) return true;
  switch (rules) {
    case EntryRules::kJson:
      if (request.target_os.front().name == "all" || text.empty() || text == "all") return true;
      // An array is used item by item, so a comma inside an item does not split it.
      if (items != nullptr) return request.MatchesTargetOs(*items, min_os_version, max_os_version);
      return request.MatchesTargetOs(Parts(text, false), min_os_version, max_os_version);
    case EntryRules::kDocument:
      return request.MatchesTargetOs(Parts(text, true), min_os_version, max_os_version);
    case EntryRules::kPackage:
      return request.MatchesTargetOs(Parts(text, false), min_os_version, max_os_version);
  }
  return false;
}

}  // namespace entry_test

}  // namespace kavo
