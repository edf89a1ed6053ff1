#pragma once
// The central server's list of installer hashes: the SHA-256 of each
// executable the agent installer is built from ("kavosetup.exe", the
// deployment tool "kavodeploy.exe", ...), signed by a code-signing
// certificate of the built-in CA (BuiltinCodeSigningCAPem). The installer
// the server serves is trusted only through this list: each download is
// checked against its hash.

#include <array>
#include <string_view>

#include "platform/json.h"

namespace kavo {

// The server files the list must name, each with its SHA-256 among the
// signed attributes.
inline constexpr std::array<std::string_view, 4> kInstallerHashFiles = {"fesk64.exe", "kavodeploy.exe",
                                                                        "fesk32.exe", "kavosetup.exe"};

// The path of the server's list of installer hashes.
inline constexpr std::string_view kInstallerHashesPath = "api/v3/get_hash_json_content";

// Checks the reply of kInstallerHashesPath and returns its "result": the
// verified list, a signed JSON object whose members kInstallerHashFiles
// hold hexadecimal SHA-256 hashes.
// - a reply whose "success" is not true raises EKavoException "Kavoserver
//   access error for api/v3/get_hash_json_content";
// - "result" must be signed by a certificate that `ca_pem` (the built-in
//   CA in production) vouches for, with every file of kInstallerHashFiles
//   among its signed attributes. The signature may be of any age and its
//   certificates may have expired since: installers stay valid for as long
//   as the server offers them. A failure raises EKavoBadSignature
//   "Checking hashes of executables on server (kavobinaries.sha256)
//   against Ostrelan certificate has failed: <reason>.";
// - a signed member that is no SHA-256 hash fails the same way: it could
//   never match a download.
Json CheckInstallerHashesReply(const Json& reply, std::string_view ca_pem);

}  // namespace kavo
