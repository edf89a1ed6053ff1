#pragma once
// The digests the tool computes (fingerprints, file and data digests), in
// the order the tool numbers them, and the one incremental digest. Kept
// apart from the OpenSSL layer so that code naming an algorithm does not
// pull OpenSSL's headers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// OpenSSL's EVP_MD, declared as OpenSSL itself declares it.
struct evp_md_st;

namespace kavo {

enum class HashAlgo {
  kMd5,
  kSha1,
  kSha256,
  kSha384,
  kSha512,
  kSha512_256,
  kSha3_256,
  kSha3_512,
  kSha224,
  kSha3_224,
  kSha3_384,
  kShake128,
  kShake256,
};

// OpenSSL's implementation of `algo` (an EVP_MD), fetched from its
// providers once per process. A digest started from it takes no lock of
// OpenSSL's: one named by OpenSSL's shorthands (EVP_sha256()) is fetched
// again, under the provider store's lock, at each use, and a fork child
// whose parent had a thread in that store (a TLS handshake of a download)
// waits for good on the lock the missing thread holds.
const evp_md_st* DigestOf(HashAlgo algo);

// The algorithm of the digest OpenSSL numbers `nid`, when it is one of
// the above.
std::optional<HashAlgo> HashAlgoOfNid(int nid);

// The last HashAlgo value: HashAlgo(0) to kLastHashAlgo are all of them.
inline constexpr HashAlgo kLastHashAlgo = HashAlgo::kShake256;

// The digest a hexadecimal digest text of this length comes from, for
// the digests package files are identified by: 32 digits MD5, 40 SHA-1,
// 64 SHA-256. Nothing for any other length (the digits are not looked at).
std::optional<HashAlgo> HashAlgoOfHexDigest(std::string_view hexa);

// A digest fed piece by piece.
class Hasher {
 public:
  explicit Hasher(HashAlgo algo);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Update(std::string_view data);
  // Lower-case hexadecimal; the hasher cannot be fed afterwards.
  std::string FinalHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kavo
