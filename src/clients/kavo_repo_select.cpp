// Selection and search over the parsed index of a repository.
//
// The document forms work on the compact index (RepoPackagesIndex) and
// copy an entry into a JSON document only when it is handed out, so a
// search over tens of thousands of records costs one pass over the store.
// A document array given by SetPackagesDV stands in for the store.

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/strings.h"
#include "clients/kavo_repo.h"
#include "clients/package_request.h"
#include "clients/package_selection.h"
#include "packaging/package.h"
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

class DvView {
 public:
  DvView(const PackagesIndexStore* store, const DvRef& ref) : store_(store), ref_(ref) {
    if (ref.json) json_.emplace(*ref.json);
  }
  std::string_view Text(EntryMember member) const {
    return json_ ? json_->Text(member) : store_->GetText(ref_.record, EntryMemberName(member));
  }
  std::string_view Text(std::string_view key) const {
    return ref_.json ? JsonText(*ref_.json, key, scratch_) : store_->GetText(ref_.record, key);
  }
  Json ToJson() const { return ref_.json ? *ref_.json : store_->RecordToJson(ref_.record); }

 private:
  const PackagesIndexStore* store_;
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
template <typename ViewOf, typename Emit>
void GroupCandidates(size_t count, const ViewOf& view_of, const KavoRepo::SearchOptions& options,
                     ProgressNotification* progress, const Emit& emit) {
  if (progress) progress->Progress(kRsRepoFilteringIndex, 0, static_cast<int64_t>(count));
  size_t newest = 0;
  for (size_t i = 0; i < count; ++i) {
    if (progress && (i + 1) % 100 == 0) progress->SetProgress(static_cast<int64_t>(i + 1), -1);
    const int c = i == 0 ? -1 : ComparePackageKeys(view_of(i - 1), view_of(i));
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
  const PackagesIndexStore* store = nullptr;
  std::vector<DvRef> refs;
  DvView View(size_t i) const { return DvView(store, refs[i]); }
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
  entries.store = index->store.get();
  entries.refs.reserve(index->kept.size());
  for (const uint32_t record : index->kept) entries.refs.push_back({nullptr, record});
  return entries;
}

}  // namespace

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
  std::sort(result.begin(), result.end(),
            [](const auto& a, const auto& b) { return CompareEntries(*a, *b) > 0; });
  return result;
}

bool KavoRepo::SelectPackagesDV(const PackageRequest& request, Json& output) {
  std::lock_guard lock(mutex_);
  output = Json::array();
  DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
  std::vector<DvRef> matched;
  for (size_t i = 0; i < entries.refs.size(); ++i) {
    if (MatchesEntryView(request, entries.View(i), EntryRules::kDocument)) matched.push_back(entries.refs[i]);
  }
  const PackagesIndexStore* store = entries.store;
  std::sort(matched.begin(), matched.end(), [store](const DvRef& a, const DvRef& b) {
    return CompareEntries(DvView(store, a), DvView(store, b)) < 0;
  });
  for (const DvRef& ref : matched) output.push_back(DvView(store, ref).ToJson());
  return !output.empty();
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
  return result;
}

std::shared_ptr<Json> KavoRepo::GetPackageEntry(const std::string& package, const PackageRequest* request) {
  std::lock_guard lock(mutex_);
  GetPackageEntryList(package, nullptr);  // builds the name map
  if (!selection_ || !selection_->name_map) return nullptr;
  const auto it = selection_->name_map->find(package);
  if (it == selection_->name_map->end()) return nullptr;
  for (const std::shared_ptr<Json>& entry : it->second) {
    if (!request || request->MatchesEntry(*entry)) return entry;
  }
  return nullptr;
}

const Json& KavoRepo::IndexPackagesByName() {
  std::lock_guard lock(mutex_);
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
  const PackagesIndexStore* store = entries.store;
  for (const std::string_view name : names) {
    std::vector<DvRef>& refs = by_name[name];
    std::sort(refs.begin(), refs.end(), [store](const DvRef& a, const DvRef& b) {
      return CompareEntries(DvView(store, a), DvView(store, b)) > 0;
    });
    Json list = Json::array();
    for (const DvRef& ref : refs) list.push_back(DvView(store, ref).ToJson());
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
  for (const Json& entry : *it) {
    if (!entry.is_object()) continue;
    if (!request || request->MatchesEntryDV(entry)) {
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
  std::lock_guard lock(mutex_);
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
  output = DvView(index ? index->store.get() : nullptr, it->second).ToJson();
  return true;
}

Json KavoRepo::GetPackageByUUIDVariant(const std::string& uuid) {
  Json output;
  GetPackageByUUIDDV(uuid, output);
  return output;
}

bool KavoRepo::GetLatestPackageVersion(const std::string& version_key, std::string& version) {
  std::lock_guard lock(mutex_);
  version.clear();
  SelectionCaches& caches = Selection();
  if (!caches.newest_versions) {
    DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
    std::unordered_map<std::string, std::string> map;
    for (size_t i = 0; i < entries.refs.size(); ++i) {
      const DvView view = entries.View(i);
      const std::string_view v = view.Text(EntryMember::kVersion);
      auto [it, added] = map.try_emplace(PackageVersionKey(view, true), v);
      if (!added && CompareVersion(it->second, v, -1, true) < 0) it->second = std::string(v);
    }
    if (entries.refs.empty()) return false;
    caches.newest_versions = std::move(map);
  }
  const auto it = caches.newest_versions->find(version_key);
  if (it == caches.newest_versions->end()) return false;
  version = it->second;
  return true;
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
  const auto view_of = [&candidates](size_t i) { return JsonView(*candidates[i]); };
  GroupCandidates(candidates.size(), view_of, options, progress.get(), [&](size_t i, size_t newest) {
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
  std::lock_guard lock(mutex_);
  output = Json::array();
  const KeywordMatcher matcher(options.keywords, options.use_regexp);
  DvEntries entries = CollectDvEntries(packages_dv_set_, DvIndex());
  std::vector<DvRef> candidates;
  std::string text;
  for (size_t i = 0; i < entries.refs.size(); ++i) {
    if (IsSearchCandidate(entries.View(i), options, matcher, EntryRules::kDocument, text)) {
      candidates.push_back(entries.refs[i]);
    }
  }
  const PackagesIndexStore* store = entries.store;
  const auto copy_of = [store](const DvRef& ref) {
    Json entry = DvView(store, ref).ToJson();
    for (const std::string_view key : kNewestMembers) entry.erase(key);
    return entry;
  };
  if (!options.newest_only && !options.add_newest_info && !options.obsolete_only) {
    for (const DvRef& ref : candidates) output.push_back(copy_of(ref));
    return;
  }
  std::sort(candidates.begin(), candidates.end(), [store](const DvRef& a, const DvRef& b) {
    return CompareEntries(DvView(store, a), DvView(store, b)) > 0;
  });
  const auto view_of = [&](size_t i) { return DvView(store, candidates[i]); };
  GroupCandidates(candidates.size(), view_of, options, nullptr, [&](size_t i, size_t newest) {
    Json entry = copy_of(candidates[i]);
    if (options.add_newest_info) {
      const DvView newest_view = view_of(newest);
      WriteNewestInfo(entry, newest_view.Text(EntryMember::kVersion), newest_view.Text(EntryMember::kPackageUuid),
                      view_of(i).Text(EntryMember::kVersion));
    }
    output.push_back(std::move(entry));
  });
}

Json KavoRepo::SearchPackagesDVVariant(const SearchOptions& options) {
  Json output;
  SearchPackagesDV(options, output);
  return output;
}

}  // namespace kavo
