/*
 * Keeps one package's attributes in a JSON object, reads and writes them as text, lists, integers
 * or dates, and works on ordered lists of shared packages. The typed setters funnel through
 * SetAttribute into SetAttributeValue, which decides whether to store, delete or ignore and
 * whether modified_ turns true. The constructor, InitDefaultAttributes and Clear write attributes_
 * directly instead, so defaults never count as changes. Loading means Clear first, then a replay
 * of the input through the same setters. List operations compare packages by pointer, except
 * Contains, and through it unique Add and Union, which also accepts an equal non-empty
 * package_uuid.
 */
#include "packaging/package.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "base/templates.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "resources/package_messages.h"

namespace kavo {

namespace {

// Integers count as one kind whatever their sign: a parsed document holds
// non-negative integers as unsigned, the setters store signed ones.
bool SameKind(const Json& a, const Json& b) {
  // The integer test is true for signed and unsigned numbers but not for floating ones, so 5 and
  // 5.0 remain different kinds.
  if (a.is_number_integer() && b.is_number_integer()) return true;
  return a.type() == b.type();
}

// Compares addresses, not attributes: two packages loaded from the same file are different
// objects, and two null pointers are the same.
bool SameObject(const KavoPackagePtr& a, const KavoPackagePtr& b) { return a.get() == b.get(); }

bool ContainsObject(const std::vector<KavoPackagePtr>& packages, const KavoPackagePtr& package) {
  return std::any_of(packages.begin(), packages.end(),
                     [&](const KavoPackagePtr& item) { return SameObject(item, package); });
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

KavoPackage::KavoPackage(std::string_view package, std::string_view version, std::string_view section) {
  // The defaults must come first: they are assigned unconditionally and would overwrite any of the
  // three names below that kControlKeys lists.
  InitDefaultAttributes();
  attributes_["package"] = package;
  attributes_["version"] = version;
  attributes_["section"] = section;
}

KavoPackage::~KavoPackage() = default;

KavoPackagePtr KavoPackage::Create(std::string_view package, std::string_view version, std::string_view section) {
  return std::make_shared<KavoPackage>(package, version, section);
}

KavoPackagePtr KavoPackage::CreateFromFile(const std::string& path) {
  KavoPackagePtr package = Create();
  package->InitFromFile(path);
  return package;
}

KavoPackagePtr KavoPackage::CreateFromDocument(const Json& doc) {
  // The "0" and "base" set by Create do not survive, since InitFromDocument starts with Clear. A
  // document without "version" therefore does not yield version "0". The result of the load is
  // dropped, so a document that is no object gives a package with defaults only.
  KavoPackagePtr package = Create();
  package->InitFromDocument(doc);
  return package;
}

KavoPackagePtr KavoPackage::CreateFromArray(const std::vector<Json>& pairs) {
  KavoPackagePtr package = Create();
  package->InitFromArray(pairs);
  return package;
}

// The two special names are tested before the key list, which would otherwise answer "" for them.
// An empty text means "created empty", nullopt means "not created", so callers must tell them
// apart. The views point to string literals and stay valid after the call.
std::optional<std::string_view> KavoPackage::DefaultAttributeText(std::string_view name) {
  if (name == "architecture") return "all";
  if (name == "priority") return "optional";
  if (std::find(kControlKeys.begin(), kControlKeys.end(), name) != kControlKeys.end()) return "";
  return std::nullopt;
}

void KavoPackage::InitDefaultAttributes() {
  // Dereferencing without a test holds because each key comes from kControlKeys, for which
  // DefaultAttributeText has a value.
  for (std::string_view key : kControlKeys) attributes_[std::string(key)] = *DefaultAttributeText(key);
}

void KavoPackage::Clear() {
  // Starting from a new object also drops names outside kControlKeys, such as "tags" or
  // "signature", which setting the defaults alone would leave behind.
  attributes_ = Json::object();
  InitDefaultAttributes();
  modified_ = false;
  for (std::string& script : scripts_) script.clear();
}

bool KavoPackage::InitFromDocument(const Json& doc) {
  Clear();
  return SetAttributes(doc);
}

void KavoPackage::InitFromArray(const std::vector<Json>& pairs) {
  // Clear runs before the pair count is tested, so an odd count raises with the package already
  // reset to its defaults.
  Clear();
  SetAttributesFromArray(pairs);
}

// ---- Generic attribute access ---------------------------------------------------------

bool KavoPackage::HasAttribute(std::string_view name) const {
  return attributes_.find(std::string(name)) != attributes_.end();
}

bool KavoPackage::HasAttributes(TextList names) const {
  return std::all_of(names.begin(), names.end(), [this](std::string_view name) { return HasAttribute(name); });
}

// The reference can point into attributes_, so copy the value before setting or deleting
// attributes.
const Json& KavoPackage::GetAttributeValue(std::string_view name) const { return JsonMember(attributes_, name); }

bool KavoPackage::TryGetAttribute(std::string_view name, Json& value, const Json& def) const {
  const auto it = attributes_.find(std::string(name));
  if (it == attributes_.end()) {
    value = def;
    return false;
  }
  value = *it;
  return true;
}

Json KavoPackage::GetAttributeDef(std::string_view name, const Json& def) const {
  Json value;
  TryGetAttribute(name, value, def);
  return value;
}

bool KavoPackage::SetAttributeValue(std::string_view name, Json value, bool create_if_missing) {
  const std::string key(name);
  const auto it = attributes_.find(key);
  const bool present = it != attributes_.end();
  if (present && value.is_null()) {
    // Deleting goes through DeleteAttribute so that modified_ is set there; `it` is no longer
    // valid afterwards and is not used again.
    DeleteAttribute(name);
  } else if (present || (create_if_missing && !value.is_null())) {
    // Tested only when something would be stored: a null value under a missing empty name falls
    // through silently.
    if (key.empty()) throw EArgumentException(FormatUtf8(kMsgEmptyAttributeName, JsonToText(value)));
    // `!present` must stay first, as `it` cannot be dereferenced for a missing name. The kind is
    // compared besides the value because JSON equality treats 1 and 1.0 as equal: replacing 1 by
    // 1.0 sets modified_, replacing 1 by 1 does not. The comparison must also precede the move of
    // `value` below.
    if (!present || !SameKind(*it, value) || *it != value) modified_ = true;
    if (present)
      *it = std::move(value);
    else
      attributes_[key] = std::move(value);
  }
  // The state before the call, so deleting an attribute returns true and creating one returns
  // false.
  return present;
}

bool KavoPackage::SetAttribute(std::string_view name, Json value) {
  return SetAttributeValue(name, std::move(value), true);
}

void KavoPackage::SetAttributesFromArray(const std::vector<Json>& pairs) {
  if (pairs.size() % 2 != 0) throw EKavoPackage(std::string(kMsgOddSetAttributesFromArray));
  // For a repeated name the later pair wins: "package", "a", "package", "b" leaves "b". A null
  // value removes the attribute, even one that has a default.
  for (size_t i = 0; i < pairs.size(); i += 2) SetAttribute(AttributeValueText(pairs[i]), pairs[i + 1]);
}

bool KavoPackage::SetAttributes(const Json& doc) {
  if (!doc.is_object() || doc.empty()) return false;
  for (const auto& [name, value] : doc.items()) SetAttribute(name, value);
  return true;
}

bool KavoPackage::DeleteAttribute(std::string_view name) {
  if (attributes_.erase(std::string(name)) == 0) return false;
  modified_ = true;
  return true;
}

int KavoPackage::DeleteAttributes(TextList names) {
  int removed = 0;
  // A name given twice counts once, since the second deletion finds nothing.
  for (std::string_view name : names)
    if (DeleteAttribute(name)) ++removed;
  return removed;
}

std::string KavoPackage::AsJson(PackageJsonLayout layout) const {
  return layout == PackageJsonLayout::kHumanReadable ? JsonToPrettyText(attributes_) : JsonToText(attributes_);
}

std::string KavoPackage::GetAttributeStrDef(std::string_view name, std::string_view def) const {
  std::string text = AttributeValueText(GetAttributeValue(name));
  // A present but empty attribute counts as missing here, which lets control keys created as ""
  // still fall back to `def`.
  if (text.empty()) return std::string(def);
  return text;
}

void KavoPackage::SetAttributeStr(std::string_view name, std::string_view text) { SetAttribute(name, text); }

StringArray KavoPackage::GetAttributeArrayDef(std::string_view name, const StringArray& def) const {
  // Presence decides, not emptiness: a "locale" created as "" gives an empty list, not `def`.
  if (!HasAttribute(name)) return def;
  return StrSplit(GetAttributeStr(name), ",");
}

void KavoPackage::SetAttributeArray(std::string_view name, TextList items) {
  // Items are not escaped, so the list read back can differ: "a,b" returns as two items, and an
  // empty item disappears.
  SetAttributeStr(name, StrJoin(",", items));
}

int32_t KavoPackage::GetAttributeIntDef(std::string_view name, int32_t def) const {
  const int64_t value = GetAttributeInt64Def(name, int64_t{def});
  // Out-of-range values give `def` instead of being cut to 32 bits: 3000000000 exceeds 2147483647
  // and is refused. `def` itself passes this test, as it was widened from 32 bits.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(value);
}

void KavoPackage::SetAttributeInt(std::string_view name, int32_t value) { SetAttribute(name, value); }

int64_t KavoPackage::GetAttributeInt64Def(std::string_view name, int64_t def) const {
  const auto it = attributes_.find(std::string(name));
  if (it == attributes_.end()) return def;
  const Json& value = *it;
  // SetAttributeValue never stores null, so one held here arrived another way, for instance
  // through GetControlDoc.
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must come before the general integer test, which is also true for unsigned numbers and would
  // skip the range check. 9223372036854775808, one above the signed maximum, gives `def` rather
  // than a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return def;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return def;
}

void KavoPackage::SetAttributeInt64(std::string_view name, int64_t value) { SetAttribute(name, value); }

// ---- Typed accessors ----------------------------------------------------------------------

std::string KavoPackage::GetDescriptionForLang(std::string_view lang) const {
  if (!lang.empty()) {
    // For "fr" this reads "description_fr"; if it is missing or empty, the plain "description" is
    // returned.
    std::string text = GetAttributeStr("description_" + std::string(lang));
    if (!text.empty()) return text;
  }
  return GetAttributeStr("description");
}

void KavoPackage::SetDescriptionForLang(std::string_view lang, std::string_view text) {
  SetAttributeStr(lang.empty() ? std::string("description") : "description_" + std::string(lang), text);
}

DateTime KavoPackage::GetSignatureDate() const {
  const std::string text = GetAttributeStr("signature_date");
  const DateReadOptions options{.raise_on_error = true, .to_local = false};
  // Length selects the format: "20240501-102030" has exactly 15 characters and is read as compact,
  // while "2024-05-01T10:20:30.000000" has 26 and is read as ISO. An empty text takes the compact
  // path and gives 0.
  if (text.size() > 15) return Iso8601ToDateTimeDef(text, options, 0);
  return CompactDateTimeToDateTime(text, options, 0);
}

void KavoPackage::SetSignatureDate(DateTime value) {
  // The text written is longer than 15 characters, so GetSignatureDate picks the ISO reader for
  // it. The "" stored for an out-of-range date reads back as 0.
  SetAttributeStr("signature_date",
                  FormatIsoDateTime(value, IsoFormatOptions{.reject_out_of_range = true, .microseconds = true}));
}

std::string KavoPackage::NewPackageUUID() {
  std::string uuid = NewUuid();
  SetPackageUUID(uuid);
  return uuid;
}

bool KavoPackage::HasValidArchitecture() const {
  const StringArray architectures = GetArchitecture();
  return std::all_of(architectures.begin(), architectures.end(), [](const std::string& architecture) {
    // The match is exact, and list items keep their blanks: "x64, arm64" fails because its second
    // item is " arm64".
    return std::find(kValidArchitectures.begin(), kValidArchitectures.end(), architecture) != kValidArchitectures.end();
  });
}

// The enum value is the index into scripts_, so a new PackageScript needs a larger array.
const std::string& KavoPackage::GetScript(PackageScript script) const { return scripts_[static_cast<size_t>(script)]; }

void KavoPackage::SetScript(PackageScript script, std::string_view text) {
  // Scripts are not attributes: changing one leaves modified_ as it is.
  scripts_[static_cast<size_t>(script)] = text;
}

// ---- Names ---------------------------------------------------------------------------------

bool KavoPackage::IsValidPackageName(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return CharIsAlphaNum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

bool KavoPackage::ChangeNamePrefix(std::string& name, std::string_view new_prefix, std::string_view old_prefix) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return false;
  const std::string_view prefix = std::string_view(name).substr(0, dash);
  // An empty `old_prefix` accepts any current prefix. With new "prod" and old "dev", "dev-editor"
  // becomes "prod-editor", while "test-editor" and "prod-editor" stay unchanged and give false.
  if (prefix == new_prefix || (!old_prefix.empty() && prefix != old_prefix)) return false;
  // The tail starts at the dash, so the separator is kept. `prefix` views the old text of `name`
  // and must not be read after this assignment.
  name = std::string(new_prefix) + name.substr(dash);
  return true;
}

std::string KavoPackage::WithNamePrefix(std::string_view name, std::string_view new_prefix,
                                        std::string_view old_prefix) {
  std::string result(name);
  ChangeNamePrefix(result, new_prefix, old_prefix);
  return result;
}

// ---- Arrays -----------------------------------------------------------------------------------

bool IsPackageInArray(const KavoPackagePtr& package, const std::vector<KavoPackagePtr>& packages) {
  // A null `package` has no UUID and can only match a null item.
  const std::string uuid = package ? package->GetPackageUUID() : std::string();
  return std::any_of(packages.begin(), packages.end(), [&](const KavoPackagePtr& item) {
    // An empty UUID never matches, otherwise all packages without one would count as the same. The
    // null test on `item` must precede its use.
    return SameObject(item, package) || (!uuid.empty() && item && item->GetPackageUUID() == uuid);
  });
}

bool KavoPackageArray::Contains(const KavoPackagePtr& package) const { return IsPackageInArray(package, *this); }

bool KavoPackageArray::Add(const KavoPackagePtr& package, bool unique) {
  if (unique && Contains(package)) return false;
  push_back(package);
  return true;
}

bool KavoPackageArray::Remove(const KavoPackagePtr& package, bool all) {
  if (!all) {
    // Only the pointer counts here: a package that Contains finds through its UUID is not removed
    // if it is another object.
    const auto it = std::find_if(begin(), end(), [&](const KavoPackagePtr& item) { return SameObject(item, package); });
    if (it == end()) return false;
    erase(it);
    return true;
  }
  const size_t before = size();
  std::erase_if(*this, [&](const KavoPackagePtr& item) { return SameObject(item, package); });
  return size() != before;
}

KavoPackageArray& KavoPackageArray::Exclude(const std::vector<KavoPackagePtr>& packages) {
  std::erase_if(*this, [&](const KavoPackagePtr& item) { return ContainsObject(packages, item); });
  return *this;
}

KavoPackageArray KavoPackageArray::Intersect(const std::vector<KavoPackagePtr>& packages) const {
  KavoPackageArray result;
  for (const KavoPackagePtr& item : *this)
    if (ContainsObject(packages, item) && !ContainsObject(result, item)) result.push_back(item);
  return result;
}

void KavoPackageArray::Extend(const std::vector<KavoPackagePtr>& packages) {
  insert(end(), packages.begin(), packages.end());
}

void KavoPackageArray::Union(const std::vector<KavoPackagePtr>& packages) {
  for (const KavoPackagePtr& package : packages)
    if (!Contains(package)) push_back(package);
}

std::string KavoPackageArray::RenderJoined(std::string_view separator, std::string_view mustache_template) const {
  std::string result;
  bool first = true;
  for (const KavoPackagePtr& package : *this) {
    // A flag is used because a first package may render to an empty text; testing `result` for
    // emptiness would then lose a separator.
    if (!first) result += separator;
    first = false;
    // Each item is dereferenced, so the array must hold no null pointer when it is rendered.
    result += RenderMustache(mustache_template, package->GetControlDoc(), true);
  }
  return result;
}

// The emptiness test is required, as front and back are undefined on an empty vector.
KavoPackagePtr KavoPackageArray::First() const { return empty() ? nullptr : front(); }
KavoPackagePtr KavoPackageArray::Last() const { return empty() ? nullptr : back(); }

}  // namespace kavo
