/*
 * Implements list operations on an array of strings, all with exact, case-sensitive comparison.
 * Most searches go through IndexOf or StrIsOneOfExact and scan linearly. The functions that change
 * an array by a list first ask whether the list refers to that array; if so, they call themselves
 * once more with a copy, and the copy no longer refers to it.
 */
#include "base/string_array.h"

#include <algorithm>

#include "base/strings.h"

namespace kavo {

namespace {

// A list that may be (part of) the array being changed is copied first, so
// that removing or appending items cannot pull the values from under us.
StringArray CopyOf(TextList values) { return StringArray(values.begin(), values.end()); }

}  // namespace

std::string First(const StringArray& items) { return items.empty() ? std::string() : items.front(); }

std::string Last(const StringArray& items) { return items.empty() ? std::string() : items.back(); }

int Count(const StringArray& items) { return static_cast<int>(items.size()); }

// Returns false and leaves the array unchanged when the text is a duplicate under `unique` or is
// in `exclusions`.
bool Add(StringArray& items, std::string_view text, bool unique, TextList exclusions) {
  if (unique && Contains(items, text)) return false;
  if (!exclusions.empty() && StrIsOneOfExact(text, exclusions)) return false;
  items.emplace_back(text);
  return true;
}

bool Contains(const StringArray& items, std::string_view text) { return IndexOf(items, text) >= 0; }

// Gives the first match; Contains relies on -1 meaning "not found".
int IndexOf(const StringArray& items, std::string_view text) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == text) return static_cast<int>(i);
  return -1;
}

bool Remove(StringArray& items, std::string_view text, bool all) {
  // `text` may be one of the items: keep our own copy while items move.
  const std::string value(text);
  if (!all) {
    auto it = std::find(items.begin(), items.end(), value);
    if (it == items.end()) return false;
    items.erase(it);
    return true;
  }
  return std::erase(items, value) > 0;
}

StringArray& Exclude(StringArray& items, TextList values) {
  if (values.RefersTo(items)) {
    const StringArray copy = CopyOf(values);
    return Exclude(items, copy);
  }
  // An empty list does not mean "nothing to do" here: it removes the empty strings. RemoveValues
  // with an empty list changes nothing.
  if (values.empty()) {
    std::erase_if(items, [](const std::string& item) { return item.empty(); });
  } else {
    std::erase_if(items, [&](const std::string& item) { return StrIsOneOfExact(item, values); });
  }
  return items;
}

StringArray& RemoveValues(StringArray& items, TextList values) {
  if (values.RefersTo(items)) {
    const StringArray copy = CopyOf(values);
    return RemoveValues(items, copy);
  }
  for (std::string_view value : values) Remove(items, value, true);
  return items;
}

// Keeps the order and the duplicates of `items`; repeats in `other` have no effect.
StringArray Intersect(const StringArray& items, TextList other) {
  StringArray result;
  for (const std::string& item : items)
    if (StrIsOneOfExact(item, other)) result.push_back(item);
  return result;
}

std::string Join(const StringArray& items, std::string_view separator) { return StrJoin(separator, items); }

void Extend(StringArray& items, TextList values) {
  if (values.RefersTo(items)) {
    const StringArray copy = CopyOf(values);
    return Extend(items, copy);
  }
  items.reserve(items.size() + values.size());
  for (std::string_view value : values) items.emplace_back(value);
}

void Union(StringArray& items, TextList values) {
  if (values.RefersTo(items)) {
    const StringArray copy = CopyOf(values);
    return Union(items, copy);
  }
  // Contains sees the items appended so far, so a value repeated in the list is added once.
  // Duplicates already in the array stay.
  for (std::string_view value : values)
    if (!Contains(items, value)) items.emplace_back(value);
}

bool Equals(const StringArray& items, const StringArray& other) { return items == other; }

bool StrIsOneOfExact(std::string_view text, TextList list) {
  for (std::string_view item : list)
    if (item == text) return true;
  return false;
}

// Unlike Intersect, this emits an item once per match in `b`: {"x","x"} with {"x","x"} gives four
// entries, not two.
StringArray StrArrayIntersect(const StringArray& a, const StringArray& b) {
  StringArray result;
  for (const std::string& item : a) {
    const auto matches = std::count(b.begin(), b.end(), item);
    for (std::ptrdiff_t i = 0; i < matches; ++i) result.push_back(item);
  }
  return result;
}

// Returns -1, 0 or 1. The first differing item decides; if there is none, the shorter array comes
// first, so {"a"} is less than {"a","b"}.
int StrArrayCompare(const StringArray& a, const StringArray& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // std::string compares bytes as unsigned values, the order we want.
    const int c = a[i].compare(b[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace kavo
