#include "platform/zip_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "support/byte_builders.h"
#include "support/test_support.h"
#include "support/raw_zip.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::ExtraField;
using testing::Le16;
using testing::Le32;
using testing::RawZipBytes;
using testing::RawZipMember;
using testing::RawZipOptions;
using testing::UnicodePathExtra;

ZipLayout LayoutOf(const std::string& bytes) {
  return ReadZipLayout(
      [&](uint64_t offset, uint64_t length, std::string& out) {
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        out = bytes.substr(offset, length);
        return true;
      },
      bytes.size(), "test.zip");
}

std::vector<std::string> NamesOf(const ZipLayout& layout) {
  std::vector<std::string> names;
  for (const ZipLayoutMember& member : layout.members) names.push_back(member.name);
  return names;
}

// A stored member "a.txt" holding "x", then "trap.bin" whose content is a
// central entry for "a.txt" and an end record pointing at it: a second
// archive a reader may take for the real one.
std::string WithSecondEndRecord() {
  constexpr uint32_t kTrapData = 30 + 5 + 1 + 30 + 8;  // where trap.bin's content begins
  std::string fake = Le32(0x02014b50) + Le16(20) + Le16(20) + Le16(0) + Le16(0) + Le32(0) +
                     Le32(testing::Crc32("x")) + Le32(1) + Le32(1) + Le16(5) + Le16(0) + Le16(0) + Le16(0) +
                     Le16(0) + Le32(0) + Le32(0) + "a.txt";
  const uint32_t fake_size = static_cast<uint32_t>(fake.size());
  fake += Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(1) + Le16(1) + Le32(fake_size) + Le32(kTrapData) + Le16(0);
  return RawZipBytes({{.name = "a.txt", .data = "x"}, {.name = "trap.bin", .data = fake}});
}

