/*
 * Holds ReadZipLayout to both sides of its contract: archives it must accept, with their names and
 * gapless member ranges, and archives it must refuse, with a fragment of the reason expected.
 * Archives built byte by byte go in through LayoutOf, which serves a string in memory as if it
 * were a file. What is accepted is then handed to outside programs, so that an acceptance counts
 * only when they agree on it. A further test lets zip and CPython write the archives, and the last
 * one goes through ZipReader on a file. The shell commands need unzip, bsdtar, zip and
 * /usr/bin/python3 on the machine.
 */
#include "platform/zip_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/zip.h"
#include "support/byte_builders.h"
#include "support/raw_zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::DeflateStored;
using testing::ExtraField;
using testing::Le16;
using testing::Le32;
using testing::Le64;
using testing::RawZipBytes;
using testing::RawZipMember;
using testing::RawZipOptions;
using testing::UnicodePathExtra;

// Runs the walk over an archive held in memory. A refusal leaves as the EZipLayoutError that
// ReadZipLayout throws, and its message names the archive "test.zip", which the refusal test below
// relies on. The reader only borrows `bytes`; the layout returned owns its strings and keeps no
// reference to them.
ZipLayout LayoutOf(const std::string& bytes) {
  return ReadZipLayout(
      [&](uint64_t offset, uint64_t length, std::string& out) {
        // The offset is tested first so that the subtraction cannot wrap, whereas offset + length
        // could for a huge length taken from a header. With 22 bytes, offset 20 and length 5, 22 -
        // 20 = 2 is less than 5 and the read fails. Without this test substr would quietly return
        // the 2 bytes, and a cut-off archive would look whole. Zero bytes at the very end are a
        // valid read.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        out = bytes.substr(offset, length);
        return true;
      },
      bytes.size(), "test.zip");
}

// Keeps the order of the central directory and any repeated name, so comparing the result checks
// order and count as well as the names.
std::vector<std::string> NamesOf(const ZipLayout& layout) {
  std::vector<std::string> names;
  for (const ZipLayoutMember& member : layout.members) names.push_back(member.name);
  return names;
}

// `content` as a deflated member, with or without a data descriptor.
RawZipMember Deflated(const std::string& name, const std::string& content, bool descriptor = false) {
  // `data` stays the plain content while `compressed` carries the deflate stream, since the
  // headers need the size and CRC of the first and the size of the second.
  return {.name = name, .data = content, .compressed = DeflateStored(content), .descriptor = descriptor};
}

// A stored member "a.txt" holding "x", then "trap.bin" whose content is a
// central entry for "a.txt" and an end record pointing at it: a second
// archive a reader may take for the real one.
std::string WithSecondEndRecord() {
  // The sum counts up to the content of trap.bin: a.txt's local header (30), its name (5) and its
  // data (1), then trap.bin's local header (30) and its name (8), which makes 74. It holds only
  // while both members are written without extra fields, and it has to change with either name or
  // with the first content.
  constexpr uint32_t kTrapData = 30 + 5 + 1 + 30 + 8;  // where trap.bin's content begins
  // The entry repeats the real "a.txt": the CRC of "x", both sizes 1, and, as its last field,
  // local header offset 0, where that member really begins. A reader that followed this directory
  // would find a valid member, not a broken one.
  std::string fake = Le32(0x02014b50) + Le16(20) + Le16(20) + Le16(0) + Le16(0) + Le32(0) +
                     Le32(testing::Crc32("x")) + Le32(1) + Le32(1) + Le16(5) + Le16(0) + Le16(0) + Le16(0) +
                     Le16(0) + Le32(0) + Le32(0) + "a.txt";
  // Taken before the end record is appended, because it must cover the directory alone: 46 fixed
  // bytes and the 5 of the name, 51 in all.
  const uint32_t fake_size = static_cast<uint32_t>(fake.size());
  // One entry, 51 bytes, at offset 74: the false directory ends at 125, exactly where this end
  // record begins. The offset counts from the start of the outer archive, so the record is
  // consistent with its place in the file and cannot be dismissed for a wrong offset.
  fake += Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(1) + Le16(1) + Le32(fake_size) + Le32(kTrapData) + Le16(0);
  // trap.bin has to be stored, not deflated, so that the false records stand in the archive byte
  // for byte.
  return RawZipBytes({{.name = "a.txt", .data = "x"}, {.name = "trap.bin", .data = fake}});
}

