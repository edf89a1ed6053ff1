// Certificates and keys from outside: PEM text, DER bytes and PKCS#12
// files, loaded as certificates, chains, trust stores and private keys,
// then every getter a caller uses on them. The first byte picks the
// loader; the rest is the data. Seeds use the password "fuzz".

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packaging/cert_chain.h"
#include "packaging/x509.h"
#include "packaging/x509_store.h"

namespace {

// Modes 1, 3 and 4 hand this to their loaders; the other modes load without a password.
constexpr char kPassword[] = "fuzz";

// Most results are dropped, since the calls are made only to run the getters on odd certificates.
// The round trip at the end is what gets compared. A kavo::Exception from a getter ends the whole
// input, because only the entry point catches it.
void Inspect(const kavo::X509Certificate& cert) {
  if (cert.IsEmpty()) return;
  (void)cert.AsJson();
  (void)cert.GetCN();
  (void)cert.GetOrganization();
  (void)cert.GetSubjectDN();
  (void)cert.GetIssuerCN();
  (void)cert.GetIssuerDN();
  (void)cert.GetIssuer();
  (void)cert.GetSubjectOneLine();
  (void)cert.GetIssuerOneLine();
  (void)cert.GetSerialNumber();
  (void)cert.GetSubjectAltNames();
  (void)cert.GetNotBefore();
  (void)cert.GetNotAfter();
  (void)cert.IsDateValid();
  (void)cert.IsCA();
  (void)cert.IsCodeSigning();
  (void)cert.IsServerAuth();
  (void)cert.IsClientAuth();
  (void)cert.IsSelfSigned();
  (void)cert.GetSubjectKeyIdentifier();
  (void)cert.GetAuthorityKeyIdentifier();
  // kShake128 is an extendable-output function, so unlike the other four it has no fixed digest
  // length of its own.
  for (auto algo : {kavo::HashAlgo::kMd5, kavo::HashAlgo::kSha1, kavo::HashAlgo::kSha256,
                    kavo::HashAlgo::kSha512, kavo::HashAlgo::kShake128})
    (void)cert.GetFingerprint(algo);
  // The signature is filler, so the verdict and the error text are ignored.
  std::string error;
  (void)cert.VerifySignature("data", std::string(256, 'x'), error, true, false);
  // A certificate written out reads back as the same certificate.
  const std::string der = cert.AsDer();
  const kavo::X509CertificatePtr again = kavo::X509Certificate::CreateFromData(der);
  // The pointer is tested first, so a null result fails the check instead of being dereferenced.
  KAVO_FUZZ_CHECK(again && again->GetFingerprint() == cert.GetFingerprint());
  const kavo::X509CertificatePtr from_pem = kavo::X509Certificate::CreateFromData(cert.AsPem());
  KAVO_FUZZ_CHECK(from_pem && from_pem->GetFingerprint() == cert.GetFingerprint());
}

void InspectChain(const kavo::X509CertificatesChain& chain) {
  (void)chain.CommonNames();
  (void)chain.Fingerprints();
  for (const auto& cert : chain) Inspect(*cert);
  // The lookup below uses chain.front(), which needs at least one certificate.
  if (chain.empty()) return;
  (void)kavo::CertificatesChainAsPem(chain);
  // The store is filled from the chain itself, so the fingerprint looked up next belongs to a
  // certificate that was just handed to it.
  kavo::X509Store store;
  store.AddCertificates(chain, true, false);
  (void)store.AsJson();
  std::string stop_reason;
  (void)store.GetCertificatesChainFromFingerprint(chain.front()->GetFingerprint(), &stop_reason);
  (void)store.VerifyChain(chain, false);
  (void)store.VerifyChain(chain, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would be read out of bounds and size - 1 would wrap around.
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view input = kavo::fuzz::AsText(data + 1, size - 1);
  try {
    // The remainder is 0 to 6, so every byte value picks a case: 9 gives 2, the PEM chain loader.
    switch (mode % 7) {
      case 0:
        Inspect(*kavo::X509Certificate::CreateFromData(input));
        break;
      case 1: {
        auto cert = kavo::X509Certificate::CreateFromData(input, kavo::CertContent::kCertWithPrivateKey, kPassword);
        Inspect(*cert);
        break;
      }
      case 2:
        InspectChain(kavo::LoadCertificatesFromPem(input));
        break;
      case 3:
        InspectChain(kavo::LoadPkcs12CertificatesChain(input, kPassword));
        break;
      case 4: {
        auto key = kavo::PrivateKey::Create(std::string(input), kavo::CertContent::kPrivateKeyOnly, kPassword);
        // A key object may hold no key; describing and signing are then skipped.
        if (key->GetPKey()) {
          (void)key->AsJson();
          std::string signature;
          (void)key->Sign("data", signature);
        }
        break;
      }
      case 5: {
        // The same text goes through three PEM readers in turn: PemFile, ExtractPemBlocks and the
        // chain's InitFromPEM. An exception from one skips those after it.
        kavo::PemFile pem;
        pem.LoadFromText(input);
        for (size_t i = 0; i < pem.Count(); ++i) (void)pem.GetBlock(i);
        (void)kavo::ExtractPemBlocks(input);
        kavo::X509CertificatesChain chain;
        chain.InitFromPEM(input);
        InspectChain(chain);
        break;
      }
      case 6: {
        kavo::X509Store store;
        // The same bytes are offered both as PEM and as certificate data, so one store sees both
        // ways in.
        store.AddPem(input, true, false);
        store.AddCertificateData(input, false);
        (void)store.AsJson();
        (void)store.GetTrustedSubjects();
        for (const auto& cert : store.GetCertificates()) {
          std::string stop_reason;
          auto chain = store.GetCertificatesChainFromFingerprint(cert->GetFingerprint(), &stop_reason);
          (void)store.VerifyChain(chain, true);
          (void)store.GetCertificateBySubjectKeyId(cert->GetSubjectKeyIdentifier());
        }
        break;
      }
    }
  } catch (const kavo::Exception&) {
  }
  return 0;
}
