// kavolicences: cryptographic and identifier functions. Scripts sign,
// verify, encrypt and draw identifiers with the same routines as the native
// commands: signatures and envelopes of the package layer, the AES framings
// of platform/aes.h, and OpenSSL's generator for every random value.

#include <optional>
#include <string>

#include "packaging/crypto.h"
#include "packaging/signed_json.h"
#include "packaging/x509.h"
#include "platform/aes.h"
#include "platform/openssl.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/python_engine.h"
#include "python/unique_identifier.h"
#include "resources/python_messages.h"

namespace kavo::kavolicences {
namespace {

// 64 entries: upper-case letters are twice as likely as digits.
constexpr std::string_view kIdentAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
// RandomIdent masks with 63, so the table needs exactly 64 entries: with fewer an index could run
// past the end, with more the tail would never be drawn.
static_assert(kIdentAlphabet.size() == 64);

constexpr uint16_t kProcessIdentifier = 100;

// Built on first use and never deleted, so the counter is shared by the whole process and stays
// valid while other statics are torn down.
UniqueIdentifierGenerator& ProcessIdentifierGenerator() {
  static auto* generator = new UniqueIdentifierGenerator(kProcessIdentifier);
  return *generator;
}

// A password given as bytes: its text ends at the first NUL byte.
std::string TextUpToNul(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find('\0'))); }

// Replaces the interpreter's argument error with ValueError(message).
PyObject* BadArguments(std::string_view message) {
  // The parser's error is still pending here; it is cleared first because building the message
  // string calls into Python.
  PyErr_Clear();
  PyErr_SetObject(PyExc_ValueError, NewPyStr(message).get());
  return nullptr;
}

// The view points into the holder's buffer and is valid only as long as the holder. Without an iv
// the routines carry one in the data: an empty text encrypts to 32 bytes instead of 16.
std::optional<std::string_view> OptionalIv(const PyBufferHolder& iv) {
  return iv.obtained() ? std::optional<std::string_view>(iv.view()) : std::nullopt;
}

// The parser leaves the variables of omitted arguments untouched, so the initial values here are
// the defaults scripts get. They must agree with the signature text in the formats. An explicit
// None for the salt overwrites "quib" with null.
struct AesArguments {
  PyBufferHolder data;
  PyBufferHolder key;
  PyBufferHolder iv;
  const char* salt = "quib";
  int rounds = 10000;
};

// None and "" both stand for the default salt of the derivation.
std::string_view SaltOf(const AesArguments& arguments) {
  return arguments.salt != nullptr ? std::string_view(arguments.salt) : std::string_view();
}

// Parses the arguments of one of the four AES functions (with salt and
// rounds for the PKCS#7 pair) and hands `work`'s result to Python; clear
// text is wiped once it is there.
PyObject* RunAes(PyObject* args, PyObject* kwargs, const char* format, bool pkcs7,
                 std::string (*work)(const AesArguments&)) {
  static const char* pkcs7_keywords[] = {"data", "key", "iv", "salt", "round", nullptr};
  static const char* cts_keywords[] = {"data", "key", "iv", nullptr};
  AesArguments a;
  // The number of pointers must match the format: "zi" consumes two more than the CTS format has,
  // so the two cases cannot share one call.
  const bool parsed = pkcs7 ? PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(pkcs7_keywords),
                                                          a.data.get(), a.key.get(), a.iv.get(), &a.salt,
                                                          &a.rounds) != 0
                            : PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(cts_keywords),
                                                          a.data.get(), a.key.get(), a.iv.get()) != 0;
  if (!parsed) return nullptr;
  std::string result = work(a);
  // Declared after the result, so it is destroyed first and wipes the string before its memory is
  // freed, but after the return value has been built.
  ScopedWipe wipe(result);
  return BytesToPy(result).release();
}

}  // namespace

PyObject* SerializeForSignature(PyObject* args) {
  const char* data = nullptr;
  if (!PyArg_ParseTuple(args, "s", &data)) return nullptr;
  // The qualification is needed: unqualified, the name would find this function and not the
  // package layer's routine.
  return BytesToPy(kavo::SerializeForSignature(data)).release();
}

