#pragma once
// NDR type serialisation (version 1), to the extent the offline
// domain-join data needs it: little-endian primitives, 32-bit referent ids
// of full pointers, conformant arrays, strings and SIDs, GUIDs, and the
// 16-byte header of a type serialisation. Each structure is processed in
// two phases: its fixed part (scalars and the referent ids of its
// pointers), then the deferred data its pointers refer to.
//
// This encoding inserts no alignment padding anywhere but the one pad unit
// of a string with an odd count (which keeps every string body a multiple
// of four bytes) and the padding of a serialisation's body to eight bytes.
//
// The reader works on hostile bytes. Every read is bounded by the input
// (or by the window of a nested serialisation), and every block it
// allocates is checked first against what remains of the input, so a
// decode never allocates more than a small multiple of its input. Errors
// are kavo::Exception with the messages of resources/djoin_messages.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// Phase flags handed to every Unpack, Pack and Size.
using NdrPhases = uint32_t;
inline constexpr NdrPhases kNdrPhaseScalars = 1;
inline constexpr NdrPhases kNdrPhaseDeferred = 2;
inline constexpr NdrPhases kNdrPhaseAll = kNdrPhaseScalars | kNdrPhaseDeferred;

// A GUID as its 16 bytes on the wire: Data1 (32-bit), Data2 and Data3
// (16-bit, all little-endian) and the 8 bytes of Data4.
struct Guid {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Lower-case 8-4-4-4-12 hexadecimal, the first three groups read as
// little-endian numbers; "" for a GUID of all 0x00 or all 0xFF bytes.
std::string GuidToText(const Guid& guid);

// A security identifier. Its sub-authority count is sub_authorities.size().
struct Sid {
  uint8_t revision = 0;
  std::array<uint8_t, 6> identifier_authority{};  // big-endian 48-bit value
  std::vector<uint32_t> sub_authorities;
  friend bool operator==(const Sid&, const Sid&) = default;
};

// More sub-authorities than a SID can hold; the reader refuses them.
inline constexpr uint32_t kMaxSidSubAuthorities = 15;

// "S-1-5-21-1-2-3": revision, authority (decimal, or "0x" and 12 hex
// digits when it does not fit in 32 bits) and the sub-authorities; "" for
// an empty SID (revision 0, authority 0, no sub-authorities).
std::string SidToText(const Sid& sid);

// The 16-byte header of a type serialisation: 01 10 08 00 CC CC CC CC, the
// length of the body (padding included), 00 00 00 00.
struct NdrCommonTypeHeader {
  uint8_t version = 0;
  uint8_t endianness = 0;
  uint16_t common_header_length = 0;
  uint32_t filler = 0;
};
struct NdrPrivateTypeHeader {
  uint32_t object_buffer_length = 0;
  uint32_t filler = 0;
};
struct NdrPrivateHeader {
  NdrCommonTypeHeader common;
  NdrPrivateTypeHeader private_header;
};
inline constexpr uint32_t kNdrTypeHeaderSize = 16;

// Owns every block a decode (or the writer's data builder) allocates. The
// records point into these blocks, which live until Free or the end of the
// context; one context serves one decode on one thread.
class MemoryContext {
 public:
  MemoryContext() = default;
  MemoryContext(const MemoryContext&) = delete;
  MemoryContext& operator=(const MemoryContext&) = delete;

  // Number of blocks held.
  size_t Count() const { return blocks_.size(); }
  // A new block of `count` value-initialised T (zero-filled records);
  // nullptr for 0.
  template <typename T>
  T* AllocZero(size_t count = 1) {
    if (count == 0) return nullptr;
    auto block = std::make_unique<ArrayBlock<T>>(std::make_unique<T[]>(count));
    T* items = block->items.get();
    blocks_.push_back(std::move(block));
    return items;
  }
  // A new block of `size` bytes whose content the caller writes; nullptr
  // for 0.
  uint8_t* Alloc(size_t size);
  // A copy of `bytes` in a new block; nullptr for no bytes.
  uint8_t* Copy(std::string_view bytes);
  // Releases every block at once.
  void Free() { blocks_.clear(); }

 private:
  struct Block {
    virtual ~Block() = default;
  };
  template <typename T>
  struct ArrayBlock final : Block {
    explicit ArrayBlock(std::unique_ptr<T[]> owned) : items(std::move(owned)) {}
    std::unique_ptr<T[]> items;
  };
  std::vector<std::unique_ptr<Block>> blocks_;
};

// The reader: a position in hostile input.
class NdrUnpackContext {
 public:
  NdrUnpackContext(std::string_view data, MemoryContext& memory);

  // Position (0-based) and size of the whole input.
  uint64_t Offset() const { return offset_; }
  uint64_t Size() const { return data_.size(); }
  // Bytes between the position and the end of the current window.
  uint64_t Remaining() const { return limit_ - offset_; }
  MemoryContext& Memory() { return memory_; }

  // The next `n` bytes; raises "NDR context out of bounds" when they are
  // not all inside the window.
  const uint8_t* Read(uint64_t n);
  uint8_t ReadByte();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  uint32_t ReadReferent() { return ReadUInt32(); }
  Guid ReadGuid();
  // A conformant SID: its count (at most 15), then 8 + 4 x count bytes
  // whose own sub-authority count may not exceed it.
  Sid* ReadSid();
  // A string body: MaximumCount, Offset (must be 0), ActualCount A (at
  // most MaximumCount), then A + (A mod 2) code units, all kept: the
  // terminating NUL and the pad unit stay in `text`.
  void ReadString(std::u16string& text);
  // `count` raw bytes copied into a block of the memory context.
  uint8_t* ReadBytes(uint32_t count);
  // The header of a type serialisation; "Invalid Custom NDR Header at 0x%x"
  // (the header's offset) when its first 8 bytes, its last filler or its
  // length (more than what follows it in the window) are wrong.
  NdrPrivateHeader ReadTypeHeader();

