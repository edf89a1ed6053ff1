#include "platform/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/errors.h"

#include "support/raw_zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::PatchBytes;
using testing::ReadFile;
using testing::SetDeclaredSize;
using testing::TempDir;
using testing::TreeOf;
using testing::WriteFile;
using testing::ZipFixtureBytes;
using testing::ZipFixtureEntry;

const std::string kBig(200000, 'x');

// `text` as a raw deflate stream, ended by `flush` (Z_FINISH: with its
// end marker; Z_SYNC_FLUSH: without).
std::string Deflated(const std::string& text, int level, int flush = Z_FINISH) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Text of `size` bytes that deflates like an index or a script does.
std::string Words(size_t size) {
  std::string content;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const char* words[] = {"package", "version", "depends", "library", "signer", "x", "0123456789abcdef"};
  while (content.size() < size) {
    content += words[(next() >> 16) % 7];
    content += (next() >> 16) % 9 == 0 ? '\n' : ' ';
  }
  return content;
}

std::vector<ZipFixtureEntry> SampleEntries() {
  return {{"KAVO/control", "package: tool\n"},
          {"setup.py", "print('hi')\n", 0100755},
          {"doc/", ""},
          {"A.txt", "upper"},
          {"a.txt", "lower"},
          {"big.bin", kBig}};
}

// The same checks run on an archive opened from a file and from memory.
class ZipReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  ZipReader Open(const std::vector<ZipFixtureEntry>& entries) {
    if (GetParam()) return ZipReader::OpenMemory(ZipFixtureBytes(entries), "sample.zip");
    const std::string path = dir_ / "sample.zip";
    testing::WriteZipFixture(path, entries);
    return ZipReader::OpenFile(path);
  }
  TempDir dir_;
};

TEST_P(ZipReaderTest, ListsFindsAndReads) {
  ZipReader zip = Open(SampleEntries());
  ASSERT_EQ(zip.Count(), 6u);
  std::vector<ZipEntry> entries = zip.Entries();
  EXPECT_EQ(entries[0].name, "KAVO/control");
  EXPECT_EQ(entries[1].unix_mode & 0777, 0755u);
  EXPECT_TRUE(entries[2].IsDirectory());
  EXPECT_FALSE(entries[0].IsDirectory());
  EXPECT_FALSE(entries[0].is_symlink);
  EXPECT_EQ(entries[5].size, kBig.size());

  struct Case {
    std::string name;
    std::optional<uint64_t> index;
  };
  const Case cases[] = {
      {"KAVO/control", 0},
      {"kavo/CONTROL", 0},  // ASCII case ignored
      {"a.txt", 4},
      {"A.txt", 3},                     // an exact match wins
      {"kavo\\control", std::nullopt},  // "/" only
      {"KAVO", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(zip.Find(c.name), c.index) << c.name;

  EXPECT_EQ(zip.ReadEntryToString(0), "package: tool\n");
  size_t blocks = 0;
  std::string big;
  zip.ReadEntry(5, [&](std::string_view chunk) {
    ++blocks;
    big.append(chunk);
  });
  EXPECT_EQ(big, kBig);
  EXPECT_GT(blocks, 1u);  // streamed, not read at once
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, ZipReaderTest, ::testing::Bool());

TEST(ZipReader, OpenErrorsNameTheArchive) {
  TempDir dir;
  const std::string good = dir / "good.zip";
  testing::WriteZipFixture(good, SampleEntries());
  const std::string truncated = ReadFile(good).substr(0, 100);
  WriteFile(dir / "truncated.zip", truncated);
  WriteFile(dir / "text.zip", "this is not an archive at all, just some text");
  WriteFile(dir / "empty.zip", "");
  fs::create_directory(dir / "folder.zip");
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);  // must not block the open
  fs::create_symlink("/dev/zero", dir / "zero.zip");
  // What this machine cannot do is a local failure (EInOutError), never a
  // verdict on an archive's bytes (EZipError), so that no caller reports a
  // folder in the file's place as a refused package.
  struct Case {
    std::string file;
    std::string why;
    bool local;
  };
  const Case cases[] = {
      {"missing.zip", "No such file or directory", true}, {"folder.zip", "Is a directory", true},
      {"empty.zip", "Not a zip archive", false},          {"text.zip", "Not a zip archive", false},
      {"truncated.zip", "Not a zip archive", false},      {"fifo.zip", "it is not a regular file", true},
      {"zero.zip", "it is not a regular file", true},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.file;
    try {
      ZipReader::OpenFile(path);
      ADD_FAILURE() << c.file << " opened";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to open zip file \"" + path + "\": " + c.why) << c.file;
      EXPECT_EQ(dynamic_cast<const EInOutError*>(&e) != nullptr, c.local) << c.file;
      EXPECT_EQ(dynamic_cast<const EZipError*>(&e) != nullptr, !c.local) << c.file;
    }
  }
  // A full descriptor table, at the open or at the copies made of it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  for (const int left : {0, 1, 2}) {
    for (int i = 0; i < left; ++i) ::close(held.back()), held.pop_back();
    try {
      ZipReader::OpenFile(good);
      ADD_FAILURE() << "opened with " << left << " descriptors left";
    } catch (const EInOutError& e) {
      EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "with " << left << " descriptors left: " << e.what();
    }
  }
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_THROW(ZipReader::OpenMemory("", "x.zip"), EZipError);
  EXPECT_THROW(ZipReader::OpenMemory(truncated, "x.zip"), EZipError);
}

TEST(ZipReader, CorruptedContentFailsNamingTheMember) {
  std::string bytes = ZipFixtureBytes({{"payload.txt", "ORIGINAL-CONTENT", 0100644, true}});
  PatchBytes(bytes, "ORIGINAL-CONTENT", "ORIGINAL-CONTENX");
  ZipReader zip = ZipReader::OpenMemory(bytes, "corrupt.zip");
  try {
    zip.ReadEntryToString(0);
    FAIL() << "no CRC error";
  } catch (const EZipMemberError& e) {
    EXPECT_EQ(e.Member(), "payload.txt");
    EXPECT_NE(std::string(e.what()).find("\"corrupt.zip\""), std::string::npos) << e.what();
    EXPECT_EQ(e.Reason(), "CRC error");
  }
}

// libzip reads a member whose central directory records a compressed size
// of 0 as empty, whatever its size and CRC say (found by fuzzing).
TEST(ZipReader, MemberShorterThanItsEntryFails) {
  std::string bytes = ZipFixtureBytes({{"payload.txt", "hello world", 0100644, true}});
  const size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes.replace(central + 20, 4, std::string(4, '\0'));  // compressed size
  ZipReader zip = ZipReader::OpenMemory(bytes, "short.zip");
  ASSERT_EQ(zip.Entry(0).size, 11u);
  try {
    zip.ReadEntryToString(0);
    FAIL() << "no error";
  } catch (const EZipMemberError& e) {
    EXPECT_EQ(e.Member(), "payload.txt");
    EXPECT_EQ(e.Reason(), "its content holds 0 bytes, its header declares 11");
  }
  TempDir dir;
  EXPECT_THROW(SafeExtract(zip, dir / "out"), EZipMemberError);
  EXPECT_FALSE(fs::exists(fs::path(dir / "out") / "payload.txt"));
}

