/*
 * Turns a run's exit code into a named text line and a one-byte process status. The line takes its
 * name from a table indexed by ordinal, through a bounds-checked lookup, so a code past the table
 * still gives a line. The status comes from the number alone.
 */
#include "cli/exit_codes.h"

#include <array>
#include <string>

#include "platform/format.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

// The position is the ordinal, so names must stay in the order of the enumeration; too few would
// still compile and leave the last positions empty.
constexpr std::array<std::string_view, kExitCodeCount> kExitCodeNames = {
    "ecNotUsed",
    "ecParamUnkown",
    "ecUnableToCopyCertificate",
    "ecUnableToCopyAgent",
    "ecPortNotOpened",
    "ecMissingPackageFilename",
    "ecMissingJSonFilename",
    "",
    "ecMissingJsonHash",
    "ecCheckJsonHashFailed",
    "ecServerError",
    "ecPythonEngineInitFailed",
    "ecVerifyJsonSignatureFailed",
    "ecInvalidJsonFile",
    "ecTriggerLocalAgentTaskFailed",
    "ecPythonEngineError",
    "ecLocalAgentTaskError",
    "ecPersonalCertificateCheckError",
    "ecUnknownAction",
    "ecErrorBuildingPackage",
    "ecErrorUploadingPackage",
    "ecMissingExeFilename",
    "ecLocalAuthFailed",
    "ecServerAuthFailed",
    "ecBadCommandLine",
    "ecUnexpectedError",
    "ecErrorSigningPackage",
    "ecLocalServiceUnreachable",
    "ecErrorDownloadingFile",
    "ecErrorCheckingPackage",
    "ecMissingFileHash",
    "ecCheckFileHashFailed",
    "ecSignJsonFailed",
    "ecErrorCheckingExecutableSignature",
};

}  // namespace

std::string_view ExitCodeName(int ordinal) {
  if (ordinal < 0 || ordinal >= kExitCodeCount) return {};
  return kExitCodeNames[static_cast<size_t>(ordinal)];
}

std::string OutcomeLine(int exit_code) {
  if (exit_code < kExitCodeBase) return {};
  return FormatUtf8(kRsOutcomeLine, exit_code, ExitCodeName(exit_code - kExitCodeBase));
}

int ProcessExitStatus(int exit_code) {
  // 1018 is 3 * 256 + 250 and gives 250; a negative code such as -1 gives 255.
  const int status = exit_code & 0xFF;
  return status == 0 && exit_code != 0 ? 1 : status;
}

}  // namespace kavo
