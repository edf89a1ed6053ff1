/*
 * Turns a template name into a path by building an ordered list of candidates and testing them on
 * disk, then reads and renders what it finds. FindTemplateFile does the lookup for name lists,
 * loading and partials, which therefore share its folder order and its refusal of "..".
 * RenderMustache parses the text, gathers the partials and passes them with the helpers to the
 * parsed template. The language override is state shared between calls and is read and written
 * under one mutex.
 */
#include "base/templates.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/kavo_mustache.h"
#include "base/paths.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/log_file.h"
#include "platform/mustache.h"

namespace kavo {
namespace {

std::mutex& LanguageOverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the bare object, so the caller must hold LanguageOverrideMutex while using it.
std::optional<std::string>& LanguageOverride() {
  static std::optional<std::string> language;
  return language;
}

// The text is copied while the lock is held, so a later override cannot change it under the
// caller. An override of "" counts as set and yields names like "list..txt".
std::string TemplateLanguage() {
  std::lock_guard<std::mutex> lock(LanguageOverrideMutex());
  return LanguageOverride() ? *LanguageOverride() : FallbackLanguage();
}

// The extension of the file-name part of `name`: the text from its last
// ".", the dot included; empty when there is none.
std::string_view ExtensionOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  // Without this bound the dot of a folder would count: in "v1.2/readme" the dot is at 2 and the
  // file name starts at 5, so there is no extension.
  const size_t file_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < file_start) return {};
  return name.substr(dot);
}

// A relative template path stays inside its folder unless one of its
// components is "..".
bool StaysInside(std::string_view relative) {
  size_t start = 0;
  // Whole components are compared, so "a..b" passes and "a/.." does not. Without a further slash,
  // end is the size and start moves past it, which ends the loop.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string ReadTemplateFile(const std::string& path) {
  try {
    return ReadWholeFile(path, kTemplateFile);
  } catch (const EInOutError& e) {
    // An unreadable template renders as an empty one; the log says why.
    KAVO_LOG(kWarning, "Template % cannot be read: %", path, e.what());
    return {};
  }
}

}  // namespace

std::string FindTemplateFile(const std::string& name, const std::string& app_name, const std::string& sub_dir,
                             std::vector<std::string>* candidates, bool allow_default, bool existing_only) {
  const std::string user_dir = GetUserAppDir(app_name);
  const std::string base_dir = KavoBaseDir();
  const std::string language = TemplateLanguage();
  const std::string_view extension = ExtensionOf(name);
  const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  // "sub/list.txt" splits into "sub/list" and ".txt" and becomes "sub/list.fr.txt".
  const std::string localized = std::string(stem) + "." + language + std::string(extension);

  struct Candidate {
    // Borrowed from user_dir or base_dir, which outlive the list.
    const std::string* folder;
    std::string_view templates;
    std::string file;
  };
  std::vector<Candidate> list = {
      {&user_dir, "templates", localized},        {&user_dir, "templates", name},
      {&base_dir, "custom_templates", localized}, {&base_dir, "custom_templates", name},
      {&base_dir, "templates", localized},        {&base_dir, "templates", name},
  };
  // "default.txt" would otherwise be listed twice.
  if (allow_default && stem != "default") {
    list.push_back({&base_dir, "templates", "default." + language + std::string(extension)});
    list.push_back({&base_dir, "templates", "default" + std::string(extension)});
  }

  std::string result;
  for (const Candidate& candidate : list) {
    // Joining first lets one check cover ".." in the sub-folder as well as in the name.
    const std::string relative = MakePath({sub_dir, candidate.file});
    if (!StaysInside(relative)) continue;
    const std::string path = MakePath({*candidate.folder, candidate.templates, relative});
    // A regular file, links followed: directories, devices and pipes are not
    // templates (reading a pipe would block the render).
    if (IsExistingFile(path)) {
      // Later hits do not replace the first; the loop goes on just to fill the list.
      if (result.empty()) result = path;
      if (!candidates) break;
      candidates->push_back(path);
    } else if (candidates && !existing_only) {
      candidates->push_back(path);
    }
  }
  return result;
}

