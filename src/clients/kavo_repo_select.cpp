// Selection and search over the parsed index of a repository.
//
// The document forms work on the compact index (RepoPackagesIndex) and
// copy an entry into a JSON document only when it is handed out, so a
// search over tens of thousands of records costs one pass over the store.
// A document array given by SetPackagesDV stands in for the store.

#include <string.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/strings.h"
#include "clients/kavo_repo.h"
#include "clients/package_request.h"
#include "clients/package_selection.h"
#include "packaging/package.h"
#include "platform/ascii.h"
#include "platform/json_text.h"
#include "platform/log_file.h"
#include "platform/regex.h"
#include "resources/repo_messages.h"

namespace kavo {

namespace {

constexpr std::string_view kNewestMembers[] = {"newest_version", "newest_package_uuid", "newest"};

// A member of a JSON entry as text: "" when missing or null.
std::string_view JsonText(const Json& entry, std::string_view key, std::string& scratch) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return it->get_ref<const std::string&>();
  scratch = it->dump();
  return scratch;
}

// One entry of the document form: a record of the store, or an item of a
// document array.
struct DvRef {
  const Json* json = nullptr;
  uint32_t record = 0;
};

// Where the document form's entries live: a parsed store, a mapped binary
// form, or (both null) the items of a document array.
struct DvSource {
  const PackagesIndexStore* store = nullptr;
  const MappedPackagesIndex* mapped = nullptr;
};

class DvView {
 public:
  DvView(DvSource source, const DvRef& ref) : source_(source), ref_(ref) {
    if (ref.json) json_.emplace(*ref.json);
  }
  std::string_view Text(EntryMember member) const {
    if (json_) return json_->Text(member);
    if (source_.mapped) return source_.mapped->Hot(ref_.record, static_cast<size_t>(member));
    return source_.store->GetText(ref_.record, EntryMemberName(member));
  }
  std::string_view Text(std::string_view key) const {
    if (ref_.json) return JsonText(*ref_.json, key, scratch_);
    if (source_.mapped) return source_.mapped->Text(ref_.record, key);
    return source_.store->GetText(ref_.record, key);
  }
  Json ToJson() const {
    if (ref_.json) return *ref_.json;
    if (source_.mapped) return source_.mapped->RecordToJson(ref_.record);
    return source_.store->RecordToJson(ref_.record);
  }

 private:
  DvSource source_;
  DvRef ref_;
  std::optional<JsonEntryView> json_;
  mutable std::string scratch_;
};

// A JSON entry with the same two readers.
class JsonView {
 public:
  explicit JsonView(const Json& entry) : entry_(entry), view_(entry) {}
  std::string_view Text(EntryMember member) const { return view_.Text(member); }
  bool Items(EntryMember member, StringArray& items) const { return view_.Items(member, items); }
  std::string_view Text(std::string_view key) const { return JsonText(entry_, key, scratch_); }

 private:
  const Json& entry_;
  JsonEntryView view_;
  mutable std::string scratch_;
};

// The keyword test: a case-insensitive substring, or an expression.
class KeywordMatcher {
 public:
  KeywordMatcher(const std::string& keywords, bool use_regexp) : keywords_(keywords) {
    if (!use_regexp || keywords.empty()) return;
    try {
      regex_.emplace("(?i)" + keywords, kRegexUtf | kRegexMatchInvalidUtf);
    } catch (const ERegexError& e) {
      KAVO_LOG(kDebug, "Search expression % does not compile (%): searched as text", keywords, e.Reason());
    }
  }
  // A plain text search (no expression).
  bool plain() const { return !regex_; }
  bool Matches(std::string_view text) const {
    if (!regex_) return StrIPos(keywords_, text) > 0;
    try {
      return regex_->Matches(text);
    } catch (const ERegexError&) {
      // The match limit: an expression that backtracks without end on one
      // entry must not stall the whole search.
      return false;
    }
  }

