/*
 * Keeps distinct hash values or texts in flat tables searched by linear probing. A table starts at
 * 64 slots and doubles, so its size stays a power of two and a mask picks the first slot.
 * Insertion grows the table before it probes, which leaves free slots to end each search. Texts
 * lie in one buffer, and their slots hold a hash and a number instead of a pointer, so the buffer
 * may move.
 */
#include "directory/member_sets.h"

#include <functional>

#include "platform/ldap_api.h"

namespace kavo {
namespace {

// Slots are added when more than half would be taken: a search then ends
// after a step or two.
constexpr size_t kFirstSlots = 64;

// Counts the member about to come: with 64 slots the 32nd still fits (64 > 64 is false), the 33rd
// makes the table grow. An empty table is crowded too, so the first insertion allocates it.
bool Crowded(size_t members, size_t slots) { return (members + 1) * 2 > slots; }

uint32_t HashOf(std::string_view text) { return static_cast<uint32_t>(std::hash<std::string_view>()(text)); }

}  // namespace

// --- HashValueSet ---

bool HashValueSet::Insert(uint32_t value) {
  if (value == 0) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  if (Crowded(size_, slots_.size())) Grow();
  const size_t mask = slots_.size() - 1;
  // With 64 slots, 64 and 128 both start at slot 0; the second one moves on to slot 1.
  for (size_t at = value & mask;; at = (at + 1) & mask) {
    if (slots_[at] == value) return false;
    if (slots_[at] == 0) {
      slots_[at] = value;
      ++size_;
      return true;
    }
  }
}

void HashValueSet::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  has_zero_ = false;
  size_ = 0;
}

void HashValueSet::Grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (const uint32_t value : old) {
    if (value == 0) continue;
    size_t at = value & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = value;
  }
}

// --- TextSet ---

std::string_view TextSet::Text(size_t index) const {
  const size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(texts_).substr(begin, ends_[index] - begin);
}

// Needs a table with a free slot, or the search would not end; Contains tests for an empty table
// first, and Insert grows it.
size_t TextSet::Find(std::string_view text, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index == 0) return at;
    if (slot.hash == hash && Text(slot.index - 1) == text) return at;
  }
}

bool TextSet::Contains(std::string_view text) const {
  return !slots_.empty() && slots_[Find(text, HashOf(text))].index != 0;
}

bool TextSet::Insert(std::string_view text) {
  // Must come before Find, because growing would invalidate the slot reference.
  if (Crowded(ends_.size(), slots_.size())) Grow();
  const uint32_t hash = HashOf(text);
  Slot& slot = slots_[Find(text, hash)];
  if (slot.index != 0) return false;
  if (ends_.size() >= UINT32_MAX) throw ELdap("More than 4294967294 distinct names in one export");
  texts_.append(text);
  ends_.push_back(texts_.size());
  slot = {hash, static_cast<uint32_t>(ends_.size())};
  return true;
}

void TextSet::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == 0) continue;
    // The stored hash gives the new place without reading the text again.
    size_t at = slot.hash & mask;
    while (slots_[at].index != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace kavo
