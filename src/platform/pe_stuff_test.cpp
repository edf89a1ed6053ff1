/*
 * Checks the stuffing of executables from the outside, on images built in memory by the PE
 * fixtures. A test writes an image into its own temporary folder, runs StuffPeFile or ReadPeStuff
 * on it, then takes the result apart with small helpers that use fixed offsets, a separate
 * checksum routine and OpenSSL. These helpers share no code with the writer, so a mistake there is
 * not repeated in the expectation. The tests go from escaping and the contents of a stuffed copy
 * to refusals, existing targets and damaged input. The fixed offsets hold just for the fixture's
 * header layout and must move with it.
 */
#include "platform/pe_stuff.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/openssl.h"
#include "platform/pe_version.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::BuildPeWithVersion;
using testing::PeCertificateEntry;
using testing::ReadFile;
using testing::TempDir;
using testing::TestSignedData;
using testing::WithCertificateTable;
using testing::WriteFile;

// The optional header starts at 0x58 here. The checksum lies 64 bytes into it, at 0x98; the data
// directories of a PE32+ header start 112 bytes in, with 8 bytes per entry, which puts entry 4 at
// 0xE8.
constexpr size_t kChecksumAt = 0x58 + 64;
constexpr size_t kTableDirectoryAt = 0x58 + 112 + 4 * 8;

// Reads little-endian, from the highest byte down, without a bounds check: the caller must know
// that four bytes exist at `at`. The cast to uint8_t keeps a byte such as 0xFF from being
// sign-extended where char is signed.
uint32_t Get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The PE checksum as the image help library computes it, written apart
// from the code under test.
uint32_t PeChecksumOf(std::string image) {
  // Taken before the padding below, since the file's real length is added at the end and an extra
  // zero byte must not count.
  const size_t length = image.size();
  // The field cannot be part of its own sum, so it counts as zero. `image` is a copy, so the
  // caller's bytes stay as they are.
  for (size_t i = 0; i < 4; ++i) image[kChecksumAt + i] = '\0';
  if (image.size() % 2) image += '\0';
  uint32_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    sum += static_cast<uint8_t>(image[i]) | (static_cast<uint8_t>(image[i + 1]) << 8);
    // Folds the carry back in at each step, which keeps the sum within 16 bits: 0xFFFF + 0x0002 =
    // 0x10001 becomes 0x0001 + 1 = 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + static_cast<uint32_t>(length);
}

// Holds encoded copies, so that two signatures can be compared byte for byte after the OpenSSL
// objects are gone. Both members stay empty when the PKCS#7 cannot be parsed.
struct Signature {
  std::vector<std::string> certificates;  // DER, in order
  std::string signer_info;                // DER of the one signer info
};

// The certificates and signer of the PKCS#7 in the first entry of the
// certificate table of `image`.
Signature SignatureOf(const std::string& image) {
  // The directory's address is a file offset, not a memory address, so it indexes the image
  // directly. The entry's length includes its own 8-byte header, hence the +8 and -8 below.
  const uint32_t offset = Get32(image, kTableDirectoryAt);
  const uint32_t length = Get32(image, offset);
  const auto* der = reinterpret_cast<const unsigned char*>(image.data() + offset + 8);
  // The length may include zero padding after the DER; d2i_PKCS7 decodes one element and leaves
  // the rest unread. The caller has to pass an image whose first entry is signed data, because the
  // code below goes straight to `d.sign`.
  PKCS7* p7 = d2i_PKCS7(nullptr, &der, length - 8);
  Signature out;
  if (p7 == nullptr) return out;
  for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
    // Must be null for each certificate: i2d_X509 then allocates the buffer itself, whereas a
    // non-null pointer would be written through and advanced. The buffer is copied by its length,
    // as DER may contain zero bytes, and then freed.
    unsigned char* cert = nullptr;
    const int n = i2d_X509(sk_X509_value(p7->d.sign->cert, i), &cert);
    out.certificates.emplace_back(reinterpret_cast<char*>(cert), n);
    OPENSSL_free(cert);
  }
  unsigned char* signer = nullptr;
  const int n = i2d_PKCS7_SIGNER_INFO(sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0), &signer);
  out.signer_info.assign(reinterpret_cast<char*>(signer), n);
  OPENSSL_free(signer);
  PKCS7_free(p7);
  return out;
}