 private:
  std::string keywords_;
  std::optional<Regex> regex_;
};

template <typename View>
bool IsSearchCandidate(const View& entry, const KavoRepo::SearchOptions& options, const KeywordMatcher& matcher,
                       EntryRules rules, std::string& text) {
  if (!options.sections.empty() && !Contains(options.sections, entry.Text(EntryMember::kSection))) return false;
  if (options.request && !MatchesEntryView(*options.request, entry, rules)) return false;
  if (!options.keywords.empty()) {
    text.clear();
    bool first = true;
    for (const std::string_view key :
         {"package_uuid", "package", "name", "version", "description", "_localized_description"}) {
      if (!first) text += ' ';
      first = false;
      text.append(entry.Text(key));
    }
    if (!matcher.Matches(text)) return false;
  }
  if (!options.depends.empty()) {
    const std::string_view depends = entry.Text("depends");
    bool found = false;
    size_t start = 0;
    while (!found) {
      const size_t comma = depends.find(',', start);
      const std::string_view part = depends.substr(start, comma == std::string_view::npos ? comma : comma - start);
      found = Contains(options.depends, part);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!found) return false;
  }
  return true;
}

// Step through candidates sorted in descending entry order; `emit(i,
// newest_index)` for each kept one, with the index of its group's newest
// (npos when no newest information is asked).
// `same_build(i)`: candidate i has the build key of candidate i - 1.
template <typename SameBuild, typename Emit>
void GroupCandidates(size_t count, const SameBuild& same_build, const KavoRepo::SearchOptions& options,
                     ProgressNotification* progress, const Emit& emit) {
  if (progress) progress->Progress(kRsRepoFilteringIndex, 0, static_cast<int64_t>(count));
  size_t newest = 0;
  for (size_t i = 0; i < count; ++i) {
    if (progress && (i + 1) % 100 == 0) progress->SetProgress(static_cast<int64_t>(i + 1), -1);
    const int c = i == 0 ? -1 : (same_build(i) ? 0 : 1);
    if (c != 0) newest = i;
    bool add;
    if (options.newest_only && !options.obsolete_only) {
      add = newest == i;
    } else if (options.obsolete_only && !options.newest_only) {
      add = c == 0 && newest != i;
    } else {
      add = true;
    }
    if (add) emit(i, newest);
  }
}

// Keeps, of the entries `request` accepted, those whose version is the
// very text its exact constraint names when there are such entries
// (PackageRequest::ExactVersion). `has_version(item, text)`: the item's
// version is `text`.
template <typename Item, typename HasVersion>
void KeepExactVersion(const PackageRequest& request, std::vector<Item>& matched, const HasVersion& has_version) {
  const std::string_view exact = request.ExactVersion();
  if (exact.empty()) return;
  const auto other = [&](const Item& item) { return !has_version(item, exact); };
  if (std::all_of(matched.begin(), matched.end(), other)) return;
  std::erase_if(matched, other);
}

bool JsonHasVersion(const std::shared_ptr<Json>& entry, std::string_view version) {
  return JsonView(*entry).Text(EntryMember::kVersion) == version;
}

void WriteNewestInfo(Json& entry, std::string_view newest_version, std::string_view newest_uuid,
                     std::string_view own_version) {
  entry["newest_version"] = std::string(newest_version);
  entry["newest_package_uuid"] = std::string(newest_uuid);
  entry["newest"] = own_version == newest_version;
}

}  // namespace

struct KavoRepo::SelectionCaches {
  // JSON form.
  std::optional<std::unordered_map<std::string, std::shared_ptr<Json>>> uuid_map;
  std::optional<std::unordered_map<std::string, std::vector<std::shared_ptr<Json>>>> name_map;
  // Document form.
  std::optional<Json> name_index;
  std::optional<std::unordered_map<std::string, DvRef>> uuid_dv;
  std::optional<std::unordered_map<std::string, std::string>> newest_versions;
};

KavoRepo::SelectionCaches& KavoRepo::Selection() {
  if (!selection_) selection_ = std::make_shared<SelectionCaches>();
  return *selection_;
}

void KavoRepo::DropSelectionCaches(bool json_form, bool dv_form) {
  std::lock_guard lock(mutex_);
  if (!selection_) return;
  if (json_form) {
    selection_->uuid_map.reset();
    selection_->name_map.reset();
  }
  if (dv_form) {
    selection_->name_index.reset();
    selection_->uuid_dv.reset();
    selection_->newest_versions.reset();
  }
}

