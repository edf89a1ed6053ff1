/*
 * AES on top of OpenSSL's EVP interface: CBC with PKCS#7 padding, CBC with ciphertext stealing,
 * and GCM, plus a PBKDF2 step that turns a secret into a key. The CBC and stealing functions check
 * the key, settle the vector and hand whole blocks to RunCipher; padding and stealing are done
 * around it. Without a given vector, encryption puts a random one in front of its output and
 * decryption takes it from there, so both sides must agree on whether it is passed separately. GCM
 * output carries its own nonce and tag.
 */
#include "platform/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "platform/format.h"
#include "platform/openssl.h"
#include "resources/crypto_messages.h"

namespace kavo {
namespace {


const unsigned char* Bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* Bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

enum class Mode { kCbc, kEcb };

// The key's length in bytes alone selects the AES variant. Other lengths throw, and the message
// gives bits: a 5-byte key is reported as 40.
const EVP_CIPHER* CipherFor(std::string_view key, Mode mode) {
  switch (key.size()) {
    case 16: return CipherOf(mode == Mode::kCbc ? CipherAlgo::kAes128Cbc : CipherAlgo::kAes128Ecb);
    case 24: return CipherOf(mode == Mode::kCbc ? CipherAlgo::kAes192Cbc : CipherAlgo::kAes192Ecb);
    case 32: return CipherOf(mode == Mode::kCbc ? CipherAlgo::kAes256Cbc : CipherAlgo::kAes256Ecb);
    default: throw EAesError(FormatUtf8(kRsAesKeySize, kAesCipherName, key.size() * 8));
  }
}

// Called only for the exception; the mode is irrelevant because both accept the same lengths.
// Callers run it first, so a wrong key is reported before any complaint about the vector or the
// data.
void CheckKey(std::string_view key) { CipherFor(key, Mode::kEcb); }

// The 16-byte vector given by the caller.
std::string_view GivenIv(std::string_view iv) {
  // A longer vector is accepted and cut to its first 16 bytes; a shorter one is an error and is
  // not filled up.
  if (iv.size() < kAesBlockSize) throw EAesError(FormatUtf8(kRsAesIvTooShort, kAesCipherName, iv.size()));
  return iv.substr(0, kAesBlockSize);
}

// AES in CBC or ECB mode over whole blocks, without padding.
std::string RunCipher(bool encrypt, Mode mode, std::string_view key, std::string_view iv, std::string_view data) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) ThrowOpenSslError("EVP_CIPHER_CTX_new");
  // ECB has no vector, so OpenSSL gets a null pointer and callers pass an empty view.
  if (EVP_CipherInit_ex(ctx.get(), CipherFor(key, mode), nullptr, Bytes(key), mode == Mode::kCbc ? Bytes(iv) : nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ThrowOpenSslError("AES set-up");
  }
  // The spare block leaves room for an update that writes more than its input length; the final
  // resize removes it.
  std::string out(data.size() + kAesBlockSize, '\0');
  size_t done = 0;
  // CBC chains across calls: large data goes in pieces EVP's int lengths hold.
  constexpr size_t kPiece = size_t{1} << 30;
  while (done < data.size()) {
    const size_t piece = std::min(kPiece, data.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), Bytes(out) + done, &written, Bytes(data) + done, static_cast<int>(piece)) != 1) {
      ThrowOpenSslError("AES");
    }
    // One counter serves as input and output offset. That holds because the data is whole blocks,
    // 2^30 is a multiple of 16 and padding is off, so an update writes as many bytes as it reads.
    done += static_cast<size_t>(written);
  }
  int last = 0;
  // With padding off this adds no bytes, and it fails if a partial block is left over.
  if (EVP_CipherFinal_ex(ctx.get(), Bytes(out) + done, &last) != 1) ThrowOpenSslError("AES");
  out.resize(done + static_cast<size_t>(last));
  return out;
}

std::string NewIv() { return CryptoRandom(kAesBlockSize); }

// The vector and the ciphertext of `data` as a decryption receives them.
struct Framed {
  // Both are views into the caller's buffers and must not outlive them.
  std::string_view iv;
  std::string_view body;
};

}  // namespace

// Returns 32 bytes, which makes CipherFor choose AES-256.
std::string Pbkdf2HmacSha256(std::string_view secret, std::string_view salt, int64_t rounds) {
  if (salt.empty()) salt = kAesDefaultSalt;
  // Zero or negative rounds become 1, and counts above INT_MAX become INT_MAX, so the cast cannot
  // wrap around.
  return Pbkdf2Hmac(HashAlgo::kSha256, secret, salt, static_cast<uint32_t>(std::clamp<int64_t>(rounds, 1, INT_MAX)),
                    32);
}

std::string AesCbcPkcs7Encrypt(std::string_view key, std::string_view data, std::optional<std::string_view> iv) {
  CheckKey(key);
  const std::string vector = iv ? std::string(GivenIv(*iv)) : NewIv();
  // Between 1 and 16, never 0: 5 bytes of data get 11 bytes of padding, and 16 bytes get a whole
  // extra block. Decryption can therefore always expect padding.
  const size_t pad = kAesBlockSize - data.size() % kAesBlockSize;
  std::string padded;
  ScopedWipe scrub_padded(padded);
  // Reserving the full length keeps the appends from reallocating, which would leave copies of the
  // clear text in freed memory.
  padded.reserve(data.size() + pad);
  padded.append(data);
  padded.append(pad, static_cast<char>(pad));
  // Only a generated vector goes into the output; a caller who supplied one already has it.
  std::string out = iv ? std::string() : vector;
  out += RunCipher(true, Mode::kCbc, key, vector, padded);
  return out;
}

std::string AesCbcPkcs7Decrypt(std::string_view key, std::string_view data, std::optional<std::string_view> iv) {
  CheckKey(key);
  // Wrong lengths and wrong padding give the same error, so the message does not tell which check
  // failed.
  const auto invalid = [] { return EAesError(FormatUtf8(kRsAesDecryptPkcs7InvalidInput, kAesCipherName)); };
  Framed framed{iv ? GivenIv(*iv) : std::string_view(), data};
  if (!iv) {
    if (data.size() < kAesBlockSize) throw invalid();
    framed = {data.substr(0, kAesBlockSize), data.substr(kAesBlockSize)};
  }
  // Encryption emits at least one block even for empty data, so an empty body cannot be its
  // output.
  if (framed.body.empty() || framed.body.size() % kAesBlockSize != 0) throw invalid();
  std::string clear = RunCipher(false, Mode::kCbc, key, framed.iv, framed.body);
  if (clear.size() < kAesBlockSize) throw invalid();
  const auto pad = static_cast<unsigned char>(clear.back());
  bool valid = pad >= 1 && pad <= kAesBlockSize;
  // The last byte gives the count, and that many trailing bytes must all hold it: eleven bytes of
  // value 11 for the 5-byte example.
  for (size_t i = 0; valid && i < pad; ++i) valid = static_cast<unsigned char>(clear[clear.size() - 1 - i]) == pad;
  if (!valid) {
    WipeSecret(clear);
    throw invalid();
  }
  clear.erase(clear.size() - pad);
  return clear;
}

// Salt and rounds are not part of the output; decryption needs the same values to derive the same
// key.
std::string AesSecretEncrypt(std::string_view secret, std::string_view data, std::string_view salt, int64_t rounds,
                             std::optional<std::string_view> iv) {
  std::string key = Pbkdf2HmacSha256(secret, salt, rounds);
  ScopedWipe scrub_key(key);
  return AesCbcPkcs7Encrypt(key, data, iv);
}

std::string AesSecretDecrypt(std::string_view secret, std::string_view data, std::string_view salt, int64_t rounds,
                             std::optional<std::string_view> iv) {
  std::string key = Pbkdf2HmacSha256(secret, salt, rounds);
  ScopedWipe scrub_key(key);
  return AesCbcPkcs7Decrypt(key, data, iv);
}