// The two images are built once for the suite and shared, so a test must copy them before changing
// a byte. The folder belongs to one test's fixture object, which is why the tests can compare its
// whole listing.
class PeStuffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsigned_image_ = new std::string(BuildPeWithVersion({{"FileVersion", "2.7.0.100"}}, {2, 7, 0, 100}));
    signed_image_ = new std::string(WithCertificateTable(*unsigned_image_, {{0x0200, 2, TestSignedData()}}));
  }
  static void TearDownTestSuite() {
    delete unsigned_image_;
    delete signed_image_;
  }

  std::string Write(const std::string& name, const std::string& content) {
    WriteFile(dir_ / name, content);
    return dir_ / name;
  }
  // Leaves source.exe and stuffed.exe in the folder; callers rely on the second name when they
  // read the copy back by path.
  std::string StuffedImage(std::string_view data) {
    const std::string source = Write("source.exe", *signed_image_);
    StuffPeFile(source, dir_ / "stuffed.exe", data);
    return ReadFile(dir_ / "stuffed.exe");
  }

  static std::string* unsigned_image_;
  static std::string* signed_image_;
  TempDir dir_;
};
std::string* PeStuffTest::unsigned_image_ = nullptr;
std::string* PeStuffTest::signed_image_ = nullptr;

// The end-to-end tests make their executables with a script: it must make
// the image the unit tests use.
TEST(PeFixtureScript, MakesTheImageOfTheUnitTests) {
  TempDir dir;
  std::string output;
  // The non-ASCII letter in CompanyName makes the script and the C++ builder agree on the UTF-8 to
  // UTF-16 conversion too, as the images are compared byte for byte.
  ASSERT_EQ(testing::RunCommand("/usr/bin/python3 -B '" + testing::SourceDir() + "/tests/fixtures/pe/make_pe.py' '" +
                                    (dir / "setup.exe") +
                                    "' --version 2.7.0.100 --string FileVersion=2.7.0.100 "
                                    "--string 'CompanyName=Kavo Caf\xC3\xA9'",
                                &output),
            0)
      << output;
  EXPECT_EQ(ReadFile(dir / "setup.exe"),
            BuildPeWithVersion({{"FileVersion", "2.7.0.100"}, {"CompanyName", "Kavo Caf\xC3\xA9"}}, {2, 7, 0, 100}));
}

TEST(PeStuffEscape, TildeAndZeroRoundTrip) {
  // "~~0" is two tildes and the digit 0, so it becomes "~~~~0"; reading must consume pairs from
  // the left, or the last "~0" would turn into a zero byte. Data with real zero bytes is given
  // with its length, because a plain literal would end at the first one.
  const struct {
    std::string data;
    std::string escaped;
  } cases[] = {
      {"abc", "abc"},
      {"~", "~~"},
      {"~~0", "~~~~0"},
      {std::string("\0", 1), "~0"},
      {std::string("a\0~\0b", 5), "a~0~~~0b"},
      {"{\"a\": \"~0\"}", "{\"a\": \"~~0\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePeStuff(c.data), c.escaped);
    EXPECT_EQ(UnescapePeStuff(c.escaped), c.data);
  }
  // Sequences this writer never makes stay as they are.
  EXPECT_EQ(UnescapePeStuff("~x~"), "~x~");
}

TEST_F(PeStuffTest, StuffedCopyReadsBackAndKeepsTheSignature) {
  static const char kData[] = "{\"config\": \"~ and \0 and \xC3\xA9\"}";
  // The explicit length carries the text past its embedded zero byte; dropping the final 1 leaves
  // out the literal's terminator.
  const std::string data(kData, sizeof kData - 1);
  const std::string source = Write("setup.exe", *signed_image_);
  ::chmod(source.c_str(), 0750);
  StuffPeFile(source, dir_ / "setup-stuffed.exe", data);
  EXPECT_EQ(ReadFile(source), *signed_image_);
  EXPECT_EQ(ReadPeStuff(dir_ / "setup-stuffed.exe"), data);
  EXPECT_EQ(ReadPeStuff(source), "");
  // An exact listing also shows that the temporary file beside the target is gone.
  EXPECT_EQ(testing::FolderContent(dir_.path()), (std::set<std::string>{"setup.exe", "setup-stuffed.exe"}));

  const std::string stuffed = ReadFile(dir_ / "setup-stuffed.exe");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "setup-stuffed.exe").c_str(), &st), 0);
  // The copy takes over the source's permissions, set to 0750 above so that they differ from the
  // usual mode of a new file.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Everything before the table is the source's but for the checksum and
  // the table's size; the table ends the file, 8-byte aligned.
  const uint32_t table_at = Get32(stuffed, kTableDirectoryAt);
  const uint32_t table_size = Get32(stuffed, kTableDirectoryAt + 4);
  EXPECT_EQ(table_at, unsigned_image_->size());
  EXPECT_EQ(table_at + table_size, stuffed.size());
  EXPECT_EQ(table_size % 8, 0u);
  // With a single entry in the table, the entry's length, padding included, has to equal the
  // directory's size.
  EXPECT_EQ(Get32(stuffed, table_at), table_size);
  std::string before = stuffed.substr(0, table_at);
  // Puts the source's values back into the two fields that may differ, so that one comparison
  // covers all the other bytes before the table.
  before.replace(kChecksumAt, 4, signed_image_->substr(kChecksumAt, 4));
  before.replace(kTableDirectoryAt + 4, 4, signed_image_->substr(kTableDirectoryAt + 4, 4));
  EXPECT_EQ(before, signed_image_->substr(0, table_at));
  EXPECT_EQ(Get32(stuffed, kChecksumAt), PeChecksumOf(stuffed));
  EXPECT_NE(Get32(stuffed, kChecksumAt), 0u);
  // The signer and its certificates are unchanged; one certificate more.
  const Signature original = SignatureOf(*signed_image_);
  const Signature after = SignatureOf(stuffed);
  // An assertion that stops the test, since std::equal below would read past the end of a shorter
  // second list. Comparing from the front also fixes the order: the old certificates first, the
  // added one last.
  ASSERT_EQ(after.certificates.size(), original.certificates.size() + 1);
  EXPECT_TRUE(std::equal(original.certificates.begin(), original.certificates.end(), after.certificates.begin()));
  EXPECT_EQ(after.signer_info, original.signer_info);
  // The version reader still reads the copy.
  EXPECT_EQ(ReadPeVersionInfo(dir_ / "setup-stuffed.exe")->String("FileVersion"), "2.7.0.100");
}

