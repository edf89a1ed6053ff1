/*
 * Stores text in a signed Windows executable and reads it back, by way of an extra certificate
 * placed among those of its Authenticode signature. Writing goes from the headers to the
 * certificate table, its entries and the PKCS#7 structure, adds the carrier certificate, then
 * copies the file with the new table and mends the size and checksum fields. Reading takes the
 * same path down to the extension and undoes the escaping. Both directions share the parsing
 * helpers, which throw on a damaged file, while a missing table or signature is left to the caller
 * to judge.
 */
#include "platform/pe_stuff.h"

#include <fcntl.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/pe_headers.h"
#include "resources/pe_messages.h"
#include "platform/hash_algo.h"

namespace kavo {

namespace {

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;

constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
// Far above a real signature with its nested signatures and time stamps,
// plus the largest stuffed data.
constexpr uint32_t kMaxCertificateTable = 64 * 1024 * 1024;
constexpr size_t kCopyChunk = 1024 * 1024;

// 13 becomes 20, which is cut to 16; 16 becomes 23, which is cut back to 16.
uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

[[noreturn]] void ThrowDamaged(const std::string& file, std::string_view reason) {
  throw EPeStuffError(FormatUtf8(kRsPeDamaged, file, reason));
}

PeHeaders ReadHeaders(const PeReadAt& reader, const std::string& file) {
  std::optional<PeHeaders> headers = ReadPeHeaders(reader);
  if (!headers) throw EPeStuffError(FormatUtf8(kRsPeNotPeFile, file));
  return std::move(*headers);
}

struct CertificateTable {
  uint64_t offset = 0;
  std::string bytes;
};

// The certificate table, checked against the file; nullopt when the
// executable has none (it is not signed).
std::optional<CertificateTable> ReadCertificateTable(const PeHeaders& headers, const PeReadAt& reader,
                                                     uint64_t file_size, const std::string& file) {
  // Directory gives {0, 0} also when the header has too few entries, so such a file counts as
  // unsigned.
  const PeDataDirectory directory = headers.Directory(kPeCertificateDirectory);
  if (directory.address == 0 && directory.size == 0) return std::nullopt;
  // The second comparison subtracts only once the address is known to be within the file, so
  // neither side can wrap.
  if (directory.address > file_size || directory.size > file_size - directory.address)
    ThrowDamaged(file, kRsPeTableOutsideFile);
  // StuffPeFile copies what precedes the table and patches header fields in that copy. A table
  // starting inside the headers could leave those fields out of it.
  if (directory.address < headers.headers_end) ThrowDamaged(file, kRsPeTableInHeaders);
  if (directory.address % 8 != 0) ThrowDamaged(file, kRsPeTableMisaligned);
  // Checked before the read, since the read allocates as many bytes as the file declares.
  if (directory.size > kMaxCertificateTable)
    ThrowDamaged(file, FormatUtf8(kRsPeTableTooLarge, kMaxCertificateTable));
  CertificateTable table;
  table.offset = directory.address;
  if (!reader(directory.address, directory.size, table.bytes)) ThrowDamaged(file, kRsPeTableOutsideFile);
  return table;
}

// One WIN_CERTIFICATE of the table: where it starts and its declared
// length (header and padding within it included).
struct TableEntry {
  size_t at = 0;
  size_t length = 0;
  uint16_t revision = 0;
  uint16_t type = 0;
};

// Walks the table entry by entry, each starting at a multiple of 8 from the table's start. Any
// length that does not fit is an error, so the entries returned lie wholly within the table.
std::vector<TableEntry> ParseEntries(std::string_view table, const std::string& file) {
  std::vector<TableEntry> entries;
  size_t at = 0;
  while (at < table.size()) {
    if (table.size() - at < 8) ThrowDamaged(file, kRsPeBadEntryLength);
    const uint32_t length = PeGet32(table, at);
    // A length of 0 would also keep `at` in place and the loop running without end.
    if (length < 8 || length > table.size() - at) ThrowDamaged(file, kRsPeBadEntryLength);
    entries.push_back({at, length, PeGet16(table, at + 4), PeGet16(table, at + 6)});
    // The last entry may lack its padding: with a length of 20 in a table of 20 bytes, the step is
    // cut from 24 to 20 and the loop ends.
    at += std::min<uint64_t>(RoundUp8(length), table.size() - at);
  }
  return entries;
}

// The entry that holds the Authenticode signature: the first PKCS#7
// SignedData entry.
const TableEntry* SignatureEntry(const std::vector<TableEntry>& entries) {
  // The result points into `entries`, so the vector must outlive it and stay unchanged.
  for (const TableEntry& entry : entries)
    if (entry.revision == kWinCertRevision2 && entry.type == kWinCertTypePkcsSignedData) return &entry;
  return nullptr;
}

// Decodes what follows the 8-byte entry header; ParseEntries has made sure that the length is at
// least 8. Bytes left after the structure are accepted, because the declared length may include
// padding.
Pkcs7Ptr ParseSignature(std::string_view table, const TableEntry& entry, const std::string& file) {
  const auto* der = reinterpret_cast<const unsigned char*>(table.data() + entry.at + 8);
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(entry.length - 8)));
  // A failed decode leaves entries in the OpenSSL queue, which would otherwise turn up in the
  // message of an unrelated error later.
  OpenSslClearErrors();
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) ThrowDamaged(file, kRsPeBadSignature);
  return p7;
}

