/*
 * Builds a PE image in memory by writing numbers at fixed offsets into zero-filled strings.
 * BuildPeWithVersion nests the version nodes from the innermost outwards, sets a resource tree
 * before them and the headers before that. WithCertificateTable takes such an image and appends
 * entries, whose content can be the DER from TestSignedData. It relies on the same header offsets,
 * so both functions must change together if the layout does.
 */
#include "support/pe_fixture.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <stdexcept>

#include "support/test_certs.h"

namespace kavo::testing {

namespace {

void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
void Pad4(std::string& b) {
  while (b.size() % 4) b += '\0';
}

// UTF-8 (up to three-byte sequences, enough for tests) to UTF-16LE with a
// final NUL.
std::string Utf16z(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t code;
    if (c < 0x80) {
      code = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      // Masking with 0x3F also drops the sign extension of a negative char. "é" is C3 A9: (0x03 <<
      // 6) | 0x29 gives 0xE9, written as E9 00.
      code = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      i += 2;
    } else {
      code = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      i += 3;
    }
    out += static_cast<char>(code & 0xFF);
    out += static_cast<char>(code >> 8);
  }
  out += std::string(2, '\0');
  return out;
}

// The length at offset 0 counts the children, so the six header bytes are filled last. Padding
// before a child counts in the parent's length, not in the previous child's. "Translation" takes 6
// + 24 bytes, is padded to 32 and ends at 36 after its 4-byte value.
std::string Node(const std::string& key, uint16_t type, const std::string& value, uint16_t value_length,
                 const std::vector<std::string>& children) {
  std::string b(6, '\0');
  b += Utf16z(key);
  Pad4(b);
  b += value;
  for (const std::string& child : children) {
    Pad4(b);
    b += child;
  }
  Put16(b, 0, static_cast<uint32_t>(b.size()));
  Put16(b, 2, value_length);
  Put16(b, 4, type);
  return b;
}

}  // namespace

std::string BuildPeWithVersion(const std::vector<std::pair<std::string, std::string>>& strings,
                               std::array<uint16_t, 4> file_version) {
  std::vector<std::string> string_nodes;
  for (const auto& [name, value] : strings) {
    const std::string text = Utf16z(value);
    // Text lengths count UTF-16 units with the NUL ("1.0" gives 4); the binary values below give
    // bytes.
    string_nodes.push_back(Node(name, 1, text, static_cast<uint16_t>(text.size() / 2), {}));
  }
  std::string fixed(52, '\0');
  Put32(fixed, 0, 0xFEEF04BD);
  Put32(fixed, 4, 0x00010000);
  Put32(fixed, 8, (uint32_t{file_version[0]} << 16) | file_version[1]);
  Put32(fixed, 12, (uint32_t{file_version[2]} << 16) | file_version[3]);
  Put32(fixed, 16, (uint32_t{file_version[0]} << 16) | file_version[1]);
  Put32(fixed, 20, (uint32_t{file_version[2]} << 16) | file_version[3]);
  std::string translation(4, '\0');
  Put16(translation, 0, 0x0409);
  Put16(translation, 2, 0x04B0);
  const std::string blob =
      Node("VS_VERSION_INFO", 0, fixed, 52,
           {Node("StringFileInfo", 1, "", 0, {Node("040904b0", 1, "", 0, string_nodes)}),
            Node("VarFileInfo", 1, "", 0, {Node("Translation", 0, translation, 4, {})})});

  constexpr uint32_t kSectionRva = 0x1000;
  constexpr uint32_t kSectionOffset = 0x200;
  // Resource tree: type 16 -> name 1 -> language 0x409 -> data entry.
  std::string rsrc(0x58, '\0');
  // Each level is a 16-byte header, with its count of ID entries at offset 14, and one 8-byte
  // entry, so the levels start at 0, 0x18 and 0x30. The high bit marks an offset to a further
  // level; the last entry lacks it and leads to the data entry at 0x48.
  Put16(rsrc, 0x00 + 14, 1);
  Put32(rsrc, 0x10, 16);
  Put32(rsrc, 0x14, 0x80000000u | 0x18);
  Put16(rsrc, 0x18 + 14, 1);
  Put32(rsrc, 0x28, 1);
  Put32(rsrc, 0x2C, 0x80000000u | 0x30);
  Put16(rsrc, 0x30 + 14, 1);
  Put32(rsrc, 0x40, 0x409);
  Put32(rsrc, 0x44, 0x48);
  // An RVA, unlike the offsets above, which count from the section's start: the blob lies at
  // 0x1058.
  Put32(rsrc, 0x48, kSectionRva + 0x58);
  Put32(rsrc, 0x4C, static_cast<uint32_t>(blob.size()));
  rsrc += blob;
  // Taken before the padding: the resource directory and the virtual size leave the fill out, the
  // raw size includes it.
  const auto rsrc_size = static_cast<uint32_t>(rsrc.size());
  while (rsrc.size() % 0x200) rsrc += '\0';

  std::string image(kSectionOffset, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, 0x40);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  Put16(image, 0x44, 0x8664);  // x86-64
  Put16(image, 0x46, 1);       // one section
  Put16(image, 0x54, 240);     // optional header size
  Put16(image, 0x56, 0x22);
  const size_t opt = 0x58;
  Put16(image, opt, 0x20B);  // PE32+
  Put32(image, opt + 108, 16);
  Put32(image, opt + 112 + 2 * 8, kSectionRva);
  Put32(image, opt + 112 + 2 * 8 + 4, rsrc_size);
  const size_t section = opt + 240;
  image.replace(section, 5, ".rsrc");
  Put32(image, section + 8, rsrc_size);
  Put32(image, section + 12, kSectionRva);
  Put32(image, section + 16, static_cast<uint32_t>(rsrc.size()));
  Put32(image, section + 20, kSectionOffset);
  return image + rsrc;
}