namespace {

// The entries of the document form and the store they live in (null for
// a document array).
struct DvEntries {
  DvSource source;
  std::vector<DvRef> refs;
  DvView View(size_t i) const { return DvView(source, refs[i]); }
};

}  // namespace

namespace {

DvEntries CollectDvEntries(const Json& set_documents, const RepoPackagesIndex* index) {
  DvEntries entries;
  if (set_documents.is_array()) {
    for (const Json& item : set_documents) {
      if (item.is_object()) entries.refs.push_back({&item, 0});
    }
    return entries;
  }
  if (index->mapped) {
    entries.source.mapped = index->mapped.get();
    entries.refs.resize(index->mapped->size());
    for (uint32_t record = 0; record < entries.refs.size(); ++record) entries.refs[record].record = record;
    return entries;
  }
  entries.source.store = index->store.get();
  entries.refs.reserve(index->kept.size());
  for (const uint32_t record : index->kept) entries.refs.push_back({nullptr, record});
  return entries;
}

}  // namespace

namespace {

// Sorts `refs` (in index order) in descending entry order, or ascending
// with `ascending`; entries that compare equal keep their index order, so
// that the binary form, which ranks them once, and the text sort alike.
void SortEntries(const DvEntries& entries, std::vector<DvRef>& refs, bool ascending) {
  if (const MappedPackagesIndex* mapped = entries.source.mapped) {
    std::stable_sort(refs.begin(), refs.end(), [mapped, ascending](const DvRef& a, const DvRef& b) {
      const uint32_t ra = mapped->Rank(a.record);
      const uint32_t rb = mapped->Rank(b.record);
      return ascending ? ra > rb : ra < rb;
    });
    return;
  }
  const DvSource source = entries.source;
  std::stable_sort(refs.begin(), refs.end(), [source, ascending](const DvRef& a, const DvRef& b) {
    const int c = CompareEntries(DvView(source, a), DvView(source, b));
    return ascending ? c < 0 : c > 0;
  });
}

// The entries `request` accepts, in index order, narrowed to its exact
// version (KeepExactVersion).
std::vector<DvRef> MatchingRefs(const PackageRequest& request, const DvEntries& entries) {
  std::vector<DvRef> matched;
  for (size_t i = 0; i < entries.refs.size(); ++i) {
    if (MatchesEntryView(request, entries.View(i), EntryRules::kDocument)) matched.push_back(entries.refs[i]);
  }
  KeepExactVersion(request, matched, [&entries](const DvRef& ref, std::string_view version) {
    return DvView(entries.source, ref).Text(EntryMember::kVersion) == version;
  });
  return matched;
}

}  // namespace

template <typename Fn>
auto KavoRepo::WithDvIndex(const Fn& fn) -> decltype(fn()) {
  std::lock_guard lock(mutex_);
  try {
    return fn();
  } catch (const ERepoIndexCacheCorrupt& e) {
    KAVO_LOG(kWarning, "%: it is built again from the index text", e.what());
    DiscardIndexCache();
  }
  return fn();
}

const RepoPackagesIndex* KavoRepo::DvIndex() {
  return packages_dv_set_.is_array() ? nullptr : &GetPackagesIndexDV();
}

// ---------------------------------------------------------------------------
// Selection

std::vector<std::shared_ptr<Json>> KavoRepo::SelectPackages(const PackageRequest& request) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Json>> result;
  for (const std::shared_ptr<Json>& entry : GetPackages()) {
    if (request.MatchesEntry(*entry)) result.push_back(entry);
  }
  KeepExactVersion(request, result, JsonHasVersion);
  std::sort(result.begin(), result.end(),
            [](const auto& a, const auto& b) { return CompareEntries(*a, *b) > 0; });
  return result;
}

