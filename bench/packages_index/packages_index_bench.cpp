// Benchmark of the Packages index parsers.
//
//   packages_index_bench generate <dir> [records] [signers-file] [short|full] [sign]
//       writes <dir>/Packages, a synthetic repository index (60000 records by
//       default), and <dir>/status, the same records in Debian's format for
//       a comparison with apt's cache builder. With a signers file (one
//       SHA-256 fingerprint per line), the records name those signers in
//       runs of 100 instead of random fingerprints. "short" writes only the
//       members a search and a download use (about 0.9 KB a record instead
//       of 1.6): a million records stay under the index bound. "sign" signs
//       each record with the signer it names (signer n's key in
//       <dir>/key<n>.pem, its certificate in <dir>/certs/signer<n>.crt), on
//       every processor, so that its signature verifies; the signature
//       covers kSignedMembers.
//   packages_index_bench debian <dir> <records> <signers-file> <Packages> [short|full] [sign]
//       the same two files from the records of a Debian "Packages" list
//       (apt's own lists: plain text, see bench/repo_bench_lib.sh), in
//       their order, so that the index has the shape of a real one: the
//       members and values a real list holds, its long descriptions and
//       dependency lists. Members get lower-case names ("Installed-Size"
//       becomes "installed_size"); a version becomes the nearest one a
//       repository entry may hold (1:2.36-9+deb12u3 gives 2.36-9); the
//       records are taken again, their package names given "-r<n>", when
//       more are asked than the list holds. "short" keeps the members a
//       search and a download use, the description's first line among
//       them, in both files (apt's side reads records of the same shape
//       as ours). Signed ("sign") as above, over every member but the
//       repository's own (filename, size, installed_size, checksums).
//   packages_index_bench parse <loose|dv|none> <file>
//       reads the file, parses it as a repository client does (name, URL
//       and language given, no progress step) and prints one line: records,
//       text size, parse wall time and the process's peak resident memory.
//       "none" only reads the file: the memory the text itself costs.
//
// Run each parse in its own process: peak memory is the process's.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/packages_index.h"
#include "packaging/signer.h"
#include "packaging/x509.h"
#include "platform/file_io.h"

namespace {

using kavo::Json;

const char* const kWords[] = {
    "firefox", "office", "reader",  "driver",  "runtime", "client",  "server", "agent",   "tools",
    "viewer",  "editor", "codec",   "python",  "java",    "network", "backup", "monitor", "update",
    "manager", "studio", "library", "service", "desktop", "console", "secure", "archive", "media",
    "player",  "print",  "scanner", "vpn",     "mail",    "chat",    "sync",   "build",   "compiler"};

const char* const kSentenceWords[] = {
    "the",    "package", "installs", "and",    "configures", "for",    "all",     "users",   "of",
    "this",   "host",    "with",     "silent", "options",    "latest", "release", "including",
    "fixes",  "security", "updates", "removes", "previous",  "version", "shortcut", "desktop",
    "start",  "menu",    "default",  "settings", "policies", "managed", "machines", "deployment"};

const char* const kSignedAttributes =
    "package,version,architecture,section,priority,name,categories,maintainer,description,depends,"
    "conflicts,maturity,locale,target_os,min_kavo_version,sources,installed_size,impacted_process,"
    "description_fr,description_pl,description_de,description_es,description_pt,description_it,"
    "description_nl,description_ru,audit_schedule,editor,keywords,licence,homepage,package_uuid,"
    "valid_from,valid_until,forced_install_on,changelog,min_os_version,max_os_version,icon_sha256sum,"
    "signer,signer_fingerprint,signature_date,signed_attributes";

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < static_cast<size_t>(percent); }
  template <size_t N>
  const char* Of(const char* const (&list)[N]) { return list[Pick(N)]; }

  std::string Hex(size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(n, '0');
    for (auto& c : s) c = kDigits[Pick(16)];
    return s;
  }
  std::string Base64(size_t bytes) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(((bytes + 2) / 3) * 4, 'A');
    for (auto& c : s) c = kChars[Pick(64)];
    if (bytes % 3 == 1) s.replace(s.size() - 2, 2, "==");
    if (bytes % 3 == 2) s.back() = '=';
    return s;
  }
  std::string Sentence(size_t min_chars, size_t max_chars) {
    const size_t target = min_chars + Pick(max_chars - min_chars + 1);
    std::string s;
    while (s.size() < target) {
      if (!s.empty()) s += ' ';
      s += Of(kSentenceWords);
    }
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }
  // A text of `lines` lines joined by LF.
  std::string Paragraph(size_t lines, size_t min_chars, size_t max_chars) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) {
      if (i > 0) s += '\n';
      s += Sentence(min_chars, max_chars);
    }
    return s;
  }
  std::string Uuid() {
    const std::string h = Hex(32);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
  }

 private:
  std::mt19937_64 rng_;
};

