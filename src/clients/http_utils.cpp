/*
 * Supplies the language for HTTP requests and decides whether a verify_cert value amounts to the
 * system CA bundle, trying the cheap comparisons before reading any file.
 */
#include "clients/http_utils.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "packaging/server_chain.h"
#include "platform/file_io.h"

namespace kavo {
namespace {

// Size of a regular file; -1 when it is none.
int64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

std::string GetHttpAcceptLanguage() { return FallbackLanguage(); }

bool VerifyCertIsSystemBundle(std::string_view value) {
  if (value == "1" || value.empty()) return true;
  if (value == "0") return false;
  const std::string bundle = GetSystemCABundlePath(KavoBaseDir());
  const std::string file(value);
  if (file == bundle) return true;
  const int64_t size = RegularFileSize(file);
  // Different sizes settle it without reading either file. The test for a negative size matters
  // when both files are missing, as -1 would equal -1.
  if (size < 0 || size != RegularFileSize(bundle)) return false;
  try {
    return ReadWholeFile(file, kCertificateBundleFile) == ReadWholeFile(bundle, kCertificateBundleFile);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kavo
