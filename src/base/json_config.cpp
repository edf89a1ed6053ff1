#include "base/json_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/conversions.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/settings.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"

namespace kavo {
namespace {

// ---- Where things live -------------------------------------------------------

std::string ConfDir() { return KavoSettings::Instance().conf_d_dir; }
std::string PublicCertsDir() { return KavoSettings::Instance().public_certs_dir; }
// The agent configuration whose modification time tells the agent that its
// configuration documents changed.
std::string AgentIniFile() { return KavoIniFilename(); }

// ---- Document access -------------------------------------------------------

constexpr std::string_view kReservedMembers[] = {"priority", "name", "certificates", "server_certificates"};

bool IsReserved(std::string_view member) {
  for (std::string_view r : kReservedMembers) {
    if (member == r) return true;
  }
  return false;
}

// Merging matches member names without regard to case (as ini keys are);
// storing and removing match them exactly.
enum class NameMatch { kExact, kIgnoreCase };

bool SameName(std::string_view a, std::string_view b, NameMatch match) {
  if (a.size() != b.size()) return false;
  if (match == NameMatch::kExact) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first member of `obj` named `name`, or nullptr.
Json::object_t::iterator FindMemberIt(Json& obj, std::string_view name, NameMatch match) {
  auto& members = obj.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (SameName(it->first, name, match)) return it;
  }
  return members.end();
}

const Json* FindMember(const Json& obj, std::string_view name, NameMatch match) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [key, value] : obj.get_ref<const Json::object_t&>()) {
    if (SameName(key, name, match)) return &value;
  }
  return nullptr;
}

// "reposync" becomes "repo-sync" where it stands. When the document also
// has a member "repo-sync", both are meant for that one section: they
// become one member at the place of the first of them, holding the keys of
// the first, then those of the second (a key in both takes the second's
// value), as merging the two sections one after the other would leave it.
// Neither section loses its keys.
void RenameReposync(Json& doc, NameMatch match) {
  const auto it = FindMemberIt(doc, "reposync", match);
  if (it == doc.get_ref<Json::object_t&>().end()) return;
  // Plain vector access: positions matter here, and names may repeat.
  using Members = Json::object_t::Container;
  auto& members = static_cast<Members&>(doc.get_ref<Json::object_t&>());
  const size_t renamed_at = static_cast<size_t>(it - members.begin());
  size_t other_at = members.size();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i != renamed_at && SameName(members[i].first, "repo-sync", match)) other_at = i;
  }
  if (other_at == members.size()) {
    Members renamed;
    renamed.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      renamed.emplace_back(i == renamed_at ? std::string("repo-sync") : std::move(members[i].first),
                           std::move(members[i].second));
    }
    members = std::move(renamed);
    return;
  }
  const size_t first_at = std::min(renamed_at, other_at);
  const size_t second_at = std::max(renamed_at, other_at);
  Json combined;
  if (members[first_at].second.is_object() || members[second_at].second.is_object()) {
    combined = Json::object();
    for (size_t part : {first_at, second_at}) {
      Json& section = members[part].second;
      if (!section.is_object()) continue;
      for (auto& [key, value] : section.get_ref<Json::object_t&>()) combined[key] = std::move(value);
    }
  } else {
    combined = std::move(members[renamed_at].second);
  }
  Members renamed;
  renamed.reserve(members.size() - 1);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i == first_at) {
      renamed.emplace_back("repo-sync", std::move(combined));
    } else if (i != second_at) {
      renamed.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
  }
  members = std::move(renamed);
}

// "0", "1", "true" or "false", trimmed and in any case: verify_cert is then
// a switch, not the name of a server certificate.
bool IsPlainSwitch(std::string_view v) {
  v = TrimBlanksAndControls(v);
  return SameName(v, "0", NameMatch::kIgnoreCase) || SameName(v, "1", NameMatch::kIgnoreCase) ||
         SameName(v, "true", NameMatch::kIgnoreCase) || SameName(v, "false", NameMatch::kIgnoreCase);
}

