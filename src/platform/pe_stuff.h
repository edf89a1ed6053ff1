#pragma once
// Data carried inside the signature of a signed Windows executable
// ("stuffing"): the agent installer takes its configuration from there,
// and the signature stays valid, because Authenticode's digest leaves the
// certificate table out and nothing signed is changed.
//
// Format
// ------
// The certificate table (the security data directory, entry 4 of the
// optional header; its address is a file offset) is a list of
// WIN_CERTIFICATE entries, each 8-byte aligned:
//   uint32 dwLength (header included, padding included), uint16 wRevision
//   (0x0200), uint16 wCertificateType (0x0002: PKCS#7 SignedData), then
//   the DER of the signature.
// The first entry of type 0x0002 carries the Authenticode signature, a
// PKCS#7 SignedData. The data goes into its `certificates` field, as one
// more certificate at the end of it:
//   - an X.509 v3 certificate, self-signed with an ECDSA P-256 key that is
//     made for it and thrown away; serial 16 random bytes; subject and
//     issuer "CN=kavo-get stuffed data"; valid for one day from the moment
//     of stuffing (nobody ever checks it: no signature refers to it);
//   - one extension, not critical, OID kPeStuffOid (our own, under the
//     UUID arc 2.25 of ITU-T X.667), whose extnValue holds the DER of an
//     OCTET STRING: the escaped data.
// Escaping: each "~" is doubled and each zero byte becomes "~0"; reading
// turns "~~" back into "~" and "~0" into a zero byte (any other "~x" is
// kept as it is: this writer makes none).
// Only the certificate table changes: the entry is rewritten with its new
// length and zero padding to 8 bytes, the entries after it follow
// unchanged, the directory's size is set to the new table size and the PE
// checksum of the optional header is computed again. The table has to be
// the end of the file (where every signer puts it).
//
// Refused: a file that is no PE file or whose headers or table are
// damaged (every offset and length read from the file is checked against
// it), an executable without signature, one that carries stuffed data
// already, empty data, and data whose escaped form exceeds kMaxPeStuffSize.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/file_io.h"

namespace kavo {

// A refusal or a damaged file; the message names the file.
KAVO_EXCEPTION(EPeStuffError, Exception);

// The extension that carries the data.
inline constexpr std::string_view kPeStuffOid = "2.25.59998192369203672268360732465524513680";
// The most bytes the escaped data may take.
inline constexpr size_t kMaxPeStuffSize = 8 * 1024 * 1024;
// A file read whole to be stuffed: its escaped form may be twice as large,
// and StuffPeFile refuses it when it is too large.
inline constexpr FileKind kPeStuffDataFile{kMaxPeStuffSize, "data to stuff into an executable"};

std::string EscapePeStuff(std::string_view data);
std::string UnescapePeStuff(std::string_view text);

// Writes `target` as a copy of the signed executable `source` that
// carries `data` (any bytes; escaped here). The copy is written to a
// temporary file beside `target` and renamed over it, so a failure leaves
// `target` as it was; a `target` that is `source` (same path, or a link or
// another name of the same file) is refused. Throws EPeStuffError for the
// refusals above, EFOpenError / EFCreateError for file-system failures.
void StuffPeFile(const std::string& source, const std::string& target, std::string_view data);

// The data `path` carries, unescaped; empty when it carries none (an
// executable without signature included). Throws EPeStuffError when
// `path` is no PE file or is damaged, EFOpenError when it cannot be read.
std::string ReadPeStuff(const std::string& path);

}  // namespace kavo