bool KavoRepo::SelectPackagesDV(const PackageRequest& request, Json& output) {
  return WithDvIndex([&] {
    output = Json::array();
    DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
    // The binary form lists the entries of one name: a request for a name
    // reads those alone.
    if (entries.source.mapped && !request.package.empty() && !request.any_prefix) {
      entries.refs.clear();
      for (const uint32_t record : entries.source.mapped->RecordsNamed(request.package)) {
        entries.refs.push_back({nullptr, record});
      }
    }
    std::vector<DvRef> matched = MatchingRefs(request, entries);
    SortEntries(entries, matched, true);
    auto& items = output.get_ref<Json::array_t&>();
    items.reserve(matched.size());
    for (const DvRef& ref : matched) items.push_back(DvView(entries.source, ref).ToJson());
    return !output.empty();
  });
}

namespace {

// A record of the binary form seen through its hot values, read once for
// the test and not kept by the index.
class HotValuesView {
 public:
  HotValuesView(const MappedPackagesIndex& mapped, std::string_view values) : mapped_(mapped), values_(values) {}
  std::string_view Text(EntryMember member) const { return mapped_.HotValue(values_, static_cast<size_t>(member)); }
  std::string_view HotText(std::string_view key) const {
    const auto it = std::find(kHotKeys.begin(), kHotKeys.end(), key);
    return mapped_.HotValue(values_, static_cast<size_t>(it - kHotKeys.begin()));
  }

 private:
  const MappedPackagesIndex& mapped_;
  std::string_view values_;
};

// The first of the entries offered in ascending entry order once they are
// sorted by signature date, newest first, and equal dates kept in order;
// an entry of the exact version asked comes before all others
// (KeepExactVersion).
class NewestSigned {
 public:
  // `rank`: the entry's place in the descending entry order (a lower one
  // comes later in the ascending order); `index`: its place in the index.
  void Offer(std::string_view date, uint32_t rank, uint32_t index, DvRef ref, bool exact = false) {
    // Greater is better: the exact version asked, then the later date, the
    // higher rank, the earlier record.
    if (best_ && std::make_tuple(exact, date, rank, ~index) <=
                     std::make_tuple(exact_, std::string_view(date_), rank_, ~index_))
      return;
    best_ = ref;
    date_ = date;
    rank_ = rank;
    index_ = index;
    exact_ = exact;
  }
  const std::optional<DvRef>& best() const { return best_; }

 private:
  std::optional<DvRef> best_;
  std::string date_;
  uint32_t rank_ = 0;
  uint32_t index_ = 0;
  bool exact_ = false;
};

}  // namespace

bool KavoRepo::SelectNewestSignedPackageDV(const PackageRequest& request, Json& output) {
  return WithDvIndex([&] {
    output = Json();
    DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
    NewestSigned newest;
    const std::string_view exact_version = request.ExactVersion();
    if (const MappedPackagesIndex* mapped = entries.source.mapped) {
      // Each entry's hot values read once and let go: a package offered
      // in hundreds of thousands of entries costs no more memory than one.
      const auto offer = [&](uint32_t record, std::string_view values) {
        const HotValuesView view(*mapped, values);
        if (!MatchesEntryView(request, view, EntryRules::kDocument)) return;
        const bool exact = !exact_version.empty() && view.Text(EntryMember::kVersion) == exact_version;
        newest.Offer(view.HotText("signature_date"), mapped->Rank(record), record, DvRef{nullptr, record}, exact);
      };
      if (request.package.empty() || request.any_prefix) {
        mapped->ForEachHotValues(offer);
      } else if (const std::vector<uint32_t> named = mapped->RecordsNamed(request.package);
                 named.size() < mapped->size() / 8) {
        mapped->ForEachHotValuesOf(named, offer);
      } else {
        // Much of the index: read in one pass rather than record by record.
        size_t next = 0;
        mapped->ForEachHotValues([&](uint32_t record, std::string_view values) {
          if (next < named.size() && named[next] == record) {
            ++next;
            offer(record, values);
          }
        });
      }
      if (!newest.best()) return false;
      mapped->CheckRecord(newest.best()->record);
    } else {
      std::vector<DvRef> matched = MatchingRefs(request, entries);
      SortEntries(entries, matched, true);
      // The rank is the place in that order, read backwards.
      for (size_t i = 0; i < matched.size(); ++i) {
        newest.Offer(DvView(entries.source, matched[i]).Text("signature_date"),
                     static_cast<uint32_t>(matched.size() - i), 0, matched[i]);
      }
      if (!newest.best()) return false;
    }
    output = DvView(entries.source, *newest.best()).ToJson();
    return true;
  });
}