Asn1ObjectPtr StuffOid() {
  // The 1 accepts only the dotted numeric form, so the text is never looked up as a name.
  Asn1ObjectPtr oid(OBJ_txt2obj(std::string(kPeStuffOid).c_str(), 1));
  if (!oid) ThrowOpenSslError("Unable to make the stuffed data's OID");
  return oid;
}

// The extension carrying stuffed data among the signature's certificates,
// or null.
X509_EXTENSION* FindStuffExtension(PKCS7* p7, const ASN1_OBJECT* oid) {
  // A signature without certificates has a null stack; sk_X509_num gives -1 for it and the loop
  // does not run.
  STACK_OF(X509)* certificates = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    const int index = X509_get_ext_by_OBJ(certificate, oid, -1);
    // The extension still belongs to the certificate inside `p7`, so it is valid only as long as
    // `p7` is.
    if (index >= 0) return X509_get_ext(certificate, index);
  }
  return nullptr;
}

// The escaped text the extension holds: its value is an OCTET STRING.
std::string StuffOfExtension(X509_EXTENSION* extension, const std::string& file) {
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  const unsigned char* der = ASN1_STRING_get0_data(value);
  const long length = ASN1_STRING_length(value);
  const unsigned char* end = der + length;
  // Decoding moves `der` past what it consumed. Anything short of `end` means extra bytes after
  // the inner string, which is treated as damage.
  Asn1OctetStringPtr inner(d2i_ASN1_OCTET_STRING(nullptr, &der, length));
  OpenSslClearErrors();
  if (!inner || der != end) ThrowDamaged(file, kRsPeBadStuff);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                     static_cast<size_t>(ASN1_STRING_length(inner.get())));
}

