#include "platform/hash_algo.h"

#include <openssl/evp.h>

#include "platform/errors.h"
#include "platform/openssl.h"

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

std::optional<HashAlgo> HashAlgoOfHexDigest(std::string_view hexa) {
  switch (hexa.size()) {
    case 32:
      return HashAlgo::kMd5;
    case 40:
      return HashAlgo::kSha1;
    case 64:
      return HashAlgo::kSha256;
    default:
      return std::nullopt;
  }
}

struct Hasher::Context {
  EvpMdCtxPtr ctx;
  const EVP_MD* md = nullptr;
};

Hasher::Hasher(HashAlgo algo) : context_(std::make_unique<Context>()) {
  context_->md = DigestOf(algo);
  context_->ctx.reset(EVP_MD_CTX_new());
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), context_->md, nullptr) != 1)
    ThrowOpenSslError("Unable to start a digest");
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (!context_) throw Exception("Digest used after it was finished");
  if (EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()) != 1)
    ThrowOpenSslError("Unable to compute a digest");
}

std::string Hasher::FinalHex() {
  if (!context_) throw Exception("Digest used after it was finished");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_MD_get_flags(context_->md) & EVP_MD_FLAG_XOF) {
    // SHAKE: as many bytes as the algorithm's nominal size.
    size = static_cast<unsigned int>(EVP_MD_get_size(context_->md));
    if (EVP_DigestFinalXOF(context_->ctx.get(), digest, size) != 1)
      ThrowOpenSslError("Unable to compute a digest");
  } else if (EVP_DigestFinal_ex(context_->ctx.get(), digest, &size) != 1) {
    ThrowOpenSslError("Unable to compute a digest");
  }
  context_.reset();
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace kavo