Json KavoRepo::SelectPackagesDVVariant(const PackageRequest& request) {
  Json output;
  SelectPackagesDV(request, output);
  return output;
}

std::vector<std::shared_ptr<Json>> KavoRepo::GetPackageEntryList(const std::string& package,
                                                                 const PackageRequest* request) {
  std::lock_guard lock(mutex_);
  SelectionCaches& caches = Selection();
  if (!caches.name_map) {
    const auto& packages = GetPackages();
    std::unordered_map<std::string, std::vector<std::shared_ptr<Json>>> map;
    for (const std::shared_ptr<Json>& entry : packages) {
      std::string scratch;
      map[std::string(JsonText(*entry, "package", scratch))].push_back(entry);
    }
    for (auto& [name, list] : map) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return CompareEntries(*a, *b) > 0; });
    }
    if (packages.empty()) return {};  // built again on the next call
    caches.name_map = std::move(map);
  }
  std::vector<std::shared_ptr<Json>> result;
  const auto it = caches.name_map->find(package);
  if (it == caches.name_map->end()) return result;
  for (const std::shared_ptr<Json>& entry : it->second) {
    if (!request || request->MatchesEntry(*entry)) result.push_back(entry);
  }
  if (request) KeepExactVersion(*request, result, JsonHasVersion);
  return result;
}

std::shared_ptr<Json> KavoRepo::GetPackageEntry(const std::string& package, const PackageRequest* request) {
  std::lock_guard lock(mutex_);
  const std::vector<std::shared_ptr<Json>> list = GetPackageEntryList(package, request);
  return list.empty() ? nullptr : list.front();
}

const Json& KavoRepo::IndexPackagesByName() {
  return WithDvIndex([&]() -> const Json& { return BuildNameIndex(); });
}

const Json& KavoRepo::BuildNameIndex() {
  SelectionCaches& caches = Selection();
  if (caches.name_index && !caches.name_index->empty()) return *caches.name_index;
  DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
  std::unordered_map<std::string_view, std::vector<DvRef>> by_name;
  for (size_t i = 0; i < entries.refs.size(); ++i) {
    const DvView view = entries.View(i);
    std::string_view name = view.Text(EntryMember::kPackage);
    by_name[name].push_back(entries.refs[i]);
  }
  std::vector<std::string_view> names;
  names.reserve(by_name.size());
  for (const auto& [name, refs] : by_name) names.push_back(name);
  std::sort(names.begin(), names.end());
  Json index = Json::object();
  for (const std::string_view name : names) {
    std::vector<DvRef>& refs = by_name[name];
    SortEntries(entries, refs, false);
    Json list = Json::array();
    for (const DvRef& ref : refs) list.push_back(DvView(entries.source, ref).ToJson());
    index[std::string(name)] = std::move(list);
  }
  caches.name_index = std::move(index);
  return *caches.name_index;
}

bool KavoRepo::FindBestPackageDV(const std::string& package, const Json*& output, const PackageRequest* request) {
  std::lock_guard lock(mutex_);
  output = nullptr;
  const Json& index = IndexPackagesByName();
  const auto it = index.find(package);
  if (it == index.end() || !it->is_array()) return false;
  const std::string_view exact = request ? request->ExactVersion() : std::string_view();
  for (const Json& entry : *it) {
    if (!entry.is_object() || (request && !request->MatchesEntryDV(entry))) continue;
    // The first that passes, unless the exact version asked comes later.
    if (!output) output = &entry;
    if (exact.empty()) break;
    if (JsonView(entry).Text(EntryMember::kVersion) == exact) {
      output = &entry;
      break;
    }
  }
  return output != nullptr && !output->empty();
}