TEST_F(PeStuffTest, DummyCertificateCarriesTheDataUnderOurOid) {
  const std::string stuffed = StuffedImage("abc");
  const Signature signature = SignatureOf(stuffed);
  // The added certificate is the last in the list, hence back().
  const auto* der = reinterpret_cast<const unsigned char*>(signature.certificates.back().data());
  X509Ptr dummy(d2i_X509(nullptr, &der, static_cast<long>(signature.certificates.back().size())));
  ASSERT_TRUE(dummy);
  // Passing the certificate as its own issuer checks that subject and issuer names match; this
  // call does not verify the signature.
  EXPECT_EQ(X509_check_issued(dummy.get(), dummy.get()), X509_V_OK);
  ASSERT_EQ(X509_get_ext_count(dummy.get()), 1);
  X509_EXTENSION* extension = X509_get_ext(dummy.get(), 0);
  char oid[128];
  // The final 1 asks for the dotted number even if OpenSSL knows a name for the OID, so the text
  // can be compared with kPeStuffOid.
  OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
  EXPECT_EQ(std::string(oid), kPeStuffOid);
  EXPECT_FALSE(X509_EXTENSION_get_critical(extension));
  // The value is the DER of an OCTET STRING holding the escaped text.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  // 04 is the OCTET STRING tag and 03 the length of "abc". The literal is split because "\x03abc"
  // would be read as one long hexadecimal escape.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
            std::string("\x04\x03" "abc", 5));
}

TEST_F(PeStuffTest, OtherEntriesOfTheTableAreKept) {
  // 8 header bytes and 13 data bytes make 21, padded to 24: the size of the outer entries compared
  // below, whose padding is thereby checked as well.
  const std::string other(13, 'x');
  // The signature stands between two entries of other types, so it has to be found by its type and
  // not by its position.
  const std::string image = WithCertificateTable(
      *unsigned_image_, {{0x0200, 1, other}, {0x0200, 2, TestSignedData()}, {0x0100, 9, other}});
  const std::string source = Write("multi.exe", image);
  StuffPeFile(source, dir_ / "out.exe", "data");
  EXPECT_EQ(ReadPeStuff(dir_ / "out.exe"), "data");
  const std::string out = ReadFile(dir_ / "out.exe");
  const uint32_t table_at = Get32(out, kTableDirectoryAt);
  // The first and last entries, byte for byte.
  EXPECT_EQ(out.substr(table_at, 24), image.substr(table_at, 24));
  // Counted from the end, because the signature entry before it has grown and moved the last entry
  // to a higher offset.
  EXPECT_EQ(out.substr(out.size() - 24), image.substr(image.size() - 24));
  EXPECT_EQ(Get32(out, kChecksumAt), PeChecksumOf(out));
}