// "s*" takes str as well as bytes, str as its UTF-8 bytes. The text after the colon is what Python
// puts in front of its own argument errors.
PyObject* EncryptAesPkcs7(PyObject* args, PyObject* kwargs) {
  return RunAes(args, kwargs,
                "s*s*|s*zi:encrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"quib\", "
                "round:int=10000) -> bytes",
                true, [](const AesArguments& a) {
                  // The routine wants the key before the data, the reverse of the script's order.
                  // Both are string views, so a swap would compile unnoticed.
                  return AesSecretEncrypt(a.key.view(), a.data.view(), SaltOf(a), a.rounds, OptionalIv(a.iv));
                });
}

// Key, salt and rounds must equal those of the encryption, and an iv must be given exactly when
// one was given there. A mismatch mostly shows as a padding error, but can by chance yield wrong
// bytes instead.
PyObject* DecryptAesPkcs7(PyObject* args, PyObject* kwargs) {
  return RunAes(args, kwargs,
                "s*s*|s*zi:decrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"quib\", "
                "round:int=10000) -> bytes",
                true, [](const AesArguments& a) {
                  return AesSecretDecrypt(a.key.view(), a.data.view(), SaltOf(a), a.rounds, OptionalIv(a.iv));
                });
}

// Ciphertext stealing adds no padding: 17 bytes stay 17 with an iv and become 33 without one, as
// 16 bytes go in front. Less than one block is refused, and the key must have 16, 24 or 32 bytes,
// since no derivation is applied.
PyObject* EncryptAesCbc(PyObject* args, PyObject* kwargs) {
  return RunAes(args, kwargs, "s*s*|s*:encrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes", false,
                [](const AesArguments& a) { return AesCtsEncrypt(a.key.view(), a.data.view(), OptionalIv(a.iv)); });
}

// Without an iv the first 16 bytes are taken as one, so 20 bytes leave 4 to decrypt, which is too
// short and raises.
PyObject* DecryptAesCbc(PyObject* args, PyObject* kwargs) {
  return RunAes(args, kwargs, "s*s*|s*:decrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes", false,
                [](const AesArguments& a) { return AesCtsDecrypt(a.key.view(), a.data.view(), OptionalIv(a.iv)); });
}

PyObject* RandomPassword(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"plen", nullptr};
  int length = 64;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:random_password(plen: int=64) -> str", KeywordList(keywords),
                                   &length)) {
    return nullptr;
  }
  // The length is passed on unchecked; zero and negative values give an empty password.
  std::string password = RandomBytes(length);
  ScopedWipe wipe(password);
  return StringToPy(password).release();
}

PyObject* RandomIdent(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"plen", nullptr};
  int length = 64;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:random_ident", KeywordList(keywords), &length)) return nullptr;
  // A negative length must not reach the cast, where -1 would turn into the largest size_t.
  std::string ident = length > 0 ? CryptoRandom(static_cast<size_t>(length)) : std::string();
  // 256 is a multiple of 64, so every table entry is hit by exactly four byte values and the mask
  // adds no bias. Byte 200 gives index 8, "I"; byte 90 gives index 26, "0".
  for (char& c : ident) c = kIdentAlphabet[static_cast<unsigned char>(c) & 63];
  return StringToPy(ident).release();
}

PyObject* MakeMonotonicId(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"appid", nullptr};
  int appid = kProcessIdentifier;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:make_monotonic_id(appid: int=100) -> int", KeywordList(keywords),
                                   &appid)) {
    return nullptr;
  }
  UniqueIdentifierGenerator& process = ProcessIdentifierGenerator();
  // Only the low 16 bits count: 0x10005 becomes 5, and 65636 becomes 100 and so draws from the
  // process generator.
  const auto identifier = static_cast<uint16_t>(appid);
  // Another identifier gets a generator of its own for this one call.
  const int64_t id = identifier == process.Identifier() ? process.ComputeNew()
                                                         : UniqueIdentifierGenerator(identifier).ComputeNew();
  return Made(PyRef::Steal(PyLong_FromLongLong(id))).release();
}

// Covers the process generator alone; identifiers drawn for another appid leave these numbers
// unchanged. Arguments are accepted and ignored.
PyObject* GetMonotonicStats(PyObject* /*args*/, PyObject* /*kwargs*/) {
  const UniqueIdentifierGenerator::Stats stats = ProcessIdentifierGenerator().GetStats();
  return ArrayToPyDict({"Identifier", stats.identifier, "ComputedCount", stats.computed_count, "Collisions",
                        stats.collisions, "LastUnixCreateTime", stats.last_unix_create_time})
      .release();
}

