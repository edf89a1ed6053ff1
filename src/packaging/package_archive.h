#pragma once
// The members of a package archive and the fixed name lists of the package
// code. Paths are package-relative, "/"-separated, the same inside the zip
// and inside a sources folder:
//
//   setup.py                installation script (Python)
//   update_package.py       package-update script (Python)
//   KAVO/control            control text (packaging/control.h)
//   KAVO/manifest.sha256    digests of the package's members
//   KAVO/signature.sha256   Base64 RSA signature of the manifest text
//   KAVO/certificate.crt    signer's certificate chain, PEM, leaf first
//   KAVO/icon.png           package icon (its SHA-256 is icon_sha256sum)
//   KAVO/signature, KAVO/manifest.sha1   an older format's signature
//                           members, never written
//   anything else           payload
//
// The package object's archive operations (HasFile, GetCertificateData,
// AsZipReader, ...) are KavoPackage methods (packaging/package.h).

#include <string>
#include <string_view>
#include <vector>

namespace kavo {

inline constexpr std::string_view kControlMember = "KAVO/control";
inline constexpr std::string_view kManifestMember = "KAVO/manifest.sha256";
inline constexpr std::string_view kSignatureMember = "KAVO/signature.sha256";
inline constexpr std::string_view kCertificateMember = "KAVO/certificate.crt";
inline constexpr std::string_view kIconMember = "KAVO/icon.png";
inline constexpr std::string_view kSetupScriptMember = "setup.py";
inline constexpr std::string_view kUpdatePackageScriptMember = "update_package.py";

// The files edit writes into a sources folder for the developer's editor
// (a folder with everything in it): ".env", ".vscode", "KAVO/kavo.psproj".
// A build packs them like any file; a check of the sources folder does not
// count them as unexpected while they are not signed.
const std::vector<std::string>& EditorProjectFiles();
// Exact paths left out of building and signing when the caller gives no
// list of its own (a folder with everything in it).
const std::vector<std::string>& DefaultExcludedFiles();
// Wildcard masks left out when the caller gives none: none.
const std::vector<std::string>& DefaultExcludeMasks();
// The scripts that need a code-signing certificate.
const std::vector<std::string>& PackageScriptFiles();
// Never listed in a manifest.
const std::vector<std::string>& SignatureFiles();
// Deleted after unzipping.
const std::vector<std::string>& LegacySignatureFiles();
// The members of a stripped package, in their order.
const std::vector<std::string>& StrippedPackageFiles();

}  // namespace kavo
