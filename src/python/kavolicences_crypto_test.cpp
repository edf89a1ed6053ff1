// The cryptographic and identifier functions of kavolicences as scripts
// call them. Independent cross-checks (openssl, python3-cryptography) are
// in tests/e2e/test_python_crypto.py.
#include <gtest/gtest.h>

#include "python/kavolicences.h"
#include "python/python_class.h"
#include "python/testing_interpreter.h"
#include "support/test_certs.h"

namespace kavo {
namespace {

using kavo::testing::RunPython;

// Runs scripts in one interpreter whose main module holds the names set up here. Those names
// outlive a single test, so a test should not rebind CERT, KEY or k.
class KavoLicencesCryptoTest : public kavo::testing::PythonTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the base class's, which therefore has to be called explicitly, and
    // first: the lines below need the running interpreter.
    PythonTest::SetUpTestSuite();
    ASSERT_NE(GetKavoLicencesModule(true), nullptr);
    // Static, so the certificate is minted once per process. One certificate serves the signing,
    // encryption and fingerprint tests.
    static const kavo::testing::TestCert leaf = [] {
      auto options = kavo::testing::LeafOptions("Script Signer");
      options.key_usage = "digitalSignature,dataEncipherment,keyEncipherment";
      return kavo::testing::MintCert(options);
    }();
    // Values set on the main module are globals to the scripts, which is how they can name CERT
    // and KEY directly.
    PythonClassPtr main = WrapPyObject(ActivePythonEngine().MainModule(), false);
    main->SetString("CERT", leaf.cert_pem);
    main->SetString("KEY", leaf.key_pem);
    // The same private key under the password "pw", so results with either form can be compared.
    main->SetString("ENCRYPTED_KEY",
                    kavo::testing::EncodeKey(leaf, kavo::testing::KeyEncoding::kPkcs8PemEncrypted, "pw"));
    main->SetString("FINGERPRINT", leaf.fingerprint);
    // The imports stay in the main module; the tests use k and re without importing them again.
    RunPython(
        "import kavolicences as k, re, json\n");
    // Defines failure(f, ...), which calls f and gives the error as "Type: message" text for the
    // assertions.
    kavo::testing::DefineFailureHelper();
  }
};

// Pins the exact bytes that get signed: members sorted by name, "signature" left out, non-ASCII
// characters as escapes, and only the listed members when signed_attributes is present. A JSON
// list is refused, and so is a bytes argument.
TEST_F(KavoLicencesCryptoTest, SerializeForSignature) {
  RunPython(
      "assert k.serialize_for_signature('{\"b\":1,\"a\":\"\\u00e9\",\"signature\":\"x\"}') == "
      "b'{\"a\":\"\\\\u00e9\",\"b\":1}'\n"
      "assert k.serialize_for_signature('{\"b\":1,\"a\":2,\"signed_attributes\":[\"a\"]}') == b'{\"a\":2}'\n"
      "f = failure(k.serialize_for_signature, '[1]')\n"
      "assert f.startswith('Exception: SerializeForSignature: '), f\n"
      "assert failure(k.serialize_for_signature, b'{}').startswith('TypeError: ')\n");
}