TEST(ZipLayout, OneReadingAccepted) {
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<std::string> names;
  };
  const std::string inner = RawZipBytes({{.name = "inner.txt", .data = "nested"}});
  // What Info-ZIP's zip and others write to date a file.
  const std::string times = ExtraField(0x5455, "\x03" + Le32(1700000000) + Le32(1700000000)) +
                            ExtraField(0x000a, Le32(0) + Le16(1) + Le16(24) + std::string(24, '\x01'));
  const std::vector<Case> cases = {
      {"written by libzip",
       testing::ZipFixtureBytes({{"KAVO/control", "package: tool\n"},
                                 {"doc/", ""},
                                 {"big.bin", std::string(100000, 'z')},
                                 {"small.txt", "s", 0100644, true}}),
       {"KAVO/control", "doc/", "big.bin", "small.txt"}},
      {"stored members", RawZipBytes({{.name = "a.txt", .data = "aa"}, {.name = "b/c.txt", .data = ""}}),
       {"a.txt", "b/c.txt"}},
      {"data descriptor", RawZipBytes({{.name = "d.txt", .data = "streamed", .descriptor = true}, {.name = "e", .data = "e"}}),
       {"d.txt", "e"}},
      {"zip64", RawZipBytes({{.name = "big.txt", .data = "64", .zip64 = true}}, {.zip64_end = true}),
       {"big.txt"}},
      // The signature where a descriptor has none to confuse: a deflated
      // member ends with its stream, a stored one without a descriptor at
      // its size.
      {"a descriptor's signature in data a reader ends otherwise",
       RawZipBytes({{.name = "plain.bin", .data = "a" + Le32(0x08074b50) + "b"},
                    {.name = "deflated.bin",
                     .data = "c" + Le32(0x08074b50),
                     .compressed = testing::DeflateStored("c" + Le32(0x08074b50)),
                     .descriptor = true}}),
       {"plain.bin", "deflated.bin"}},
      {"zip64 with data descriptor",
       RawZipBytes({{.name = "z.txt", .data = "zz", .descriptor = true, .zip64 = true}}, {.zip64_end = true}),
       {"z.txt"}},
      {"UTF-8 name flagged", RawZipBytes({{.name = "caf\xc3\xa9.txt", .data = "c", .flags = 0x0800}}),
       {"caf\xc3\xa9.txt"}},
      {"times in extra fields", RawZipBytes({{.name = "t.txt", .data = "t", .central_extra = times, .local_extra = times}}),
       {"t.txt"}},
      {"modes without a type, as CPython's zipfile writes them",
       RawZipBytes({{.name = "m.txt", .data = "m", .external_attributes = 0600u << 16},
                    {.name = "d/", .data = "", .external_attributes = 0}}),
       {"m.txt", "d/"}},
      {"folder entries", RawZipBytes({{.name = "d/", .data = "", .external_attributes = (040755u << 16) | 0x10}}),
       {"d/"}},
      {"made on MS-DOS",
       RawZipBytes({{.name = "a.txt", .data = "a", .external_attributes = 0x21, .made_by_system = 0},
                    {.name = "d/", .data = "", .external_attributes = 0x10, .made_by_system = 0}}),
       {"a.txt", "d/"}},
      {"deflate level flags", RawZipBytes({{.name = "9", .data = "9", .flags = 0x0002}, {.name = "1", .data = "1", .flags = 0x0004}}),
       {"9", "1"}},
      {"the newest version CPython's zipfile opens", RawZipBytes({{.name = "v", .data = "v", .version_needed = 63}}),
       {"v"}},
      {"plain comment", RawZipBytes({{.name = "a", .data = "a"}}, {.comment = "built on a Tuesday"}), {"a"}},
      {"Unicode path naming the name itself",
       RawZipBytes({{.name = "a.txt",
                     .data = "a",
                     .central_extra = UnicodePathExtra("a.txt", "a.txt"),
                     .local_extra = UnicodePathExtra("a.txt", "a.txt")}}),
       {"a.txt"}},
      {"a zip stored as the last member", RawZipBytes({{.name = "a", .data = "a"}, {.name = "inner.zip", .data = inner}}),
       {"a", "inner.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ZipLayout layout = LayoutOf(c.bytes);
    EXPECT_EQ(NamesOf(layout), c.names);
    // Ranges follow one another up to the central directory.
    uint64_t expected = 0;
    for (const ZipLayoutMember& member : layout.members) {
      EXPECT_EQ(member.header_offset, expected);
      expected = member.end_offset;
    }
    EXPECT_EQ(expected, layout.central_directory_offset);
    // And libzip reads the very same members.
    EXPECT_EQ(NamesOf(ZipReader::OpenMemory(c.bytes, "test.zip").ReadLayout()), c.names);
  }
}

TEST(ZipLayout, HostileArchivesRefused) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string reason;
  };
  const std::vector<RawZipMember> genuine = {{.name = "data.txt", .data = "payload"},
                                             {.name = "KAVO/control", .data = "package: x\n"}};
  const std::string archive = RawZipBytes(genuine);
  const std::string evil = RawZipBytes({{.name = "data.txt", .data = "payload"}, {.name = "setup.py", .data = "evil"}});
  auto with_member = [&](RawZipMember extra) {
    std::vector<RawZipMember> members = genuine;
    members.push_back(std::move(extra));
    return RawZipBytes(members);
  };
  // A member whose external attributes are `attributes`.
  auto with_attributes = [&](const std::string& name, uint32_t attributes) {
    return with_member({.name = name, .data = name.ends_with('/') ? "" : "x", .external_attributes = attributes});
  };
  const std::vector<Case> cases = {
      {"a second zip appended", archive + evil, "its central directory does not end where its end records begin"},
      {"bytes after the end", RawZipBytes(genuine, {.after = "junk"}),
       "bytes follow its end-of-central-directory record"},
      {"a zip in the comment", RawZipBytes(genuine, {.comment = evil}), ""},
      {"a local header in the comment", RawZipBytes(genuine, {.comment = std::string("see PK\x03\x04", 8)}),
       "its comment holds a zip record"},
      {"bytes before the first member", RawZipBytes(genuine, {.before = "MZ-stub"}),
       "bytes 0 to 6 belong to no member"},
      {"bytes before the central directory", RawZipBytes(genuine, {.between = "hidden"}), "belong to no member"},
      {"two entries for one local header", with_member({.name = "setup.py", .data = "payload", .points_at = 0}),
       "member \"setup.py\": its bytes overlap or come before those of the member before it"},
      {"local header names another member", with_member({.name = "setup.py", .data = "x", .local_name = "data.txz"}),
       "member \"setup.py\": its local header names \"data.txz\""},
      {"local header with other flags", with_member({.name = "x", .data = "x", .local_flags = 0x0800}),
       "its local header has other flags"},
      {"Unicode path naming another name",
       with_member({.name = "setup.py", .data = "x", .central_extra = UnicodePathExtra("data.txt", "setup.py")}),
       "its Unicode-path field names another name, \"data.txt\""},
      {"local Unicode path naming another name",
       with_member({.name = "setup.py", .data = "x", .local_extra = UnicodePathExtra("data.txt", "setup.py")}),
       "its local Unicode-path field names another name"},
      {"UTF-8 name not flagged", with_member({.name = "caf\xc3\xa9.txt", .data = "x"}),
       "readers decode it differently"},
      {"code page 437 name", with_member({.name = "d\x80ta.txt", .data = "x"}),
       "member \"d?ta.txt\": its name has bytes above 0x7F and is not flagged UTF-8"},
      {"flagged UTF-8 name that is not", with_member({.name = "caf\xe9.txt", .data = "x", .flags = 0x0800}),
       "its name is flagged UTF-8 but is not"},
      {"NUL in a name", with_member({.name = std::string("set\0up.py", 9), .data = "x"}), "holds a NUL byte"},
      {"encrypted member", with_member({.name = "x", .data = "x", .flags = 0x0001}), "it is encrypted"},
      {"patched data (flag bit 5)", with_member({.name = "x", .data = "x", .flags = 0x0020}),
       "member \"x\": its general-purpose flags 0x0020 are none a zip writer sets"},
      {"a reserved flag", with_member({.name = "x", .data = "x", .flags = 0x1000}), "its general-purpose flags 0x1000"},
      {"version 6.4 needed", with_member({.name = "x", .data = "x", .version_needed = 64}),
       "member \"x\": the version needed to extract it, 6.4, is newer than readers open"},
      {"version 9.9 needed in the local header only", with_member({.name = "x", .data = "x", .local_version_needed = 99}),
       "in its local header, the version needed to extract it, 9.9, is newer than readers open"},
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
      {"bsdtar's mode field in the local header",
       with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x6c78, "\x04" + Le32(0120777u << 16))}),
       "member \"x\": it has an extra field of kind 0x6c78, which readers act on differently"},
      {"owners", with_member({.name = "x", .data = "x", .local_extra = ExtraField(0x7875, "\x01\x04" + Le32(0) + "\x04" + Le32(0))}),
       "an extra field of kind 0x7875"},
      {"owners in the central entry", with_member({.name = "x", .data = "x", .central_extra = ExtraField(0x7875, "\x01\x00\x00")}),
       "an extra field of kind 0x7875"},
      {"extra field that does not parse", with_member({.name = "x", .data = "x", .central_extra = "\x01"}),
       "its extra fields do not parse"},
      {"data descriptor followed by other bytes",
       RawZipBytes({{.name = "d", .data = "d", .descriptor = true}}, {.between = "??"}),
       "its data descriptor does not repeat its central entry"},
      // A streaming reader ends a stored member with a data descriptor at
      // the first descriptor signature in its data, and reads what follows
      // as the next member: a setup.py hidden in signed bytes.
      {"a descriptor inside a stored member's data",
       with_member({.name = "notes.txt",
                    .data = "harmless\n" + Le32(0x08074b50) + Le32(testing::Crc32("harmless\n")) + Le32(9) + Le32(9) +
                            RawZipBytes({{.name = "setup.py", .data = "print('hidden')"}}),
                    .descriptor = true}),
       "member \"notes.txt\": it is stored with a data descriptor, and its data holds a descriptor's signature"},
      {"a descriptor signature across a read's end",
       with_member({.name = "big.bin", .data = std::string(kMiB - 2, 'b') + Le32(0x08074b50) + "tail",
                    .descriptor = true}),
       "member \"big.bin\": it is stored with a data descriptor"},
      {"a second end record a reader may take", WithSecondEndRecord(),
       "it holds a second end-of-central-directory record, at offset "},
      {"truncated", archive.substr(0, archive.size() - 30), ""},
      {"no end record", archive.substr(0, 60), "it has no end-of-central-directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      LayoutOf(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const EZipLayoutError& e) {
      EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
      EXPECT_EQ(std::string(e.what()).rfind("Refused zip file \"test.zip\": ", 0), 0u) << e.what();
    }
  }
}