// The names Info-ZIP's unzip tests and bsdtar lists reading the archive
// from a pipe, front to back: both must find exactly `names`.
void ExpectEveryReaderReads(const std::string& bytes, const std::vector<std::string>& names) {
  // Both programs are given a path in a shell command, so the archive has to exist as a file
  // first. The path stands between single quotes there and must not contain one itself.
  testing::TempDir dir;
  const std::string path = dir / "a.zip";
  testing::WriteFile(path, bytes);
  std::string output;
  // For unzip only the exit status counts; its error output is merged in so that a failure shows
  // what it complained about. A mismatch here does not stop the function, so the bsdtar check
  // still runs.
  EXPECT_EQ(testing::RunCommand("unzip -tqq '" + path + "' 2>&1", &output), 0) << output;
  // Cleared so that nothing unzip printed can reach the exact comparison at the end.
  output.clear();
  // The listing is compared byte for byte, so the locale is fixed to UTF-8 for the names outside
  // ASCII instead of being left to the machine. A failed command ends only this function, since
  // there is no listing to compare; the calling test goes on with its next case.
  ASSERT_EQ(testing::RunCommand("LC_ALL=C.UTF-8 bsdtar -tf - < '" + path + "'", &output), 0) << output;
  std::string expected;
  // One line for each name, as bsdtar lists them: "a.txt" and "b/c.txt" become "a.txt\nb/c.txt\n".
  // A member missing, added or out of order therefore fails the comparison.
  for (const std::string& name : names) expected += name + "\n";
  EXPECT_EQ(output, expected);
}

