#pragma once
// Sets that gain a member with every entry of an export (the names met so
// far in a paged search, the keys of a document): one flat table of slots
// for all members instead of a node each, so that a hundred thousand
// entries cost a few megabytes, not tens.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// 32-bit values (hashes of names), each kept once.
class HashValueSet {
 public:
  // True when `value` was not in the set (it is now).
  bool Insert(uint32_t value);
  size_t size() const { return size_; }
  void Clear();

 private:
  void Grow();

  // 0 marks a free slot; the value 0 itself is kept apart.
  std::vector<uint32_t> slots_;
  bool has_zero_ = false;
  size_t size_ = 0;
};

// Texts, each kept once, exactly: one after another in one buffer, found
// through a table of their positions. Fewer than 2^32 of them (ELdap
// beyond).
class TextSet {
 public:
  // True when `text` was not in the set (it is now).
  bool Insert(std::string_view text);
  bool Contains(std::string_view text) const;
  size_t size() const { return ends_.size(); }

 private:
  struct Slot {
    uint32_t hash = 0;   // the low bits of the text's hash
    uint32_t index = 0;  // the text's number plus one; 0: a free slot
  };
  std::string_view Text(size_t index) const;
  // The slot of `text`, or the free slot where it goes.
  size_t Find(std::string_view text, uint32_t hash) const;
  void Grow();

  std::string texts_;
  std::vector<size_t> ends_;  // where each text ends in texts_
  std::vector<Slot> slots_;
};

}  // namespace kavo
