// Signed JSON documents from outside (a server reply, a repository file):
// the canonical writer, both canonical forms and the signature check, on
// any JSON at all.
//
// Input: the PEM text of the certificates the checker trusts, a NUL byte,
// then the document's JSON text. Without a NUL the whole input is the
// document and the checker trusts nothing.

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "platform/json.h"

namespace {

// 2024-05-01, so that the dates of documents signed for the seeds are near.
constexpr kavo::DateTime kNow = 45413.5;

std::string Canonical(const kavo::Json& value) {
  std::string out;
  kavo::WriteCanonicalJson(value, out);
  return out;
}

void CheckCanonical(const kavo::Json& doc) {
  const std::string canonical = Canonical(doc);
  // The canonical text is JSON itself...
  const std::optional<kavo::Json> reread = kavo::JsonTryParse(canonical);
  KAVO_FUZZ_CHECK(reread.has_value());
  // ...and a document written to its file and read back signs the same.
  const std::optional<kavo::Json> from_file = kavo::JsonTryParse(kavo::JsonToText(doc));
  KAVO_FUZZ_CHECK(from_file.has_value());
  KAVO_FUZZ_CHECK(Canonical(*from_file) == canonical);
}

void Check(kavo::KavoSignatureChecker& checker, const kavo::Json& doc) {
  std::string reason;
  try {
    (void)checker.CheckSignedDocument(doc, reason, 0, {}, true);
  } catch (const kavo::Exception&) {
  }
  try {
    (void)checker.CheckSignedDocument(doc, reason, 1, {"name"}, false);
  } catch (const kavo::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kavo::fuzz::AsText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view trusted_pem = nul == std::string_view::npos ? std::string_view{} : input.substr(0, nul);
  const std::string_view json_text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  (void)kavo::SignedDataCanonicalTextFromJson(json_text, {"name", "signer"});
  try {
    (void)kavo::SerializeForSignature(json_text);
  } catch (const kavo::Exception&) {
  }
  const std::string decoded = kavo::DecodeSignatureBase64(json_text);
  KAVO_FUZZ_CHECK(kavo::DecodeSignatureBase64(kavo::EncodeSignatureBase64(json_text)) == json_text);
  (void)decoded;

  const std::optional<kavo::Json> doc = kavo::JsonTryParse(json_text);
  if (!doc) return 0;
  CheckCanonical(*doc);
  kavo::KavoSignedDataSerializer serializer;
  (void)serializer.SerializeSuperObject(*doc);
  if (!doc->is_object()) return 0;
  (void)kavo::SignedDataCanonicalText(*doc, {});
  (void)kavo::SignedAttributesOf(*doc);
  (void)serializer.CanonicalText(*doc);

  std::shared_ptr<kavo::KavoSignatureChecker> checker;
  try {
    checker = std::make_shared<kavo::KavoSignatureChecker>(trusted_pem, [] { return kNow; });
  } catch (const kavo::Exception&) {
    checker = kavo::KavoSignatureChecker::CreateWithStore(nullptr, [] { return kNow; });
  }
  Check(*checker, *doc);
  return 0;
}
