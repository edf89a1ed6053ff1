#pragma once
// Outcome codes of a run. A failing step sets the run's exit code to 1000
// plus the ordinal of one of these values; the result document's
// "exit_code" and the outcome line carry that full value, and the process
// status is derived from it by ProcessExitStatus.
//
// The value names appear in the outcome line ("1018 : ecUnknownAction") and
// scripts match on them, so they are kept exactly, misspellings included.

#include <string_view>

namespace kavo {

enum class KavoGetExitCode : int {
  ecNotUsed = 0,
  ecParamUnkown = 1,
  ecUnableToCopyCertificate = 2,
  ecUnableToCopyAgent = 3,
  ecPortNotOpened = 4,
  ecMissingPackageFilename = 5,
  ecMissingJSonFilename = 6,
  // Ordinal 7 has no value and no name; the positions after it stay.
  ecMissingJsonHash = 8,
  ecCheckJsonHashFailed = 9,
  ecServerError = 10,
  ecPythonEngineInitFailed = 11,
  ecVerifyJsonSignatureFailed = 12,
  ecInvalidJsonFile = 13,
  ecTriggerLocalAgentTaskFailed = 14,
  ecPythonEngineError = 15,
  ecLocalAgentTaskError = 16,
  ecPersonalCertificateCheckError = 17,
  ecUnknownAction = 18,
  ecErrorBuildingPackage = 19,
  ecErrorUploadingPackage = 20,
  ecMissingExeFilename = 21,
  ecLocalAuthFailed = 22,
  ecServerAuthFailed = 23,
  ecBadCommandLine = 24,
  ecUnexpectedError = 25,
  ecErrorSigningPackage = 26,
  ecLocalServiceUnreachable = 27,
  ecErrorDownloadingFile = 28,
  ecErrorCheckingPackage = 29,
  ecMissingFileHash = 30,
  ecCheckFileHashFailed = 31,
  ecSignJsonFailed = 32,
  ecErrorCheckingExecutableSignature = 33,
};

inline constexpr int kExitCodeBase = 1000;
// Number of positions of the enumeration (ordinal 7 included).
inline constexpr int kExitCodeCount = 34;

// 1000 plus the ordinal.
constexpr int ExitCodeValue(KavoGetExitCode code) { return kExitCodeBase + static_cast<int>(code); }

// The name of the value of this ordinal ("ecUnknownAction" for 18); empty
// for 7 and for ordinals outside the enumeration.
std::string_view ExitCodeName(int ordinal);

// The outcome line for a run's exit code ("1018 : ecUnknownAction"), or
// empty when the code is below 1000 (no line is written then).
std::string OutcomeLine(int exit_code);

// The process status for a run's exit code. The operating system keeps
// only the low 8 bits; a non-zero code whose low 8 bits are 0 (1024,
// ecBadCommandLine) would then read as success to the caller, so it gives
// 1 instead. Every other code keeps its low 8 bits.
int ProcessExitStatus(int exit_code);

}  // namespace kavo
