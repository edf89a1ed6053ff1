#pragma once
// Ordered lists of texts (option values, package attributes such as depends
// or locales, file lists, key orders) and the one set of operations on them.
// Every comparison here is exact: same bytes, letter case included, no
// trimming. Order is always kept; nothing sorts.

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

using StringArray = std::vector<std::string>;

// A read-only view of a list of texts, for parameters: accepts a
// StringArray, a braced list of literals ({"a", "b"}) or any contiguous
// array of std::string_view (such as a constexpr table). It refers to the
// caller's storage, so never keep one beyond the call it was passed to.
class TextList {
 public:
  TextList() = default;
  // The braced list's array lives until the end of the call's full
  // expression, which is as long as a parameter needs it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  TextList(std::initializer_list<std::string_view> items)
      : views_(items.begin()), size_(items.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  template <std::ranges::contiguous_range R>
    requires std::same_as<std::ranges::range_value_t<R>, std::string>
  TextList(const R& items) : strings_(std::ranges::data(items)), size_(std::ranges::size(items)) {}
  template <std::ranges::contiguous_range R>
    requires std::same_as<std::ranges::range_value_t<R>, std::string_view>
  TextList(const R& items) : views_(std::ranges::data(items)), size_(std::ranges::size(items)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const {
    return strings_ != nullptr ? std::string_view(strings_[i]) : views_[i];
  }
  // True when the list is (part of) the storage of `items`.
  bool RefersTo(const StringArray& items) const {
    return strings_ != nullptr && !items.empty() && strings_ >= items.data() &&
           strings_ < items.data() + items.size();
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const TextList* list, size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    const TextList* list_ = nullptr;
    size_t index_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

 private:
  const std::string* strings_ = nullptr;
  const std::string_view* views_ = nullptr;
  size_t size_ = 0;
};

// The operations below act on `items` like methods of the array; those that
// change it change the caller's variable in place. Indexes are 0-based, -1
// for none.

// First item, or the empty text for an empty array.
std::string First(const StringArray& items);
// Last item, or the empty text for an empty array.
std::string Last(const StringArray& items);
// Number of items.
int Count(const StringArray& items);
// Appends `text` unless `unique` is set and it is already there, or it is in
// `exclusions`; true when appended.
bool Add(StringArray& items, std::string_view text, bool unique, TextList exclusions = {});
// True when an item equals `text`.
bool Contains(const StringArray& items, std::string_view text);
// Index of the first item equal to `text`, -1 when none.
int IndexOf(const StringArray& items, std::string_view text);
// Removes the first item equal to `text` (every such item with `all`); true
// when the array changed.
bool Remove(StringArray& items, std::string_view text, bool all);
// Removes every item equal to one of `values` (the empty items when `values`
// is empty) and returns the array.
StringArray& Exclude(StringArray& items, TextList values);
// Removes every item equal to one of `values` and returns the array.
StringArray& RemoveValues(StringArray& items, TextList values);
// The items that equal an item of `other`, in the array's order (an item
// repeated in the array stands as often in the result).
StringArray Intersect(const StringArray& items, TextList other);
// The items with `separator` between consecutive ones; "" for no items.
std::string Join(const StringArray& items, std::string_view separator);
// Appends every value in order, repeats included.
void Extend(StringArray& items, TextList values);
// Appends, in order, each value the array does not hold at that moment.
void Union(StringArray& items, TextList values);
// True when both have the same items at the same indexes.
bool Equals(const StringArray& items, const StringArray& other);

// True when `text` equals one of `list` exactly.
bool StrIsOneOfExact(std::string_view text, TextList list);
// In A's order, each item of A once for every item of B equal to it.
StringArray StrArrayIntersect(const StringArray& a, const StringArray& b);
// -1, 0 or 1: item-wise byte order; a proper prefix is the smaller array.
int StrArrayCompare(const StringArray& a, const StringArray& b);

}  // namespace kavo