std::string WithCertificateTable(std::string image, const std::vector<PeCertificateEntry>& entries) {
  if (image.size() % 8 != 0) throw std::invalid_argument("image size not a multiple of 8");
  const auto offset = static_cast<uint32_t>(image.size());
  for (const PeCertificateEntry& entry : entries) {
    std::string header(8, '\0');
    // With 13 bytes of content, 8 + 13 = 21 is rounded up to 24, and the resize below adds the 3
    // zeros.
    const size_t length = (8 + entry.content.size() + 7) & ~size_t{7};
    Put32(header, 0, static_cast<uint32_t>(length));
    Put16(header, 4, entry.revision);
    Put16(header, 6, entry.type);
    image += header + entry.content;
    image.resize(offset + ((image.size() - offset + 7) & ~size_t{7}), '\0');
  }
  // The certificate table is directory 4 of the PE32+ optional header.
  const size_t directory = 0x58 + 112 + 4 * 8;
  // This directory holds a file offset, not an RVA, because the table is not mapped into memory.
  Put32(image, directory, offset);
  Put32(image, directory + 4, static_cast<uint32_t>(image.size() - offset));
  return image;
}

std::string TestSignedData(std::string_view content) {
  const TestCert signer = MintCert(LeafOptions("Kavo Test Signer"));
  auto bio = [](std::string_view data) { return BIO_new_mem_buf(data.data(), static_cast<int>(data.size())); };
  BIO* cert_bio = bio(signer.cert_pem);
  BIO* key_bio = bio(signer.key_pem);
  BIO* content_bio = bio(content);
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // Without PKCS7_DETACHED the content is embedded in the result; PKCS7_BINARY keeps its line ends
  // unchanged.
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, content_bio, PKCS7_BINARY);
  unsigned char* der = nullptr;
  const int length = p7 != nullptr ? i2d_PKCS7(p7, &der) : -1;
  std::string out = length > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length)) : "";
  OPENSSL_free(der);
  PKCS7_free(p7);
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(content_bio);
  BIO_free(key_bio);
  BIO_free(cert_bio);
  // Checked only after the frees, since throwing earlier would leak the OpenSSL objects.
  if (out.empty()) throw std::runtime_error("PKCS7_sign failed");
  return out;
}

}  // namespace kavo::testing