struct Field {
  std::string key;
  std::string value;
};

// One package as a repository publishes it: the attributes a packager
// fills in (most optional ones stay empty and are not written), the signer
// members and the repository members.
std::vector<Field> MakeRecord(Generator& g, size_t index) {
  std::vector<Field> f;
  const std::string base = std::string(g.Of(kWords)) + "-" + g.Of(kWords);
  const std::string package = "kavo-" + base + "-" + std::to_string(index);
  const std::string version = std::to_string(1 + g.Pick(30)) + "." + std::to_string(g.Pick(20)) + "." +
                              std::to_string(g.Pick(100)) + "-" + std::to_string(g.Pick(40));
  static const char* const kArchs[] = {"all", "all", "all", "x64", "x86", "arm64"};
  static const char* const kMaturities[] = {"PROD", "PROD", "PROD", "BETA", "DEV"};
  static const char* const kTargets[] = {"windows", "windows", "debian(>=11)", "redhat", "macos", "all"};
  const std::string arch = g.Of(kArchs);
  const std::string maturity = g.Of(kMaturities);

  f.push_back({"package", package});
  f.push_back({"version", version});
  f.push_back({"architecture", arch});
  f.push_back({"section", g.Chance(90) ? "base" : "host"});
  f.push_back({"priority", "optional"});
  f.push_back({"name", g.Sentence(8, 24)});
  if (g.Chance(60)) f.push_back({"categories", g.Chance(50) ? "Utilities" : "Internet,Office"});
  f.push_back({"maintainer", "Packaging Team <packaging@example.org>"});
  f.push_back({"description", g.Chance(20) ? g.Paragraph(2 + g.Pick(3), 40, 90) : g.Sentence(30, 160)});
  if (g.Chance(40)) {
    std::string deps = "kavo-" + std::string(g.Of(kWords)) + "-runtime";
    if (g.Chance(50)) deps += ",kavo-" + std::string(g.Of(kWords)) + "-common";
    f.push_back({"depends", deps});
  }
  f.push_back({"maturity", maturity});
  if (g.Chance(30)) f.push_back({"locale", g.Chance(50) ? "fr" : "en"});
  f.push_back({"target_os", g.Of(kTargets)});
  f.push_back({"min_kavo_version", "2.4"});
  if (g.Chance(30)) f.push_back({"sources", "https://git.example.org/packages/" + base});
  f.push_back({"installed_size", std::to_string(100000 + g.Pick(500000000))});
  if (g.Chance(50)) f.push_back({"impacted_process", std::string(g.Of(kWords)) + ".exe"});
  if (g.Chance(50)) f.push_back({"description_fr", g.Sentence(30, 160)});
  if (g.Chance(15)) f.push_back({"description_de", g.Sentence(30, 160)});
  if (g.Chance(5)) f.push_back({"description_es", g.Sentence(30, 160)});
  f.push_back({"editor", "Example Software"});
  if (g.Chance(50)) f.push_back({"keywords", std::string(g.Of(kWords)) + "," + g.Of(kWords)});
  f.push_back({"licence", g.Chance(50) ? "GPL-3.0" : "Proprietary"});
  if (g.Chance(70)) f.push_back({"homepage", "https://www.example.org/" + base});
  f.push_back({"package_uuid", g.Uuid()});
  if (g.Chance(10)) f.push_back({"changelog", g.Paragraph(3 + g.Pick(8), 20, 70)});
  if (g.Chance(60)) f.push_back({"icon_sha256sum", g.Hex(64)});
  f.push_back({"signer", "Example Packaging"});
  f.push_back({"signer_fingerprint", g.Hex(64)});
  f.push_back({"signature_date", "2024-0" + std::to_string(1 + g.Pick(9)) + "-1" + std::to_string(g.Pick(10)) +
                                     "T12:3" + std::to_string(g.Pick(10)) + ":00.000000"});
  f.push_back({"signed_attributes", kSignedAttributes});
  f.push_back({"filename", package + "_" + version + "_" + arch + "_" + maturity + ".kavo"});
  f.push_back({"size", std::to_string(10000 + g.Pick(800000000))});
  f.push_back({"md5sum", g.Hex(32)});
  f.push_back({"signature", g.Base64(256)});
  return f;
}

