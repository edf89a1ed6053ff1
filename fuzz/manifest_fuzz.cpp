// Package manifests from outside (KAVO/manifest.sha256 of a package file
// or of a stripped package): the parser refuses what it must, and what it
// accepts is written and read back unchanged, in both written forms.

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packaging/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  kavo::Manifest manifest;
  try {
    manifest = kavo::ParseManifest(text, "/fuzz/KAVO");
  } catch (const kavo::Exception&) {
    return 0;
  }
  for (const kavo::ManifestEntry& entry : manifest) KAVO_FUZZ_CHECK(!kavo::UnsafeManifestPathReason(entry.path));
  kavo::SortManifest(manifest);
  for (bool escape : {true, false}) {
    const std::string written = kavo::ManifestToText(manifest, escape);
    kavo::Manifest again = kavo::ParseManifest(written, "/fuzz/KAVO");
    kavo::SortManifest(again);
    KAVO_FUZZ_CHECK(again == manifest);
    KAVO_FUZZ_CHECK_EQ(kavo::ManifestToText(again, escape), written);
  }
  return 0;
}