Json KavoRepo::FindBestPackageVariant(const std::string& package, const PackageRequest* request) {
  std::lock_guard lock(mutex_);
  const Json* entry = nullptr;
  if (!FindBestPackageDV(package, entry, request)) return Json();
  return *entry;
}

std::shared_ptr<KavoPackage> KavoRepo::FindBestPackage(const std::string& package, const PackageRequest* request) {
  std::lock_guard lock(mutex_);
  const Json* entry = nullptr;
  if (!FindBestPackageDV(package, entry, request)) return nullptr;
  return KavoPackage::CreateFromDocument(*entry);
}

std::shared_ptr<Json> KavoRepo::GetPackageByUUID(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  SelectionCaches& caches = Selection();
  if (!caches.uuid_map) {
    std::unordered_map<std::string, std::shared_ptr<Json>> map;
    for (const std::shared_ptr<Json>& entry : GetPackages()) {
      const JsonView view(*entry);
      std::string key(view.Text(EntryMember::kPackageUuid));
      if (key.empty()) key = FallbackPackageUUID(view);
      map[key] = entry;  // a later entry replaces an earlier one
    }
    caches.uuid_map = std::move(map);
  }
  const auto it = caches.uuid_map->find(uuid);
  return it == caches.uuid_map->end() ? nullptr : it->second;
}

bool KavoRepo::GetPackageByUUIDDV(const std::string& uuid, Json& output) {
  return WithDvIndex([&] {
  output = Json();
  SelectionCaches& caches = Selection();
  // The refs point into the current document form: the one the caches
  // were built from, until they are dropped.
  const RepoPackagesIndex* index = DvIndex();
  if (!caches.uuid_dv) {
    DvEntries entries = CollectDvEntries(packages_dv_set_, index);
    std::unordered_map<std::string, DvRef> map;
    for (size_t i = 0; i < entries.refs.size(); ++i) {
      const DvView view = entries.View(i);
      std::string key(view.Text(EntryMember::kPackageUuid));
      if (key.empty()) key = FallbackPackageUUID(view);
      map.emplace(std::move(key), entries.refs[i]);  // the first entry stays
    }
    if (entries.refs.empty()) return false;
    caches.uuid_dv = std::move(map);
  }
  const auto it = caches.uuid_dv->find(uuid);
  if (it == caches.uuid_dv->end()) return false;
  DvSource source;
  if (index) source = {index->store.get(), index->mapped.get()};
  output = DvView(source, it->second).ToJson();
  return true;
  });
}

Json KavoRepo::GetPackageByUUIDVariant(const std::string& uuid) {
  Json output;
  GetPackageByUUIDDV(uuid, output);
  return output;
}

bool KavoRepo::GetLatestPackageVersion(const std::string& version_key, std::string& version) {
  return WithDvIndex([&] {
  version.clear();
  SelectionCaches& caches = Selection();
  if (!caches.newest_versions) {
    DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
    std::unordered_map<std::string, std::string> map;
    for (size_t i = 0; i < entries.refs.size(); ++i) {
      const DvView view = entries.View(i);
      const std::string_view v = view.Text(EntryMember::kVersion);
      auto [it, added] = map.try_emplace(PackageVersionKey(view, true), v);
      if (!added && CompareVersionOrder(it->second, v) < 0) it->second = std::string(v);
    }
    if (entries.refs.empty()) return false;
    caches.newest_versions = std::move(map);
  }
  const auto it = caches.newest_versions->find(version_key);
  if (it == caches.newest_versions->end()) return false;
  version = it->second;
  return true;
  });
}

// ---------------------------------------------------------------------------
// Search