// The lengths show the framing: empty data pads to one block of 16, and an omitted iv adds 16
// more. The loop covers data below, at and above the block size, and shows that a str key equals
// its bytes, that None equals an empty salt, and that 0 rounds equal 1.
TEST_F(KavoLicencesCryptoTest, AesPkcs7) {
  // Decrypting with the wrong salt may fail on the padding or, by chance, pass it with other
  // bytes, so the script accepts either and only rules out the right text. The iv is fixed where
  // ciphertexts are compared, because an omitted one would differ between calls.
  RunPython(
      "assert len(k.encrypt_aes_pkcs7(b'', b'key')) == 32\n"
      "assert len(k.encrypt_aes_pkcs7(b'', b'key', iv=b'i' * 16)) == 16\n"
      "for d in (b'', b'x', b'y' * 16, b'z' * 1000, 'texte été'):\n"
      "    raw = d.encode() if isinstance(d, str) else d\n"
      "    assert k.decrypt_aes_pkcs7(k.encrypt_aes_pkcs7(d, b'k'), b'k') == raw\n"
      "    assert k.decrypt_aes_pkcs7(k.encrypt_aes_pkcs7(d, 'k', b'v' * 16), b'k', b'v' * 16) == raw\n"
      "    assert k.decrypt_aes_pkcs7(k.encrypt_aes_pkcs7(d, b'k', salt=None), b'k', salt='') == raw\n"
      "    assert k.decrypt_aes_pkcs7(k.encrypt_aes_pkcs7(d, b'k', round=1), b'k', round=0) == raw\n"
      "iv = b'v' * 16\n"
      "assert k.encrypt_aes_pkcs7(b'd', b'k', iv) == k.encrypt_aes_pkcs7(b'd', b'k', iv, 'quib', 10000)\n"
      "assert k.encrypt_aes_pkcs7(b'd', b'k', iv, None) != k.encrypt_aes_pkcs7(b'd', b'k', iv, 'quib')\n"
      // The default salt does not open what the salt "quib" closed.
      "try:\n"
      "    assert k.decrypt_aes_pkcs7(k.encrypt_aes_pkcs7(b'data', b'k', iv, salt=None), b'k', iv) != b'data'\n"
      "except Exception as e:\n"
      "    assert str(e) == 'TAesCbc.DecryptPkcs7: Invalid Input', e\n"
      "assert failure(k.decrypt_aes_pkcs7, b'x' * 20, b'k') == 'Exception: TAesCbc.DecryptPkcs7: Invalid Input'\n"
      "assert failure(k.decrypt_aes_pkcs7, b'', b'k', iv) == 'Exception: TAesCbc.DecryptPkcs7: Invalid Input'\n"
      "f = failure(k.encrypt_aes_pkcs7, b'd', b'k', b'short')\n"
      "assert f == 'Exception: TAesCbc: the initialisation vector has 5 bytes, 16 are required', f\n"
      "assert failure(k.encrypt_aes_pkcs7, b'd', b'k', None).startswith('TypeError: ')\n"
      "assert failure(k.encrypt_aes_pkcs7, b'd').startswith('TypeError: encrypt_aes_pkcs7(data, key: bytes')\n");
}

// A single block encrypts the same under two different ivs, so the iv matters only from 17 bytes
// on. The sizes 16, 17, 31, 32, 33 and 100 cover whole blocks and partial last blocks on both
// sides of a boundary.
TEST_F(KavoLicencesCryptoTest, AesCiphertextStealing) {
  // The error texts carry the numbers to check: 15 bytes are below one block, 20 bytes less the 16
  // of the iv leave 4, and a key of 20 bytes is 160 bits.
  RunPython(
      "key = b'K' * 32\n"
      "block = b'0123456789abcdef'\n"
      "one = k.encrypt_aes_cbc(block, key, b'a' * 16)\n"
      "assert len(one) == 16 and one == k.encrypt_aes_cbc(block, key, iv=b'b' * 16)\n"
      "assert len(k.encrypt_aes_cbc(block + b'x', key, b'a' * 16)) == 17\n"
      "assert len(k.encrypt_aes_cbc(block + b'x', key)) == 33\n"
      "for n in (16, 17, 31, 32, 33, 100):\n"
      "    d = bytes(range(n))\n"
      "    assert k.decrypt_aes_cbc(k.encrypt_aes_cbc(d, key), key) == d\n"
      "    assert k.decrypt_aes_cbc(data=k.encrypt_aes_cbc(d, key, block), key=key, iv=block) == d\n"
      "assert failure(k.encrypt_aes_cbc, block[:15], key, block) == 'Exception: TAesCbc.EncryptCts with Count=15'\n"
      "assert failure(k.decrypt_aes_cbc, b'x' * 20, key) == 'Exception: TAesCbc.DecryptCts with Count=4'\n"
      "f = failure(k.encrypt_aes_cbc, block, b'K' * 20)\n"
      "assert f == 'Exception: TAesCbc.Create(aKeySizeBits=160): 128/192/256 required', f\n"
      "assert failure(k.encrypt_aes_cbc, block, key, b'short').startswith('Exception: TAesCbc: the initialisation')\n");
}

