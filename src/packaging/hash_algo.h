#pragma once
// The digests the tool computes (fingerprints, file and data digests), in
// the order the tool numbers them. Kept apart from the OpenSSL layer so
// that code naming an algorithm does not pull OpenSSL's headers.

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

}  // namespace kavo