std::vector<std::shared_ptr<Json>> KavoRepo::SearchPackages(const SearchOptions& options) {
  std::lock_guard lock(mutex_);
  const KeywordMatcher matcher(options.keywords, options.use_regexp);
  const auto& packages = GetPackages();
  std::shared_ptr<ProgressNotification> progress;
  if (progress_notifications_) {
    progress = progress_notifications_->StartProgress(kRsRepoLoadingPrivateIndex, kRsRepoParsingIndex);
    progress->Progress(kRsRepoParsingIndex, 0, static_cast<int64_t>(packages.size()));
  }
  std::vector<std::shared_ptr<Json>> candidates;
  std::string text;
  for (size_t i = 0; i < packages.size(); ++i) {
    if (progress && (i + 1) % 1000 == 0) progress->SetProgress(static_cast<int64_t>(i + 1), -1);
    Json& entry = *packages[i];
    if (!IsSearchCandidate(JsonView(entry), options, matcher, EntryRules::kJson, text)) continue;
    for (const std::string_view key : kNewestMembers) entry.erase(key);
    candidates.push_back(packages[i]);
  }
  if (!options.newest_only && !options.add_newest_info && !options.obsolete_only) {
    if (progress) progress->Finish();
    return candidates;
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return CompareEntries(*a, *b) > 0; });
  std::vector<std::shared_ptr<Json>> result;
  const auto same_build = [&candidates](size_t i) {
    return ComparePackageKeys(JsonView(*candidates[i - 1]), JsonView(*candidates[i])) == 0;
  };
  GroupCandidates(candidates.size(), same_build, options, progress.get(), [&](size_t i, size_t newest) {
    Json& entry = *candidates[i];
    if (options.add_newest_info) {
      const JsonView newest_view(*candidates[newest]);
      const std::string newest_version(newest_view.Text(EntryMember::kVersion));
      const std::string newest_uuid(newest_view.Text(EntryMember::kPackageUuid));
      const std::string own_version(JsonView(entry).Text(EntryMember::kVersion));
      WriteNewestInfo(entry, newest_version, newest_uuid, own_version);
    }
    result.push_back(candidates[i]);
  });
  if (progress) progress->Finish();
  return result;
}

void KavoRepo::SearchPackagesDV(const SearchOptions& options, Json& output) {
  output = SearchPackagesList(options)->ToArray();
}

namespace {

// The result of a document-form search: entries of the index, made
// documents when read. Each found entry may carry the newest of its build.
class FoundEntries : public JsonItemSource {
 public:
  struct Found {
    DvRef ref;
    DvRef newest;
    bool with_newest = false;
  };
  FoundEntries(DvSource source, std::shared_ptr<const void> keep_alive, Json documents)
      : source_(source), keep_alive_(std::move(keep_alive)), documents_(std::move(documents)) {}

  std::vector<Found> found;

  size_t size() const override { return found.size(); }
  Json Item(size_t i) const override {
    const Found& f = found[i];
    Json entry = DvView(source_, f.ref).ToJson();
    for (const std::string_view key : kNewestMembers) entry.erase(key);
    if (f.with_newest) {
      const DvView newest(source_, f.newest);
      WriteNewestInfo(entry, newest.Text(EntryMember::kVersion), newest.Text(EntryMember::kPackageUuid),
                      DvView(source_, f.ref).Text(EntryMember::kVersion));
    }
    return entry;
  }
  // The text of Item(i), written from the mapped file's members: a search
  // that finds thousands of entries writes them without making each a
  // document.
  void AppendItemText(size_t i, std::string& out) const override {
    if (!source_.mapped) return JsonItemSource::AppendItemText(i, out);
    const Found& f = found[i];
    out += '{';
    const size_t written = source_.mapped->AppendMembersText(f.ref.record, out, kNewestMembers);
    if (f.with_newest) {
      const DvView newest(source_, f.newest);
      const std::string_view newest_version = newest.Text(EntryMember::kVersion);
      if (written > 0) out += ',';
      out += "\"newest_version\":";
      JsonAppendString(newest_version, out);
      out += ",\"newest_package_uuid\":";
      JsonAppendString(newest.Text(EntryMember::kPackageUuid), out);
      out += ",\"newest\":";
      out += DvView(source_, f.ref).Text(EntryMember::kVersion) == newest_version ? "true" : "false";
    }
    out += '}';
  }