// Passwords of five characters must hold an upper-case letter and a symbol. At four only the
// alphabet is checked.
TEST_F(KavoLicencesCryptoTest, PasswordsAndIdentifiers) {
  // The rule on the characters is tested over 200 draws, since a single random password could
  // satisfy it by luck.
  RunPython(
      "assert k.random_password(0) == '' and k.random_password(-1) == ''\n"
      "assert len(k.random_password()) == 64\n"
      "for _ in range(200):\n"
      "    p = k.random_password(5)\n"
      "    assert len(p) == 5 and any(c.isupper() for c in p), p\n"
      "    assert any(not c.isalnum() for c in p), p\n"
      "    assert re.fullmatch(r'[A-Za-z0-9\\[:.()?_+%!/@#$,;*\\]]{4}', k.random_password(plen=4))\n"
      "assert re.fullmatch('[A-Z0-9_]{10}', k.random_ident(10))\n"
      "assert len(k.random_ident()) == 64 and k.random_ident(0) == ''\n"
      "assert failure(k.random_ident, 1, 2) == 'TypeError: random_ident() takes at most 1 argument (2 given)'\n");
}

// Checks the layout of an identifier: seconds from bit 31 up, the 16-bit appid from bit 15, and a
// count in the low 15 bits.
TEST_F(KavoLicencesCryptoTest, MonotonicIdentifiers) {
  // ComputedCount is only bounded from below, because the generator lives as long as the process.
  // Two calls with appid 5 in the same second are equal, each coming from a new generator whose
  // count starts at 1; the loop retries when the second changes between them. As 32768 is 2 to the
  // 15th, the long draw passes a count of zero once, and there the time part must rise by one.
  RunPython(
      "a = k.make_monotonic_id()\n"
      "b = k.make_monotonic_id(appid=100)\n"
      "assert b > a and (a >> 15) & 0xFFFF == 100\n"
      "stats = k.get_monotonic_stats(1, 2)\n"
      "assert list(stats) == ['Identifier', 'ComputedCount', 'Collisions', 'LastUnixCreateTime'], stats\n"
      "assert stats['Identifier'] == 100 and stats['ComputedCount'] >= 2\n"
      "assert stats['LastUnixCreateTime'] == b >> 31\n"
      "import time\n"
      "for _ in range(3):\n"
      "    second = int(time.time())\n"
      "    x, y = k.make_monotonic_id(5), k.make_monotonic_id(5)\n"
      "    if int(time.time()) == second: break\n"
      "assert x == y and (x >> 15) & 0xFFFF == 5 and x & 0x7FFF == 1\n"
      "assert (k.make_monotonic_id(0x10005) >> 15) & 0xFFFF == 5\n"
      "assert k.get_monotonic_stats()['ComputedCount'] == stats['ComputedCount']\n"
      // 32768 identifiers within one second: one collision, the time part a
      // second ahead. A second boundary in between restarts the count, so
      // the draw is repeated then.
      "for _ in range(5):\n"
      "    before = k.get_monotonic_stats()\n"
      "    start = k.make_monotonic_id()\n"
      "    ids = [k.make_monotonic_id() for _ in range(32768)]\n"
      "    after = k.get_monotonic_stats()\n"
      "    if after['Collisions'] == before['Collisions'] + 1: break\n"
      "assert after['Collisions'] == before['Collisions'] + 1\n"
      "assert ids == sorted(set(ids)) and ids[0] > start\n"
      "wrap = [i for i in range(1, len(ids)) if ids[i] & 0x7FFF == 0]\n"
      "assert len(wrap) == 1 and ids[wrap[0]] >> 31 == (ids[wrap[0] - 1] >> 31) + 1, wrap\n");
}

