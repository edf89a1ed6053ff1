#include "base/packages_index_store.h"

#include <bit>
#include <memory>
#include <utility>

namespace kavo {

class PackagesIndexStore::Builder : public PackagesIndexSink {
 public:
  explicit Builder(PackagesIndexStore& store) : store_(store) { store_.record_starts_.push_back(0); }

  void Put(std::string_view key, const PackagesIndexValue& value) override {
    Field field;
    field.key = store_.KeyId(key);
    field.kind = static_cast<uint8_t>(value.kind);
    if (value.kind == PackagesIndexValue::kInteger) {
      field.data = std::bit_cast<uint64_t>(value.integer);
    } else if (value.kind == PackagesIndexValue::kText) {
      field.length = static_cast<uint32_t>(value.text.size());
      if (value.in_source) {
        field.data = static_cast<uint64_t>(value.text.data() - store_.text_.data());
      } else if (const std::string_view arena = store_.arena_;
                 !arena.empty() && value.text.data() >= arena.data() &&
                 value.text.data() + value.text.size() <= arena.data() + arena.size()) {
        // A member copied from another of the record (the localized
        // description) shares its bytes.
        field.data = static_cast<uint64_t>(value.text.data() - arena.data());
        field.in_arena = true;
      } else {
        field.data = store_.arena_.size();
        field.in_arena = true;
        store_.arena_.append(value.text);
      }
    }
    auto& fields = store_.fields_;
    for (size_t i = store_.record_starts_.back(); i < fields.size(); ++i) {
      if (fields[i].key == field.key) {
        fields[i] = field;
        return;
      }
    }
    fields.push_back(field);
  }

  std::optional<PackagesIndexValue> Find(std::string_view key) const override {
    const auto it = store_.key_ids_.find(key);
    if (it == store_.key_ids_.end()) return std::nullopt;
    const auto& fields = store_.fields_;
    for (size_t i = store_.record_starts_.back(); i < fields.size(); ++i) {
      if (fields[i].key == it->second) return store_.ValueOf(fields[i]);
    }
    return std::nullopt;
  }

  void CloseRecord() override { store_.record_starts_.push_back(static_cast<uint32_t>(store_.fields_.size())); }

 private:
  PackagesIndexStore& store_;
};

void PackagesIndexStore::Load(std::string text, PackagesIndexForm form, std::string_view repo_name,
                              std::string_view repo_url, std::string_view language,
                              ProgressNotification* progress) {
  text_ = std::move(text);
  form_ = form;
  arena_.clear();
  keys_.clear();
  key_ids_.clear();
  fields_.clear();
  record_starts_.clear();
  try {
    Builder builder(*this);
    ParsePackagesIndexInto(builder, form, text_, repo_name, repo_url, language, progress);
  } catch (...) {
    text_.clear();
    arena_.clear();
    fields_.clear();
    record_starts_.clear();
    throw;
  }
  fields_.shrink_to_fit();
  record_starts_.shrink_to_fit();
  arena_.shrink_to_fit();
}

uint32_t PackagesIndexStore::KeyId(std::string_view key) {
  if (const auto it = key_ids_.find(key); it != key_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(keys_.size());
  keys_.emplace_back(key);  // a deque: the views of the map stay valid
  key_ids_.emplace(keys_.back(), id);
  return id;
}

PackagesIndexValue PackagesIndexStore::ValueOf(const Field& field) const {
  switch (field.kind) {
    case PackagesIndexValue::kInteger:
      return PackagesIndexValue::Integer(std::bit_cast<int64_t>(field.data));
    case PackagesIndexValue::kText: {
      const std::string& base = field.in_arena ? arena_ : text_;
      return PackagesIndexValue::Text(std::string_view(base).substr(field.data, field.length), !field.in_arena);
    }
    default:
      return PackagesIndexValue::Null();
  }
}

std::optional<PackagesIndexValue> PackagesIndexStore::Get(size_t record, std::string_view key) const {
  if (record >= size()) return std::nullopt;
  const auto it = key_ids_.find(key);
  if (it == key_ids_.end()) return std::nullopt;
  for (uint32_t i = record_starts_[record]; i < record_starts_[record + 1]; ++i) {
    if (fields_[i].key == it->second) return ValueOf(fields_[i]);
  }
  return std::nullopt;
}

std::string_view PackagesIndexStore::GetText(size_t record, std::string_view key) const {
  const auto value = Get(record, key);
  if (!value || value->kind != PackagesIndexValue::kText) return {};
  return value->text;
}

Json PackagesIndexStore::RecordToJson(size_t record) const {
  Json result = Json::object();
  if (record >= size()) return result;
  auto& storage = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
  storage.reserve(record_starts_[record + 1] - record_starts_[record]);
  for (uint32_t i = record_starts_[record]; i < record_starts_[record + 1]; ++i) {
    const PackagesIndexValue value = ValueOf(fields_[i]);
    Json v;
    if (value.kind == PackagesIndexValue::kInteger) {
      v = value.integer;
    } else if (value.kind == PackagesIndexValue::kText) {
      v = std::string(value.text);
    }
    storage.emplace_back(keys_[fields_[i].key], std::move(v));
  }
  return result;
}

size_t PackagesIndexStore::MemoryBytes() const {
  return text_.capacity() + arena_.capacity() + fields_.capacity() * sizeof(Field) +
         record_starts_.capacity() * sizeof(uint32_t);
}

}  // namespace kavo