// The archive of one member "big.bin" of `content`, whose headers (local
// and central) were made to declare `declared` bytes after writing.
std::string MemberWithDeclaredSize(const std::string& content, bool store, uint32_t declared) {
  std::string data = ZipFixtureBytes({{"big.bin", content, 0100644, store}});
  EXPECT_NE(data.find("PK\x03\x04"), std::string::npos);
  EXPECT_NE(data.find("PK\x01\x02"), std::string::npos);
  SetDeclaredSize(data, "big.bin", declared);
  return data;
}

TEST(ZipReader, MemberLargerThanDeclaredIsRefused) {
  // A member that inflates beyond the size its header declares (a zip bomb
  // claiming a few bytes) is stopped at that size, stored or deflated.
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store ? "stored" : "deflated");
    TempDir dir;
    const std::string bytes = MemberWithDeclaredSize(kBig, store, 1000);
    ZipReader zip = ZipReader::OpenMemory(bytes, "bomb.zip");
    EXPECT_EQ(zip.Entry(0).size, 1000u);
    uint64_t delivered = 0;
    try {
      zip.ReadEntry(0, [&](std::string_view chunk) { delivered += chunk.size(); });
      ADD_FAILURE() << "read whole";
    } catch (const EZipMemberError& e) {
      EXPECT_EQ(e.Member(), "big.bin");
      EXPECT_EQ(e.Reason(), "its content is larger than the 1000 bytes its header declares");
      EXPECT_NE(std::string(e.what()).find("\"bomb.zip\""), std::string::npos) << e.what();
    }
    EXPECT_LE(delivered, 1000u);

    // Extraction leaves no file of it.
    EXPECT_THROW(SafeExtract(zip, dir / "dest"), EZipMemberError);
    EXPECT_FALSE(fs::exists(dir / "dest/big.bin"));
  }
  // The declared size itself is read.
  ZipReader exact = ZipReader::OpenMemory(MemberWithDeclaredSize(kBig, false, kBig.size()), "exact.zip");
  EXPECT_EQ(exact.ReadEntryToString(0), kBig);
}

// Large deflated members are inflated on a thread of their own. That
// reading must accept, give and refuse (for the same reason) exactly what
// libzip's own reading does, damaged archives included.
// Deflated members inflated here rather than by libzip: on the caller's
// thread, or on a thread of their own. The table below holds each against
// libzip's reading.
struct Reading {
  std::string name;
  uint64_t thread_min_size;
  bool into = false;  // ReadEntryInto
};
const Reading kOwnReadings[] = {{"inflated here", UINT64_MAX},
                                {"inflated on a thread", 0},
                                {"inflated into its room", UINT64_MAX, true},
                                {"inflated into its room on a thread", 0, true}};
const Reading kAllReadings[] = {{"libzip", 0}, kOwnReadings[0], kOwnReadings[1], kOwnReadings[2], kOwnReadings[3]};

// Member `index` of the archive `bytes`, as `reading` reads it (with the
// inflating reader set for it).
std::string ReadMember(const std::string& bytes, const Reading& reading, uint64_t index = 0) {
  const ZipReader zip = ZipReader::OpenMemory(bytes, "data.zip");
  if (!reading.into) return zip.ReadEntryToString(index);
  const uint64_t size = zip.Entry(index).size;
  std::string content(size, '\0');
  uint64_t told = 0;
  zip.ReadEntryInto(index, content.data(), size, [&](uint64_t inflated) {
    EXPECT_GT(inflated, told);
    told = inflated;
  });
  EXPECT_EQ(told, size);
  return content;
}