// The configuration name becomes part of paths that are written and
// deleted, so it must name one file in one folder.
void CheckConfigName(std::string_view name) {
  if (!name.empty() && SanitizeFileName(name) == name) return;
  throw EArgumentException(FormatUtf8(
      "Invalid JSON configuration name \"%\": it must be a plain file name, without folder, \"..\", "
      "blanks at either end, control characters or any of / \\ | : < > * ? ; ` \"",
      name));
}

std::string CertificateFileName(std::string_view config_name, std::string_view certificate_name) {
  if (config_name.empty()) return SanitizeFileName(certificate_name) + ".crt";
  return FormatPercent("%-%.crt", config_name, SanitizeFileName(certificate_name));
}

// ---- All-or-nothing file replacement ----------------------------------------

// Files written first to temporary files beside their targets and renamed
// into place together by Commit. Whatever is not committed is deleted when
// the object goes.
class StagedFiles {
 public:
  // Writes `content` for `target`; a second Add for the same target
  // replaces the first. Returns the temporary file's path. Throws
  // EFCreateError naming `target`.
  const std::string& Add(const std::string& target, std::string_view content) {
    for (auto& entry : entries_) {
      if (entry->Target() == target) {
        entry = WriteTemp(target, content);
        return entry->TempPath();
      }
    }
    entries_.push_back(WriteTemp(target, content));
    return entries_.back()->TempPath();
  }

  // Renames every file into place, in the order they were added.
  void Commit() {
    for (auto& entry : entries_) entry->Commit();
  }

 private:
  static std::unique_ptr<ReplacementFile> WriteTemp(const std::string& target, std::string_view content) {
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        throw EFCreateError(FormatUtf8("Unable to create file \"%\": %", target, ErrnoText(EISDIR)));
      mode = st.st_mode & 07777;
    }
    auto file = std::make_unique<ReplacementFile>(target, 0600);
    file->Write(content);
    if (::fchmod(file->fd(), mode) != 0) file->Fail("Unable to set the mode of file", errno);
    file->Close();
    return file;
  }

  std::vector<std::unique_ptr<ReplacementFile>> entries_;
};

// ---- Certificates -------------------------------------------------------------

struct CertificatePlan {
  // Target path and PEM text, in writing order, each path once.
  std::vector<std::pair<std::string, std::string>> files;
  // Per section member: the new verify_cert, or nullopt to drop it.
  std::vector<std::pair<std::string, std::optional<std::string>>> verify_cert;

  void AddFile(std::string path, std::string pem) {
    for (auto& file : files) {
      if (file.first == path) {
        file.second = std::move(pem);
        return;
      }
    }
    files.emplace_back(std::move(path), std::move(pem));
  }

  StringArray Paths() const {
    StringArray paths;
    for (const auto& file : files) paths.push_back(file.first);
    return paths;
  }
};

CertificatePlan PlanCertificates(const Json& doc, std::string_view config_name, const std::string& dir,
                                 NameMatch match) {
  CertificatePlan plan;
  if (!doc.is_object()) return plan;
  if (const Json* certificates = FindMember(doc, "certificates", match); certificates && certificates->is_object()) {
    for (const auto& [certificate, pem] : certificates->items()) {
      plan.AddFile(MakePath({dir, CertificateFileName(config_name, certificate)}), JsonValueToText(pem));
    }
  }
  const std::string server_dir = MakePath({dir, "server"});
  const Json* server_certificates = FindMember(doc, "server_certificates", match);
  for (const auto& [section_name, section] : doc.items()) {
    if (IsReserved(section_name) || !section.is_object() || section.empty()) continue;
    const Json* verify_cert = FindMember(section, "verify_cert", match);
    if (verify_cert == nullptr) continue;
    const std::string v = JsonValueToText(*verify_cert);
    if (IsPlainSwitch(v) || IsExistingFile(v)) continue;
    std::string pem;
    if (const Json* p = server_certificates ? FindMember(*server_certificates, v, match) : nullptr) {
      pem = JsonValueToText(*p);
    }
    if (pem.empty()) {
      KAVO_LOG(kError, "Erroneous JSON config %: Ignoring bad server verify_cert key %", section_name, v);
      plan.verify_cert.emplace_back(section_name, std::nullopt);
      continue;
    }
    std::string target = FolderOf(v) == server_dir ? v : MakePath({server_dir, CertificateFileName(config_name, v)});
    if (target != v) plan.verify_cert.emplace_back(section_name, target);
    plan.AddFile(std::move(target), std::move(pem));
  }
  return plan;
}

