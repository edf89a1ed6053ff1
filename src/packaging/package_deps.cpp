// KavoPackage: dependencies, prefixes, scripts, icon and target OS.
#include "packaging/package_deps.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/conversions.h"
#include "base/files.h"
#include "base/string_array.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

// The version set holds no operator characters, so a piece such as ">==10" fails: after ">=" comes
// "=10", and "=" is not a version character.
bool IsOsNameChar(char c) { return CharIsAlphaNum(c) || c == '_' || c == '-'; }
bool IsVersionChar(char c) { return CharIsAlphaNum(c) || c == '.'; }

// An operator of kOsConditionOperators followed by one or more version
// characters, nothing else; the operator is the first of the list the
// piece starts with.
std::optional<VersionCondition> ParseCondition(std::string_view piece) {
  bool matches = false;
  for (std::string_view op : kOsConditionOperators) {
    if (!piece.starts_with(op)) continue;
    const std::string_view rest = piece.substr(op.size());
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), IsVersionChar)) matches = true;
  }
  if (!matches) return std::nullopt;
  // The two-character operators stand first in the list, so "<=2" is split into "<=" and "2"; with
  // "<" ahead of "<=" the version would come out as "=2".
  for (std::string_view op : kOsConditionOperators) {
    if (piece.starts_with(op)) return VersionCondition{std::string(op), std::string(TrimBlanksAndControls(piece.substr(op.size())))};
  }
  return std::nullopt;
}

// The names of `list` changed or appended/removed, stored back as text.
enum class Direction { kAdd, kRemove };

}  // namespace

// Cuts the entry at its first "(" and first ")" and hands each blank-separated piece to
// ParseCondition; one bad piece refuses the whole entry. "windows(>=10 <11)" gives the name
// "windows" with the conditions ">=" "10" and "<" "11".
std::optional<OsVersionConditions> ParseTargetOsEntry(std::string_view entry) {
  OsVersionConditions result;
  const size_t open = entry.find('(');
  const size_t close = entry.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos) {
    result.os_name = TrimBlanksAndControls(entry);
  } else {
    // Kept untrimmed, so the blank in "windows (>=10)" stays in the name and the check at the end
    // refuses it.
    result.os_name = entry.substr(0, open);
    // What follows the first ")" is not read.
    const std::string_view conditions =
        close > open ? entry.substr(open + 1, close - open - 1) : std::string_view();
    // Every blank separates two pieces and every piece must be a condition,
    // so empty parentheses hold one empty piece and are refused, like a
    // doubled or trailing blank.
    size_t start = 0;
    for (;;) {
      const size_t blank = conditions.find(' ', start);
      // In ">=10 <11" the blank is at 4, so the piece is ">=10" and the next one starts at 5.
      // After a trailing blank, start equals the length, for which substr returns an empty piece
      // instead of throwing.
      const std::string_view piece = conditions.substr(start, blank == std::string_view::npos ? blank : blank - start);
      std::optional<VersionCondition> condition = ParseCondition(piece);
      if (!condition) return std::nullopt;
      result.conditions.push_back(std::move(*condition));
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
  }
  // all_of is true for an empty range, so an empty name needs its own test.
  if (result.os_name.empty() || !std::all_of(result.os_name.begin(), result.os_name.end(), IsOsNameChar))
    return std::nullopt;
  return result;
}

// ---- Prefixes --------------------------------------------------------------------------------

bool KavoPackage::ChangePrefix(std::string_view new_prefix, bool with_dependencies) {
  std::string name = GetPackage();
  bool changed = false;
  // Packages of these three sections keep their own name, though their dependencies can still be
  // renamed.
  if (!StrIsOneOfExact(GetSection(), {"host", "profile", "unit"})) changed = ChangeNamePrefix(name, new_prefix);
  // The call stands to the left of || so that it runs even when the name has already changed; the
  // other way round, short-circuiting would leave the dependencies with their old prefix.
  if (with_dependencies) changed = ChangeDependenciesPrefix(new_prefix) || changed;
  if (changed) SetPackage(name);
  return changed;
}

bool KavoPackage::ChangeDependenciesPrefix(std::string_view new_prefix) {
  bool stored = false;
  for (std::string_view attribute : {"depends", "conflicts"}) {
    const StringArray names = GetAttributeArray(attribute);
    StringArray renamed;
    renamed.reserve(names.size());
    for (const std::string& name : names) renamed.push_back(WithNamePrefix(name, new_prefix));
    // An unchanged list is not written back, so a call with nothing to rename leaves the package's
    // Modified state alone.
    if (renamed == names) continue;
    SetAttributeArray(attribute, renamed);
    stored = true;
  }
  return stored;
}

// ---- Depends and conflicts ---------------------------------------------------------------------

namespace {

// Adding puts the names into `list` and takes them out of `other`, so an added name does not stay
// on both sides; removing edits `list` alone.
void EditNameList(KavoPackage& package, std::string_view list, std::string_view other, TextList names,
                  Direction direction) {
  // Copies first: `names` may refer to the caller's copy of either list.
  const StringArray given(names.begin(), names.end());
  StringArray items = package.GetAttributeArray(list);
  if (direction == Direction::kAdd) {
    // The lookup runs on the growing list, so a name repeated in `given` is added once: "a,b" plus
    // c, a, e, e becomes "a,b,c,e".
    for (const std::string& name : given)
      if (!Contains(items, name)) items.push_back(name);
    StringArray others = package.GetAttributeArray(other);
    RemoveValues(others, given);
    package.SetAttributeArray(list, items);
    package.SetAttributeArray(other, others);
    return;
  }
  RemoveValues(items, given);
  package.SetAttributeArray(list, items);
}

}  // namespace

void KavoPackage::AddDepends(TextList names) { EditNameList(*this, "depends", "conflicts", names, Direction::kAdd); }
void KavoPackage::RemoveDepends(TextList names) {
  EditNameList(*this, "depends", "conflicts", names, Direction::kRemove);
}
void KavoPackage::AddConflicts(TextList names) { EditNameList(*this, "conflicts", "depends", names, Direction::kAdd); }
void KavoPackage::RemoveConflicts(TextList names) {
  EditNameList(*this, "conflicts", "depends", names, Direction::kRemove);
}

// ---- Scripts and icon ------------------------------------------------------------------------------

bool KavoPackage::HasScript(PackageScript script) const {
  const std::string& file = PackageScriptFiles()[script == PackageScript::kSetup ? 0 : 1];
  const bool has_location = IsExistingFolder(sources_path_) || HasPackageFile();
  // The script text counts only when there is neither a sources folder nor a package file;
  // otherwise the file lookup below decides, whatever the attribute holds.
  if (!has_location && !GetScript(script).empty()) return true;
  if (has_location) return HasFile(file);
  // With no place to look and no text, the answer is unknown, so this throws instead of returning
  // false.
  throw EKavoBadSetup(std::string(kMsgUnableToDetermineScriptStart) + file +
                      std::string(kMsgUnableToDetermineScriptEnd));
}

void KavoPackage::UpdateIconSha256sum() {
  // Cleared first: a package file that cannot be read keeps no digest of
  // an icon it may no longer hold.
  SetIconSha256sum("");
  // A local package file takes precedence; the sources folder is read only when no local path is
  // set.
  if (!local_path_.empty()) {
    std::string data;
    const ZipReader* bound = BoundArchive();
    // An archive that is already bound is shared rather than opened again. A missing icon member
    // makes the read return false, and the digest stays empty.
    if (ReadZipEntry(bound ? bound->Share() : ZipReader::OpenFile(local_path_), kIconMember, data))
      SetIconSha256sum(Sha256Hex(data));
  } else if (!sources_path_.empty()) {
    const std::string icon = MakePath({sources_path_, kIconMember});
    if (IsExistingFile(icon)) SetIconSha256sum(HashFile(icon, HashAlgo::kSha256));
  }
}

// ---- Target OS -------------------------------------------------------------------------------------

void KavoPackage::NormalizeTargetOs(bool fold_os_versions) {
  std::string target_os = GetTargetOs();
  // Folding case first lets "ALL" and "Windows" meet the lookups below as "all" and "windows".
  std::transform(target_os.begin(), target_os.end(), target_os.begin(), CharLower);
  SetTargetOs(target_os);

  const std::string min_version = GetMinOsVersion();
  const std::string max_version = GetMaxOsVersion();
  if (fold_os_versions && (!min_version.empty() || !max_version.empty())) {
    std::string condition;
    if (!min_version.empty()) condition = ">=" + min_version;
    // The single blank goes in only after a minimum, as the condition grammar requires: 6.1 and
    // 10.0 give ">=6.1 <=10.0", while a lone maximum of 11 gives "<=11".
    if (!max_version.empty()) condition += (condition.empty() ? "<=" : " <=") + max_version;
    condition = "(" + condition + ")";
    StringArray list = GetAttributeArray("target_os");
    if (!list.empty()) {
      // The unconditional entry has to go, since it would still admit every version beside the new
      // one. The replacement goes to the end: "windows,linux" becomes "linux,windows(>=6.1
      // <=10.0)".
      if (Contains(list, "windows"))
        Remove(list, "windows", true);
      else
        Remove(list, "all", true);
      list.push_back("windows" + condition);
      SetAttributeArray("target_os", list);
    } else {
      SetTargetOs("windows" + condition);
    }
  }

  // Read again because the folding above may have replaced the list. "all" absorbs its neighbours,
  // so "all,linux" becomes "all".
  const StringArray list = GetAttributeArray("target_os");
  if (!GetAttributeStr("target_os").empty() && list.size() > 1 && Contains(list, "all")) SetTargetOs("all");

  // Called only for its exception on an invalid entry. The rewritten target_os is already stored
  // by then, so a caller that catches the exception holds the new value.
  GetTargetOsConditions(true);

  const std::string filename = GetFilename();
  if (!filename.empty() && filename != SanitizeFileName(filename))
    throw EKavoBadControl(FormatStr(kMsgInvalidFilename, filename, AsRequirement()));
}

OsVersionConditionsArray KavoPackage::GetTargetOsConditions(bool raise_on_error) const {
  OsVersionConditionsArray result;
  // An unset attribute means every OS, reported as one "all" entry without conditions.
  if (GetAttributeStr("target_os").empty()) {
    result.push_back({"all", {}});
    return result;
  }
  for (const std::string& entry : GetAttributeArray("target_os")) {
    std::optional<OsVersionConditions> parsed = ParseTargetOsEntry(entry);
    if (parsed) {
      result.push_back(std::move(*parsed));
      continue;
    }
    // Without raise_on_error an invalid entry is skipped and the others are kept: "linux,win dows"
    // yields just linux.
    if (raise_on_error) throw EKavoBadControl(FormatStr(kMsgInvalidTargetOs, AsRequirement(), entry));
  }
  return result;
}

}  // namespace kavo