// Each archive has to pass four readings: the layout walk, libzip through ZipReader, unzip and
// bsdtar. A refusal throws out of the loop, so the cases after it do not run.
TEST(ZipLayout, OneReadingAccepted) {
  struct Case {
    std::string label;
    std::string bytes;
    // The names expected, in the order of the central directory, folders with their trailing "/".
    std::vector<std::string> names;
  };
  // Stored later as the last member, this archive brings an end record of its own inside the outer
  // one. Unlike the trap above, its offsets count from its own start: its end record puts the
  // directory at 45 (30 + 9 + 6), while in the outer archive, where its bytes begin at 71, that
  // directory stands at 116.
  const std::string inner = RawZipBytes({{.name = "inner.txt", .data = "nested"}});
  // What Info-ZIP's zip and others write to date a file: the local Unix
  // times field holds the times its flags name, the central one the
  // modification time alone.
  const std::string ntfs = ExtraField(0x000a, Le32(0) + Le16(1) + Le16(24) + std::string(24, '\x01'));
  // Flags 3 name two times, so the local field holds 1 + 4 + 4 = 9 bytes. The NTFS field after it
  // has four zero bytes, then attribute 1 with its length 24 and three times of 8 bytes each.
  const std::string local_times = ExtraField(0x5455, "\x03" + Le32(1700000000) + Le32(1700000000)) + ntfs;
  // The same flags byte 3 with a single time, 5 bytes: in a central entry the flags tell what the
  // local field holds, so the second time they name is rightly absent here.
  const std::string central_times = ExtraField(0x5455, "\x03" + Le32(1700000000)) + ntfs;
  // In the external attributes the Unix mode fills the upper 16 bits and the MS-DOS attributes the
  // low byte, hence (040755 << 16) | 0x10 for a folder that is marked in both. "Version needed" is
  // ten times the version in its low byte: 45 is 4.5, and 0x0314 is 2.0 (0x14 = 20) with system 3,
  // Unix, in the high byte. Flag 0x0800 marks a name as UTF-8.
  const std::vector<Case> cases = {
      {"written by libzip",
       testing::ZipFixtureBytes({{"KAVO/control", "package: tool\n"},
                                 {"doc/", ""},
                                 {"big.bin", std::string(100000, 'z')},
                                 {"small.txt", "s", 0100644, true}}),
       {"KAVO/control", "doc/", "big.bin", "small.txt"}},
      {"stored members", RawZipBytes({{.name = "a.txt", .data = "aa"}, {.name = "b/c.txt", .data = ""}}),
       {"a.txt", "b/c.txt"}},
      // What CPython's zipfile writes to a stream it cannot seek.
      {"deflated with data descriptors",
       RawZipBytes({Deflated("d.txt", "streamed", true), Deflated("empty.txt", "", true), {.name = "e", .data = "e"}}),
       {"d.txt", "empty.txt", "e"}},
      {"zip64", RawZipBytes({{.name = "big.txt", .data = "64", .zip64 = true}}, {.zip64_end = true}), {"big.txt"}},
      {"zip64 with a 64-bit data descriptor",
       RawZipBytes({{.name = "z.txt", .data = "zz", .compressed = DeflateStored("zz"), .descriptor = true, .zip64 = true}},
                   {.zip64_end = true}),
       {"z.txt"}},
      // The signature where a descriptor has none to confuse: a deflated
      // member ends with its stream, a stored one without a descriptor at
      // its size.
      {"a descriptor's signature in data a reader ends otherwise",
       RawZipBytes({{.name = "plain.bin", .data = "a" + Le32(0x08074b50) + "b"},
                    Deflated("deflated.bin", "c" + Le32(0x08074b50), true)}),
       {"plain.bin", "deflated.bin"}},
      {"UTF-8 name flagged", RawZipBytes({{.name = "caf\xc3\xa9.txt", .data = "c", .flags = 0x0800}}),
       {"caf\xc3\xa9.txt"}},
      {"times in extra fields",
       RawZipBytes({{.name = "t.txt", .data = "t", .central_extra = central_times, .local_extra = local_times}}),
       {"t.txt"}},
      {"modes without a type, as CPython's zipfile writes them",
       RawZipBytes({{.name = "m.txt", .data = "m", .external_attributes = 0600u << 16},
                    {.name = "d/", .data = "", .external_attributes = 0}}),
       {"m.txt", "d/"}},
      {"folder entries", RawZipBytes({{.name = "d/", .data = "", .external_attributes = (040755u << 16) | 0x10}}),
       {"d/"}},
      // CPython's writestr deflates even a folder: the empty stream.
      {"a folder deflated to nothing",
       RawZipBytes({{.name = "f/", .data = "", .compressed = std::string("\x03\x00", 2),
                     .external_attributes = (040755u << 16) | 0x10}}),
       {"f/"}},
      {"made on MS-DOS",
       RawZipBytes({{.name = "a.txt", .data = "a", .external_attributes = 0x21, .made_by_system = 0},
                    {.name = "d/", .data = "", .external_attributes = 0x10, .made_by_system = 0}}),
       {"a.txt", "d/"}},
      {"deflate level flags", RawZipBytes({{.name = "9", .data = "9", .flags = 0x0002}, {.name = "1", .data = "1", .flags = 0x0004}}),
       {"9", "1"}},
      // The low byte is the version; the high one names the system that
      // made it.
      {"version needed 0x0314", RawZipBytes({{.name = "v", .data = "v", .version_needed = 0x0314}}), {"v"}},
      {"version needed 4.5", RawZipBytes({{.name = "v", .data = "v", .version_needed = 45}}), {"v"}},
      {"a semicolon not followed by digits alone", RawZipBytes({{.name = "a;b.txt", .data = "a"}}), {"a;b.txt"}},
      {"plain comment", RawZipBytes({{.name = "a", .data = "a"}}, {.comment = "built on a Tuesday"}), {"a"}},
      {"a zip stored as the last member", RawZipBytes({{.name = "a", .data = "a"}, {.name = "inner.zip", .data = inner}}),
       {"a", "inner.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ZipLayout layout = LayoutOf(c.bytes);
    EXPECT_EQ(NamesOf(layout), c.names);
    // Ranges follow one another up to the central directory.
    uint64_t expected = 0;
    // For the case "stored members" the first member takes 30 + 5 + 2 = 37 bytes and the second 30
    // + 7 + 0 = 37, so the headers have to be at 0 and 37 and the central directory at 74. A gap
    // or an overlap between two members breaks the first comparison at the later one.
    for (const ZipLayoutMember& member : layout.members) {
      EXPECT_EQ(member.header_offset, expected);
      expected = member.end_offset;
    }
    // Closes the chain: the loop alone would miss bytes between the last member and the central
    // directory.
    EXPECT_EQ(expected, layout.central_directory_offset);
    // And libzip reads the very same members, and so do Info-ZIP's unzip
    // and a streaming reader.
    EXPECT_EQ(NamesOf(ZipReader::OpenMemory(c.bytes, "test.zip").ReadLayout()), c.names);
    ExpectEveryReaderReads(c.bytes, c.names);
  }
}

// Each archive must be refused with an EZipLayoutError, and for the reason its case is about. Most
// cases add one odd member to an otherwise good archive, so that nothing else in it can cause the
// refusal.
TEST(ZipLayout, HostileArchivesRefused) {
  struct Case {
    std::string label;
    std::string bytes;
    // A part of the expected Reason(), not the whole of it. An empty one is found in every text,
    // so such a case asks only that the archive be refused, as for a truncated file, where several
    // reasons would do.
    std::string reason;
  };
  // The good members that most cases build on. Without extra fields, data.txt fills bytes 0 to 44
  // (30 + 8 + 7) and KAVO/control bytes 45 to 97 (30 + 12 + 11).
  const std::vector<RawZipMember> genuine = {{.name = "data.txt", .data = "payload"},
                                             {.name = "KAVO/control", .data = "package: x\n"}};
  // The truncated cases depend on these sizes: cutting 30 bytes takes the 22-byte end record and 8
  // bytes of the directory, and keeping 60 stops inside the second local header.
  const std::string archive = RawZipBytes(genuine);
  // Its first member equals the one in `archive`, the second is the intruder. Appended to
  // `archive`, its end record is the last one in the file, yet the directory offset it gives, 87
  // (45 + 42), still counts from its own start and so misses the directory.
  const std::string evil = RawZipBytes({{.name = "data.txt", .data = "payload"}, {.name = "setup.py", .data = "evil"}});
  // The local header and body of an unsigned setup.py.
  const std::string hidden = evil.substr(30 + 8 + 7, 30 + 8 + 4);
  // The extra member goes last, after the two good ones, in a fresh copy of the list, so no case
  // affects another.
  auto with_member = [&](RawZipMember extra) {
    std::vector<RawZipMember> members = genuine;
    members.push_back(std::move(extra));
    return RawZipBytes(members);
  };
  // A member whose external attributes are `attributes`.
  auto with_attributes = [&](const std::string& name, uint32_t attributes) {
    // A name ending with "/" gets no content, because a folder holding a byte would be refused for
    // that and the attributes would go untested.
    return with_member({.name = name, .data = name.ends_with('/') ? "" : "x", .external_attributes = attributes});
  };
  const std::string notes = "harmless\n";
  // Used whole for the descriptor cases, followed by more bytes for a stream that ends early, and
  // cut by its last 2 bytes for one that never ends.
  const std::string deflated_notes = DeflateStored(notes);
  const std::string crc = Le32(testing::Crc32(notes));
  // The two sizes in the order a data descriptor gives them, compressed first. The 9 is the length
  // of `notes`, eight letters and a newline, and has to change with it.
  const std::string sizes32 = Le32(static_cast<uint32_t>(deflated_notes.size())) + Le32(9);
  // The same values as 64-bit fields: a signed descriptor then takes 4 + 4 + 16 = 24 bytes instead
  // of 4 + 4 + 8 = 16.
  const std::string sizes64 = Le64(deflated_notes.size()) + Le64(9);
  // Zeros, as the real sizes come only in the descriptor. What matters is that the field is there,
  // since its presence alone makes a reader expect the 64-bit width.
  const std::string zip64_local = ExtraField(0x0001, Le64(0) + Le64(0));
  // A deflated member whose descriptor is `descriptor`.
  auto with_descriptor = [&](const std::string& descriptor, const std::string& local_extra = {}) {
    RawZipMember member = Deflated("notes.txt", notes, true);
    member.descriptor_bytes = descriptor;
    member.local_extra = local_extra;
    return with_member(member);
  };
  // The NTFS field without its four leading bytes, which the cases put in front. One case then
  // adds "PK" and makes the field 34 bytes instead of 32; the other replaces the first two bytes,
  // the attribute's number, through substr(2).
  const std::string ntfs_times = Le16(1) + Le16(24) + std::string(24, '\x01');
  // Byte ranges in the reasons include both ends: the 7 bytes of "MZ-stub" are "bytes 0 to 6".
  // Versions and attributes are packed as in the accepted cases, so 50 reads as 5.0, 0x0214 names
  // system 2 and 0x0b14 system 11. A byte that is not valid text appears as "?" in the quoted
  // name, as in "d?ta.txt".
  const std::vector<Case> cases = {
      {"a second zip appended", archive + evil, "its central directory does not end where its end records begin"},
      {"bytes after the end", RawZipBytes(genuine, {.after = "junk"}),
       "bytes follow its end-of-central-directory record"},
      {"a zip in the comment", RawZipBytes(genuine, {.comment = evil}), ""},
      {"a local header in the comment", RawZipBytes(genuine, {.comment = std::string("see PK\x03\x04", 8)}),
       "its comment holds a zip record"},
      {"bytes before the first member", RawZipBytes(genuine, {.before = "MZ-stub"}),
       "bytes 0 to 6 belong to no member"},
      {"a member hidden before the central directory", RawZipBytes(genuine, {.between = hidden}),
       ", after member \"KAVO/control\", belong to no member"},
      {"two entries for one local header", with_member({.name = "setup.py", .data = "payload", .points_at = 0}),
       "member \"setup.py\": its bytes overlap or come before those of the member before it"},
      {"local header names another member", with_member({.name = "setup.py", .data = "x", .local_name = "data.txz"}),
       "member \"setup.py\": its local header names \"data.txz\""},
      {"local header with other flags", with_member({.name = "x", .data = "x", .local_flags = 0x0800}),
       "its local header has other flags"},
      {"local header needing another version", with_member({.name = "x", .data = "x", .local_version_needed = 10}),
       "member \"x\": its local header needs another version to extract it"},

      // What a streaming reader cannot end where the central directory
      // does: a stored member with a descriptor, which it ends at the
      // first descriptor in its data and reads a setup.py after.
      {"a stored member with a data descriptor",
       with_member({.name = "notes.txt",
                    .data = notes + Le32(0x08074b50) + crc + Le32(9) + Le32(9) + hidden,
                    .descriptor = true}),
       "member \"notes.txt\": it is stored with a data descriptor, whose end a streaming reader cannot find"},
      {"a stored member with an unsigned descriptor",
       with_member({.name = "notes.txt", .data = notes, .descriptor = true, .descriptor_bytes = crc + Le32(9) + Le32(9)}),
       "it is stored with a data descriptor"},
      {"a descriptor without its signature", with_descriptor(crc + sizes32),
       "member \"notes.txt\": its data descriptor has no signature, which a streaming reader looks for"},
      {"a 64-bit descriptor without a local zip64 field", with_descriptor(Le32(0x08074b50) + crc + sizes64),
       "member \"notes.txt\": its 32-bit data descriptor, as its local zip64 field makes it, does not repeat"},
      {"a 32-bit descriptor with a local zip64 field", with_descriptor(Le32(0x08074b50) + crc + sizes32, zip64_local),
       "its 64-bit data descriptor, as its local zip64 field makes it, does not repeat"},
      {"bytes after a descriptor", with_descriptor(Le32(0x08074b50) + crc + sizes32 + "??"),
       "after member \"notes.txt\", belong to no member"},
      {"a member after a deflate stream's end",
       with_member({.name = "n.txt", .data = notes, .compressed = deflated_notes + hidden}),
       "member \"n.txt\": bytes follow the end of its deflate stream"},
      {"a deflate stream without its end",
       with_member({.name = "n.txt", .data = notes, .compressed = deflated_notes.substr(0, deflated_notes.size() - 2)}),
       "member \"n.txt\": its deflate stream has no end marker"},
      {"a deflated member larger than it says",
       with_member({.name = "n.txt", .data = notes, .compressed = deflated_notes, .declared_size = 4}),
       "member \"n.txt\": its content is larger than the 4 bytes its headers declare"},
      {"a stored member of another CRC", with_member({.name = "n.txt", .data = notes, .declared_crc = 0x12345678}),
       "member \"n.txt\": its content's CRC-32 is "},
      {"an empty member whose CRC is not 0", with_member({.name = "e.txt", .data = "", .declared_crc = 0x12345678}),
       "member \"e.txt\": it is empty, yet its CRC-32 is 0x12345678, not 0"},
      {"a folder entry that holds bytes",
       with_member({.name = "KAVO/", .data = hidden, .external_attributes = 040755u << 16}),
       "member \"KAVO/\": it is a folder, yet it is not empty with CRC 0"},
      {"a folder entry deflated into more than an empty stream",
       with_member({.name = "sub/", .data = "", .compressed = DeflateStored(""), .external_attributes = 040755u << 16}),
       "member \"sub/\": it is a folder, yet it is not empty with CRC 0"},
      {"a folder entry of two deflated bytes that are not the empty stream",
       with_member({.name = "sub/", .data = "", .compressed = std::string("\x03\x80", 2), .external_attributes = 040755u << 16}),
       "member \"sub/\": it is a folder, yet its data is not the empty deflate stream"},

      // Names every reader must read alike.
      {"Unicode path naming another name",
       with_member({.name = "setup.py", .data = "x", .central_extra = UnicodePathExtra("data.txt", "setup.py")}),
       "member \"setup.py\": its central entry's extra fields hold a Unicode path (0x7075)"},
      {"Unicode path naming the name itself",
       with_member({.name = "a.txt", .data = "x", .local_extra = UnicodePathExtra("a.txt", "a.txt")}),
       "its local header's extra fields hold a Unicode path (0x7075)"},
      {"UTF-8 name not flagged", with_member({.name = "caf\xc3\xa9.txt", .data = "x"}),
       "readers decode it differently"},
      {"code page 437 name", with_member({.name = "d\x80ta.txt", .data = "x"}),
       "member \"d?ta.txt\": its name has bytes above 0x7F and is not flagged UTF-8"},
      {"flagged UTF-8 name that is not", with_member({.name = "caf\xe9.txt", .data = "x", .flags = 0x0800}),
       "its name is flagged UTF-8 but is not"},
      {"a UTF-8 name made on MS-DOS",
       with_member({.name = "data/\xc3\xa9t\xc3\xa9.txt", .data = "x", .flags = 0x0800, .made_by_system = 0}),
       "member \"data/\xc3\xa9t\xc3\xa9.txt\": its name has bytes above 0x7F and it was made on system 0, not Unix"},
      {"a UTF-8 name made on Windows NT", with_member({.name = "\xc3\xa9", .data = "x", .flags = 0x0800, .made_by_system = 11}),
       "made on system 11, not Unix"},
      {"a VMS version number", with_member({.name = "setup.py;1", .data = "x"}),
       "member \"setup.py;1\": its name ends with \";\" and digits, which unzip drops"},
      {"a bare semicolon at the end", with_member({.name = "setup.py;", .data = "x"}), "which unzip drops"},
      {"NUL in a name", with_member({.name = std::string("set\0up.py", 9), .data = "x"}), "holds a NUL byte"},

      // Header fields every reader must read alike.
      {"encrypted member", with_member({.name = "x", .data = "x", .flags = 0x0001}), "it is encrypted"},
      {"patched data (flag bit 5)", with_member({.name = "x", .data = "x", .flags = 0x0020}),
       "member \"x\": its general-purpose flags 0x0020 are none a zip writer sets"},
      {"a reserved flag", with_member({.name = "x", .data = "x", .flags = 0x1000}), "its general-purpose flags 0x1000"},
      {"version 5.0 needed", with_member({.name = "x", .data = "x", .version_needed = 50}),
       "member \"x\": the version needed to extract it, 5.0, is more than stored, deflated and zip64 members need"},
      {"version 4.6 needed", with_member({.name = "x", .data = "x", .version_needed = 46}), "4.6, is more than"},
      {"version needed naming VMS", with_member({.name = "x", .data = "x", .version_needed = 0x0214}),
       "names the system 2 (VMS), on which unzip asks before extracting it"},
      {"version needed naming another system", with_member({.name = "x", .data = "x", .version_needed = 0x0b14}),
       "names the system 11, not the one that made it"},
      {"a character device", with_attributes("x", 0020644u << 16),
       "member \"x\": its attributes make it a character device, not a regular file"},
      {"a block device", with_attributes("x", 0060644u << 16), "a block device"},
      {"a FIFO", with_attributes("x", 0010644u << 16), "a FIFO"},
      {"a socket", with_attributes("x", 0140644u << 16), "a socket"},
      {"a symbolic link", with_attributes("x", 0120777u << 16), "a symbolic link"},
      {"a file whose mode says folder", with_attributes("x", 0040755u << 16),
       "its attributes make it a folder, not a regular file"},
      {"a folder whose mode says file", with_attributes("d/", 0100644u << 16),
       "its attributes make it a regular file, not a folder"},
      {"setuid", with_attributes("x", 0104755u << 16), "its attributes set the setuid, setgid or sticky bit"},
      {"setgid folder", with_attributes("d/", 0042755u << 16), "setuid, setgid or sticky"},
      {"sticky", with_attributes("x", 0101644u << 16), "setuid, setgid or sticky"},
      {"the MS-DOS folder bit on a file", with_attributes("x", (0100644u << 16) | 0x10),
       "its attributes mark it as a folder, yet its name is a file's"},

      // Extra fields: known kinds only, each as its definition gives it.
      {"bsdtar's mode field in the local header",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x6c78, "\x04" + Le32(0120777u << 16))}),
       "member \"x\": its local header's extra fields hold one of kind 0x6c78, which readers act on differently"},
      {"owners", with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x7875, "\x01\x04" + Le32(0) + "\x04" + Le32(0))}),
       "one of kind 0x7875"},
      {"owners in the central entry", with_member({.name = "x", .data = "x", .central_extra = ExtraField(0x7875, "\x01\x00\x00")}),
       "its central entry's extra fields hold one of kind 0x7875"},
      {"extra field that does not parse", with_member({.name = "x", .data = "x", .central_extra = "\x01"}),
       "its central entry's extra fields do not parse"},
      {"two fields of one kind",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x5455, "\x01" + Le32(1)) + ExtraField(0x5455, "\x01" + Le32(1))}),
       "its local header's extra fields hold two of kind 0x5455"},
      // The carrier of a descriptor signature or a whole local header.
      {"Unix times with bytes its flags do not name",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x5455, "\x01" + Le32(1) + hidden)}),
       "member \"x\": its local header's Unix times field (0x5455) holds other than its flags and the times they name"},
      {"Unix times in the central entry beyond the modification time",
       with_member({.name = "x", .data = "x", .central_extra = ExtraField(0x5455, "\x03" + Le32(1) + Le32(1))}),
       "its central entry's Unix times field (0x5455) holds other than"},
      {"Unix times with unknown flags", with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x5455, "\x08")}),
       "Unix times field (0x5455)"},
      {"NTFS times of another length",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x000a, Le32(0) + ntfs_times + "PK")}),
       "its local header's NTFS times field (0x000a) is not its one attribute of three times"},
      {"NTFS times of another attribute",
       with_member({.name = "x", .data = "x", .central_extra = ExtraField(0x000a, Le32(0) + Le16(2) + ntfs_times.substr(2))}),
       "NTFS times field (0x000a) is not its one attribute"},
      {"a central zip64 field holding more than it needs",
       with_member({.name = "x", .data = "x", .central_extra = ExtraField(0x0001, Le64(1))}),
       "member \"x\": its central zip64 field holds other than the values its 32-bit fields leave to it"},
      {"a local zip64 field of one size",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x0001, Le64(1))}),
       "member \"x\": its local zip64 field holds other than its two sizes"},
      {"a local zip64 field of other sizes",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x0001, Le64(5) + Le64(5))}),
       "its local header declares other sizes or another CRC"},

      {"a second end record a reader may take", WithSecondEndRecord(),
       "it holds a second end-of-central-directory record, at offset "},
      {"truncated", archive.substr(0, archive.size() - 30), ""},
      {"no end record", archive.substr(0, 60), "it has no end-of-central-directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // The layout is dropped, for only the exception matters. An exception of another type, a
      // plain EZipError included, is not caught below and fails the test.
      LayoutOf(c.bytes);
      // Reached only when nothing was thrown. It records the failure without ending the loop, so
      // one run reports every archive wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const EZipLayoutError& e) {
      EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
      // Searching backwards from position 0 can match only at the very start, so this asks whether
      // the message begins with the prefix. The archive's name belongs here, in the message, and
      // not in Reason().
      EXPECT_EQ(std::string(e.what()).rfind("Refused zip file \"test.zip\": ", 0), 0u) << e.what();
    }
  }
}

