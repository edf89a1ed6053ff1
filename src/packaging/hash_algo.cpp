#include "packaging/hash_algo.h"

#include <openssl/evp.h>

namespace kavo {

const EVP_MD* DigestOf(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::kMd5: return EVP_md5();
    case HashAlgo::kSha1: return EVP_sha1();
    case HashAlgo::kSha256: return EVP_sha256();
    case HashAlgo::kSha384: return EVP_sha384();
    case HashAlgo::kSha512: return EVP_sha512();
    case HashAlgo::kSha512_256: return EVP_sha512_256();
    case HashAlgo::kSha3_256: return EVP_sha3_256();
    case HashAlgo::kSha3_512: return EVP_sha3_512();
    case HashAlgo::kSha224: return EVP_sha224();
    case HashAlgo::kSha3_224: return EVP_sha3_224();
    case HashAlgo::kSha3_384: return EVP_sha3_384();
    case HashAlgo::kShake128: return EVP_shake128();
    case HashAlgo::kShake256: return EVP_shake256();
  }
  // Every value is listed above (the compiler checks it); this only ends
  // the function for an out-of-range value.
  return EVP_sha256();
}

}  // namespace kavo
