/*
 * Maps each HashAlgo to an OpenSSL digest and computes digests piece by piece on top of that
 * mapping. DigestOf fills one process-wide slot per algorithm on first use, and both the lookup by
 * OpenSSL number and the Hasher constructor go through it. A Hasher is started by its constructor,
 * fed by Update and ended by one FinalHex, which drops the context so that later use raises.
 */
#include "platform/hash_algo.h"

#include <openssl/evp.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/load_once.h"
#include "platform/openssl.h"

namespace kavo {

namespace {

// kShake256 is 12, so there are 13 slots. A value added to HashAlgo needs kLastHashAlgo moved and
// a row at the same position in kDigests: a missing row compiles as null pointers.
constexpr size_t kDigestCount = static_cast<size_t>(kLastHashAlgo) + 1;

struct DigestNames {
  const char* name;
  // OpenSSL's shorthand, used only when the fetch fails.
  const EVP_MD* (*shorthand)();
};

// In the order of HashAlgo.
constexpr DigestNames kDigests[kDigestCount] = {
    {"MD5", EVP_md5},           {"SHA1", EVP_sha1},         {"SHA256", EVP_sha256},     {"SHA384", EVP_sha384},
    {"SHA512", EVP_sha512},     {"SHA512-256", EVP_sha512_256}, {"SHA3-256", EVP_sha3_256}, {"SHA3-512", EVP_sha3_512},
    {"SHA224", EVP_sha224},     {"SHA3-224", EVP_sha3_224}, {"SHA3-384", EVP_sha3_384}, {"SHAKE128", EVP_shake128},
    {"SHAKE256", EVP_shake256},
};

// One-time loads: a fork finds each either fetched or not begun.
constinit std::atomic<EVP_MD* const*> g_digests[kDigestCount] = {};

}  // namespace

const EVP_MD* DigestOf(HashAlgo algo) {
  size_t index = static_cast<size_t>(algo);
  // Every value is listed (the table's size follows the enumeration); an
  // out-of-range value gets SHA-256, as it always has.
  if (index >= kDigestCount) index = static_cast<size_t>(HashAlgo::kSha256);
  return LoadOnce(g_digests[index], [index] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, kDigests[index].name, nullptr);
    // The cast only fits the shorthand's const pointer into the slot's type. The digest is never
    // freed here, so callers borrow it.
    return fetched != nullptr ? fetched : const_cast<EVP_MD*>(kDigests[index].shorthand());
  });
}

std::optional<HashAlgo> HashAlgoOfNid(int nid) {
  for (size_t index = 0; index < kDigestCount; ++index) {
    const auto algo = static_cast<HashAlgo>(index);
    // Fetches each digest it passes, so a number that matches none loads all of them.
    if (EVP_MD_get_type(DigestOf(algo)) == nid) return algo;
  }
  return std::nullopt;
}

std::optional<HashAlgo> HashAlgoOfHexDigest(std::string_view hexa) {
  switch (hexa.size()) {
    case 32:
      return HashAlgo::kMd5;
    case 40:
      return HashAlgo::kSha1;
    // SHA3-256 and SHA512-256 texts also have 64 digits and are reported as SHA-256.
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
  if (!context_->ctx || EVP_DigestInit_ex2(context_->ctx.get(), context_->md, nullptr) != 1)
    ThrowOpenSslError("Unable to start a digest");
}

// Defaulted here because unique_ptr needs the complete Context to destroy it. A moved-from hasher
// holds no context and raises like a finished one.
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
  // The XOF call takes the length as input, so size is set first; the ordinary final call writes
  // it.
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