// The control writer's form: key padded to 18, ": ", continuation lines
// with one blank.
void AppendKavo(std::string& out, const std::vector<Field>& record) {
  for (const auto& field : record) {
    out += field.key;
    if (field.key.size() < 18) out.append(18 - field.key.size(), ' ');
    out += ": ";
    for (char c : field.value) {
      out += c;
      if (c == '\n') out += ' ';
    }
    out += '\n';
  }
  out += '\n';
}

// Debian's form of the same record (dpkg status file): the known fields
// under Debian's names and values, the others as they are.
void AppendDebian(std::string& out, const std::vector<Field>& record) {
  for (const auto& field : record) {
    std::string key = field.key;
    std::string value = field.value;
    if (key == "package") {
      key = "Package";
    } else if (key == "version") {
      key = "Version";
    } else if (key == "architecture") {
      key = "Architecture";
      if (value == "x64") value = "amd64";
      if (value == "x86") value = "i386";
    } else if (key == "installed_size") {
      key = "Installed-Size";
    } else if (key == "depends") {
      key = "Depends";
    } else if (key == "description") {
      key = "Description";
    } else if (key == "maintainer") {
      key = "Maintainer";
    } else if (key == "priority") {
      key = "Priority";
    } else if (key == "section") {
      key = "Section";
    }
    out += key + ": ";
    for (char c : value) {
      out += c;
      if (c == '\n') out += ' ';
    }
    out += '\n';
    if (key == "Package") out += "Status: install ok installed\n";
  }
  out += '\n';
}

std::vector<std::string> ReadSigners(const std::string& file) {
  std::vector<std::string> signers;
  if (file.empty()) return signers;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) signers.push_back(line);
  }
  if (signers.empty()) throw std::runtime_error("no fingerprint in " + file);
  return signers;
}

// The members a record keeps in the short form; its signed attributes are
// only those.
const std::vector<std::string_view> kShortMembers = {"package", "version", "architecture", "section", "name",
                                                     "maturity", "target_os", "signer_fingerprint",
                                                     "signature_date", "signed_attributes", "filename", "size",
                                                     "md5sum", "signature"};

void Shorten(std::vector<Field>& record) {
  std::erase_if(record, [](const Field& field) {
    return std::find(kShortMembers.begin(), kShortMembers.end(), field.key) == kShortMembers.end();
  });
  for (auto& field : record) {
    if (field.key == "signed_attributes") field.value = "package,version,architecture,section,name,maturity,target_os";
  }
}

// The members a record's signature covers, besides the three the signer
// always adds: those a search shows, in both forms.
const std::vector<std::string> kSignedMembers = {"package", "version",   "architecture",      "section",
                                                 "name",    "maturity",  "target_os",         "signer_fingerprint"};