// Ciphertext stealing keeps the body as long as the data, without padding, but needs at least one
// full block.
std::string AesCtsEncrypt(std::string_view key, std::string_view data, std::optional<std::string_view> iv) {
  CheckKey(key);
  if (data.size() < kAesBlockSize) throw EAesError(FormatUtf8(kRsAesEncryptCtsCount, kAesCipherName, data.size()));
  const std::string vector = iv ? std::string(GivenIv(*iv)) : NewIv();
  std::string out = iv ? std::string() : vector;
  // A single block has no earlier block to steal from. AesCtsDecrypt has the matching branch for a
  // 16-byte body, so the two must change together.
  if (data.size() == kAesBlockSize) return out + RunCipher(true, Mode::kEcb, key, {}, data);

  // Whole blocks but the last (possibly partial) one, in CBC.
  const size_t tail = data.size() % kAesBlockSize == 0 ? kAesBlockSize : data.size() % kAesBlockSize;
  // The tail is 1 to 16 bytes, so head is a multiple of 16 and at least 16 here: 40 bytes split
  // into 32 and 8, 48 bytes into 32 and 16.
  const size_t head = data.size() - tail;
  std::string chained = RunCipher(true, Mode::kCbc, key, vector, data.substr(0, head));
  // The last block, zero-padded, chained on the previous ciphertext block;
  // it takes that block's place, and that block's first bytes end the text.
  const std::string_view previous = std::string_view(chained).substr(head - kAesBlockSize);
  std::string last(kAesBlockSize, '\0');
  ScopedWipe scrub_last(last);
  for (size_t i = 0; i < kAesBlockSize; ++i) {
    const char clear = i < tail ? data[head + i] : '\0';
    // This XOR followed by the ECB call below is one CBC step done by hand.
    last[i] = static_cast<char>(clear ^ previous[i]);
  }
  const std::string stolen(previous.substr(0, tail));
  // For 40 bytes the body is the first ciphertext block (16), the encrypted last block (16) and 8
  // stolen bytes, 40 again.
  out.append(chained, 0, head - kAesBlockSize);
  out += RunCipher(true, Mode::kEcb, key, {}, last);
  out += stolen;
  return out;
}

std::string AesCtsDecrypt(std::string_view key, std::string_view data, std::optional<std::string_view> iv) {
  CheckKey(key);
  const auto too_short = [](size_t count) {
    return EAesError(FormatUtf8(kRsAesDecryptCtsCount, kAesCipherName, count));
  };
  Framed framed{iv ? GivenIv(*iv) : std::string_view(), data};
  if (!iv) {
    if (data.size() < kAesBlockSize) throw too_short(data.size());
    framed = {data.substr(0, kAesBlockSize), data.substr(kAesBlockSize)};
  }
  const std::string_view body = framed.body;
  // The vector is already split off, so the count in the error covers the ciphertext alone: 20
  // bytes with a leading vector are reported as 4.
  if (body.size() < kAesBlockSize) throw too_short(body.size());
  if (body.size() == kAesBlockSize) return RunCipher(false, Mode::kEcb, key, {}, body);

  const size_t tail = body.size() % kAesBlockSize == 0 ? kAesBlockSize : body.size() % kAesBlockSize;
  const size_t head = body.size() - tail;  // ends with the swapped block
  const std::string_view stolen = body.substr(head);
  // Undoes only the block cipher, not the chaining. The first tail bytes are clear text XOR
  // previous block; the rest, where the clear text was zero, are that block's own bytes.
  std::string last = RunCipher(false, Mode::kEcb, key, {}, body.substr(head - kAesBlockSize, kAesBlockSize));
  ScopedWipe scrub_last(last);
  // The previous ciphertext block is the stolen bytes followed by what the
  // zero padding left of it in the decrypted last block.
  std::string chained(body.substr(0, head - kAesBlockSize));
  chained.append(stolen);
  // With a tail of 8, bytes 8 to 15 complete the block; with a tail of 16 nothing is added.
  chained.append(last, tail, kAesBlockSize - tail);
  const std::string_view previous = std::string_view(chained).substr(head - kAesBlockSize);
  std::string final_block(tail, '\0');
  for (size_t i = 0; i < tail; ++i) final_block[i] = static_cast<char>(last[i] ^ previous[i]);
  // The rebuilt text is head bytes long, whole blocks again, and decrypts as ordinary CBC.
  std::string out = RunCipher(false, Mode::kCbc, key, framed.iv, chained);
  out += final_block;
  WipeSecret(final_block);
  return out;
}

namespace {

EvpCipherCtxPtr GcmContext(bool encrypt, std::string_view key, std::string_view nonce) {
  if (key.size() != 32) throw EAesError(FormatUtf8(kRsAesGcmKeySize, key.size()));
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) ThrowOpenSslError("EVP_CIPHER_CTX_new");
  // The order matters: the cipher first, then the nonce length, and only then key and nonce,
  // because OpenSSL reads as many nonce bytes as the length set before.
  if (EVP_CipherInit_ex(ctx.get(), CipherOf(CipherAlgo::kAes256Gcm), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), encrypt ? 1 : 0) != 1) {
    ThrowOpenSslError("AES-GCM set-up");
  }
  return ctx;
}

// Secrets are short: one update holds them (EVP lengths are ints).
void CheckGcmLength(std::string_view data) {
  // Exactly 2^30 bytes still pass, which keeps the casts to int in both callers within range.
  if (data.size() > (size_t{1} << 30)) throw EAesError(FormatUtf8(kRsAesGcmAuthFailed));
}

}  // namespace

// The result is nonce, ciphertext of the same length as the data, then tag. The nonce is drawn
// anew on each call, since repeating one under the same key breaks GCM.
std::string AesGcmEncrypt(std::string_view key, std::string_view data) {
  CheckGcmLength(data);
  const std::string nonce = CryptoRandom(kAesGcmNonceSize);
  EvpCipherCtxPtr ctx = GcmContext(true, key, nonce);
  std::string out = nonce;
  out.resize(kAesGcmNonceSize + data.size() + kAesGcmTagSize);
  int written = 0;
  // Empty data skips the update; the output is then just nonce and tag, which decryption accepts.
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), Bytes(out) + kAesGcmNonceSize, &written, Bytes(data),
                                         static_cast<int>(data.size())) != 1) {
    ThrowOpenSslError("AES-GCM");
  }
  int last = 0;
  // The tag exists only after the final call, so it has to be fetched second.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kAesGcmNonceSize + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          Bytes(out) + kAesGcmNonceSize + data.size()) != 1) {
    ThrowOpenSslError("AES-GCM");
  }
  return out;
}

std::string AesGcmDecrypt(std::string_view key, std::string_view data) {
  CheckGcmLength(data);
  // Exactly nonce plus tag is valid and stands for an empty text.
  if (data.size() < kAesGcmNonceSize + kAesGcmTagSize) throw EAesError(std::string(kRsAesGcmAuthFailed));
  const std::string_view nonce = data.substr(0, kAesGcmNonceSize);
  const std::string_view cipher = data.substr(kAesGcmNonceSize, data.size() - kAesGcmNonceSize - kAesGcmTagSize);
  // A copy, because the control call takes a non-const pointer and the input is a read-only view.
  std::string tag(data.substr(data.size() - kAesGcmTagSize));
  EvpCipherCtxPtr ctx = GcmContext(false, key, nonce);
  std::string out(cipher.size(), '\0');
  int written = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &written, Bytes(cipher), static_cast<int>(cipher.size())) != 1) {
    ThrowOpenSslError("AES-GCM");
  }
  int last = 0;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, the bytes in out are unverified and must not reach the caller.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + written, &last) != 1) {
    WipeSecret(out);
    throw EAesError(std::string(kRsAesGcmAuthFailed));
  }
  return out;
}

}  // namespace kavo