// Covers the argument orders, which differ between the functions, and which kind of error each bad
// input raises.
TEST_F(KavoLicencesCryptoTest, RsaAndCertificates) {
  // The signature is decoded from base64 to flip one bit, then encoded again, so that the
  // signature itself and not its encoding is wrong. Signing with the encrypted and the plain key
  // must give equal bytes, which works because the signature is deterministic. Passing data by
  // keyword to rsa_sign is a TypeError, as that function takes positional arguments only.
  RunPython(
      "sig = k.rsa_sign(KEY, b'', b'data')\n"
      "assert k.rsa_verify(b'data', sig, CERT) is True\n"
      "assert k.rsa_verify('data', sig.decode(), CERT.encode()) is True\n"
      "bad = bytearray(__import__('base64').b64decode(sig)); bad[5] ^= 1\n"
      "assert k.rsa_verify(b'data', __import__('base64').b64encode(bytes(bad)), CERT) is False\n"
      "assert k.rsa_verify(b'other', sig, CERT) is False\n"
      "assert k.rsa_sign(ENCRYPTED_KEY, b'pw\\x00ignored', b'data') == k.rsa_sign(KEY, b'', b'data')\n"
      "assert failure(k.rsa_sign, ENCRYPTED_KEY, b'wrong', b'd') == "
      "'ValueError: Unable to sign data. Check key and password'\n"
      "assert failure(k.rsa_sign, KEY, b'') == "
      "'ValueError: Bad arguments. Must be rsakeyPEM, password, data: bytes -> bytes'\n"
      "assert failure(k.rsa_verify, b'd', sig) == "
      "'ValueError: Bad arguments. Must be data, signature,certPEM: bytes -> bool'\n"
      "assert failure(k.rsa_verify, b'd', sig, b'no cert') == 'Exception: Unable to load certificate'\n"
      "sealed = k.rsa_encrypt(b'secret', CERT)\n"
      "assert sealed != b'secret' and k.rsa_decrypt(sealed, KEY) == b'secret'\n"
      "assert k.rsa_decrypt(sealed, ENCRYPTED_KEY, 'pw') == b'secret'\n"
      "assert k.rsa_decrypt(sealed, ENCRYPTED_KEY, b'pw\\x00x') == b'secret'\n"
      "assert failure(k.rsa_decrypt, sealed, ENCRYPTED_KEY, 5) == "
      "'Exception: Bad type for password. Must be bytes or str'\n"
      "assert failure(k.rsa_decrypt, sealed, ENCRYPTED_KEY, 'wrong') == "
      "'Exception: Can\\'t decrypt private key with given password'\n"
      "assert failure(k.rsa_decrypt, sealed) == "
      "'ValueError: Bad arguments. Must be data, rsakeyPEM, pass: bytes -> bytes'\n"
      "assert failure(k.rsa_encrypt, b'd') == "
      "'ValueError: Bad arguments. Must be data, x509certPEM: bytes -> bytes'\n"
      "assert failure(k.rsa_sign, KEY, b'', data=b'd').startswith('TypeError: ')\n"
      "assert k.x509_fingerprint(CERT, md='sha256') == FINGERPRINT\n"
      "assert re.fullmatch('[0-9a-f]{40}', k.x509_fingerprint(pem=CERT))\n"
      "assert failure(k.x509_fingerprint, CERT, 'SHA1') == 'Exception: Bad algo:SHA1'\n"
      "f = failure(k.x509_fingerprint, b'not a certificate', 'SHA1')\n"
      "assert f.startswith('Exception: ') and 'Bad algo' not in f, f\n");
}

}  // namespace
}  // namespace kavo