  // Moves to `offset`, which must lie inside the window.
  void Seek(uint64_t offset);
  // Raises "NDR context out of bounds" unless `count` elements of at least
  // `wire_size` bytes each fit in what remains: the check made before
  // anything is allocated for them.
  void CheckCount(uint64_t count, uint64_t wire_size) const;
  // Raises unless an array's conformance count covers its record's count
  // field, which is what its consumers walk by.
  void CheckConformance(uint32_t conformance, uint32_t count_field) const;

  // Limits reads to the `length` bytes from the position for the life of
  // the object: a nested serialisation stays inside its declared size, so
  // no byte is decoded twice.
  class Window {
   public:
    Window(NdrUnpackContext& context, uint64_t length);
    ~Window() { context_.limit_ = saved_limit_; }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

   private:
    NdrUnpackContext& context_;
    uint64_t saved_limit_;
  };

 private:
  std::string_view data_;
  uint64_t offset_ = 0;
  uint64_t limit_ = 0;
  MemoryContext& memory_;
};

// The writer: appends to a growing buffer.
class NdrPackContext {
 public:
  const std::string& Data() const { return data_; }
  std::string TakeData() { return std::move(data_); }
  uint64_t Size() const { return data_.size(); }
  // Non-null pointers written so far in the current type serialisation.
  uint64_t ReferentCount() const { return referent_count_; }
  void SetReferentCount(uint64_t count) { referent_count_ = count; }
  void Reserve(size_t size) { data_.reserve(size); }

  void WriteBytes(const void* source, size_t n);
  void WriteZeros(size_t n);
  void WriteByte(uint8_t value);
  void WriteUInt16(uint16_t value);
  void WriteUInt32(uint32_t value);
  void WriteGuid(const Guid& guid);
  void WriteTypeHeader(uint32_t object_buffer_length);
  // 0 for a null pointer, else 0x20000 | 4 x n for the n-th non-null
  // pointer of this serialisation.
  void WriteReferent(bool non_null);
  // The sub-authority count as the conformance count, then the SID.
  void WriteSid(const Sid& sid);
  // MaximumCount = ActualCount = L (the units before the first NUL, plus
  // one), Offset 0, the L units, and a zero unit when L is odd.
  void WriteString(std::u16string_view text);

 private:
  std::string data_;
  uint64_t referent_count_ = 0;
};

// Bytes of a SID without its conformance count: 8 + 4 x sub-authorities;
// 0 for none.
uint64_t NdrSidSize(const Sid* sid);
// Bytes WriteString writes for `text`.
uint64_t NdrStringSize(std::u16string_view text);
// Code units of `text` before its first NUL.
size_t NdrTextLength(std::u16string_view text);

// A full pointer to one T. Between the two phases of unpacking only the
// referent read from the wire is set.
template <typename T>
struct NdrPointer {
  T* value = nullptr;
  uint32_t referent = 0;

  void Unpack(NdrUnpackContext& context, NdrPhases phases) {
    if (phases & kNdrPhaseScalars) referent = context.ReadReferent();
    if ((phases & kNdrPhaseDeferred) && referent != 0) {
      context.CheckCount(1, T::kFixedSize);
      value = context.Memory().template AllocZero<T>();
      value->Unpack(context, kNdrPhaseAll);
    }
  }
  void Pack(NdrPackContext& context, NdrPhases phases) const {
    if (phases & kNdrPhaseScalars) context.WriteReferent(value != nullptr);
    if ((phases & kNdrPhaseDeferred) && value != nullptr) value->Pack(context, kNdrPhaseAll);
  }
  uint64_t Size(NdrPhases phases) const {
    uint64_t size = (phases & kNdrPhaseScalars) ? 4 : 0;
    if ((phases & kNdrPhaseDeferred) && value != nullptr) size += value->Size(kNdrPhaseAll);
    return size;
  }
  static constexpr uint32_t kFixedSize = 4;
};

// The complete type serialisation of one T (a record or an NdrPointer of
// one): header, body, zero padding of the body to a multiple of 8.
template <typename T>
struct NdrCustomType {
  // Reads the header and the body; the padding is not read (callers that
  // continue after a nested serialisation set the position themselves).
  static void Unpack(NdrUnpackContext& context, T& value, NdrPhases phases) {
    if (!(phases & kNdrPhaseScalars)) return;
    context.ReadTypeHeader();
    value.Unpack(context, kNdrPhaseAll);
  }
  static uint64_t Size(const T& value, NdrPhases phases) {
    if (!(phases & kNdrPhaseScalars)) return 0;
    const uint64_t body = value.Size(kNdrPhaseAll);
    return kNdrTypeHeaderSize + body + Padding(body);
  }
  // Referent ids restart at 0x20000 inside the serialisation; the
  // enclosing one continues its own numbering afterwards.
  static void Pack(NdrPackContext& context, const T& value, NdrPhases phases) {
    if (!(phases & kNdrPhaseScalars)) return;
    const uint64_t body = value.Size(kNdrPhaseAll);
    const uint64_t padding = Padding(body);
    context.WriteTypeHeader(static_cast<uint32_t>(body + padding));
    const uint64_t saved = context.ReferentCount();
    context.SetReferentCount(0);
    value.Pack(context, kNdrPhaseAll);
    context.WriteZeros(padding);
    context.SetReferentCount(saved);
  }
  static uint64_t Padding(uint64_t body) { return (8 - body % 8) % 8; }
};

}  // namespace kavo
