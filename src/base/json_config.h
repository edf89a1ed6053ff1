#pragma once
// JSON configuration documents: configuration an agent receives besides its
// ini file. A document is a JSON object whose members are ini sections
// holding their keys, plus the certificates those sections need:
//
//   {"name": "site",                       the configuration's name
//    "priority": 10,                       kept in the stored document only
//    "certificates": {"ca": "<PEM>"},      written into the certificate folder
//    "server_certificates": {"srv": "<PEM>"},
//                                          written into its folder "server"
//                                          when a section's verify_cert
//                                          names them
//    "reposync": {...},                    the section "repo-sync"
//    "global": {"repo_url": "...", "verify_cert": "srv"}}
//
// "priority", "name", "certificates" and "server_certificates" are reserved
// (compared exactly) and never sections. An installed document is kept as
// "<name>.json" in the settings' conf.d folder; its certificates are named
// "<name>-<certificate>.crt" in the settings' public_certs_dir (server
// certificates in its sub-folder "server"). Merged into an ini file, the
// document's certificates are written without the name prefix.
//
// A configuration name must be a plain file name: not empty, and unchanged
// by SanitizeFileName (no folder, no "..", none of / \ | : < > * ? ; ` " or
// control characters, no blanks at either end). Other names are refused
// with EArgumentException before anything is touched, since the name ends
// up in paths that are written and deleted.
//
// Writes are all or nothing: every certificate and document is first
// written to a temporary file beside its target; only when all of them are
// written do old files get deleted and the new ones renamed into place. A
// file that cannot be written (a missing folder, no permission, a full
// disk) raises EFCreateError naming it and leaves files and ini as they
// were. Ini entries are checked as a whole batch (ZuvIniFile::CheckEntry)
// before anything is written: a section, key or value with a line break
// raises EArgumentException and nothing changes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "platform/json.h"

namespace kavo {

// The stored document of configuration `name`: `dir` (the settings' conf.d
// folder when empty) joined with SanitizeFileName(name) + ".json".
std::string JsonConfigFileName(std::string_view name, std::string_view dir = {});

// Writes the certificates of `doc` into `dir` (the settings'
// public_certs_dir when empty): each member of "certificates", and for each
// section whose "verify_cert" names a member of "server_certificates" (not
// a plain switch "0", "1", "true", "false" in any case, not an existing
// file) that server certificate into `dir`/server. File names carry the
// prefix "<name>-" when `name` is not empty. A "verify_cert" naming no
// server certificate is logged and, with `update_doc`, removed from its
// section; with `update_doc` a written server certificate's path replaces
// the section's "verify_cert". Member names are matched exactly. Returns
// the files written, each once, in writing order.
StringArray InstallJsonConfigCertificates(Json& doc, std::string_view name, std::string_view dir,
                                          bool update_doc);

// Merges the document `json` into `ini_file_name`: its certificates are
// written into public_certs_dir without name prefix, then each section's
// keys are written into that section (or into "default_<section>" when the
// ini has such a section), each by its JSON type; a JSON null deletes the
// key. With `cleanup`, every "*.crt" of public_certs_dir is deleted and the
// document's sections (and their "default_" twins) are erased first.
// Member names of the document are matched without regard to case, except
// the reserved ones. True when something changed; false (touching nothing)
// for an empty file name or a text that is not a JSON object.
bool ApplyJsonConfig(std::string_view json, const std::string& ini_file_name, bool cleanup);

// Stores the document `json` as configuration `name` (its member "name"
// when empty): a previous configuration of that name is removed, the
// certificates are written with the name prefix, and the document is saved
// as compact JSON, with "priority" set to `priority` when it is 0 or more
// (0 for the configuration "default" without a priority). The agent
// configuration file's modification time is set to now so that the agent
// notices. Returns the stored document's path, empty when `json` is no
// JSON object or no name is found.
std::string InstallJsonConfig(std::string_view json, std::string_view name = {}, int32_t priority = -1);

// Deletes configuration `name`: its stored document and the certificate
// files that document installed. Sets the agent configuration file's
// modification time to now. Returns the files deleted. Files that exist
// but cannot be deleted raise EInOutError naming them, after everything
// else was done.
StringArray RemoveJsonConfig(std::string_view name);

// A few lines describing a document, each "<member>: <text>" ended by
// CR LF; "certificates" and "server_certificates" show their names only.
// "ERROR: Bad json" for a text that is not a JSON object.
std::string JsonConfigSummary(std::string_view json);

// Names of configuration files that carry their SHA-256: the file name
// without folder and extension, split on "_", is "..._<name>_<hash>".
// With a 64-character last part: `name` the part before it, `hash` the
// last part, true only when the hash is 64 hexadecimal digits. Otherwise
// `name` is the last part, `hash` empty, true. False for an empty name.
bool SplitConfigFileName64(std::string_view file_name, std::string& name, std::string& hash);
// The same with "<prefix>_..._<name>_<hash>" and a 32-character hash (its
// digits are not checked); false with fewer than two parts.
bool SplitConfigFileName32(std::string_view file_name, std::string& prefix, std::string& name,
                           std::string& hash);

}  // namespace kavo