// Creates the folders the certificate files go to, with their parents:
// nothing else makes the server certificates' folder. Throws EFCreateError
// naming the folder and the file.
void CreateCertificateFolders(const CertificatePlan& plan) {
  for (const auto& file : plan.files) {
    const std::string folder = FolderOf(file.first);
    if (IsExistingFolder(folder)) continue;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
      throw EFCreateError(
          FormatUtf8("Unable to create folder \"%\" for file \"%\": %", folder, file.first, error.message()));
  }
}

void ApplyVerifyCertChanges(Json& doc, const CertificatePlan& plan, NameMatch match) {
  for (const auto& [section_name, new_value] : plan.verify_cert) {
    Json& section = doc[section_name];
    auto& members = section.get_ref<Json::object_t&>();
    const auto it = FindMemberIt(section, "verify_cert", match);
    if (it == members.end()) continue;
    if (new_value) {
      it->second = *new_value;
    } else {
      members.erase(it);
    }
  }
}

// Deletes the "*.crt" files directly in `dir`. True when every one went
// (also when there was none).
bool DeleteCertificateFiles(const std::string& dir) {
  bool ok = true;
  for (const std::string& file : FindFiles(dir, "*.crt", true, false, kFaHidden)) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      KAVO_LOG(kError, "ApplyJsonConfig: unable to delete % : %", file, ErrnoText(errno));
      ok = false;
    }
  }
  return ok;
}

void TouchAgentIni() {
  const std::string ini = AgentIniFile();
  if (!PathExists(ini)) return;
  if (!SetFileDateUtc(ini, NowUtc())) {
    KAVO_LOG(kWarning, "Unable to set the modification time of % : %", ini, ErrnoText(errno));
  }
}

// ---- Merge into an ini file -------------------------------------------------

enum class IniKind { kNull, kBool, kInt, kFloat, kText };

IniKind KindOf(const Json& x) {
  switch (x.type()) {
    case Json::value_t::null:
      return IniKind::kNull;
    case Json::value_t::boolean:
      return IniKind::kBool;
    case Json::value_t::number_integer:
      return IniKind::kInt;
    case Json::value_t::number_unsigned:
      // Beyond the 64-bit signed range only the digits can be kept.
      return x.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? IniKind::kInt : IniKind::kText;
    case Json::value_t::number_float:
      return IniKind::kFloat;
    default:
      return IniKind::kText;
  }
}

// What WriteString writes for a value: the text itself, a nested object
// or array as its JSON text, an integer out of range as its digits.
std::string TextOf(const Json& x) { return x.is_string() ? x.get<std::string>() : JsonToText(x); }

bool StoredEquals(const ZuvIniFile& ini, const std::string& section, const std::string& key, const Json& x) {
  switch (KindOf(x)) {
    case IniKind::kNull:
      return false;
    case IniKind::kBool:
      return ini.ReadBool(section, key, false) == x.get<bool>();
    case IniKind::kInt:
      return ini.ReadInt64(section, key, 0) == x.get<int64_t>();
    case IniKind::kFloat:
      return ini.ReadFloat(section, key, 0.0) == x.get<double>();
    case IniKind::kText:
      return ini.ReadString(section, key, "") == TextOf(x);
  }
  return false;
}

