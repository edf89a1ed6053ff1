// The two package operations a packager waits for, as one command each, so
// run.sh can time them against zip, unzip and sha256sum:
//
//   package_build_bench build <sources> <key.pem> <chain.pem> <target-dir>
//       signs the sources folder (control, manifest, signature, certificate)
//       and builds the package file into <target-dir>; prints its path.
//   package_build_bench check <package.kavo> <trusted.pem> <work-dir>
//       judges the package file's reading as every word that accepts one
//       does, unzips it into a new folder under <work-dir>, checks its
//       signature against the trusted certificates and every file against
//       the manifest, then removes the folder; prints the signer's
//       fingerprint.
//   package_build_bench layout <package.kavo>
//       the first step of check alone: the judgement of the file's reading.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "base/progress.h"
#include "packaging/cert_chain.h"
#include "packaging/package.h"
#include "packaging/package_unzip.h"
#include "packaging/signer.h"
#include "packaging/x509.h"
#include "platform/file_io.h"
#include "platform/zip.h"

namespace {

int Build(const std::string& sources, const std::string& key, const std::string& chain, const std::string& target) {
  kavo::KavoSigner signer(kavo::PrivateKey::CreateFromFile(key), kavo::LoadCertificatesFromPemFile(chain));
  kavo::KavoPackagePtr package = kavo::KavoPackage::CreateFromFile(sources);
  package->SignPackage(signer);
  std::printf("%s\n", package->BuildPackage(target).c_str());
  return 0;
}

int Check(const std::string& archive, const std::string& trusted, const std::string& work) {
  kavo::KavoSignatureChecker checker(kavo::ReadWholeFile(trusted, kavo::kCertificateBundleFile));
  std::string dir = work + "/check-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code error;
      std::filesystem::remove_all(dir, error);
    }
  } remover{dir};
  // Judged first, as every word that accepts a package file judges it.
  const kavo::ZipReader zip = kavo::ZipReader::OpenFile(archive);
  kavo::RequireOnePackageReading(zip, archive);
  kavo::SafeExtract(zip, dir);
  kavo::KavoPackagePtr package = kavo::KavoPackage::CreateFromFile(dir);
  std::printf("%s\n", package->CheckPackageSignature(checker).c_str());
  return 0;
}

// The judgement of the file's reading alone (RequireOnePackageReading):
// its zip structure walked and held to its central directory, its names.
int Layout(const std::string& archive) {
  kavo::RequireOnePackageReading(kavo::ZipReader::OpenFile(archive), archive);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kavo::SetProgressNotifier(kavo::NewQuietProgressNotifier());
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "build" && argc == 6) return Build(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "check" && argc == 5) return Check(argv[2], argv[3], argv[4]);
    if (mode == "layout" && argc == 3) return Layout(argv[2]);
    std::fprintf(stderr,
                 "usage: %s build <sources> <key.pem> <chain.pem> <target-dir>\n"
                 "       %s check <package.kavo> <trusted.pem> <work-dir>\n"
                 "       %s layout <package.kavo>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kavo::ExceptionClassName(e), e.what());
    return 1;
  }
}