// What the standard tools write passes, but for what bsdtar acts on:
// Info-ZIP's zip gives every member its owners unless told not to (-X).
TEST(ZipLayout, ArchivesOfTheStandardTools) {
  testing::TempDir dir;
  testing::WriteFile(dir / "tree/a.txt", "alpha");
  testing::WriteFile(dir / "tree/sub/big.txt", std::string(200000, 'b'));
  testing::WriteFile(dir / "tree/caf\xc3\xa9.txt", "caf\xc3\xa9");
  testing::WriteFile(dir / "tree/empty.txt", "");
  const std::string tree = dir / "tree";
  struct Case {
    std::string tool;
    std::string command;  // writes out.zip from the tree
    std::string reason;   // empty: accepted
  };
  const std::vector<Case> cases = {
      {"zip -X", "cd '" + tree + "' && zip -qrX ../out.zip a.txt sub empty.txt", ""},
      {"zip -9 -X", "cd '" + tree + "' && zip -qrX9 ../out.zip a.txt sub empty.txt", ""},
      {"zip", "cd '" + tree + "' && zip -qr ../out.zip a.txt", "an extra field of kind 0x7875"},
      // zip stores a name outside ASCII as it is, without the UTF-8 flag.
      {"zip, a name outside ASCII", "cd '" + tree + "' && zip -qrX ../out.zip .", "is not flagged UTF-8"},
      {"CPython's zipfile",
       "cd '" + tree + "' && /usr/bin/python3 -c \"import zipfile, sys\n"
       "with zipfile.ZipFile('../out.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    [z.write(n) for n in ('a.txt', 'sub/big.txt', 'caf\xc3\xa9.txt', 'empty.txt')]\n"
       "    z.writestr('text.txt', 'written'); z.writestr('empty/', '')\"",
       ""},
      // Into a pipe: every member, stored ones too, with a data descriptor.
      {"CPython's zipfile into a pipe",
       "cd '" + tree + "' && /usr/bin/python3 -c \"import zipfile, sys\n"
       "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED) as z:\n"
       "    [z.write(n) for n in ('a.txt', 'sub/big.txt', 'empty.txt')]\" | cat > ../out.zip",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::filesystem::remove(dir / "out.zip");
    std::string output;
    ASSERT_EQ(testing::RunCommand(c.command, &output), 0) << output;
    const std::string bytes = testing::ReadFile(dir / "out.zip");
    try {
      LayoutOf(bytes);
      EXPECT_EQ(c.reason, "") << "accepted";
    } catch (const EZipLayoutError& e) {
      EXPECT_NE(c.reason, "") << e.Reason();
      EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
    }
  }
}

TEST(ZipLayout, ZipReaderReadsTheLayoutOfItsFile) {
  testing::TempDir dir;
  const std::string path = dir / "a.zip";
  testing::WriteFile(path, RawZipBytes({{.name = "a", .data = "a"}}, {.before = "x"}));
  const ZipReader zip = ZipReader::OpenFile(path);
  EXPECT_EQ(testing::ThrownMessage<EZipLayoutError>([&] { zip.ReadLayout(); }),
            "Refused zip file \"" + path + "\": bytes 0 to 0 belong to no member");
}

}  // namespace
}  // namespace kavo
