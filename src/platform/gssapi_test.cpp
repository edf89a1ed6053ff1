#include "platform/gssapi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <zlib.h>

#include "platform/openssl.h"
#include "support/test_support.h"

namespace kavo {
namespace {

// A shared library that exists on every machine and holds no GSSAPI.
std::string ZlibPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&zlibVersion), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

TEST(Gssapi, PrincipalsFromUserNames) {
  const struct {
    const char* user;
    const char* principal;
    const char* domain_user;
  } cases[] = {
      {"jdoe@kavo.test", "jdoe@KAVO.TEST", "KAVO.TEST\\jdoe"},
      {"KAVO\\jdoe", "jdoe@KAVO", "KAVO\\jdoe"},
      {"kavo.test\\jdoe", "jdoe@KAVO.TEST", "KAVO.TEST\\jdoe"},
      {"jdoe", "jdoe", "jdoe"},
      {"host/pc01.kavo.test@KAVO.TEST", "host/pc01.kavo.test@KAVO.TEST", "KAVO.TEST\\host/pc01.kavo.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(KerberosPrincipalFromUser(c.user), c.principal);
    EXPECT_EQ(KerberosPrincipalToDomainUser(KerberosPrincipalFromUser(c.user)), c.domain_user);
  }
}

// RFC 5929: the hash of the certificate, SHA-256 for an SHA-1 or MD5
// signature, the signature's own hash otherwise.
TEST(Gssapi, TlsServerEndPointBindingHashesTheCertificate) {
  testing::TempDir dir;
  for (const char* digest : {"sha256", "sha384", "sha1"}) {
    SCOPED_TRACE(digest);
    const std::string cert_file = dir / (std::string(digest) + ".crt");
    ASSERT_EQ(testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=binding -days 1 -" +
                                  std::string(digest) + " -keyout '" + (dir / "key.pem") + "' -out '" + cert_file +
                                  "' 2>&1"),
              0);
    const std::string pem = testing::ReadFile(cert_file);
    BioPtr bio = MemoryBio(pem);
    X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(x509);
    const std::optional<std::string> binding = TlsServerEndPointBinding(x509.get());
    ASSERT_TRUE(binding);
    const std::string prefix = "tls-server-end-point:";
    ASSERT_EQ(binding->substr(0, prefix.size()), prefix);
    const EVP_MD* md = std::string(digest) == "sha384" ? EVP_sha384() : EVP_sha256();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(x509.get(), md, hash, &length), 1);
    EXPECT_EQ(binding->substr(prefix.size()), std::string(reinterpret_cast<char*>(hash), length));
  }
  EXPECT_FALSE(TlsServerEndPointBinding(static_cast<X509*>(nullptr)));
}

// The library is opened once per process: each case runs in a child of
// its own.
TEST(GssapiLoaderDeathTest, ConfiguredPathAndItsFallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A configured file that exists must be the one opened, and one that
  // lacks the functions is an error naming it and the function.
  EXPECT_EXIT(
      {
        SetGssapiLibraryPath(ZlibPath());
        try {
          Gssapi();
        } catch (const EGssapi& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "Cannot load the GSSAPI library .*libz.*gss_import_name is missing");
  // A configured file that is not there leaves the system's library.
  EXPECT_EXIT(
      {
        SetGssapiLibraryPath("/nonexistent/lib/libgssapi_krb5.so");
        Gssapi();
        std::exit(GssapiLoadedLibrary() == kGssapiDefaultLibrary ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // A path set once the library is open changes nothing.
  EXPECT_EXIT(
      {
        Gssapi();
        SetGssapiLibraryPath(ZlibPath());
        Gssapi();
        std::exit(GssapiLoadedLibrary() == kGssapiDefaultLibrary && GssapiLibraryPath().empty() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  // A library that cannot be opened: every call raises the same error.
  EXPECT_EXIT(
      {
        int failures = 0;
        {
          // Scoped: std::exit below runs no destructor of this frame, and
          // the folder must go.
          testing::TempDir dir;
          testing::WriteFile(dir / "libgssapi_krb5.so", "not a library");
          SetGssapiLibraryPath(dir / "libgssapi_krb5.so");
          for (int i = 0; i < 2; ++i) {
            try {
              Gssapi();
            } catch (const EGssapi& e) {
              if (std::string(e.what()).find("libgssapi_krb5.so") != std::string::npos) ++failures;
            }
          }
        }
        std::exit(failures == 2 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavo
