// Package files from outside, unzipped: into a new folder, into a folder
// that already holds files, and once more with a signature check that
// fails, then merged back as a stripped package. Nothing may land outside
// the target, no link may be created, and a failed unzip leaves the
// folder as it was: a new one gone, an existing one with exactly its
// files and their content.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "platform/file_io.h"

namespace {

namespace fs = std::filesystem;

// The files of an unzipped package, compared whole.
constexpr kavo::FileKind kExtractedFile{kavo::kMiB * 256, "an extracted file"};

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

// Every path below `root` with the content of the files ("/" for a
// folder); a link anywhere stops the run.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    KAVO_FUZZ_CHECK(!it->is_symlink());
    const std::string rel = it->path().lexically_relative(root).string();
    tree[rel] = it->is_directory() ? "/" : kavo::ReadWholeFile(it->path().string(), kExtractedFile);
  }
  KAVO_FUZZ_CHECK(!ec);
  return tree;
}

kavo::KavoPackagePtr Package(const std::string& path) {
  auto package = kavo::KavoPackage::Create();
  try {
    package->InitFromFile(path);
  } catch (const kavo::Exception&) {
  }
  // Without a control the package is bound to nothing; unzip it anyway.
  if (package->GetLocalPath().empty()) package->SetLocalPath(path);
  return package;
}

// Unzips into `target`; on failure the tree below `jail` must be `before`.
bool Unzip(const std::string& package_file, const fs::path& jail, const fs::path& target,
           const std::shared_ptr<kavo::KavoSignatureChecker>& checker, kavo::KavoPackagePtr* out = nullptr) {
  const std::map<std::string, std::string> before = Tree(jail);
  kavo::KavoPackagePtr package = Package(package_file);
  try {
    const std::string folder = package->UnzipPackage(target.string(), checker);
    KAVO_FUZZ_CHECK(fs::path(folder) == target);
    if (out) *out = package;
    kavo::fuzz::CheckNoLinks(jail);
    return true;
  } catch (const kavo::Exception&) {
  }
  KAVO_FUZZ_CHECK(Tree(jail) == before);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(kavo::fuzz::AsText(data, size));
  const fs::path root = Scratch().path();
  const std::string package_file = (root / "fuzz_1.0-1.kavo").string();
  kavo::fuzz::WriteScratchFile(package_file, bytes);
  const fs::path jail = root / "jail";
  kavo::fuzz::ScratchDir::RemoveTree(jail.string());
  fs::create_directories(jail / "old" / "KAVO");
  fs::create_directories(jail / "old" / "sub");
  kavo::fuzz::WriteScratchFile((jail / "old" / "keep.txt").string(), "keep");
  kavo::fuzz::WriteScratchFile((jail / "old" / "KAVO" / "control").string(), "package: old\n");
  kavo::fuzz::WriteScratchFile((jail / "old" / "sub" / "x.txt").string(), "x");

  // A checker that trusts nothing: every check fails after the extraction.
  const auto untrusting = kavo::KavoSignatureChecker::CreateWithStore(nullptr);
  KAVO_FUZZ_CHECK(!Unzip(package_file, jail, jail / "checked", untrusting));
  KAVO_FUZZ_CHECK(!Unzip(package_file, jail, jail / "old", untrusting));
  Unzip(package_file, jail, jail / "old", nullptr);

  kavo::KavoPackagePtr unzipped;
  if (Unzip(package_file, jail, jail / "new", nullptr, &unzipped)) {
    // The same bytes handed back as a stripped package.
    try {
      unzipped->MergeStrippedPackage(bytes);
    } catch (const kavo::Exception&) {
    }
    kavo::fuzz::CheckNoLinks(jail);
    for (const auto& entry : fs::directory_iterator(jail)) {
      const std::string name = entry.path().filename().string();
      KAVO_FUZZ_CHECK(name == "old" || name == "new");
    }
  }
  return 0;
}
