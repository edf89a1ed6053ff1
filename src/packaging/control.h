#pragma once
// Control text: the package attributes as stored in the member
// "KAVO/control" of a package archive (or the file KAVO/control of a
// sources folder), and as a record of a repository's Packages index.
//
// Format: UTF-8, lines ended by LF, no line end after the last line, no
// comments and no empty lines (an empty line ends a record for the reader).
// A key line is the key left-justified in 18 characters, ": " and the first
// line of the value:
//
//   package           : tool
//   description       : first line
//    second line
//   name              :
//
// Each further line of a value is a continuation line: one blank, then the
// line. The keys are written in the order of kControlKeys; attributes that
// are not control keys ("tags", "_repo", ...) are never written.
//
// The package object's control operations (ControlAsText, LoadControlText,
// ReadControl, SaveControl, ...) are KavoPackage methods (packaging/package.h).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace kavo {

// The lists that define a control, each in its fixed order.
inline constexpr std::array<std::string_view, 5> kMandatoryControlKeys = {"package", "version", "architecture",
                                                                          "section", "priority"};
inline constexpr std::array<std::string_view, 34> kOptionalControlKeys = {
    "name",           "categories",     "maintainer",       "description",    "depends",
    "conflicts",      "maturity",       "locale",           "target_os",      "min_kavo_version",
    "sources",        "installed_size", "impacted_process", "description_fr", "description_pl",
    "description_de", "description_es", "description_pt",   "description_it", "description_nl",
    "description_ru", "audit_schedule", "editor",           "keywords",       "licence",
    "homepage",       "package_uuid",   "valid_from",       "valid_until",    "forced_install_on",
    "changelog",      "min_os_version", "max_os_version",   "icon_sha256sum"};
inline constexpr std::array<std::string_view, 5> kSignerControlKeys = {"signer", "signer_fingerprint", "signature",
                                                                       "signature_date", "signed_attributes"};
// Written only into Packages index records.
inline constexpr std::array<std::string_view, 3> kRepoIndexKeys = {"filename", "size", "md5sum"};

namespace control_internal {
consteval std::array<std::string_view, 43> MakeControlKeys() {
  std::array<std::string_view, 43> keys{};
  size_t i = 0;
  for (std::string_view key : kMandatoryControlKeys) keys[i++] = key;
  for (std::string_view key : kOptionalControlKeys) keys[i++] = key;
  for (std::string_view key : kSignerControlKeys)
    if (key != "signature") keys[i++] = key;
  return keys;
}
}  // namespace control_internal

// The mandatory keys, the optional keys, then the signer keys without
// "signature": the attributes every package has, the attributes a control
// signature covers, and the order of the control text.
inline constexpr std::array<std::string_view, 43> kControlKeys = control_internal::MakeControlKeys();

// Width of the key field of a key line.
inline constexpr size_t kControlKeyWidth = 18;

// The text form of an attribute value: null gives "", a text is taken as it
// is, an array or object gives its compact JSON text, numbers and booleans
// their JSON text.
std::string AttributeValueText(const Json& value);

// The control text of `attributes` (a JSON object): every key of
// kControlKeys (then "filename", "size", "md5sum" with
// `with_repo_index_keys`), present or not, then "signature" when present
// or with `with_missing_signature`. CR LF and CR in values become LF;
// line ends at the end of a value are dropped, so a value never writes an
// empty line that would end the record for the reader. The whole text is
// trimmed of bytes 0 to 32 at both ends.
std::string WriteControlText(const Json& attributes, bool with_repo_index_keys, bool with_missing_signature);

// The first record of a control text as a JSON object (values trimmed,
// continuation lines joined with LF, "size" and "installed_size" as 64-bit
// integers when they are integers); nullopt when the text holds no record.
std::optional<Json> ParseControlRecord(std::string_view text);

}  // namespace kavo
