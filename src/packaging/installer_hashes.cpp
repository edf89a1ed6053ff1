#include "packaging/installer_hashes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "platform/format.h"
#include "resources/agent_build_messages.h"

namespace kavo {

namespace {

[[noreturn]] void ThrowCheckFailed(std::string_view reason) {
  throw EKavoBadSignature(FormatUtf8(kRsInstallerHashesCheckFailed, reason));
}

bool IsSha256Hex(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), CharIsHexDigit);
}

}  // namespace

Json CheckInstallerHashesReply(const Json& reply, std::string_view ca_pem) {
  if (!reply.is_object() || JsonMember(reply, "success") != true)
    throw EKavoException(FormatUtf8(kRsKavoserverAccessError, "for " + std::string(kInstallerHashesPath)));
  const Json& hashes = JsonMember(reply, "result");
  const std::vector<std::string> required(kInstallerHashFiles.begin(), kInstallerHashFiles.end());
  KavoSignatureChecker checker(ca_pem);
  std::string reason;
  bool verified = false;
  try {
    // No age limit (0 days) and no time check of the certificates.
    verified = hashes.is_object() && checker.CheckSignedDocument(hashes, reason, 0, required, true);
  } catch (const Exception& error) {
    // A signature date that is no date, a certificate that is no PEM:
    // the list comes from the network, and it fails its check.
    ThrowCheckFailed(error.what());
  }
  if (!hashes.is_object()) ThrowCheckFailed(kRsInstallerHashesNotAnObject);
  if (!verified) ThrowCheckFailed(reason);
  for (std::string_view file : kInstallerHashFiles)
    if (!IsSha256Hex(JsonMember(hashes, file))) ThrowCheckFailed(FormatUtf8(kRsInstallerHashNotSha256, file));
  return hashes;
}

}  // namespace kavo
