/*
 * Checks the NDR reader and writer byte by byte, against wire images written out in hex. Valid
 * data goes through the writer, is compared with its image and, for strings and SIDs, is read
 * back. Malformed data goes through the reader alone, and the exact exception message is compared,
 * with "" standing for no exception. Small local records drive the pointer and serialisation
 * templates, whose sizes must agree with the bytes they write. Readers keep references to their
 * input and memory context, so both are declared before them.
 */
#include "directory/ndr.h"

#include <gtest/gtest.h>

#include "fixtures/odj/odj_fixtures.h"
#include "platform/errors.h"

namespace kavo {
namespace {

using namespace std::string_literals;
using testing::HexBytes;
using testing::ThrownMessage;

// Builds the header with the writer itself, so the rows that use it show that the reader accepts
// what the writer emits. The hex rows pin the bytes independently.
std::string HeaderOf(uint32_t length) {
  NdrPackContext pack;
  pack.WriteTypeHeader(length);
  return pack.Data();
}

TEST(Ndr, TypeHeaderChecks) {
  struct Row {
    std::string input;
    std::string error;
  };
  // Row two declares exactly the 8 bytes that follow, and the later row with 9 declares one too
  // many; together they fix the limit. The 12-byte row fails in the bounded read, before any field
  // is judged, hence the different message.
  const Row rows[] = {
      {HeaderOf(0), ""},
      {HeaderOf(8) + std::string(8, '\0'), ""},
      {HexBytes("01100800cccccccc00000000"), "NDR context out of bounds"},  // shorter than 16 bytes
      {HeaderOf(9) + std::string(8, '\0'), "Invalid Custom NDR Header at 0x0"},  // longer than what follows
      {HexBytes("01000800cccccccc0000000000000000"), "Invalid Custom NDR Header at 0x0"},  // big-endian
      {HexBytes("02100800cccccccc0000000000000000"), "Invalid Custom NDR Header at 0x0"},  // version 2
      {HexBytes("01100800cccccccd0000000000000000"), "Invalid Custom NDR Header at 0x0"},  // filler
      {HexBytes("01100800cccccccc0000000001000000"), "Invalid Custom NDR Header at 0x0"},  // last filler
  };
  for (const Row& r : rows) {
    MemoryContext memory;
    NdrUnpackContext context(r.input, memory);
    EXPECT_EQ(ThrownMessage([&] { context.ReadTypeHeader(); }), r.error) << ::testing::PrintToString(r.input);
  }
  // The offset in the message is where the header starts.
  const std::string nested = std::string(4, '\0') + HexBytes("01000800cccccccc0000000000000000");
  MemoryContext memory;
  NdrUnpackContext context(nested, memory);
  // Moves the position to 4. The message must give that start, not 20, where the position would be
  // once the 16 header bytes are read.
  context.ReadUInt32();
  EXPECT_EQ(ThrownMessage([&] { context.ReadTypeHeader(); }), "Invalid Custom NDR Header at 0x4");
}

TEST(Ndr, StringsBothWays) {
  struct Row {
    std::u16string text;
    std::string wire;
    std::u16string read_back;
  };
  // "AB" makes L = 3 with its NUL, which is odd, so a pad unit follows: 12 + 6 + 2 = 20 bytes.
  // "ABC" makes L = 4 and needs no pad: 12 + 8 = 20. The `s` suffix matters where a NUL is
  // embedded; a plain literal would be cut at it.
  const Row rows[] = {
      {u"AB", HexBytes("03000000" "00000000" "03000000" "410042000000" "0000"), u"AB\0\0"s},
      {u"ABC", HexBytes("04000000" "00000000" "04000000" "4100420043000000"), u"ABC\0"s},
      {u"", HexBytes("01000000" "00000000" "01000000" "0000" "0000"), u"\0\0"s},
      {u"AB\0CD"s, HexBytes("03000000" "00000000" "03000000" "410042000000" "0000"), u"AB\0\0"s},  // up to the NUL
  };
  for (const Row& r : rows) {
    NdrPackContext pack;
    pack.WriteString(r.text);
    EXPECT_EQ(pack.Data(), r.wire);
    // NdrCustomType writes the body length before the body, from the computed size alone, so a
    // size that differed from the bytes written would make a wrong header.
    EXPECT_EQ(NdrStringSize(r.text), r.wire.size());
    MemoryContext memory;
    NdrUnpackContext context(r.wire, memory);
    std::u16string text;
    context.ReadString(text);
    EXPECT_EQ(text, r.read_back);
    // The position must also be past the pad unit, or the next field would be read two bytes
    // early.
    EXPECT_EQ(context.Offset(), r.wire.size());
  }
}

TEST(Ndr, HostileStringsAreRefusedBeforeAnythingIsSized) {
  struct Row {
    std::string wire;
    std::string error;
  };
  // In the first row 0x7FFFFFFF is odd, so the body would take 0x80000000 units, or 0x100000000
  // bytes. That is 0 in 32 bits, so the bounds check only holds if the size is computed in 64.
  const Row rows[] = {
      // ActualCount 0x7FFFFFFF with 4 bytes left: nothing of 4 GiB is allocated.
      {HexBytes("ffffff7f" "00000000" "ffffff7f" "41004200"), "NDR context out of bounds"},
      {HexBytes("02000000" "00000000" "03000000" "410042000000"),
       "Invalid NDR string at 0x0: offset 0, count 3 of 2"},  // ActualCount above MaximumCount
      {HexBytes("03000000" "01000000" "02000000" "41000000"),
       "Invalid NDR string at 0x0: offset 1, count 2 of 3"},  // an offset
      {HexBytes("03000000" "00000000" "03000000" "4100"), "NDR context out of bounds"},  // cut text
      {HexBytes("03000000" "00000000"), "NDR context out of bounds"},
  };
  for (const Row& r : rows) {
    MemoryContext memory;
    NdrUnpackContext context(r.wire, memory);
    std::u16string text;
    EXPECT_EQ(ThrownMessage([&] { context.ReadString(text); }), r.error);
    // The caller's string must be untouched too, which shows that it was not resized before the
    // refusal.
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(memory.Count(), 0u);
  }
}

Sid TestSid(std::vector<uint32_t> subs) {
  Sid sid;
  sid.revision = 1;
  // The authority is big-endian, so 5 sits in the last byte and prints as the "5" of "S-1-5".
  sid.identifier_authority = {0, 0, 0, 0, 0, 5};
  sid.sub_authorities = std::move(subs);
  return sid;
}

TEST(Ndr, SidOfFourSubAuthorities) {
  const Sid sid = TestSid({21, 1, 2, 3});
  NdrPackContext pack;
  pack.WriteSid(sid);
  EXPECT_EQ(pack.Data(), HexBytes("04000000" "0104000000000005" "15000000" "01000000" "02000000" "03000000"));
  // 8 + 4 x 4 = 24. The wire image has 28 bytes because the conformance count in front is not part
  // of this size.
  EXPECT_EQ(NdrSidSize(&sid), 24u);
  EXPECT_EQ(NdrSidSize(nullptr), 0u);
  MemoryContext memory;
  NdrUnpackContext context(pack.Data(), memory);
  // The result lies in a block of `memory` and is valid only as long as that context holds it.
  const Sid* read = context.ReadSid();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, sid);
  EXPECT_EQ(SidToText(*read), "S-1-5-21-1-2-3");
}

TEST(Ndr, HostileSidsAreRefused) {
  struct Row {
    std::string wire;
    std::string error;
  };
  // Room for 255 sub-authorities, so that the first two rows fail on the limit of 15 and not for
  // want of input. In the third row the message shows the conformance count twice although the
  // SID's own byte is 255.
  const std::string room(4 * 255, '\0');
  const Row rows[] = {
      {HexBytes("10000000" "0110000000000005") + room, "Invalid NDR SID at 0x0: 16 sub-authorities for 16"},
      {HexBytes("ff000000" "01ff000000000005") + room, "Invalid NDR SID at 0x0: 255 sub-authorities for 255"},
      {HexBytes("ffffffff" "01ff000000000005") + room, "Invalid NDR SID at 0x0: 4294967295 sub-authorities for 4294967295"},
      // The SID says 5 sub-authorities where its conformance count gave room for 1.
      {HexBytes("01000000" "0105000000000005" "15000000") + room, "Invalid NDR SID at 0x0: 5 sub-authorities for 1"},
      {HexBytes("02000000" "0102000000000005" "15000000"), "NDR context out of bounds"},
  };
  for (const Row& r : rows) {
    MemoryContext memory;
    NdrUnpackContext context(r.wire, memory);
    EXPECT_EQ(ThrownMessage([&] { context.ReadSid(); }), r.error);
  }
  // A count byte below the conformance count keeps only its own count.
  MemoryContext memory;
  // The wire has room for two sub-authorities but the SID claims one. All 4 + 8 + 8 = 20 bytes are
  // consumed while 22, the second value, is dropped.
  const std::string fewer = HexBytes("02000000" "0101000000000005" "15000000" "16000000");
  NdrUnpackContext context(fewer, memory);
  EXPECT_EQ(*context.ReadSid(), TestSid({21}));
  EXPECT_EQ(context.Offset(), fewer.size());
}

// A record with two pointers and a nested serialisation between them, to
// see the referent numbering.
struct Leaf {
  uint32_t value = 0;
  // NdrPointer checks this many bytes against the remaining input before it allocates the record.
  static constexpr uint32_t kFixedSize = 4;
  void Unpack(NdrUnpackContext& context, NdrPhases phases) {
    if (phases & kNdrPhaseScalars) value = context.ReadUInt32();
  }
  void Pack(NdrPackContext& context, NdrPhases phases) const {
    if (phases & kNdrPhaseScalars) context.WriteUInt32(value);
  }
  uint64_t Size(NdrPhases phases) const { return (phases & kNdrPhaseScalars) ? 4 : 0; }
};

struct Outer {
  NdrPointer<Leaf> first, second, third;
  static constexpr uint32_t kFixedSize = 12;
  void Pack(NdrPackContext& context, NdrPhases phases) const {
    first.Pack(context, phases);
    second.Pack(context, phases);
    // The nested serialisation is written whole, deferred data included, at its place among the
    // fixed fields. That is why it runs with both phases inside the outer scalar phase.
    if (phases & kNdrPhaseScalars) NdrCustomType<NdrPointer<Leaf>>::Pack(context, first, kNdrPhaseAll);
    third.Pack(context, phases);
  }
  uint64_t Size(NdrPhases phases) const {
    return first.Size(phases) + second.Size(phases) + third.Size(phases) +
           NdrCustomType<NdrPointer<Leaf>>::Size(first, phases);
  }
};

TEST(Ndr, ReferentsRestartInANestedSerialisation) {
  Leaf leaf{7};
  Outer outer;
  outer.first.value = &leaf;
  outer.second.value = &leaf;
  outer.third.value = &leaf;
  NdrPackContext pack;
  // Only the fixed part is packed, so the single 07000000 comes from the nested copy. The third
  // outer pointer gets 0x20008, continuing after 0x20004 as if the nested pointer had not been
  // counted.
  outer.Pack(pack, kNdrPhaseScalars);
  EXPECT_EQ(pack.Data(), HexBytes("00000200" "04000200"                                  // outer
                                  "01100800cccccccc" "08000000" "00000000" "00000200" "07000000"  // nested
                                  "08000200"));                                         // outer again
  // Three referents of 4 bytes, plus a 16-byte header and an 8-byte body that needs no padding:
  // 36.
  EXPECT_EQ(pack.Size(), outer.Size(kNdrPhaseScalars));
  NdrPackContext null_pointer;
  // A null pointer costs four zero bytes and uses up no referent number.
  NdrPointer<Leaf>{}.Pack(null_pointer, kNdrPhaseAll);
  EXPECT_EQ(null_pointer.Data(), HexBytes("00000000"));
  EXPECT_EQ(null_pointer.ReferentCount(), 0u);
}

// A record whose body has a chosen size.
struct Filler {
  std::string bytes;
  static constexpr uint32_t kFixedSize = 0;
  void Unpack(NdrUnpackContext& context, NdrPhases) { context.Read(bytes.size()); }
  // The phases are ignored, so this record must be packed in one call with both; two calls would
  // write the bytes twice.
  void Pack(NdrPackContext& context, NdrPhases) const { context.WriteBytes(bytes.data(), bytes.size()); }
  uint64_t Size(NdrPhases) const { return bytes.size(); }
};

TEST(Ndr, BodyIsPaddedToEightBytes) {
  // 52 leaves 4 over a multiple of 8 and gets 4 bytes of padding, 1 gets 7, while 56 and 0 get
  // none. The outer modulo in Padding is what turns 8 into 0 for the last two.
  for (const auto& [body, declared] : {std::pair{52u, 56u}, {56u, 56u}, {0u, 0u}, {1u, 8u}}) {
    const Filler filler{std::string(body, 'x')};
    NdrPackContext pack;
    NdrCustomType<Filler>::Pack(pack, filler, kNdrPhaseAll);
    EXPECT_EQ(pack.Data(), HeaderOf(declared) + filler.bytes + std::string(declared - body, '\0'));
    EXPECT_EQ(NdrCustomType<Filler>::Size(filler, kNdrPhaseAll), 16 + declared);
    // A serialisation belongs entirely to the scalar phase, so the deferred phase must add nothing
    // or it would be counted twice.
    EXPECT_EQ(NdrCustomType<Filler>::Size(filler, kNdrPhaseDeferred), 0u);
  }
}

TEST(Ndr, WindowBoundsNestedReads) {
  const std::string data(16, 'x');
  MemoryContext memory;
  NdrUnpackContext context(data, memory);
  {
    NdrUnpackContext::Window window(context, 4);
    EXPECT_EQ(context.Remaining(), 4u);
    context.ReadUInt32();
    EXPECT_EQ(ThrownMessage([&] { context.ReadByte(); }), "NDR context out of bounds");
  }
  // The failed read left the position at 4, and the end of the scope restored the limit to 16.
  EXPECT_EQ(context.Remaining(), 12u);
  // One byte more than the 12 that remain. The constructor throws, so no destructor runs to
  // restore a limit; the exact fit of 3 x 4 bytes below shows that the limit is still 16.
  EXPECT_EQ(ThrownMessage([&] { NdrUnpackContext::Window window(context, 13); }), "NDR context out of bounds");
  EXPECT_EQ(ThrownMessage([&] { context.Seek(17); }), "NDR context out of bounds");
  EXPECT_EQ(ThrownMessage([&] { context.CheckCount(0x7FFFFFFF, 20); }), "NDR context out of bounds");
  EXPECT_EQ(ThrownMessage([&] { context.CheckCount(3, 4); }), "");
}

TEST(Ndr, MemoryContextOwnsEveryBlock) {
  MemoryContext memory;
  EXPECT_EQ(memory.AllocZero<Leaf>(0), nullptr);
  EXPECT_EQ(memory.Alloc(0), nullptr);
  Leaf* leaves = memory.AllocZero<Leaf>(3);
  EXPECT_EQ(leaves[2].value, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.Copy("abc")), 3), "abc");
  // The two requests for nothing created no block; only the three leaves and the copy count.
  EXPECT_EQ(memory.Count(), 2u);
  memory.Free();
  EXPECT_EQ(memory.Count(), 0u);
}

TEST(Ndr, GuidAndSidTexts) {
  Guid guid;
  EXPECT_EQ(GuidToText(guid), "");
  guid.bytes.fill(0xFF);
  EXPECT_EQ(GuidToText(guid), "");
  // The first three groups come out byte-reversed (E0 04 25 3F gives 3f2504e0), the last eight
  // bytes in wire order.
  guid.bytes = {0xE0, 0x04, 0x25, 0x3F, 0x89, 0x4F, 0xD3, 0x11, 0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01};
  EXPECT_EQ(GuidToText(guid), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

  EXPECT_EQ(SidToText(Sid{}), "");
  Sid big = TestSid({32, 544});
  EXPECT_EQ(SidToText(big), "S-1-5-32-544");
  // 0x123400000001 does not fit in 32 bits, which switches the authority from decimal to
  // hexadecimal.
  big.identifier_authority = {0x12, 0x34, 0, 0, 0, 1};
  EXPECT_EQ(SidToText(big), "S-1-0x123400000001-32-544");
}

}  // namespace
}  // namespace kavo
