#include "packaging/signer_policy.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "packaging/cert_chain.h"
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

std::optional<std::string> CodeSigningProblem(const X509CertificatesChain& chain) {
  if (chain.empty()) return "its chain is unknown";
  if (!chain.front()->IsCodeSigning()) return "its extended key usage does not include code signing";
  // A CA that lists the purposes of what it issues lends it no other.
  for (size_t i = 1; i < chain.size(); ++i) {
    X509* ca = chain[i]->GetX509();
    if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) == 0) continue;
    if ((X509_get_extended_key_usage(ca) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
      return FormatUtf8("the extended key usage of its CA \"%\" does not include code signing", chain[i]->GetCN());
  }
  return std::nullopt;
}

}  // namespace kavo