std::string FindFirstTemplateFile(const std::vector<std::string>& names, const std::string& app_name,
                                  const std::string& sub_dir, std::vector<std::string>* candidates,
                                  bool existing_only) {
  std::string result;
  for (const std::string& name : names) {
    std::string found = FindTemplateFile(name, app_name, sub_dir, candidates, false, existing_only);
    if (result.empty()) result = std::move(found);
    if (!result.empty() && !candidates) break;
  }
  return result;
}

std::string LoadTemplate(const std::string& name, const std::string& app_name) {
  const std::string path = FindTemplateFile(name, app_name, "", nullptr, true, false);
  return path.empty() ? std::string() : ReadTemplateFile(path);
}

void LoadTemplatePartials(std::vector<std::string>& files, TemplatePartials& partials, const std::string& app_name,
                          const std::string& /*sub_dir*/) {
  files.clear();
  partials.clear();
  const std::string folder = MakePath({KavoBaseDir(), "templates", "partials"});
  // The names come from the installation's folder alone, so a partial found just in the user's
  // folder is not registered.
  for (const std::string& name : FindFiles(folder, "*", false, false, kFaNormal)) {
    const std::string_view extension = ExtensionOf(name);
    if (std::find(kTemplateExtensions.begin(), kTemplateExtensions.end(), extension) == kTemplateExtensions.end())
      continue;
    // "header.fr.html" is the French variant of "header.html", found
    // through the lookup below, not a partial of its own.
    if (!ExtensionOf(std::string_view(name).substr(0, name.size() - extension.size())).empty()) continue;
    const std::string path = FindTemplateFile(name, app_name, "partials", nullptr, false, false);
    // A file that vanished after the listing still gets its name registered, with an empty text
    // and an empty path in files.
    partials[name] = path.empty() ? std::string() : ReadTemplateFile(path);
    files.push_back(path);
  }
}

std::string RenderMustache(std::string_view template_text, const Json& context, bool html_escape,
                           const std::string& app_name) {
  // Parsing comes first, so a syntax error is raised before a partial is read.
  const std::shared_ptr<const MustacheTemplate> parsed = MustacheTemplate::Parse(template_text);
  std::vector<std::string> files;
  TemplatePartials partials;
  LoadTemplatePartials(files, partials, app_name, "");
  const MustacheHelpers helpers = KavoMustache::GetMustacheHelpers();
  MustacheRenderOptions options;
  // The options keep a pointer to helpers and a reference to partials; both locals must live until
  // Render returns.
  options.helpers = &helpers;
  options.html_escape = html_escape;
  options.partials = [&partials](std::string_view name) -> std::optional<std::string> {
    // std::less<> in the map type lets find take the string_view without building a string.
    auto found = partials.find(name);
    if (found == partials.end()) return std::nullopt;
    return found->second;
  };
  return parsed->Render(context, options);
}

std::string RenderMustacheSO(std::string_view template_text, const Json& context, bool html_escape,
                             const std::string& app_name) {
  return RenderMustache(template_text, context, html_escape, app_name);
}

std::string RenderMustacheJson(std::string_view template_text, std::string_view context_json, bool html_escape,
                               const std::string& app_name) {
  std::optional<Json> context = JsonTryParse(context_json);
  // Valid JSON of another kind, such as [1,2], is kept as the context.
  if (!context) context = Json::object();
  return RenderMustache(template_text, *context, html_escape, app_name);
}

void SetTemplateLanguageForTests(std::optional<std::string> language) {
  std::lock_guard<std::mutex> lock(LanguageOverrideMutex());
  LanguageOverride() = std::move(language);
}

}  // namespace kavo