TEST_F(PeStuffTest, RefusalsLeaveNoTarget) {
  const std::string source = Write("setup.exe", *signed_image_);
  const std::string unsigned_source = Write("unsigned.exe", *unsigned_image_);
  const std::string stuffed = dir_ / "stuffed.exe";
  StuffPeFile(source, stuffed, "once");
  // Eight bytes keep the file's length aligned as before, so it is the data behind the table that
  // causes the refusal, not a broken alignment.
  const std::string trailing = Write("trailing.exe", *signed_image_ + std::string(8, '\0'));
  const std::string not_pe = Write("text.exe", "MZ, but no more than that");
  const std::string only_other_entries =
      Write("other.exe", WithCertificateTable(*unsigned_image_, {{0x0200, 1, "x509"}}));
  const std::string bad_pkcs7 =
      Write("badsig.exe", WithCertificateTable(*unsigned_image_, {{0x0200, 2, "not DER"}}));
  // The size limit applies to the escaped form: 4194305 tildes are well under 8388608 bytes, but
  // doubled they make 8388610, the smallest excess that tildes alone can give.
  const struct {
    std::string source;
    std::string data;
    std::string message;
  } cases[] = {
      {unsigned_source, "x", unsigned_source + " is not signed: data can only be stuffed into a signed executable"},
      {only_other_entries, "x", only_other_entries + " is not signed: data can only be stuffed into a signed executable"},
      {stuffed, "x", stuffed + " carries stuffed data already"},
      {source, "", "No data to stuff into " + source},
      {source, std::string(kMaxPeStuffSize / 2 + 1, '~'),
       "Data too large to stuff into " + source + ": 8388610 bytes escaped, at most 8388608"},
      {trailing, "x", trailing + " has data after its certificate table"},
      {not_pe, "x", not_pe + " is not a Windows executable"},
      {bad_pkcs7, "x", bad_pkcs7 + " is a damaged Windows executable: its signature is no PKCS#7 signed data"},
      {dir_ / "missing.exe", "x", "Unable to open file \"" + (dir_ / "missing.exe") + "\": No such file or directory"},
      {dir_.str(), "x", "Unable to read file \"" + dir_.str() + "\": it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ThrownMessage([&] { StuffPeFile(c.source, dir_ / "target.exe", c.data); }), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "target.exe")) << c.message;
  }
  // A target in a folder that does not exist.
  EXPECT_NE(testing::ThrownMessage([&] { StuffPeFile(source, dir_ / "none/target.exe", "x"); })
                .find("Unable to create file"),
            std::string::npos);
  // Runs after all the refusals, so a temporary file left by any of them would show up here.
  EXPECT_EQ(testing::FolderContent(dir_.path()),
            (std::set<std::string>{"setup.exe", "unsigned.exe", "stuffed.exe", "trailing.exe", "text.exe",
                                   "other.exe", "badsig.exe"}));
}

TEST_F(PeStuffTest, FailureKeepsAnExistingTarget) {
  const std::string unsigned_source = Write("unsigned.exe", *unsigned_image_);
  const std::string target = Write("target.exe", "the old copy");
  // Fails before the rename, so the old content has to survive; the same target is then used for a
  // run that succeeds.
  EXPECT_THROW(StuffPeFile(unsigned_source, target, "x"), EPeStuffError);
  EXPECT_EQ(ReadFile(target), "the old copy");
  // An existing target is replaced on success.
  const std::string source = Write("setup.exe", *signed_image_);
  StuffPeFile(source, target, "new");
  EXPECT_EQ(ReadPeStuff(target), "new");
}

TEST_F(PeStuffTest, TargetThatIsTheSourceIsRefused) {
  const std::string source = Write("setup.exe", *signed_image_);
  std::filesystem::create_symlink(source, dir_ / "link.exe");
  std::filesystem::create_hard_link(source, dir_ / "hard.exe");
  // Comparing path texts would catch just the first of these. The symbolic link, the hard link and
  // the "./" spelling are different texts for the same file.
  for (const std::string& target : {source, dir_ / "link.exe", dir_ / "hard.exe", dir_ / "./setup.exe"}) {
    EXPECT_EQ(testing::ThrownMessage([&] { StuffPeFile(source, target, "x"); }),
              "The stuffed copy " + target + " would replace its source " + source);
    // Checked in each round, as the next one uses the same source again.
    EXPECT_EQ(ReadFile(source), *signed_image_);
  }
  EXPECT_EQ(testing::FolderContent(dir_.path()), (std::set<std::string>{"setup.exe", "link.exe", "hard.exe"}));
}

TEST_F(PeStuffTest, ReadingFilesWithoutStuff) {
  EXPECT_EQ(ReadPeStuff(Write("unsigned.exe", *unsigned_image_)), "");
  EXPECT_EQ(ReadPeStuff(Write("signed.exe", *signed_image_)), "");
  EXPECT_EQ(ReadPeStuff(Write("other.exe", WithCertificateTable(*unsigned_image_, {{0x0200, 1, "x"}}))), "");
  EXPECT_THROW(ReadPeStuff(Write("text.exe", "not an executable")), EPeStuffError);
  // A file that cannot be opened is told apart from one that is no executable by the exception's
  // type.
  EXPECT_THROW(ReadPeStuff(dir_ / "missing.exe"), EFOpenError);
}

TEST_F(PeStuffTest, LargeDataRoundTrips) {
  std::string data;
  // 7 is odd, so i * 7 runs through all 256 byte values in every 256 steps, with one zero byte and
  // one "~" among them. Escaping adds 2 bytes per 256: 3145728 bytes become 3170304, still below
  // the limit.
  for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) data += static_cast<char>(i * 7);
  const std::string stuffed = StuffedImage(data);
  EXPECT_EQ(ReadPeStuff(dir_ / "stuffed.exe"), data);
  EXPECT_EQ(Get32(stuffed, kChecksumAt), PeChecksumOf(stuffed));
}