// The dummy certificate that carries `escaped`: self-signed by a key made
// for it and dropped when this returns.
X509Ptr MakeStuffCertificate(std::string_view escaped, const ASN1_OBJECT* oid) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr certificate(X509_new());
  if (!key || !certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
    ThrowOpenSslError("Unable to make the certificate of the stuffed data");
  std::string serial = CryptoRandom(16);
  // Clearing the top bit, 0xF3 to 0x73 for example, keeps the serial within 16 bytes of DER; with
  // the bit set, a leading zero byte would be needed to mark the number as positive.
  serial[0] = static_cast<char>(static_cast<unsigned char>(serial[0]) & 0x7F);
  BignumPtr number(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr));
  // The name belongs to the certificate and is edited in place. Setting it as the issuer as well
  // makes the certificate name itself as its own issuer.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  Asn1OctetStringPtr inner(ASN1_OCTET_STRING_new());
  Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  // The conditions run in order and stop at the first failure, so the null checks on `inner` and
  // `value` come before their use. The validity runs for 86400 seconds, one day, from now.
  // StuffPeFile has already limited the size of `escaped`, which is narrowed to int here.
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("kavo-get stuffed data"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400) == nullptr ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 || !inner || !value ||
      ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(escaped.data()),
                            static_cast<int>(escaped.size())) != 1)
    ThrowOpenSslError("Unable to make the certificate of the stuffed data");
  // The text is wrapped twice: the DER of the inner string becomes the content of the extension's
  // own OCTET STRING. "abc" is stored as 04 03 61 62 63, and StuffOfExtension takes off both
  // layers.
  unsigned char* inner_der = nullptr;
  const int inner_length = i2d_ASN1_OCTET_STRING(inner.get(), &inner_der);
  const OpenSslBytesPtr owned_der(inner_der);
  if (inner_length <= 0 || ASN1_OCTET_STRING_set(value.get(), inner_der, inner_length) != 1)
    ThrowOpenSslError("Unable to make the certificate of the stuffed data");
  // The 0 marks the extension as not critical. X509_add_ext stores a copy, so this one is freed
  // here. Signing must stay last because the signature covers the extensions.
  X509ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value.get()));
  if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1 ||
      X509_sign(certificate.get(), key.get(), DigestOf(HashAlgo::kSha256)) <= 0)
    ThrowOpenSslError("Unable to make the certificate of the stuffed data");
  return certificate;
}

// The PE checksum: the 16-bit little-endian words of the file summed with
// end-around carry, plus the file length. The checksum field itself is
// read as zero (the caller writes it so).
class PeChecksum {
 public:
  // Pieces may have any length, so a word can straddle two calls. After 01 and then 02 03, the
  // first word is 0x0201 and 03 waits in `pending_` for the next piece or for Finish.
  void Add(std::string_view bytes) {
    size_t i = 0;
    if (pending_ >= 0 && !bytes.empty()) {
      AddWord(static_cast<uint32_t>(pending_) | (static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 8));
      pending_ = -1;
      i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2) AddWord(PeGet16(bytes, i));
    if (i < bytes.size()) pending_ = static_cast<uint8_t>(bytes[i]);
  }
  uint32_t Finish(uint64_t length) {
    // A last odd byte counts as the low half of a word whose high half is zero.
    if (pending_ >= 0) AddWord(static_cast<uint32_t>(pending_));
    pending_ = -1;
    return static_cast<uint32_t>(sum_ + length);
  }

 private:
  void AddWord(uint32_t word) {
    sum_ += word;
    // Folding after each word keeps the sum within 16 bits: the worst case, 0xFFFF + 0xFFFF =
    // 0x1FFFE, folds to 0xFFFF.
    sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
  }
  uint64_t sum_ = 0;
  // The odd byte left over from the last piece, or -1.
  int pending_ = -1;
};

// A field of the headers that the copy writes with another value.
struct Patch {
  uint64_t offset;
  std::string bytes;
};

// Copies the first `length` bytes of `source` to `out` with `patches`
// applied, adding them to `checksum`.
void CopyPatched(const PeFile& source, const std::string& source_name, uint64_t length,
                 const std::vector<Patch>& patches, ReplacementFile& out, PeChecksum& checksum) {
  std::string chunk(kCopyChunk, '\0');
  // `at` moves by what was really read, so a short read just leads to another round. The end of
  // the file before `length` is an error, because the source shrank while being copied.
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, length - at));
    const ssize_t n = ::pread(source.fd(), chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EFOpenError("Unable to read file \"" + source_name + "\": " +
                        (n == 0 ? std::string("it became shorter") : ErrnoText(errno)));
    const std::string_view piece(chunk.data(), static_cast<size_t>(n));
    std::string patched(piece);
    // Patches are applied byte by byte at absolute positions, so one may straddle two pieces. With
    // full chunks of 1048576 bytes, a 4-byte patch at 1048574 puts two bytes in the first and two
    // in the second.
    for (const Patch& patch : patches) {
      for (size_t i = 0; i < patch.bytes.size(); ++i) {
        const uint64_t position = patch.offset + i;
        if (position >= at && position < at + piece.size()) patched[position - at] = patch.bytes[i];
      }
    }
    // The sum takes the patched bytes, so it sees the zeroed checksum field and the new table
    // size, not the source's values.
    checksum.Add(patched);
    out.Write(patched);
    at += piece.size();
  }
}