TEST(ZipReader, InflatingOnAThreadReadsAsLibzipDoes) {
  const std::string content = Words(1536 * 1024);
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const std::string intact = ZipFixtureBytes({{"Packages", content, 0100644, false}});
  const size_t central = intact.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  const size_t data_start = 30 + 8;  // local header and its name, no extra field
  ASSERT_GT(central, data_start + 1000);
  const size_t data_end = central;   // the fixture writes no data descriptor

  auto put32 = [](std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto get32 = [](const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  std::vector<std::pair<std::string, std::string>> cases{{"intact", intact}};
  auto add = [&](std::string name, const std::function<void(std::string&)>& change) {
    std::string bytes = intact;
    change(bytes);
    cases.emplace_back(std::move(name), std::move(bytes));
  };
  add("crc", [&](std::string& b) { put32(b, central + 16, get32(b, central + 16) ^ 1); });
  for (const int delta : {-1, 1, -100000}) {
    add("size " + std::to_string(delta), [&](std::string& b) {
      SetDeclaredSize(b, "Packages", static_cast<uint32_t>(static_cast<int64_t>(content.size()) + delta));
    });
  }
  for (const int64_t delta : std::vector<int64_t>{-1, -2, -1000, -static_cast<int64_t>((data_end - data_start) / 2),
                                                         -static_cast<int64_t>(data_end - data_start), 16}) {
    add("compressed size " + std::to_string(delta), [&](std::string& b) {
      const uint32_t size = static_cast<uint32_t>(static_cast<int64_t>(data_end - data_start) + delta);
      put32(b, central + 20, size);
      put32(b, 18, size);
    });
  }
  add("zeros from the middle", [&](std::string& b) {
    std::fill(b.begin() + static_cast<long>((data_start + data_end) / 2), b.begin() + static_cast<long>(data_end), '\0');
  });
  for (int i = 0; i < 60; ++i) {
    const size_t at = data_start + (next() >> 4) % (data_end - data_start);
    const char bit = static_cast<char>(1 << ((next() >> 16) % 8));
    add("bit flipped at " + std::to_string(at), [&](std::string& b) { b[at] ^= bit; });
  }

  // More than the declared size, then damaged: what was inflated before
  // the damage is given first, and shows the member is larger than it says.
  for (const int64_t delta : std::vector<int64_t>{-1000, -30000, -100000}) {
    for (const size_t back : {40u, 400u, 4000u}) {
      add("size " + std::to_string(delta) + ", zeros " + std::to_string(back) + " bytes before the end", [&](std::string& b) {
        SetDeclaredSize(b, "Packages", static_cast<uint32_t>(static_cast<int64_t>(content.size()) + delta));
        std::fill(b.begin() + static_cast<long>(data_end - back), b.begin() + static_cast<long>(data_end - back + 32),
                  '\0');
      });
    }
  }
  add("compressed size past the end of the archive", [&](std::string& b) {
    const uint32_t size = static_cast<uint32_t>(data_end - data_start + 100000);
    put32(b, central + 20, size);
    put32(b, 18, size);
  });

  // Streams the writer above does not make, deflated here with zlib into
  // an archive of one member.
  const auto deflated = [](const std::string& text, int level) { return Deflated(text, level); };
  auto crc_of = [](std::string_view text) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  };
  auto one_member = [&](const std::string& data, uint32_t crc, uint32_t size) {
    const std::string name = "Packages";
    auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; };
    auto u32 = [&](uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    const std::string common = u16(20) + u16(0) + u16(8) + u16(0) + u16(0x21) + u32(crc) +
                               u32(static_cast<uint32_t>(data.size())) + u32(size) + u16(name.size()) + u16(0);
    const std::string local = "PK\x03\x04" + common + name;
    const std::string dir = std::string("PK\x01\x02") + u16(0x031e) + common + u16(0) + u16(0) + u16(0) +
                            u32(0100644u << 16) + u32(0) + name;
    return local + data + dir + "PK\x05\x06" + u16(0) + u16(0) + u16(1) + u16(1) + u32(dir.size()) +
           u32(static_cast<uint32_t>(local.size() + data.size())) + u16(0);
  };
  const std::string stored = deflated(content, 0);
  const size_t first_block = 5 + (static_cast<uint8_t>(stored[1]) | static_cast<uint8_t>(stored[2]) << 8);
  const std::string slots(1024 * 1024, 'k');  // ends where a block of the reader ends
  // A stored block whose lengths disagree fails inflating: after what
  // came before it, and with a declared size near where it fails. Blocks
  // of a length of their own put the failure off any round boundary.
  constexpr size_t kBlock = 50000;
  std::string damaged;
  for (size_t at = 0; at < content.size(); at += kBlock) {
    const size_t n = std::min(kBlock, content.size() - at);
    const char header[5] = {static_cast<char>(at + n == content.size()), static_cast<char>(n & 0xff),
                            static_cast<char>(n >> 8), static_cast<char>(~n & 0xff), static_cast<char>((~n >> 8) & 0xff)};
    damaged.append(header, 5).append(content, at, n);
  }
  damaged[22 * (kBlock + 5) + 3] ^= 0x5a;
  const size_t fails_at = 22 * kBlock;  // the content before it
  // libzip gives nothing of its last round: from the 8 KiB block of the
  // stream that holds the damage, 22 block headers before it.
  const size_t last_round = 22 * (kBlock + 5) / 8192 * 8192 - 22 * 5;
  for (const size_t declared : {size_t{1024 * 1024 + 10}, fails_at - 1, fails_at - 100, last_round, last_round - 1,
                                fails_at - 9000, fails_at - 30000, content.size()}) {
    cases.emplace_back("stored block damaged, " + std::to_string(declared) + " declared",
                       one_member(damaged, crc_of(content), static_cast<uint32_t>(declared)));
  }
  for (const auto& [name, data, crc, size] : std::vector<std::tuple<std::string, std::string, uint32_t, size_t>>{
           {"stored blocks", stored, crc_of(content), content.size()},
           {"stored blocks cut after the first, its CRC given", stored.substr(0, first_block),
            crc_of(std::string_view(content).substr(0, first_block - 5)), content.size()},
           {"empty stream", deflated("", 6), 0, content.size()},
           {"empty stream, the CRC of the content", deflated("", 6), crc_of(content), content.size()},
           {"ends at a block boundary", deflated(slots, 6), crc_of(slots), slots.size()},
           {"ends at a block boundary, one byte more declared", deflated(slots, 6), crc_of(slots), slots.size() + 1},
           {"data after the end marker", deflated(content, 6) + deflated(content, 6), crc_of(content),
            content.size()},
       }) {
    cases.emplace_back(name, one_member(data, crc, static_cast<uint32_t>(size)));
  }

  struct Outcome {
    bool read = false;
    std::string text;  // the content, or why it was refused
    bool operator==(const Outcome&) const = default;
  };
  auto read = [](const std::string& bytes, const Reading& reading = {"libzip", 0}) {
    Outcome outcome;
    try {
      outcome.text = ReadMember(bytes, reading);
      outcome.read = true;
    } catch (const EZipMemberError& e) {
      outcome.text = e.Reason();
    } catch (const EZipError& e) {
      outcome.text = std::string("open: ") + e.what();
    }
    return outcome;
  };
  struct Restore {
    ~Restore() { SetInflatingReaderForTesting(true); }
  } restore;
  std::set<std::string> reasons;
  for (const auto& [name, bytes] : cases) {
    SetInflatingReaderForTesting(false);
    const Outcome libzip = read(bytes);
    for (const Reading& reading : kOwnReadings) {
      SCOPED_TRACE(name + ", " + reading.name);
      SetInflatingReaderForTesting(true, reading.thread_min_size);
      const Outcome own = read(bytes, reading);
      EXPECT_EQ(own.read, libzip.read);
      if (own.read && libzip.read) {
        EXPECT_TRUE(own.text == libzip.text) << "the contents differ";
      } else {
        EXPECT_EQ(own.text, libzip.text);
      }
    }
    if (!libzip.read) reasons.insert(libzip.text);
  }
  EXPECT_EQ(read(intact), (Outcome{true, content}));
  // The table reaches more than one way of failing.
  EXPECT_GE(reasons.size(), 3u) << ::testing::PrintToString(reasons);
}

// The readings into a room take what libzip takes: on streams mutated
// from real ones (bits flipped where the block headers and their code
// sets lie, and anywhere; streams cut, bytes changed and added) they read
// the same streams, give the same content and refuse the others for the
// same reason. Each stream is a member of its own whose size and CRC are
// what zlib inflates of it, when zlib inflates it whole, else those of the
// stream it came from. KAVO_INFLATE_DIFFERENTIAL_STREAMS sets how many
// streams (a thousand by default, some seconds; a large run takes hundreds of
// thousands).
TEST(ZipReader, ReadingsIntoARoomReadMutatedStreamsAsLibzipDoes) {
  size_t count = 1000;
  if (const char* streams = std::getenv("KAVO_INFLATE_DIFFERENTIAL_STREAMS")) count = std::stoul(streams);
  const auto deflated = [](const std::string& text, int level, int strategy) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  };
  // zlib alone on `stream`: its content when it ends where its bytes end.
  const auto zlib_content = [](const std::string& stream) -> std::optional<std::string> {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    char block[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK && out.size() < (size_t{8} << 20)) {
      z.next_out = reinterpret_cast<Bytef*>(block);
      z.avail_out = sizeof block;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(block, sizeof block - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? std::optional<std::string>(out) : std::nullopt;
  };
  std::mt19937 random(20260514);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Source {
    std::string stream, content;
  };
  std::vector<Source> sources;
  for (const std::string& text : {Words(600), Words(20000), Words(70000), noise, std::string(5000, 'a')}) {
    for (const auto& [level, strategy] : std::vector<std::pair<int, int>>{
             {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY}, {6, Z_FILTERED},
             {6, Z_HUFFMAN_ONLY}, {6, Z_RLE}, {6, Z_FIXED}, {0, Z_DEFAULT_STRATEGY}}) {
      sources.push_back({deflated(text, level, strategy), text});
    }
  }
  struct Outcome {
    bool read = false;
    std::string text;
    bool operator==(const Outcome&) const = default;
  };
  const auto read = [](const std::string& bytes, const Reading& reading) {
    SetInflatingReaderForTesting(reading.name != "libzip", reading.thread_min_size);
    Outcome outcome;
    try {
      outcome.text = ReadMember(bytes, reading);
      outcome.read = true;
    } catch (const EZipMemberError& e) {
      outcome.text = e.Reason();
    }
    return outcome;
  };
  struct Restore {
    ~Restore() { SetInflatingReaderForTesting(true); }
  } restore;
  const Reading libzip{"libzip", 0};
  std::map<std::string, size_t> seen;  // outcomes, by reason ("" read)
  size_t differ = 0;
  for (size_t i = 0; i < count; ++i) {
    const Source& source = sources[random() % sources.size()];
    std::string stream = source.stream;
    const auto at = [&](size_t within) { return static_cast<size_t>(random() % std::max<size_t>(within, 1)); };
    switch (random() % 5) {
      case 0:  // the first block's header and code lengths
      case 1:
        for (uint32_t flips = 1 + random() % 3; flips > 0; --flips)
          stream[at(std::min<size_t>(stream.size(), 48))] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 2:
        for (uint32_t flips = 1 + random() % 3; flips > 0; --flips)
          stream[at(stream.size())] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 3:
        stream.resize(at(stream.size()));
        break;
      default:
        stream[at(stream.size())] = static_cast<char>(random());
        for (uint32_t more = random() % 4; more > 0; --more) stream.push_back(static_cast<char>(random()));
        break;
    }
    const std::optional<std::string> inflated = zlib_content(stream);
    const std::string bytes =
        testing::RawZipBytes({{.name = "data.txt", .data = inflated ? *inflated : source.content, .compressed = stream}});
    const Outcome expected = read(bytes, libzip);
    for (const Reading& reading : {kOwnReadings[2], kOwnReadings[3]}) {
      const Outcome own = read(bytes, reading);
      if (own == expected) continue;
      ++differ;
      ADD_FAILURE() << "stream " << i << " (" << ::testing::PrintToString(stream) << "): libzip "
                    << (expected.read ? "reads it" : expected.text) << ", " << reading.name << " "
                    << (own.read ? (expected.read ? "reads other content" : "reads it") : own.text);
      if (differ > 20) return;
    }
    ++seen[expected.read ? "" : expected.text];
  }
  // The mutations reach streams read whole and several ways of failing.
  EXPECT_GT(seen[""], count / 20) << ::testing::PrintToString(seen);
  EXPECT_GE(seen.size(), 4u) << ::testing::PrintToString(seen);
}

// A deflated member is one deflate stream whose end marker ends the
// member's bytes: what follows the marker is what a streaming reader
// (bsdtar) reads next, a whole member among others, and a stream that does
// not end is one unzip refuses. Every reading refuses either, for the
// same reason.
TEST(ZipReader, OneDeflateStreamPerMember) {
  const std::string after = "bytes follow the end of its deflate stream";
  const std::string no_end = "its deflate stream has no end marker";
  // The local header and body of an unsigned setup.py, as the bytes of a
  // member after its stream hide them.
  const std::string hidden = testing::RawZipBytes({{.name = "setup.py", .data = "print('unsigned')\n"}});
  const std::string hidden_member = hidden.substr(0, hidden.find("PK\x01\x02"));
  struct Case {
    std::string what;
    std::function<std::string(const std::string& stream, const std::string& content)> make;
    bool descriptor;
    std::string reason;  // empty: read; "*": refused, for whatever reason
  };
  const std::vector<Case> cases = {
      {"one stream", [](const std::string& stream, const std::string&) { return stream; }, false, ""},
      {"one stream, with a data descriptor", [](const std::string& stream, const std::string&) { return stream; },
       true, ""},
      {"bytes after the end marker", [](const std::string& stream, const std::string&) { return stream + "junk"; },
       false, after},
      {"a member after the end marker",
       [&](const std::string& stream, const std::string&) { return stream + hidden_member; }, false, after},
      {"a member after the end marker, with a data descriptor",
       [&](const std::string& stream, const std::string&) { return stream + hidden_member; }, true, after},
      {"a second stream after the first",
       [](const std::string& stream, const std::string&) { return stream + Deflated("more", 6); }, false, after},
      {"flushed, never ended",
       [](const std::string&, const std::string& content) { return Deflated(content, 6, Z_SYNC_FLUSH); }, false,
       no_end},
      {"stored blocks, none the last",
       [](const std::string&, const std::string& content) {
         // Each block: its header byte (the last-block bit), two lengths,
         // its bytes.
         std::string blocks = testing::DeflateStored(content);
         for (size_t at = 0; at < blocks.size();
              at += 5 + (static_cast<uint8_t>(blocks[at + 1]) | static_cast<uint8_t>(blocks[at + 2]) << 8))
           blocks[at] = 0;
         return blocks;
       },
       false, no_end},
      {"the last byte cut", [](const std::string& stream, const std::string&) { return stream.substr(0, stream.size() - 1); },
       false, "*"},
  };
  struct Restore {
    ~Restore() { SetInflatingReaderForTesting(true); }
  } restore;
  for (const size_t size : {size_t{50000}, size_t{1536 * 1024}}) {
    const std::string content = Words(size);
    const std::string stream = Deflated(content, 6);
    for (const Case& c : cases) {
      const std::string bytes = testing::RawZipBytes(
          {{.name = "data.txt", .data = content, .compressed = c.make(stream, content), .descriptor = c.descriptor}});
      for (const Reading& reading : kAllReadings) {
        SCOPED_TRACE(c.what + ", " + std::to_string(size) + " bytes, " + reading.name);
        SetInflatingReaderForTesting(reading.name != "libzip", reading.thread_min_size);
        try {
          EXPECT_TRUE(ReadMember(bytes, reading) == content);
          EXPECT_EQ(c.reason, "") << "read";
        } catch (const EZipMemberError& e) {
          if (c.reason != "*") {
            EXPECT_EQ(e.Reason(), c.reason);
          }
          EXPECT_EQ(e.Member(), "data.txt");
        }
      }
    }
  }
}

// The own readings take the compressed bytes 64 KiB at a time: the bytes
// after the end marker, or the end missing, are seen wherever they fall
// against those reads and whatever kind of block ends the stream; codes
// and code sets zlib refuses they refuse too. Each stream is read by
// libzip and by the own readings; all agree. (Two faster inflaters,
// measured for the index text, were left for taking what zlib refuses:
// ISA-L the stream whose distance code set is incomplete, libdeflate the
// one with length code 287.)
TEST(ZipReader, StreamEndsSeenAsLibzipSeesThemWhereverTheyFall) {
  struct Case {
    std::string what;
    std::string compressed;
    std::string content;
    bool read;  // by libzip
  };
  std::vector<Case> cases = {
      // Fixed-code blocks holding 'a', then a code no stream may hold, then
      // the end of the block.
      {"length code 286", std::string("\x4b\x1c\x03\x00", 4), "a", false},
      {"distance code 30", std::string("\x4b\x4c\x02\x3e\x00", 5), "ab", false},
      {"length 3, distance 1", std::string("\x4b\x04\x02\x00", 4), "aaaa", true},
      // 'a', then length code 287, which the fixed code has a bit pattern
      // for and no meaning ("invalid literal/length code" to zlib); an
      // inflater that reads it as 285 (length 258) makes 259 bytes of it.
      {"length code 287", std::string("\x4b\x1c\x07\x00", 4), std::string(259, 'a'), false},
      // A dynamic block whose distance codes leave part of the code space
      // unused ("invalid distances set" to zlib); what a lenient inflater
      // makes of it is the content.
      {"incomplete distance code set",
       std::string("\x05\xc1\xc1\x09\x04\x21\x0c\x00\xc0\x7f\xaa\x48\x05\xb2\xd9\xbd"
                   "\x3d\xb9\x54\xe1\xcb\x7f\x22\x41\x82\x41\x41\xfb\x87\x9b\x33\xc6"
                   "\x70\x7d\xe8\x81\x6a\xfb\xf8\x9a\x8c\x94\xbe\x50\xa4\x0d\xe9\xc6"
                   "\x18\x1a\xf9\x85\x6a\xfb\xf8\x9a\x8c\x94\x3e\x50\xa4\x0d\xe9\xc6"
                   "\x18\xae\x74\x65\xa8\xb6\x8f\xaf\xc9\x48\x89\xa0\x48\x1b\xd2\x8d"
                   "\x31\x5c\x6f\xba\xa0\xda\x3e\xbe\x26\x23\xa5\x0c\x45\xda\x90\x6e"
                   "\x8c\xe1\x7a\xbf\x3f\xa8\xf6\x07",
                   104),
       "e: lib313\nVersion: 1.6\nPackage: lbl75\nVersion: 1.4\nPackage: lib107\n"
       "Version: 1.1\nPackage: lib210\nVersion: 1.7\nPackage: lib259\nVe",
       false},
  };
  const std::string text = Words(20000);
  constexpr size_t kRead = 64 * 1024;
  for (const int level : {0, 1, 6}) {
    const size_t coded = Deflated(text, level).size();
    for (const int flush : {Z_FINISH, Z_SYNC_FLUSH}) {
      // The stream starts with a stored block, not the last, whose length
      // puts the stream's end a few bytes before, at and after the end of
      // a read of 64 KiB, and far from one; zlib deflates the text after
      // it (Z_SYNC_FLUSH: no end).
      for (const int64_t end : {-9, -3, -1, 0, 1, 4, 300}) {
        const size_t pad = static_cast<size_t>(static_cast<int64_t>(kRead - 5 - coded) + end);
        const char header[5] = {0, static_cast<char>(pad & 0xff), static_cast<char>(pad >> 8),
                                static_cast<char>(~pad & 0xff), static_cast<char>((~pad >> 8) & 0xff)};
        const std::string compressed = std::string(header, 5) + std::string(pad, 'p') + Deflated(text, level, flush);
        const std::string content = std::string(pad, 'p') + text;
        const std::string what =
            "level " + std::to_string(level) + (flush == Z_FINISH ? "" : ", flushed") + ", end " + std::to_string(end);
        cases.push_back({what, compressed, content, flush == Z_FINISH});
        for (const size_t extra : {1, 2, 7, 8, 9, 300}) {
          cases.push_back({what + ", bytes after " + std::to_string(extra), compressed + std::string(extra, '\x5a'),
                           content, false});
          cases.push_back({what + ", cut " + std::to_string(extra), compressed.substr(0, compressed.size() - extra),
                           content, false});
        }
      }
    }
  }
  struct Restore {
    ~Restore() { SetInflatingReaderForTesting(true); }
  } restore;
  for (const Case& c : cases) {
    const std::string zip = testing::RawZipBytes({{.name = "data.txt", .data = c.content, .compressed = c.compressed}});
    std::optional<std::string> libzip_reason;
    for (const Reading& reading : kAllReadings) {
      SCOPED_TRACE(c.what + ", " + reading.name);
      SetInflatingReaderForTesting(reading.name != "libzip", reading.thread_min_size);
      std::string reason;
      try {
        EXPECT_TRUE(ReadMember(zip, reading) == c.content);
      } catch (const EZipMemberError& e) {
        reason = e.Reason();
      }
      if (libzip_reason) {
        EXPECT_EQ(reason, *libzip_reason);
      } else {
        libzip_reason = reason;
        EXPECT_EQ(reason.empty(), c.read) << reason;
      }
    }
  }
}

TEST(ZipReader, StoredNamesShowWhatLibzipHides) {
  std::string bytes = ZipFixtureBytes({{"plain.txt", "a"}, {"safeZ.txt", "b"}});
  PatchBytes(bytes, "safeZ.txt", std::string("safe\0.txt", 9));
  ZipReader zip = ZipReader::OpenMemory(bytes);
  EXPECT_EQ(zip.Entry(1).name, "safe .txt");  // libzip's view
  EXPECT_EQ(zip.StoredNames(), (std::vector<std::string>{"plain.txt", std::string("safe\0.txt", 9)}));
}

TEST(UnsafeMemberName, Table) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"setup.py", true},
      {"KAVO/control", true},
      {"notes..txt", true},
      {"a..b/c", true},
      {"..hidden", true},
      {"dir/...", true},
      {"dir/./x", true},
      {"file:1.txt", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\windows\\x", false},
      {"..", false},
      {"../evil.txt", false},
      {"a/../../b", false},
      {"a/..", false},
      {"..\\evil.txt", false},
      {"a\\..\\..\\b", false},
      {"C:/evil", false},
      {"c:evil", false},
      {std::string("a\0b", 3), false},
      // Control characters would reach logs and terminals with the name.
      {"line\nfeed.txt", false},
      {"carriage\rreturn.txt", false},
      {"tab\there.txt", false},
      {"colour\x1b[31m.txt", false},
      {"dir/del\x7f", false},
      {"\x01", false},
      {"blank name.txt", true},
      {"caf\xc3\xa9.txt", true},
      {"~tilde", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!UnsafeMemberNameReason(c.name).has_value(), c.safe) << c.name;
}

// A refused name is shown with its control characters as "?", and nothing
// of the archive is written. libzip takes a name of ASCII letters, line
// ends and tabs as it is; other control bytes make it read the name in an
// old code page, where they become letters: the stored bytes refuse it.
TEST(SafeExtract, ControlCharactersInANameRefuseTheArchive) {
  struct Case {
    std::string written, stored, shown, why;
  };
  const Case cases[] = {
      {"evil_name_.txt", "evil\nname\r.txt", "evil?name?.txt", "its name contains a control character"},
      {"tab_.txt", "tab\t.txt", "tab?.txt", "its name contains a control character"},
      {"esc_[2J.txt", "esc\x1b[2J.txt", "esc\xe2\x86\x90[2J.txt", "its stored name contains a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    const std::string archive = dir / "evil.zip";
    // libzip does not write such a name: the stored one is patched.
    std::string bytes = testing::ZipFixtureBytes({{"ok.txt", "fine"}, {c.written, "x"}});
    testing::PatchBytes(bytes, c.written, c.stored);
    WriteFile(archive, bytes);
    const std::string dest = dir / "dest";
    try {
      SafeExtract(ZipReader::OpenFile(archive), dest);
      ADD_FAILURE() << "extracted";
    } catch (const EZipMemberError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Refused to extract \"" + c.shown + "\" from zip file \"" + archive + "\": " + c.why);
    }
    EXPECT_FALSE(fs::exists(dest + "/ok.txt"));
  }
}

// Hostile archives: after each, nothing exists outside the destination
// and the files already there are untouched.
TEST(SafeExtract, HostileArchives) {
  struct Case {
    std::string label;
    std::function<std::vector<ZipFixtureEntry>(const std::string& outside)> entries;
    std::pair<std::string, std::string> patch;  // stored name rewritten after building
    std::function<void(const std::string& dest, const std::string& outside)> prepare;
    std::string refused;  // the member the error names
    std::string reason;   // part of the reason
  };
  auto with_good_first = [](ZipFixtureEntry hostile) {
    return [hostile](const std::string&) {
      return std::vector<ZipFixtureEntry>{{"good.txt", "good"}, hostile};
    };
  };
  const Case cases[] = {
      {"dot-dot",
       with_good_first({"../outside/evil.txt", "x"}),
       {},
       nullptr,
       "../outside/evil.txt",
       "\"..\""},
      {"dot-dot inside",
       with_good_first({"a/../../outside/evil.txt", "x"}),
       {},
       nullptr,
       "a/../../outside/evil.txt",
       "\"..\""},
      {"absolute",
       [](const std::string& outside) {
         return std::vector<ZipFixtureEntry>{{"good.txt", "good"}, {outside + "/abs.txt", "x"}};
       },
       {},
       nullptr,
       "",
       "absolute"},
      {"backslash dot-dot",
       with_good_first({"..\\outside\\evil.txt", "x"}),
       {},
       nullptr,
       "..\\outside\\evil.txt",
       "\"..\""},
      {"backslash inside",
       with_good_first({"a\\..\\..\\outside\\evil.txt", "x"}),
       {},
       nullptr,
       "a\\..\\..\\outside\\evil.txt",
       "\"..\""},
      {"drive letter",
       with_good_first({"C:/outside/evil.txt", "x"}),
       {},
       nullptr,
       "C:/outside/evil.txt",
       "drive letter"},
      {"drive relative", with_good_first({"c:evil.txt", "x"}), {}, nullptr, "c:evil.txt", "drive letter"},
      {"symlink member",
       with_good_first({"link", "../outside", S_IFLNK | 0777}),
       {},
       nullptr,
       "link",
       "symbolic link"},
      {"NUL in name",
       with_good_first({"evilZ.txt", "x"}),
       {"evilZ.txt", std::string("evil\0.txt", 9)},
       nullptr,
       "evil .txt",
       "NUL"},
      {"existing folder link",
       with_good_first({"sub/evil.txt", "x"}),
       {},
       [](const std::string& dest, const std::string&) {
         fs::create_directories(dest);
         fs::create_directory_symlink("../outside", dest + "/sub");
       },
       "sub/evil.txt",
       "symbolic link"},
      {"existing link deeper",
       with_good_first({"real/sub/evil.txt", "x"}),
       {},
       [](const std::string& dest, const std::string& outside) {
         fs::create_directories(dest + "/real");
         fs::create_directory_symlink(outside, dest + "/real/sub");
       },
       "real/sub/evil.txt",
       "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string dest = dir / "dest";
    const std::string outside = dir / "outside";
    fs::create_directory(outside);
    WriteFile(outside + "/target.txt", "original");
    if (c.prepare) c.prepare(dest, outside);
    const std::set<std::string> dest_before = TreeOf(dest);

    std::vector<ZipFixtureEntry> entries = c.entries(outside);
    std::string bytes = ZipFixtureBytes(entries);
    if (!c.patch.first.empty()) PatchBytes(bytes, c.patch.first, c.patch.second);
    WriteFile(dir / "hostile.zip", bytes);
    ZipReader zip = ZipReader::OpenFile(dir / "hostile.zip");
    const std::string refused = c.refused.empty() ? entries.back().name : c.refused;
    try {
      SafeExtract(zip, dest);
      ADD_FAILURE() << "extracted";
    } catch (const EZipMemberError& e) {
      EXPECT_EQ(e.Member(), refused);
      EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
      EXPECT_NE(std::string(e.what()).find(dir / "hostile.zip"), std::string::npos) << e.what();
    }
    EXPECT_EQ(TreeOf(outside), (std::set<std::string>{"target.txt"}));
    EXPECT_EQ(ReadFile(outside + "/target.txt"), "original");
    if (!c.prepare) {
      // Refused on its name: checked before anything was written.
      EXPECT_FALSE(fs::exists(dest)) << "destination created before the check";
    } else {
      std::set<std::string> dest_after = TreeOf(dest);
      dest_after.erase("good.txt");
      EXPECT_EQ(dest_after, dest_before);
    }
  }
}

TEST(SafeExtract, LinkAtTheFileIsReplacedNotFollowed) {
  TempDir dir;
  const std::string dest = dir / "dest";
  fs::create_directories(dest);
  WriteFile(dir / "outside/target.txt", "original");
  fs::create_symlink("../outside/target.txt", dest + "/file.txt");
  testing::WriteZipFixture(dir / "a.zip", {{"file.txt", "new content"}});
  SafeExtract(ZipReader::OpenFile(dir / "a.zip"), dest);
  EXPECT_FALSE(fs::is_symlink(dest + "/file.txt"));
  EXPECT_EQ(ReadFile(dest + "/file.txt"), "new content");
  EXPECT_EQ(ReadFile(dir / "outside/target.txt"), "original");
}

TEST(SafeExtract, ExtractsOrdinaryNamesWithFoldersAndModes) {
  TempDir dir;
  const std::string dest = dir / "new/dest";  // parents created
  const std::vector<ZipFixtureEntry> entries = {
      {"notes..txt", "1"},
      {"a..b/c", "2"},
      {"..hidden", "3"},
      {"dir/./deep/er/x.txt", "4"},
      {"back\\slash.txt", "5"},
      {"empty/", ""},
      {"run.sh", "#!/bin/sh\n", 0100755},
      {"big.bin", kBig},
  };
  testing::WriteZipFixture(dir / "a.zip", entries);
  WriteFile(dest + "/notes..txt", "old content replaced");
  SafeExtract(ZipReader::OpenFile(dir / "a.zip"), dest);
  EXPECT_EQ(TreeOf(dest), (std::set<std::string>{"notes..txt", "a..b", "a..b/c", "..hidden", "dir",
                                                 "dir/deep", "dir/deep/er", "dir/deep/er/x.txt",
                                                 "back\\slash.txt", "empty", "run.sh", "big.bin"}));
  EXPECT_EQ(ReadFile(dest + "/notes..txt"), "1");
  EXPECT_EQ(ReadFile(dest + "/dir/deep/er/x.txt"), "4");
  EXPECT_EQ(ReadFile(dest + "/big.bin"), kBig);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(SafeExtract, FailingMemberKeepsEarlierOnesAndLeavesNoPartialFile) {
  TempDir dir;
  const std::string dest = dir / "dest";
  fs::create_directories(dest + "/second.txt");  // a folder where a file must go
  testing::WriteZipFixture(dir / "a.zip", {{"first.txt", "1"}, {"second.txt", kBig}, {"third.txt", "3"}});
  try {
    SafeExtract(ZipReader::OpenFile(dir / "a.zip"), dest);
    FAIL() << "extracted";
  } catch (const EZipMemberError& e) {
    EXPECT_EQ(e.Member(), "second.txt");
    EXPECT_NE(e.Reason().find(dest + "/second.txt"), std::string::npos) << e.Reason();
  }
  EXPECT_EQ(TreeOf(dest), (std::set<std::string>{"first.txt", "second.txt"}));
}

TEST(SafeExtract, TotalSizeBound) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip", {{"one.txt", std::string(600, 'a')}, {"two.txt", std::string(600, 'b')}});
  const ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
  const std::vector<uint64_t> all = {0, 1};
  SafeExtractOptions options;
  options.max_total_bytes = 1200;
  EXPECT_EQ(SafeExtractMembers(zip, all, dir / "fits", options).size(), 2u);
  // Declared sizes above the bound: refused before anything is written.
  options.max_total_bytes = 1199;
  try {
    SafeExtractMembers(zip, all, dir / "over", options);
    FAIL() << "extracted";
  } catch (const EZipMemberError& e) {
    EXPECT_EQ(e.Member(), "two.txt");
    EXPECT_EQ(e.Reason(), "the archive's files would take more than 1199 bytes");
  }
  EXPECT_FALSE(fs::exists(dir / "over"));
  // A member that declares more than it holds is stopped by the reader at
  // what it declares: the declared sizes bound what is written.
  std::string lying = ZipFixtureBytes({{"big.bin", kBig}});
  testing::SetDeclaredSize(lying, "big.bin", 10);
  options.max_total_bytes = 100;
  EXPECT_THROW(SafeExtractMembers(ZipReader::OpenMemory(lying, "bomb.zip"), {0}, dir / "bomb", options),
               EZipMemberError);
  EXPECT_FALSE(fs::exists(dir / "bomb/big.bin"));
}

// A reader told of each block written reads, while the member is being
// written, the bytes the member holds up to there, in the order the
// members are given; a member whose CRC fails is told of its bytes too,
// and fails once whole.
TEST(SafeExtract, BlocksWrittenCanBeReadWhileTheMemberIsWritten) {
  TempDir dir;
  std::string second;
  for (int i = 0; second.size() < 300000; ++i) second += "line " + std::to_string(i) + "\n";
  second += "marker-A\n";
  testing::WriteZipFixture(dir / "a.zip", {{"first.txt", "one"}, {"second.txt", second, 0100644, true}});
  struct Told {
    std::string member;
    uint64_t written;
    std::string read;
  };
  const auto extract = [&](const std::string& zip_path, const std::string& dest) {
    std::vector<Told> told;
    SafeExtractOptions options;
    options.on_block_written = [&](const ZipEntry& entry, int fd, uint64_t written) {
      std::string read(written, '\0');
      EXPECT_EQ(::pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(written));
      told.push_back({entry.name, written, std::move(read)});
    };
    SafeExtractMembers(ZipReader::OpenFile(zip_path), {1, 0}, dest, options);
    return told;
  };
  const std::vector<Told> told = extract(dir / "a.zip", dir / "dest");
  ASSERT_GT(told.size(), 2u);
  EXPECT_EQ(told.back().member, "first.txt");
  EXPECT_EQ(told.back().read, "one");
  for (size_t i = 0; i + 1 < told.size(); ++i) {
    EXPECT_EQ(told[i].member, "second.txt");
    EXPECT_EQ(told[i].read, second.substr(0, told[i].written));
    if (i > 0) {
      EXPECT_GT(told[i].written, told[i - 1].written);
    }
  }
  EXPECT_EQ(told[told.size() - 2].written, second.size());
  // One byte changed after the CRC was taken.
  std::string damaged = ZipFixtureBytes({{"second.txt", second, 0100644, true}});
  PatchBytes(damaged, "marker-A", "marker-B");
  WriteFile(dir / "damaged.zip", damaged);
  std::vector<Told> partial;
  SafeExtractOptions options;
  options.on_block_written = [&](const ZipEntry& entry, int, uint64_t written) {
    partial.push_back({entry.name, written, {}});
  };
  try {
    SafeExtractMembers(ZipReader::OpenFile(dir / "damaged.zip"), {0}, dir / "damaged", options);
    FAIL() << "extracted";
  } catch (const EZipMemberError& e) {
    EXPECT_NE(e.Reason().find("CRC error"), std::string::npos) << e.Reason();
  }
  EXPECT_FALSE(partial.empty());
  EXPECT_FALSE(fs::exists(dir / "damaged/second.txt"));
}

TEST(SafeExtract, SelectedMembersOnly) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip",
                           {{"KAVO/control", "c"}, {"../evil", "x"}, {"KAVO/certificate.crt", "pem"}});
  ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
  SafeExtractMembers(zip, {2}, dir / "dest");
  EXPECT_EQ(TreeOf(dir / "dest"), (std::set<std::string>{"KAVO", "KAVO/certificate.crt"}));
  EXPECT_THROW(SafeExtractMembers(zip, {0, 1}, dir / "dest2"), EZipMemberError);
  EXPECT_FALSE(fs::exists(dir / "dest2"));
}