// Damaged and hostile files: every truncation and every damaged byte of
// the headers and of the table's start gives data, nothing, or a clean
// error; never a crash or a read outside the file.
TEST_F(PeStuffTest, DamagedFilesGiveCleanErrors) {
  const std::string stuffed = StuffedImage("hostile");
  const uint32_t table_at = Get32(stuffed, kTableDirectoryAt);
  const std::string path = dir_ / "damaged.exe";
  // Catches EPeStuffError alone, so any other exception fails the test. Reading and stuffing have
  // separate try blocks, or an error in the first would skip the second.
  auto attempt = [&](const std::string& image) {
    WriteFile(path, image);
    try {
      (void)ReadPeStuff(path);
    } catch (const EPeStuffError&) {
    }
    try {
      StuffPeFile(path, dir_ / "out.exe", "x");
    } catch (const EPeStuffError&) {
    }
  };
  // The odd step makes the cut lengths fall on every remainder modulo 8: 0, 7, 14 (6), 21 (5) and
  // so on.
  for (size_t length = 0; length < stuffed.size(); length += 7) attempt(stuffed.substr(0, length));
  std::vector<size_t> positions;
  // This range includes the checksum at 0x98 and the table's directory at 0xE8; the next loop adds
  // the first entry's 8-byte header and the first 56 bytes of its signature.
  for (size_t at = 0; at < 0x180; ++at) positions.push_back(at);
  for (size_t at = table_at; at < table_at + 64; ++at) positions.push_back(at);
  for (size_t at : positions) {
    // The two extremes of a byte: in the top byte of a little-endian field, 0xFF makes an offset
    // or length enormous. Each attempt starts from a fresh copy, so damage does not add up.
    for (char value : {'\0', '\xFF'}) {
      std::string image = stuffed;
      image[at] = value;
      attempt(image);
    }
  }
  // The table's directory pointing anywhere.
  for (uint32_t offset : {0u, 8u, 0x1F8u, table_at - 8, table_at + 8, 0xFFFFFFF8u}) {
    // Some pairs overflow 32 bits: 0xFFFFFFF8 + 16 wraps to 8, which would pass a bounds check
    // done in 32-bit arithmetic.
    for (uint32_t size : {8u, 16u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      std::string image = stuffed;
      for (int i = 0; i < 4; ++i) {
        // Writes both fields little-endian, lowest byte first; the cast keeps the low 8 bits of
        // the shifted value.
        image[kTableDirectoryAt + i] = static_cast<char>(offset >> (8 * i));
        image[kTableDirectoryAt + 4 + i] = static_cast<char>(size >> (8 * i));
      }
      attempt(image);
    }
  }
}

}  // namespace
}  // namespace kavo
