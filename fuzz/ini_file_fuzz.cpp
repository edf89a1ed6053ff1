// Ini files from outside (a user's configuration, a console configuration
// handed over): read every section and key the text seems to hold, then
// write, delete and erase, and read the file back.

#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"
#include "fuzz/fuzz_support.h"
#include "platform/ascii.h"

namespace {

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

// The key names of the text's "key=value" lines, at most `limit`.
std::vector<std::string> KeyCandidates(std::string_view text, size_t limit) {
  std::vector<std::string> keys;
  while (!text.empty() && keys.size() < limit) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) keys.emplace_back(line.substr(0, eq));
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  const std::string path = Scratch().path() + "/fuzz.ini";
  kavo::fuzz::WriteScratchFile(path, text);

  kavo::ZuvIniFile ini(path);
  const std::vector<std::string> sections = ini.ReadSections();
  const std::vector<std::string> keys = KeyCandidates(text, 16);
  for (size_t s = 0; s < sections.size() && s < 8; ++s) {
    KAVO_FUZZ_CHECK(ini.SectionExists(sections[s]));
    for (const std::string& key : keys) {
      (void)ini.ValueExists(sections[s], key);
      (void)ini.ReadString(sections[s], key, "default");
      (void)ini.ReadInteger(sections[s], key, 7);
      (void)ini.ReadInt64(sections[s], key, 7);
      (void)ini.ReadFloat(sections[s], key, 7.5);
      (void)ini.ReadBool(sections[s], key, true);
    }
  }

  // A write reads back as written, from the object and from the file.
  const std::string section = sections.empty() ? "global" : sections.front();
  const std::string key = keys.empty() ? "key" : keys.front();
  const std::string value = keys.size() > 1 ? keys.back() : std::string(text.substr(0, 16));
  bool written = false;
  try {
    ini.WriteString(section, key, value);
    written = !kavo::TrimBlanksAndControls(section).empty() && !kavo::TrimBlanksAndControls(key).empty();
  } catch (const kavo::Exception&) {
  }
  const bool plain_value = kavo::TrimBlanksAndControls(value) == value &&
                           !(value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                             value.back() == value.front());
  if (written && plain_value) {
    KAVO_FUZZ_CHECK(ini.ReadString(section, key, "\x01") == value);
    KAVO_FUZZ_CHECK(kavo::ZuvIniFile(path).ReadString(section, key, "\x01") == value);
  }
  ini.DeleteKey(section, key);
  KAVO_FUZZ_CHECK(!kavo::ZuvIniFile(path).ValueExists(section, key));
  ini.EraseSection(section);
  KAVO_FUZZ_CHECK(!kavo::ZuvIniFile(path).SectionExists(section));
  return 0;
}