// What the standard tools write passes, but for what some reader acts on:
// Info-ZIP's zip gives every member its owners unless told not to (-X),
// and a stored member written into a pipe carries a data descriptor.
TEST(ZipLayout, ArchivesOfTheStandardTools) {
  testing::TempDir dir;
  testing::WriteFile(dir / "tree/a.txt", "alpha");
  testing::WriteFile(dir / "tree/sub/big.txt", std::string(200000, 'b'));
  // The one name outside ASCII. CPython flags it as UTF-8 and is accepted; zip leaves the flag out
  // and is refused, which is why the accepted zip commands list their files and do not take the
  // whole tree.
  testing::WriteFile(dir / "tree/caf\xc3\xa9.txt", "caf\xc3\xa9");
  testing::WriteFile(dir / "tree/empty.txt", "");
  const std::string tree = dir / "tree";
  // Opens a double quote that each case has to close at the end of its script. Python strings in
  // the script therefore use single quotes, and nothing in it may be special to the shell inside
  // double quotes. The line break after the import is needed, as a `with` block cannot follow on
  // the same line.
  const std::string python_writes = "cd '" + tree + "' && /usr/bin/python3 -c \"import zipfile, sys\n";
  struct Case {
    std::string tool;
    std::string command;  // writes out.zip from the tree
    std::string reason;   // empty: accepted
  };
  // The commands run inside the tree so that the stored names are relative, and write to
  // ../out.zip so that packing "." does not take in the archive itself. The pipe into cat matters:
  // with a plain redirection to a file CPython could seek back and fill in the headers, and no
  // data descriptor would be written.
  const std::vector<Case> cases = {
      {"zip -X", "cd '" + tree + "' && zip -qrX ../out.zip a.txt sub empty.txt", ""},
      {"zip -9 -X", "cd '" + tree + "' && zip -qrX9 ../out.zip a.txt sub empty.txt", ""},
      {"zip", "cd '" + tree + "' && zip -qr ../out.zip a.txt", "one of kind 0x7875"},
      // zip stores a name outside ASCII as it is, without the UTF-8 flag.
      {"zip, a name outside ASCII", "cd '" + tree + "' && zip -qrX ../out.zip .", "is not flagged UTF-8"},
      {"CPython's zipfile",
       python_writes + "with zipfile.ZipFile('../out.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    [z.write(n) for n in ('a.txt', 'sub/big.txt', 'caf\xc3\xa9.txt', 'empty.txt')]\n"
                       "    z.writestr('text.txt', 'written'); z.writestr('empty/', '')\"",
       ""},
      // Into a pipe: every member with a data descriptor.
      {"CPython's zipfile into a pipe, deflated",
       python_writes + "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    [z.write(n) for n in ('a.txt', 'sub/big.txt', 'caf\xc3\xa9.txt', 'empty.txt')]\n"
                       "    z.writestr('folder/', '')\" | cat > ../out.zip",
       ""},
      {"CPython's zipfile into a pipe, stored",
       python_writes + "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED) as z:\n"
                       "    [z.write(n) for n in ('a.txt', 'sub/big.txt', 'empty.txt')]\" | cat > ../out.zip",
       "it is stored with a data descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // zip adds to an archive that already exists, so one left by the previous case would mix its
    // members into this one.
    std::filesystem::remove(dir / "out.zip");
    std::string output;
    // A tool that is missing or fails ends the whole test here, before an absent or half-written
    // archive can be judged.
    ASSERT_EQ(testing::RunCommand(c.command, &output), 0) << output;
    const std::string bytes = testing::ReadFile(dir / "out.zip");
    try {
      const ZipLayout layout = LayoutOf(bytes);
      // An archive accepted although a reason was expected fails here, yet is still passed to the
      // other readers below.
      EXPECT_EQ(c.reason, "") << "accepted";
      // The names come from the layout itself, not from a list, so this checks that bsdtar agrees
      // with the walk, not that the tool packed every file.
      ExpectEveryReaderReads(bytes, NamesOf(layout));
    } catch (const EZipLayoutError& e) {
      // Needed beside the search below: an empty reason is found in any text, so without this line
      // a refused archive that should have been accepted would pass.
      EXPECT_NE(c.reason, "") << e.Reason();
      EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
    }
  }
}

// Covers the way from a file on disk to the verdict: ZipReader has to pass on the walk's refusal
// with the file's own path in the message.
TEST(ZipLayout, ZipReaderReadsTheLayoutOfItsFile) {
  testing::TempDir dir;
  const std::string path = dir / "a.zip";
  testing::WriteFile(path, RawZipBytes({{.name = "a", .data = "a"}}, {.before = "x"}));
  // Opening has to succeed in spite of the stray byte; the refusal is expected only once the
  // layout is asked for.
  const ZipReader zip = ZipReader::OpenFile(path);
  // The single byte "x" in front of the first member is the range 0 to 0, as both ends are
  // included.
  const std::string refused = "Refused zip file \"" + path + "\": bytes 0 to 0 belong to no member";
  EXPECT_EQ(testing::ThrownMessage<EZipLayoutError>([&] { zip.ReadLayout(); }), refused);
  // Another handle on the archive has the same verdict, kept from the walk.
  EXPECT_EQ(testing::ThrownMessage<EZipLayoutError>([&] { zip.Share().ReadLayout(); }), refused);
}

}  // namespace
}  // namespace kavo