void WriteByKind(ZuvIniFile& ini, const std::string& section, const std::string& key, const Json& x) {
  switch (KindOf(x)) {
    case IniKind::kNull:
      return;
    case IniKind::kBool:
      return ini.WriteBool(section, key, x.get<bool>());
    case IniKind::kInt:
      return ini.WriteInt64(section, key, x.get<int64_t>());
    case IniKind::kFloat:
      return ini.WriteFloat(section, key, x.get<double>());
    case IniKind::kText:
      return ini.WriteString(section, key, TextOf(x));
  }
}

// The section the keys of document member `name` go to.
std::string TargetSection(const ZuvIniFile& ini, const std::string& name, bool cleanup) {
  // Cleanup erases the "default_" twin before the merge.
  const std::string twin = "default_" + name;
  return !cleanup && ini.SectionExists(twin) ? twin : name;
}

// Every entry the merge may write, checked before anything is written.
void CheckMergeEntries(const Json& doc, const ZuvIniFile& ini, bool cleanup) {
  for (const auto& [name, section] : doc.items()) {
    if (IsReserved(name) || !section.is_object()) continue;
    const std::string target = TargetSection(ini, name, cleanup);
    for (const auto& [key, x] : section.items()) {
      if (!x.is_null()) ini.CheckEntry(target, key, TextOf(x));
    }
  }
}

struct MergeOutcome {
  bool changed = false;   // what ApplyJsonConfig reports
  bool modified = false;  // whether the ini file's content changes
};

// Merges the sections of `doc` into `ini`. With `write` false nothing is
// written: the outcome is what a merge into `ini` as it stands would be.
MergeOutcome Merge(const Json& doc, ZuvIniFile& ini, bool cleanup, bool write) {
  MergeOutcome outcome;
  for (const auto& [name, section] : doc.items()) {
    if (!cleanup || IsReserved(name)) continue;
    for (const std::string& s : {name, "default_" + name}) {
      if (!ini.SectionExists(s)) continue;
      outcome.changed = outcome.modified = true;
      if (write) ini.EraseSection(s);
    }
  }
  for (const auto& [name, section] : doc.items()) {
    if (IsReserved(name) || !section.is_object()) continue;
    const std::string target = TargetSection(ini, name, cleanup && !write);
    for (const auto& [key, x] : section.items()) {
      if (!ini.ValueExists(target, key)) {
        // Also for a null, which writes nothing.
        outcome.changed = true;
        if (x.is_null()) continue;
        outcome.modified = true;
        if (write) WriteByKind(ini, target, key, x);
      } else if (x.is_null()) {
        // A deletion alone does not count as a change.
        outcome.modified = true;
        if (write) ini.DeleteKey(target, key);
      } else if (!StoredEquals(ini, target, key, x)) {
        outcome.changed = outcome.modified = true;
        if (write) WriteByKind(ini, target, key, x);
      }
    }
  }
  return outcome;
}

// The file a write to `path` lands in: links resolved, so that the staged
// copy lies beside the real file and the link stays a link.
std::string RealFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return path;
  const auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}

// ---- Summary ----------------------------------------------------------------------

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Indented JSON whose member names are written without quotes where they
// are plain identifiers.
void AppendReadable(const Json& value, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent + 2), ' ');
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      out += first ? "\n" : ",\n";
      first = false;
      out += pad;
      out += IsIdentifier(key) ? key : JsonToText(Json(key));
      out += ": ";
      AppendReadable(item, indent + 2, out);
    }
    out += '\n' + std::string(static_cast<size_t>(indent), ' ') + '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      out += first ? "\n" : ",\n";
      first = false;
      out += pad;
      AppendReadable(item, indent + 2, out);
    }
    out += '\n' + std::string(static_cast<size_t>(indent), ' ') + ']';
  } else {
    out += JsonToText(value);
  }
}

// Without the first and last character: the brackets of an array or object.
std::string Inner(const std::string& text) {
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
}

void NamesOnly(Json& doc, std::string_view member) {
  auto& members = doc.get_ref<Json::object_t&>();
  auto it = FindMemberIt(doc, member, NameMatch::kIgnoreCase);
  Json names = Json::array();
  if (it != members.end()) {
    if (it->second.is_object()) {
      for (const auto& [key, value] : it->second.items()) names.push_back(key);
    }
    it->second = std::move(names);
  } else {
    members.Container::emplace_back(std::string(member), std::move(names));
  }
}