 private:
  DvSource source_;
  std::shared_ptr<const void> keep_alive_;  // the store or the mapped file
  Json documents_;                          // the array SetPackagesDV gave
 public:
  const Json& documents() const { return documents_; }
};

// The records of `mapped` whose search text holds `keywords` without
// regard to letter case, in index order: one pass over the folded texts.
std::vector<DvRef> RecordsWithKeywords(const MappedPackagesIndex& mapped, std::string_view keywords) {
  std::string needle(keywords);
  for (char& c : needle) c = AsciiLower(c);
  std::vector<DvRef> refs;
  mapped.ForEachFoldedPiece([&](std::string_view texts, size_t offset) {
    size_t from = 0;
    while (from < texts.size()) {
      const void* hit = memmem(texts.data() + from, texts.size() - from, needle.data(), needle.size());
      if (!hit) break;
      const size_t at = static_cast<const char*>(hit) - texts.data();
      refs.push_back({nullptr, mapped.RecordAtKeywordOffset(offset + at)});
      // On to the next record's text: the NUL ends this one.
      const void* end = memchr(texts.data() + at, '\0', texts.size() - at);
      if (!end) break;
      from = static_cast<const char*>(end) - texts.data() + 1;
    }
  });
  return refs;
}

}  // namespace

std::shared_ptr<const JsonItemSource> KavoRepo::SearchPackagesList(const SearchOptions& options) {
  return WithDvIndex([&]() -> std::shared_ptr<const JsonItemSource> {
    const KeywordMatcher matcher(options.keywords, options.use_regexp);
    const RepoPackagesIndex* index = packages_dv_set_.is_array() ? nullptr : DvIndex();
    DvEntries entries = CollectDvEntries(packages_dv_set_, index);
    std::shared_ptr<const void> keep_alive;
    if (index) keep_alive = index->mapped ? std::shared_ptr<const void>(index->mapped) : index->store;
    auto result = std::make_shared<FoundEntries>(entries.source, keep_alive,
                                                 index ? Json() : packages_dv_set_);
    // DvRefs of a document array point into the list's own copy.
    if (!index) entries = CollectDvEntries(result->documents(), nullptr);
    const MappedPackagesIndex* mapped = entries.source.mapped;
    SearchOptions rest = options;
    if (mapped && !options.keywords.empty()) {
      if (matcher.plain() && options.keywords.find('\0') == std::string::npos) {
        entries.refs = RecordsWithKeywords(*mapped, options.keywords);
        rest.keywords.clear();
      } else {
        // An expression reads the search texts as they are.
        std::vector<DvRef> refs;
        for (const DvRef& ref : entries.refs) {
          if (matcher.Matches(mapped->Keywords(ref.record))) refs.push_back(ref);
        }
        entries.refs = std::move(refs);
        rest.keywords.clear();
      }
    }
    std::vector<DvRef> candidates;
    std::string text;
    for (size_t i = 0; i < entries.refs.size(); ++i) {
      if (IsSearchCandidate(entries.View(i), rest, matcher, EntryRules::kDocument, text)) {
        candidates.push_back(entries.refs[i]);
      }
    }
    const auto keep = [&](const DvRef& ref, const DvRef* newest) {
      // Every byte an item will read is checked now, while a damaged
      // binary form can still be built again.
      if (mapped) mapped->CheckRecord(ref.record);
      result->found.push_back({ref, newest ? *newest : DvRef(), newest != nullptr});
    };
    if (!options.newest_only && !options.add_newest_info && !options.obsolete_only) {
      for (const DvRef& ref : candidates) keep(ref, nullptr);
      return result;
    }
    SortEntries(entries, candidates, false);
    const DvSource source = entries.source;
    const auto same_build = [&](size_t i) {
      if (mapped) return mapped->Group(candidates[i - 1].record) == mapped->Group(candidates[i].record);
      return ComparePackageKeys(DvView(source, candidates[i - 1]), DvView(source, candidates[i])) == 0;
    };
    GroupCandidates(candidates.size(), same_build, options, nullptr, [&](size_t i, size_t newest) {
      keep(candidates[i], options.add_newest_info ? &candidates[newest] : nullptr);
    });
    return result;
  });
}

Json KavoRepo::SearchPackagesDVVariant(const SearchOptions& options) {
  Json output;
  SearchPackagesDV(options, output);
  return output;
}

}  // namespace kavo
