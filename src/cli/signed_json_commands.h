#pragma once
// The signed JSON commands: sign-json signs JSON files with the run's
// personal signer, check-json checks them against the run's trusted
// certificates. A file holds one document (an object) or an array of
// them, numbered from 0.
//
// Their lines are console lines, not message lines: written also when the
// run is quiet, on standard error with --json (standard output then
// carries the result document alone), and each file ends with an empty
// line.
//
// The member "result" of the document: the verdict {"msg", "result"} of
// an object file (replacing what was there), or an array to which an
// array file appends one verdict {"item", "msg", "result"} per element.

#include <string>

#include "cli/kavo_get_app.h"

namespace kavo {

// Checks every document of the file; `allow_expired` waives the validity
// dates of the signers' certificates. No signature age limit applies.
void CheckJson(KavoGetApp& app, const std::string& path, bool allow_expired);
// Signs every document of the file (every member, the signer's chain
// included as "signer_certificate") and writes the file back as compact
// UTF-8 JSON through a temporary file. A single document that cannot be
// signed leaves the file untouched; in an array the other elements are
// signed all the same.
void SignJson(KavoGetApp& app, const std::string& path);

void CmdCheckJson(KavoGetApp& app);
void CmdSignJson(KavoGetApp& app);

}  // namespace kavo
