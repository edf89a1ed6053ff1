#pragma once
// The package development commands: check-package, edit-package (and
// edit), get-stripped-package, sign-package, build-package and
// build-upload. The package object does the work (packaging/package.h);
// these decide which operations run, in which order, what is printed and
// which outcome is set.
//
// Check lines. A check prints its progress on the console, not as message
// lines (they are not collected into "output"), and only when the run is
// not quiet (with --json nothing is printed): "Checking <path>" and
// " (size: ...) signed by ... on ...", then one verdict line for the
// control signature and one for the files, then an empty line.

#include <string>

#include "cli/kavo_get_app.h"
#include "platform/json.h"

namespace kavo {

// The check of one package file or sources folder. Members in this order:
// package_uuid, package, version, size (0 for a folder), signer,
// signature_date (ISO, "" when unsigned), trusted_certificate (the
// fingerprint of the trusted signer), control_trusted (only when the
// control signature verified, with its dates), result (the files against
// the signed manifest). A package file is unzipped into a new temporary
// folder, deleted afterwards. Nothing raises: a path that does not exist
// gives {"result": false}.
Json CheckPackage(KavoGetApp& app, const std::string& path);

// Prepares a package file for editing and gives its sources folder,
// default_sources_root joined with the package's sources folder name; ""
// when the check failed or `path` is a folder. The package is unzipped
// into a new folder beside that one and checked there (the files only
// when `skip_package_check` is off; the control check always runs). A
// failed check leaves nothing behind. A sources folder that exists
// already is never written to: the message line "Source folder ...
// already exists, not overwritten" is printed and that folder is the
// result.
std::string CheckPackageDir(KavoGetApp& app, const std::string& path, bool skip_package_check);
// The same for a package file fetched from a repository, read through the
// open file its download checked.
std::string CheckPackageDir(KavoGetApp& app, const VerifiedPackage& fetched, bool skip_package_check);

// Writes the stripped form of the package file `path` beside it, its
// extension replaced by "-stripped.kavo" (replacing such a file through a
// temporary file), and gives that path.
std::string GetStrippedPackage(const std::string& path);

// Raises "ERROR Personal Certificate ... not defined or not found in ..."
// unless the setting personal_certificate_path names an existing file; a
// path given by the option --personal_certificate_path is said to be the
// option's, not the configuration file's.
void RequirePersonalCertificate(const KavoGetApp& app);

// Signs a sources folder with the run's signer, after the version's build
// part was incremented (`increment_build`), the maturity set and the name
// prefix changed (dependencies too) when given; the option
// keep-signature-date keeps the signature date. Gives the Base64
// signature. Raises "ERROR Personal Certificate ... not defined or not
// found in ..." without a personal certificate file.
std::string SignPackage(KavoGetApp& app, const std::string& sources_dir, bool increment_build,
                        const std::string& maturity, const std::string& new_prefix);

// SignPackage (keep_signature_date or keep-signature-date keeping the
// date), then the package file built into the folder of the option
// target_dir (empty: beside the sources folder). Gives its path, "" when
// no file is there afterwards.
std::string BuildPackage(KavoGetApp& app, const std::string& sources_dir, bool increment_build,
                         const std::string& maturity, const std::string& new_prefix);

// The command words.
void CmdCheckPackage(KavoGetApp& app);
void CmdEditPackage(KavoGetApp& app);
void CmdGetStrippedPackage(KavoGetApp& app);
void CmdSignPackage(KavoGetApp& app);
// build-package and build-upload.
void CmdBuildPackage(KavoGetApp& app);

}  // namespace kavo