// Signs each record of `batch` (record `first` onwards) with the signer
// its number names, on every processor: the signature covers its
// kSignedMembers, and the members the signer sets replace the record's.
// `signed_member(field)`: whether the signature covers it (kSignedMembers
// when not given).
void SignRecords(std::vector<std::vector<Field>>& batch, size_t first, const std::string& dir, size_t signer_count,
                 const std::function<bool(const Field&)>& signed_member = {}) {
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  std::vector<std::exception_ptr> errors(threads);
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        std::vector<kavo::KavoSigner> signers;
        for (size_t n = 1; n <= signer_count; ++n) {
          kavo::X509CertificatesChain chain{
              kavo::X509Certificate::Create(dir + "/certs/signer" + std::to_string(n) + ".crt")};
          signers.emplace_back(kavo::PrivateKey::Create(kavo::ReadWholeFile(dir + "/key" + std::to_string(n) + ".pem",
                                                                            kavo::kCertificateFile)),
                               chain);
        }
        for (size_t i = t; i < batch.size(); i += threads) {
          std::vector<Field>& record = batch[i];
          Json doc = Json::object();
          std::vector<std::string> names;
          for (const Field& field : record) {
            if (signed_member ? signed_member(field)
                              : std::find(kSignedMembers.begin(), kSignedMembers.end(), field.key) !=
                                    kSignedMembers.end()) {
              doc[field.key] = field.value;
              if (signed_member) names.push_back(field.key);
            }
          }
          if (!signed_member) names = kSignedMembers;
          signers[((first + i) / 100) % signer_count].SignDocument(doc, names, false, true);
          for (const auto& [key, value] : doc.items()) {
            if (!value.is_string()) continue;
            auto it = std::find_if(record.begin(), record.end(), [&](const Field& f) { return f.key == key; });
            if (it == record.end()) {
              record.push_back({key, value.get<std::string>()});
            } else {
              it->value = value.get<std::string>();
            }
          }
        }
      } catch (...) {
        errors[t] = std::current_exception();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

int Generate(const std::string& dir, size_t records, const std::string& signers_file, bool short_form,
             bool sign) {
  const std::vector<std::string> signers = ReadSigners(signers_file);
  if (sign && signers.empty()) throw std::runtime_error("signing needs a signers file");
  Generator g(20240501);
  std::string kavo;
  std::string debian;
  kavo.reserve(records * 1700);
  debian.reserve(records * 1400);
  constexpr size_t kBatch = 20000;
  std::vector<std::vector<Field>> batch;
  for (size_t first = 0; first < records; first += kBatch) {
    batch.clear();
    for (size_t i = first; i < std::min(records, first + kBatch); ++i) {
      auto record = MakeRecord(g, i);
      if (short_form) Shorten(record);
      if (!signers.empty()) {
        for (auto& field : record) {
          if (field.key == "signer_fingerprint") field.value = signers[(i / 100) % signers.size()];
        }
      }
      batch.push_back(std::move(record));
    }
    if (sign) SignRecords(batch, first, dir, signers.size());
    for (const auto& record : batch) {
      AppendKavo(kavo, record);
      AppendDebian(debian, record);
    }
  }
  kavo::WriteFileAtomic(dir + "/Packages", kavo);
  kavo::WriteFileAtomic(dir + "/status", debian);
  std::printf("generated %zu records%s: Packages %.1f MB, status %.1f MB\n", records, sign ? ", signed" : "",
              kavo.size() / 1e6, debian.size() / 1e6);
  return 0;
}

// The nearest version an entry may hold to a Debian one: no epoch, up to
// four numeric members of the upstream part, and the leading number of
// the Debian revision as the build.
std::string EntryVersionOf(std::string_view debian) {
  if (const size_t colon = debian.find(':'); colon != std::string_view::npos) debian.remove_prefix(colon + 1);
  std::string_view revision;
  if (const size_t dash = debian.rfind('-'); dash != std::string_view::npos) {
    revision = debian.substr(dash + 1);
    debian = debian.substr(0, dash);
  }
  std::string version;
  size_t members = 0;
  for (size_t i = 0; i < debian.size() && members < 4;) {
    size_t j = i;
    while (j < debian.size() && j - i < 9 && debian[j] >= '0' && debian[j] <= '9') ++j;
    if (j == i) break;
    if (!version.empty()) version += '.';
    version.append(debian.substr(i, j - i));
    ++members;
    if (j >= debian.size() || debian[j] != '.') break;
    i = j + 1;
  }
  if (version.empty()) version = "0";
  size_t digits = 0;
  while (digits < revision.size() && digits < 9 && revision[digits] >= '0' && revision[digits] <= '9') ++digits;
  if (digits > 0) version.append("-").append(revision.substr(0, digits));
  return version;
}

// One record of a Debian list: its members in order, the values of
// several lines joined by LF, each line without the blanks that end it.
std::vector<Field> DebianRecord(std::string_view text) {
  std::vector<Field> record;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (record.empty()) continue;
      line.remove_prefix(1);
      record.back().value.append("\n").append(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    record.push_back({std::string(line.substr(0, colon)), value});
  }
  return record;
}

// The repository's own members: what a packager's signature never covers.
bool IsRepositoryMember(std::string_view key) {
  return key == "filename" || key == "size" || key == "installed_size" || key == "md5sum" || key == "sha256" ||
         key == "sha1" || key == "sha512" || key == "description_md5";
}

// Record `index` of a repository index made of `debian` as `list` (its
// records, in order) holds it: the `index % size`th, its name marked with
// the round when the list is taken again.
std::vector<Field> FromDebian(const std::vector<std::string_view>& list, size_t index, bool short_form) {
  std::vector<Field> record = DebianRecord(list[index % list.size()]);
  const size_t round = index / list.size();
  std::vector<Field> out;
  for (Field& field : record) {
    std::string key = field.key;
    std::transform(key.begin(), key.end(), key.begin(), [](char c) {
      return c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (key == "package" && round > 0) field.value += "-r" + std::to_string(round);
    if (key == "version") field.value = EntryVersionOf(field.value);
    if (key == "architecture") {
      if (field.value == "amd64") field.value = "x64";
      if (field.value == "i386") field.value = "x86";
    }
    if (short_form) {
      static const std::vector<std::string_view> kKept = {"package", "version", "architecture", "section",
                                                          "description", "filename", "size", "md5sum"};
      if (std::find(kKept.begin(), kKept.end(), key) == kKept.end()) continue;
      if (key == "description") field.value.resize(std::min(field.value.find('\n'), field.value.size()));
    }
    // The format's limit (a few dependency lists of Debian's pass it): the
    // value signed is the value an index reader keeps.
    constexpr size_t kMaxValueBytes = 16383;
    if (field.value.size() > kMaxValueBytes) {
      size_t cut = kMaxValueBytes;
      while (cut > 0 && (static_cast<unsigned char>(field.value[cut]) & 0xC0) == 0x80) --cut;
      field.value.resize(cut);
    }
    out.push_back({key, std::move(field.value)});
  }
  // The signer's members, filled by SignRecords.
  out.push_back({"signer_fingerprint", ""});
  return out;
}

// The same record in Debian's own form, for apt's side: the list's text,
// the package named as in the index; in the short form, the fields the
// index's short records keep (the description's first line), so that
// both sides read records of one shape.
void AppendDebianOriginal(std::string& out, const std::vector<std::string_view>& list, size_t index,
                          bool short_form) {
  static const std::vector<std::string_view> kShortFields = {"package", "version", "architecture", "section",
                                                             "description", "filename", "size", "md5sum"};
  const std::string_view text = list[index % list.size()];
  const size_t round = index / list.size();
  size_t start = 0;
  bool kept = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (short_form) {
      const bool continuation = line.front() == ' ' || line.front() == '\t';
      if (!continuation) {
        std::string key(line.substr(0, line.find(':')));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        kept = std::find(kShortFields.begin(), kShortFields.end(), key) != kShortFields.end();
      }
      if (continuation || !kept) continue;
    }
    out.append(line);
    if (line.starts_with("Package:")) {
      if (round > 0) out.append("-r").append(std::to_string(round));
      out.append("\nStatus: install ok installed");
    }
    out += '\n';
  }
  out += '\n';
}

int GenerateFromDebian(const std::string& dir, size_t records, const std::string& signers_file,
                       const std::string& debian_file, bool short_form, bool sign) {
  const std::vector<std::string> signers = ReadSigners(signers_file);
  if (sign && signers.empty()) throw std::runtime_error("signing needs a signers file");
  const std::string debian = kavo::ReadWholeFile(debian_file, kavo::kIndexFile);
  std::vector<std::string_view> list;
  for (size_t start = 0; start < debian.size();) {
    size_t end = debian.find("\n\n", start);
    if (end == std::string::npos) end = debian.size();
    if (end > start) list.push_back(std::string_view(debian).substr(start, end - start));
    start = end + 2;
  }
  if (list.empty()) throw std::runtime_error("no record in " + debian_file);
  std::string kavo;
  std::string status;
  constexpr size_t kBatch = 20000;
  std::vector<std::vector<Field>> batch;
  std::vector<std::string> signed_names;
  for (size_t first = 0; first < records; first += kBatch) {
    batch.clear();
    for (size_t i = first; i < std::min(records, first + kBatch); ++i) {
      auto record = FromDebian(list, i, short_form);
      if (!signers.empty()) {
        for (auto& field : record) {
          if (field.key == "signer_fingerprint") field.value = signers[(i / 100) % signers.size()];
        }
      }
      batch.push_back(std::move(record));
      AppendDebianOriginal(status, list, i, short_form);
    }
    if (sign) SignRecords(batch, first, dir, signers.size(), [](const Field& field) {
      return !IsRepositoryMember(field.key);
    });
    for (const auto& record : batch) AppendKavo(kavo, record);
  }
  kavo::WriteFileAtomic(dir + "/Packages", kavo);
  kavo::WriteFileAtomic(dir + "/status", status);
  std::printf("converted %zu records of %zu in %s%s: Packages %.1f MB, status %.1f MB\n", records, list.size(),
              debian_file.c_str(), sign ? ", signed" : "", kavo.size() / 1e6, status.size() / 1e6);
  return 0;
}

double PeakRssMb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB -> MiB
}

int Parse(const std::string& which, const std::string& file) {
  const std::string text = kavo::ReadWholeFile(file, kavo::kIndexFile);
  const auto start = std::chrono::steady_clock::now();
  Json result;
  if (which == "loose") {
    result = kavo::ParsePackagesIndex(text, "main", "https://repo.example.org/kavo", "fr");
  } else if (which == "dv") {
    result = kavo::ParsePackagesIndexDV(text, "main", "https://repo.example.org/kavo", "fr");
  } else if (which != "none") {
    std::fprintf(stderr, "unknown parser %s (loose, dv or none)\n", which.c_str());
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-6s records %6zu  text %6.1f MB  parse %7.1f ms  peak RSS %6.1f MiB\n", which.c_str(),
              result.is_array() ? result.size() : 0, text.size() / 1e6, ms, PeakRssMb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "generate") {
      return Generate(args[1], args.size() >= 3 ? std::stoul(args[2]) : 60000, args.size() >= 4 ? args[3] : "",
                      args.size() >= 5 && args[4] == "short", args.size() >= 6 && args[5] == "sign");
    }
    if (args.size() >= 5 && args[0] == "debian") {
      return GenerateFromDebian(args[1], std::stoul(args[2]), args[3], args[4], args.size() >= 6 && args[5] == "short",
                                args.size() >= 7 && args[6] == "sign");
    }
    if (args.size() == 3 && args[0] == "parse") return Parse(args[1], args[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "packages_index_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: packages_index_bench generate <dir> [records] [signers-file] [short|full] [sign]\n"
               "       packages_index_bench debian <dir> <records> <signers-file> <Packages> [short|full] [sign]\n"
               "       packages_index_bench parse <loose|dv|none> <file>\n");
  return 2;
}