void RefuseSameFile(const PeFile& source, const std::string& source_name, const std::string& target) {
  struct stat st {};
  // Comparing device and inode also catches a link or another spelling of the same path. A target
  // that does not exist yet makes stat fail and is accepted.
  if (::stat(target.c_str(), &st) == 0 && st.st_dev == source.device() && st.st_ino == source.inode())
    throw EPeStuffError(FormatUtf8(kRsPeTargetIsSource, target, source_name));
}

}  // namespace

// Doubles each tilde and writes a zero byte as "~0", so the result holds no zero bytes: the three
// bytes a, tilde, zero become "a~~~0".
std::string EscapePeStuff(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c == '~') {
      out += "~~";
    } else if (c == '\0') {
      out += "~0";
    } else {
      out += c;
    }
  }
  return out;
}

// Scans from the left and consumes a pair at a time, so "~~0" gives a tilde and the digit 0, not a
// zero byte. A tilde that starts no known pair is kept as it is.
std::string UnescapePeStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '~' && i + 1 < text.size() && (text[i + 1] == '~' || text[i + 1] == '0')) {
      out += text[i + 1] == '~' ? '~' : '\0';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// All checks, the carrier certificate and the new table come before the output is opened, so a
// refused source or bad data ends the call before any writing starts.
void StuffPeFile(const std::string& source, const std::string& target, std::string_view data) {
  if (data.empty()) throw EPeStuffError(FormatUtf8(kRsPeEmptyStuff, source));
  const std::string escaped = EscapePeStuff(data);
  // The limit applies to the escaped text, in which a tilde or a zero byte counts twice.
  if (escaped.size() > kMaxPeStuffSize)
    throw EPeStuffError(FormatUtf8(kRsPeStuffTooLarge, source, escaped.size(), kMaxPeStuffSize));

  const PeFile file = PeFile::Open(source);
  RefuseSameFile(file, source, target);
  const PeReadAt reader = file.Reader();
  const PeHeaders headers = ReadHeaders(reader, source);
  const std::optional<CertificateTable> table = ReadCertificateTable(headers, reader, file.size(), source);
  if (!table) throw EPeStuffError(FormatUtf8(kRsPeNotSigned, source));
  const std::vector<TableEntry> entries = ParseEntries(table->bytes, source);
  const TableEntry* signature = SignatureEntry(entries);
  if (signature == nullptr) throw EPeStuffError(FormatUtf8(kRsPeNotSigned, source));
  // The output ends with the new table, so anything after the old one would be lost; such a file
  // is refused.
  if (table->offset + table->bytes.size() != file.size())
    throw EPeStuffError(FormatUtf8(kRsPeDataAfterTable, source));

  const Pkcs7Ptr p7 = ParseSignature(table->bytes, *signature, source);
  const Asn1ObjectPtr oid = StuffOid();
  // ReadPeStuff returns the first match only, so a second carrier could be hidden behind an
  // existing one.
  if (FindStuffExtension(p7.get(), oid.get()) != nullptr)
    throw EPeStuffError(FormatUtf8(kRsPeAlreadyStuffed, source));
  const X509Ptr certificate = MakeStuffCertificate(escaped, oid.get());
  // The signer's signature does not cover the set of certificates in a PKCS#7 structure, so one
  // can be added without signing again.
  if (PKCS7_add_certificate(p7.get(), certificate.get()) != 1)
    ThrowOpenSslError("Unable to add the certificate of the stuffed data");
  unsigned char* der = nullptr;
  const int der_length = i2d_PKCS7(p7.get(), &der);
  const OpenSslBytesPtr owned_der(der);
  if (der_length <= 0) ThrowOpenSslError("Unable to encode the signature of " + source);

  // The entries before the signature as they were, the signature entry
  // rewritten and padded to 8 bytes, then the entries after it.
  const uint64_t entry_length = RoundUp8(8 + static_cast<uint64_t>(der_length));
  std::string entry(8, '\0');
  PePut32(entry, 0, static_cast<uint32_t>(entry_length));
  // Writes two 16-bit fields at once, the revision in the low half and the type in the high half,
  // which gives the bytes 00 02 02 00.
  PePut32(entry, 4, kWinCertRevision2 | (uint32_t{kWinCertTypePkcsSignedData} << 16));
  entry.append(reinterpret_cast<const char*>(der), static_cast<size_t>(der_length));
  entry.resize(entry_length, '\0');
  // The same step as in ParseEntries, so the old entry goes together with its padding, or with
  // what there is of it at the end of the table.
  const size_t after =
      signature->at + std::min<uint64_t>(RoundUp8(signature->length), table->bytes.size() - signature->at);
  const std::string new_table = table->bytes.substr(0, signature->at) + entry + table->bytes.substr(after);
  // ReadCertificateTable refuses tables above this size, so a larger result could not be read
  // back.
  if (new_table.size() > kMaxCertificateTable)
    throw EPeStuffError(FormatUtf8(kRsPeStuffTooLarge, source, escaped.size(), kMaxPeStuffSize));

  std::string table_size(4, '\0');
  PePut32(table_size, 0, static_cast<uint32_t>(new_table.size()));
  // Only the directory's size changes, since the new table starts where the old one did. Both
  // fields lie in the headers, which end before the table, so the copy reaches them.
  const std::vector<Patch> patches = {{headers.checksum_offset, std::string(4, '\0')},
                                      {headers.DirectorySizeOffset(kPeCertificateDirectory), table_size}};
  // The target gets the source's permission bits, without set-user-ID, set-group-ID or sticky.
  ReplacementFile out(target, file.mode() & 0777);
  PeChecksum checksum;
  CopyPatched(file, source, table->offset, patches, out, checksum);
  // The checksum depends on the order of the bytes, so the table is added after the copied part,
  // just as it is written.
  checksum.Add(new_table);
  out.Write(new_table);
  std::string checksum_field(4, '\0');
  // The sum is known only once everything has been added, so the field was first written as zero
  // and is now overwritten in place, before the commit.
  PePut32(checksum_field, 0, checksum.Finish(table->offset + new_table.size()));
  if (::pwrite(out.fd(), checksum_field.data(), checksum_field.size(), static_cast<off_t>(headers.checksum_offset)) !=
      static_cast<ssize_t>(checksum_field.size()))
    out.Fail("Unable to write file", errno);
  out.Commit();
}

// Gives an empty string when there is no table, no signature entry or no extension, and throws
// when the file is damaged or no PE file. StuffPeFile refuses empty data, so a file it wrote does
// not give an empty result.
std::string ReadPeStuff(const std::string& path) {
  const PeFile file = PeFile::Open(path);
  const PeReadAt reader = file.Reader();
  const PeHeaders headers = ReadHeaders(reader, path);
  const std::optional<CertificateTable> table = ReadCertificateTable(headers, reader, file.size(), path);
  if (!table) return {};
  const std::vector<TableEntry> entries = ParseEntries(table->bytes, path);
  const TableEntry* signature = SignatureEntry(entries);
  if (signature == nullptr) return {};
  const Pkcs7Ptr p7 = ParseSignature(table->bytes, *signature, path);
  const Asn1ObjectPtr oid = StuffOid();
  X509_EXTENSION* extension = FindStuffExtension(p7.get(), oid.get());
  if (extension == nullptr) return {};
  // The text is copied out of the extension while `p7`, which owns it, is still alive.
  return UnescapePeStuff(StuffOfExtension(extension, path));
}

}  // namespace kavo