TEST(SafeExtract, FlatAndBackslashLayouts) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip", {{"top.txt", "1"},
                                           {"sub/", ""},
                                           {"sub/inner.txt", "2"},
                                           {"win\\dir\\file.txt", "3"},
                                           {"sub/./x/deep.txt", "4"}});
  const ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
  const std::vector<uint64_t> all = {0, 1, 2, 3, 4};
  struct Case {
    SafeExtractOptions options;
    std::vector<std::string> reported;  // below the destination
    std::set<std::string> tree;
  };
  const Case cases[] = {
      {{},
       {"top.txt", "sub", "sub/inner.txt", "win\\dir\\file.txt", "sub/x/deep.txt"},
       {"top.txt", "sub", "sub/inner.txt", "win\\dir\\file.txt", "sub/x", "sub/x/deep.txt"}},
      {{.backslash_separates = true},
       {"top.txt", "sub", "sub/inner.txt", "win/dir/file.txt", "sub/x/deep.txt"},
       {"top.txt", "sub", "sub/inner.txt", "win", "win/dir", "win/dir/file.txt", "sub/x", "sub/x/deep.txt"}},
      {{.flat = true, .backslash_separates = true},
       {"top.txt", "inner.txt", "file.txt", "deep.txt"},
       {"top.txt", "inner.txt", "file.txt", "deep.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string dest = dir / ("dest" + std::to_string(n++));
    std::vector<std::string> expected;
    for (const std::string& path : c.reported) expected.push_back(dest + "/" + path);
    // A final "/" on the destination is not doubled in the paths.
    EXPECT_EQ(SafeExtractMembers(zip, all, dest + "/", c.options), expected);
    EXPECT_EQ(TreeOf(dest), c.tree);
  }
  EXPECT_EQ(ReadFile(dir / "dest2/deep.txt"), "4");
}

TEST(SafeExtract, FlatRefusesNamesWithoutAFile) {
  TempDir dir;
  for (const std::string name : {"a/..", "a\\..", "a/.", "a\\."}) {
    SCOPED_TRACE(name);
    testing::WriteZipFixture(dir / "a.zip", {{"good.txt", "1"}, {name, "x"}});
    EXPECT_THROW(SafeExtractMembers(ZipReader::OpenFile(dir / "a.zip"), {0, 1}, dir / "dest",
                                    {.flat = true, .backslash_separates = true}),
                 EZipMemberError);
    EXPECT_FALSE(fs::exists(dir / "dest"));
  }
}

// A failure takes back the files and folders the call created, the
// destination and its new parents included, and nothing else.
TEST(SafeExtract, RemoveCreatedOnFailure) {
  TempDir dir;
  const std::vector<ZipFixtureEntry> entries = {
      {"new/deep/one.txt", "1"}, {"kept.txt", "replaced"}, {"old/two.txt", "2"}, {"blocked.txt", kBig}};
  testing::WriteZipFixture(dir / "a.zip", entries);
  const ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
  const SafeExtractOptions undo{.remove_created_on_failure = true};

  const std::string existing = dir / "existing";
  WriteFile(existing + "/kept.txt", "before");
  WriteFile(existing + "/old/other.txt", "before");
  fs::create_directories(existing + "/blocked.txt");  // a folder where a file must go
  EXPECT_THROW(SafeExtractMembers(zip, {0, 1, 2, 3}, existing, undo), EZipMemberError);
  EXPECT_EQ(TreeOf(existing), (std::set<std::string>{"kept.txt", "old", "old/other.txt", "blocked.txt"}));
  EXPECT_EQ(ReadFile(existing + "/kept.txt"), "replaced");
  EXPECT_EQ(ReadFile(existing + "/old/other.txt"), "before");

  // The destination did not exist: it goes, with the parents made for it.
  const std::string fresh = dir / "made/for/dest";
  fs::create_directories(dir / "made");  // existed before
  testing::WriteZipFixture(dir / "b.zip", {{"x/y.txt", "1"}, {"x/y.txt/z", "2"}});
  EXPECT_THROW(SafeExtractMembers(ZipReader::OpenFile(dir / "b.zip"), {0, 1}, fresh, undo), EZipMemberError);
  EXPECT_TRUE(fs::exists(dir / "made"));
  EXPECT_FALSE(fs::exists(dir / "made/for"));

  // Without the option, what was written stays (the earlier behaviour).
  EXPECT_THROW(SafeExtractMembers(ZipReader::OpenFile(dir / "b.zip"), {0, 1}, fresh, {}), EZipMemberError);
  EXPECT_EQ(TreeOf(dir / "made/for"), (std::set<std::string>{"dest", "dest/x", "dest/x/y.txt"}));
}

// The roll-back reaches what it removes by descriptor: a chain of
// folders far deeper than PATH_MAX goes, below a folder that stays.
TEST(SafeExtract, RemoveCreatedOnFailureWhateverTheDepth) {
  TempDir dir;
  std::string deep = "old/";
  for (int i = 0; i < 2100; ++i) deep += "d/";
  testing::WriteZipFixture(dir / "a.zip", {{deep + "f.txt", "1"}, {"blocked.txt", "2"}});
  const std::string dest = dir / "dest";
  fs::create_directories(dest + "/old");
  fs::create_directories(dest + "/blocked.txt");  // a folder where a file must go
  EXPECT_THROW(SafeExtractMembers(ZipReader::OpenFile(dir / "a.zip"), {0, 1}, dest,
                                  {.remove_created_on_failure = true}),
               EZipMemberError);
  EXPECT_EQ(TreeOf(dest), (std::set<std::string>{"old", "blocked.txt"}));
}

// Every removal is tried; one that fails makes the roll-back an error that
// names the failure and what stays. What was swapped for a link meanwhile
// is not what the call created: it stays, and the link is not followed.
TEST(SafeExtract, RollbackThatCannotFinishNamesWhatStays) {
  TempDir dir;
  testing::WriteZipFixture(dir / "a.zip",
                           {{"locked/new.txt", "1"}, {"fresh/a.txt", "2"}, {"swapped/b.txt", "3"}, {"last.txt", "4"}});
  ZipReader zip = ZipReader::OpenFile(dir / "a.zip");
  const std::string dest = dir / "dest";
  fs::create_directories(dest + "/locked");
  WriteFile(dir / "outside/kept.txt", "outside");
  zip.SetProgress([&](double, std::string_view description) {
    if (description.find("last.txt") == std::string_view::npos) return;
    ASSERT_EQ(::chmod((dest + "/locked").c_str(), 0555), 0);
    fs::rename(dest + "/swapped", dir / "moved");
    fs::create_directory_symlink(dir / "outside", dest + "/swapped");
    throw std::runtime_error("stopped");
  });
  const std::string message = testing::ThrownMessage<EInOutError>(
      [&] { testing::RunWithoutPrivileges(
        [&] { SafeExtractMembers(zip, {0, 1, 2, 3}, dest, {.remove_created_on_failure = true}); });
  });
  ::chmod((dest + "/locked").c_str(), 0755);
  EXPECT_EQ(message, "stopped. The folder \"" + dest + "\" could not be put back as it was: Unable to delete \"" +
                         dest + "/locked/new.txt\": Permission denied");
  EXPECT_EQ(testing::FolderContent(dest), (std::set<std::string>{"locked", "swapped"}));
  EXPECT_EQ(testing::FolderContent(dest + "/locked"), (std::set<std::string>{"new.txt"}));
  EXPECT_TRUE(fs::is_symlink(dest + "/swapped"));
  EXPECT_EQ(ReadFile(dir / "outside/kept.txt"), "outside");
}

}  // namespace
}  // namespace kavo
