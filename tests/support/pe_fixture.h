#pragma once
// A tiny Windows executable image (PE32+, one ".rsrc" section) whose only
// content is a version resource, for tests of the version reader; and the
// certificate table a signer appends to it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo::testing {

// The image holds the fixed file version `file_version` and one string
// table with `strings` (UTF-8 names and values, in this order).
std::string BuildPeWithVersion(const std::vector<std::pair<std::string, std::string>>& strings,
                               std::array<uint16_t, 4> file_version = {1, 2, 3, 4});

// One WIN_CERTIFICATE of a certificate table.
struct PeCertificateEntry {
  uint16_t revision = 0x0200;
  uint16_t type = 0x0002;  // PKCS#7 SignedData
  std::string content;
};

// `image` (of a size that is a multiple of 8, as BuildPeWithVersion's) with
// a certificate table holding `entries` appended and named by the
// security data directory, each entry padded to 8 bytes and its length
// counting the padding, as signers write them.
std::string WithCertificateTable(std::string image, const std::vector<PeCertificateEntry>& entries);

// The DER of a PKCS#7 SignedData over `content` by a fresh test
// certificate, standing in for an Authenticode signature (whose content
// would be the image's digest).
std::string TestSignedData(std::string_view content = "kavo test signature");

}  // namespace kavo::testing
