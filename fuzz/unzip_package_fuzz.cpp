// Package files from outside, unzipped: into a new folder, into a folder
// that already holds files, and once more with a signature check that
// fails, then merged back as a stripped package. Nothing may land outside
// the target, no link may be created, a failed unzip leaves the
// folder as it was (a new one gone, an existing one with exactly its
// files and their content), and a package unzipped is one every reader
// reads alike (zip_invariants.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/zip_invariants.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "platform/file_io.h"

namespace {

namespace fs = std::filesystem;

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

// The content of `name` in the folder open as `parent`.
std::string ReadAt(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  KAVO_FUZZ_CHECK(fd >= 0);
  const kavo::UniqueFd file(fd);
  std::string content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    KAVO_FUZZ_CHECK(n > 0);
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// Every path below `root` with the content of the files ("/" for a
// folder), at any depth; a link anywhere stops the run.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  kavo::fuzz::CheckNoLinks(root.string(), [&](int parent, const std::string& name, const std::string& relative,
                                              bool is_folder) {
    tree[relative] = is_folder ? "/" : ReadAt(parent, name);
  });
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
    kavo::fuzz::CheckNoLinks(jail.string());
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
    kavo::fuzz::CheckAcceptedPackage(bytes);
    // The same bytes handed back as a stripped package.
    try {
      unzipped->MergeStrippedPackage(bytes);
    } catch (const kavo::Exception&) {
    }
    kavo::fuzz::CheckNoLinks(jail.string());
    for (const auto& entry : fs::directory_iterator(jail)) {
      const std::string name = entry.path().filename().string();
      KAVO_FUZZ_CHECK(name == "old" || name == "new");
    }
  }
  return 0;
}