PyObject* RsaSign(PyObject* args) {
  PyBufferHolder key_pem, password_bytes, data;
  if (!PyArg_ParseTuple(args, "s*s*s*:rsa_sign(rsakeypem: bytes, password:bytes, data: bytes)->bytes", key_pem.get(),
                        password_bytes.get(), data.get())) {
    // Replaces whatever the parser raised, so a wrong type or count is a ValueError here, unlike
    // the TypeError of the AES functions.
    return BadArguments(kRsRsaSignBadArguments);
  }
  std::string password = TextUpToNul(password_bytes.view());
  ScopedWipe wipe(password);
  std::string signature;
  // Failure comes back as false without a cause, hence one message for a bad key and a wrong
  // password. The signature is base64 text, returned as bytes.
  if (!RSASign(key_pem.view(), data.view(), password, signature)) {
    PyErr_SetObject(PyExc_ValueError, NewPyStr(kRsUnableToSignData).get());
    return nullptr;
  }
  return BytesToPy(signature).release();
}

PyObject* RsaVerify(PyObject* args) {
  PyBufferHolder data, signature, cert_pem;
  if (!PyArg_ParseTuple(args, "s*s*s*:rsa_verify(data: bytes, signature: bytes, certpem:bytes)->bool", data.get(),
                        signature.get(), cert_pem.get())) {
    return BadArguments(kRsRsaVerifyBadArguments);
  }
  // The order is reversed from the script's data, signature, certificate. A signature that does
  // not match gives False, while a certificate that cannot be loaded raises.
  return BooleanToPy(RSAVerify(cert_pem.view(), signature.view(), data.view())).release();
}

PyObject* RsaDecrypt(PyObject* args) {
  PyBufferHolder data, key_pem;
  PyObject* password_object = nullptr;
  if (!PyArg_ParseTuple(args, "s*s*|O:rsa_decrypt(data: bytes, rsakeypem: bytes, password:bytes=None)->bytes",
                        data.get(), key_pem.get(), &password_object)) {
    return BadArguments(kRsRsaDecryptBadArguments);
  }
  std::string password;
  // Bound while the password is still empty, so that the exits by exception below wipe it too.
  ScopedWipe wipe(password);
  if (password_object != nullptr && password_object != Py_None) {
    if (PyBytes_Check(password_object)) {
      // Bytes are cut at the first NUL, b"pw\0x" giving "pw"; a str is not cut here. Any other
      // type, such as an int, raises.
      password = TextUpToNul(BytesFromPy(password_object));
    } else if (!PyStrText(password_object, password)) {
      throw Exception(std::string(kRsBadPasswordType));
    }
  }
  const PrivateKeyPtr key = PrivateKey::Create(std::string(key_pem.view()), CertContent::kPrivateKeyOnly, password);
  // A key that does not open fails here, with its own message.
  key->GetPKey();
  std::string clear = key->Decrypt(data.view());
  ScopedWipe wipe_clear(clear);
  return BytesToPy(clear).release();
}

PyObject* RsaEncrypt(PyObject* args) {
  PyBufferHolder data, cert_pem;
  if (!PyArg_ParseTuple(args, "s*s*:rsa_encrypt(data: bytes, certpem:bytes)->bytes", data.get(), cert_pem.get())) {
    return BadArguments(kRsRsaEncryptBadArguments);
  }
  const X509CertificatePtr certificate = X509Certificate::CreateFromData(cert_pem.view(), CertContent::kCertOnly);
  return BytesToPy(certificate->Encrypt(data.view(), false)).release();
}

PyObject* X509Fingerprint(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pem", "md", nullptr};
  PyBufferHolder pem;
  const char* md = "sha1";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s*|s:x509_fingerprint(pem:bytes, md:str=\"sha1\") -> str",
                                   KeywordList(keywords), pem.get(), &md)) {
    return nullptr;
  }
  // Loaded before the algorithm is checked, so with both arguments bad the script hears about the
  // certificate.
  const X509CertificatePtr certificate = X509Certificate::CreateFromData(pem.view(), CertContent::kCertOnly);
  const std::string_view algorithm = md;
  // The comparison is case-sensitive: "SHA1" is refused. The choice below relies on this check, as
  // it treats everything but "sha1" as SHA-256.
  if (algorithm != "sha1" && algorithm != "sha256") throw Exception(std::string(kRsBadAlgo) + md);
  return StringToPy(certificate->GetFingerprint(algorithm == "sha1" ? HashAlgo::kSha1 : HashAlgo::kSha256)).release();
}

}  // namespace kavo::kavolicences
