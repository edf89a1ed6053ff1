// Package files from outside (a download, a user's file): the package
// object reads its control and looks at its members, from a file and from
// an archive held in memory; a file the words' first judgement accepts
// (RequireOnePackageReading) is one every reader reads alike
// (zip_invariants.h).

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/zip_invariants.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/package_unzip.h"

namespace {

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

void Inspect(kavo::KavoPackage& package) {
  (void)package.GetControlText();
  (void)package.ControlAsText(true, true);
  for (std::string_view member : {kavo::kControlMember, kavo::kManifestMember, kavo::kCertificateMember,
                                  kavo::kSetupScriptMember, std::string_view("kavo/CONTROL")})
    (void)package.HasFile(member);
  (void)package.GetCertificateData();
  if (auto zip = package.AsZipReader()) (void)zip->Count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(kavo::fuzz::AsText(data, size));
  const std::string path = Scratch().path() + "/fuzz_1.0-1.kavo";
  kavo::fuzz::WriteScratchFile(path, bytes);

  bool one_reading = false;
  try {
    kavo::RequireOnePackageReading(path);
    one_reading = true;
  } catch (const kavo::Exception&) {
  }
  if (one_reading) kavo::fuzz::CheckAcceptedPackage(bytes);

  try {
    auto package = kavo::KavoPackage::Create();
    if (package->InitFromFile(path)) KAVO_FUZZ_CHECK(package->GetLocalPath() == path);
    Inspect(*package);
  } catch (const kavo::Exception&) {
  }
  try {
    auto package = kavo::KavoPackage::Create("fuzz", "1.0-1");
    package->SetContent(bytes);
    Inspect(*package);
  } catch (const kavo::Exception&) {
  }
  return 0;
}
