#include "packaging/signer_policy.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "packaging/x509.h"
#include "platform/format.h"

namespace kavo {

std::optional<std::string> WeakKeyReason(const X509Certificate& certificate) {
  const EVP_PKEY* key = X509_get0_pubkey(certificate.GetX509());
  if (key == nullptr) return "its public key cannot be read";
  const int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_DSA:
      if (bits < kMinRsaKeyBits) return FormatUtf8("its key has % bits, fewer than %", bits, kMinRsaKeyBits);
      break;
    case EVP_PKEY_EC:
      if (bits < kMinEcKeyBits) return FormatUtf8("its EC key has % bits, fewer than %", bits, kMinEcKeyBits);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> PackageSignerProblem(const X509Certificate& signer, bool trusted_as_is) {
  // A CA issues signers; a package signed with a CA's key has no signer of
  // its own, unless the machine placed that certificate among its anchors.
  if (signer.IsCA() && !trusted_as_is) return "it is a CA certificate, not a signer's";
  return std::nullopt;
}

std::optional<std::string> CodeSigningProblem(const X509Certificate& signer) {
  if (!signer.IsCodeSigning()) return "has no extended key usage codeSigning";
  return std::nullopt;
}

}  // namespace kavo