std::vector<std::string> SplitOnUnderscore(std::string_view file_name) {
  std::string base = LeafOf(file_name);
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  std::vector<std::string> parts;
  if (base.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t sep = base.find('_', start);
    parts.push_back(base.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return parts;
}

bool IsHexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string JsonConfigFileName(std::string_view name, std::string_view dir) {
  const std::string folder = dir.empty() ? ConfDir() : std::string(dir);
  return MakePath({folder, SanitizeFileName(name) + ".json"});
}

StringArray InstallJsonConfigCertificates(Json& doc, std::string_view name, std::string_view dir, bool update_doc) {
  if (!doc.is_object()) return {};
  if (!name.empty()) CheckConfigName(name);
  const std::string folder = dir.empty() ? PublicCertsDir() : std::string(dir);
  const CertificatePlan plan = PlanCertificates(doc, name, folder, NameMatch::kExact);
  CreateCertificateFolders(plan);
  StagedFiles staged;
  for (const auto& [path, pem] : plan.files) staged.Add(path, pem);
  staged.Commit();
  if (update_doc) ApplyVerifyCertChanges(doc, plan, NameMatch::kExact);
  return plan.Paths();
}

bool ApplyJsonConfig(std::string_view json, const std::string& ini_file_name, bool cleanup) {
  if (ini_file_name.empty()) return false;
  std::optional<Json> parsed = JsonTryParse(json);
  if (!parsed || !parsed->is_object()) return false;
  Json& doc = *parsed;
  RenameReposync(doc, NameMatch::kIgnoreCase);

  const std::string certs_dir = PublicCertsDir();
  const CertificatePlan plan = PlanCertificates(doc, "", certs_dir, NameMatch::kIgnoreCase);
  ApplyVerifyCertChanges(doc, plan, NameMatch::kIgnoreCase);

  // Everything is prepared before anything changes: the entries are
  // checked, the certificates written aside, and the ini merged into a
  // copy that replaces it at the end.
  ZuvIniFile current(ini_file_name);
  CheckMergeEntries(doc, current, cleanup);
  const MergeOutcome predicted = Merge(doc, current, cleanup, false);
  CreateCertificateFolders(plan);
  StagedFiles staged;
  for (const auto& [path, pem] : plan.files) staged.Add(path, pem);
  bool changed = predicted.changed;
  if (predicted.modified) {
    const std::string real_ini = RealFile(ini_file_name);
    ZuvIniFile ini(staged.Add(real_ini, PathExists(real_ini) ? ReadWholeFile(real_ini, kConfigFile) : std::string()));
    changed = Merge(doc, ini, cleanup, true).changed;
  }
  if (cleanup && DeleteCertificateFiles(certs_dir)) changed = true;
  staged.Commit();
  return changed;
}

std::string InstallJsonConfig(std::string_view json, std::string_view name, int32_t priority) {
  std::optional<Json> parsed = JsonTryParse(json);
  if (!parsed || !parsed->is_object()) return {};
  Json& doc = *parsed;
  std::string config_name(name);
  if (config_name.empty()) config_name = JsonValueToText(JsonMember(doc, "name"));
  if (config_name.empty()) return {};
  CheckConfigName(config_name);
  RenameReposync(doc, NameMatch::kExact);
  if (priority >= 0) {
    doc["priority"] = priority;
  } else if (config_name == "default" && !doc.contains("priority")) {
    doc["priority"] = 0;
  }

  const CertificatePlan plan = PlanCertificates(doc, config_name, PublicCertsDir(), NameMatch::kExact);
  const std::string path = JsonConfigFileName(config_name);
  CreateCertificateFolders(plan);
  StagedFiles staged;
  for (const auto& [file, pem] : plan.files) staged.Add(file, pem);
  staged.Add(path, JsonToText(doc));
  // The previous configuration of that name goes first: certificates it
  // had and this one has not must not stay behind.
  RemoveJsonConfig(config_name);
  staged.Commit();
  TouchAgentIni();
  return path;
}

StringArray RemoveJsonConfig(std::string_view name) {
  CheckConfigName(name);
  StringArray deleted;
  std::vector<std::string> failed;
  auto remove = [&](const std::string& path) {
    if (!PathExists(path)) return;
    if (::unlink(path.c_str()) == 0) {
      deleted.push_back(path);
    } else if (errno != ENOENT) {
      failed.push_back(FormatUtf8("\"%\": %", path, ErrnoText(errno)));
    }
  };

  const std::string doc_file = JsonConfigFileName(name);
  Json doc;
  if (PathExists(doc_file)) {
    // A stored document that cannot be read or parsed still goes; it then
    // names no certificates.
    try {
      doc = JsonTryParse(ReadWholeFile(doc_file, kConfigFile)).value_or(Json());
    } catch (const EInOutError& e) {
      KAVO_LOG(kError, "RemoveJsonConfig: %", e.Message());
    }
    remove(doc_file);
  }
  const std::string certs_dir = PublicCertsDir();
  if (const Json* certificates = FindMember(doc, "certificates", NameMatch::kExact);
      certificates && certificates->is_object()) {
    for (const auto& [certificate, pem] : certificates->items()) {
      remove(MakePath({certs_dir, CertificateFileName(name, certificate)}));
    }
  }
  if (doc.is_object()) {
    for (const auto& [section_name, section] : doc.items()) {
      if (IsReserved(section_name) || !section.is_object() || section.empty()) continue;
      const Json* verify_cert = FindMember(section, "verify_cert", NameMatch::kExact);
      if (verify_cert == nullptr) continue;
      const std::string v = JsonValueToText(*verify_cert);
      if (!IsPlainSwitch(v)) remove(MakePath({certs_dir, "server", CertificateFileName(name, v)}));
    }
  }
  TouchAgentIni();
  if (!failed.empty()) {
    std::string list;
    for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
    throw EInOutError(FormatUtf8("Unable to delete the files of JSON configuration %: %", name, list));
  }
  return deleted;
}

std::string JsonConfigSummary(std::string_view json) {
  std::optional<Json> parsed = JsonTryParse(json);
  if (!parsed || !parsed->is_object()) return "ERROR: Bad json";
  Json& doc = *parsed;
  NamesOnly(doc, "certificates");
  NamesOnly(doc, "server_certificates");
  std::string out;
  for (const auto& [name, value] : doc.items()) {
    std::string text;
    if (value.is_array()) {
      text = Inner(JsonToText(value));
    } else if (value.is_object()) {
      std::string readable;
      AppendReadable(value, 0, readable);
      text = Inner(readable);
    } else {
      text = JsonValueToText(value);
    }
    out += FormatPercent("%: %", name, text);
    out += "\r\n";
  }
  return out;
}

bool SplitConfigFileName64(std::string_view file_name, std::string& name, std::string& hash) {
  name.clear();
  hash.clear();
  const std::vector<std::string> parts = SplitOnUnderscore(file_name);
  if (parts.empty()) return false;
  if (parts.size() >= 2 && parts.back().size() == 64) {
    hash = parts.back();
    name = parts[parts.size() - 2];
    return IsHexDigits(hash);
  }
  name = parts.back();
  return true;
}

bool SplitConfigFileName32(std::string_view file_name, std::string& prefix, std::string& name,
                           std::string& hash) {
  prefix.clear();
  name.clear();
  hash.clear();
  const std::vector<std::string> parts = SplitOnUnderscore(file_name);
  if (!parts.empty()) prefix = parts.front();
  if (parts.size() >= 3 && parts.back().size() == 32) {
    hash = parts.back();
    name = parts[parts.size() - 2];
    return true;
  }
  if (parts.size() >= 2) {
    name = parts.back();
    return true;
  }
  return false;
}

}  // namespace kavo
