// Rendering of the result document of a native command: the members every
// document receives, the template choice, and where the text goes.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/conversions.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/processes.h"
#include "base/strings.h"
#include "cli/kavo_get_app.h"
#include "platform/file_io.h"
#include "platform/log_file.h"
#include "platform/mustache.h"

namespace kavo {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Blanks and control characters removed at both ends.
std::string_view TrimmedView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// --- Template lookup and rendering -----------------------------------------
// Stand-ins for the shared template layer (user templates, custom
// templates, language variants, default templates, partials of the
// installation), kept to these two functions so that the layer replaces them
// in one place.

std::string LanguageVariant(const std::string& name, const std::string& language) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return name + "." + language;
  return name.substr(0, dot) + "." + language + name.substr(dot);
}

std::string LoadTemplate(const std::string& name) {
  const char* home = std::getenv("HOME");
  const std::string user_dir = MakePath({home != nullptr ? home : "", ApplicationName()});
  const std::string base_dir = KavoBaseDir();
  const std::string& language = FallbackLanguage();
  const std::string localized = LanguageVariant(name, language);
  std::vector<std::string> candidates = {
      MakePath({user_dir, "templates", localized}),       MakePath({user_dir, "templates", name}),
      MakePath({base_dir, "custom_templates", localized}), MakePath({base_dir, "custom_templates", name}),
      MakePath({base_dir, "templates", localized}),       MakePath({base_dir, "templates", name}),
  };
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  if (stem != "default") {
    candidates.push_back(MakePath({base_dir, "templates", "default." + language + extension}));
    candidates.push_back(MakePath({base_dir, "templates", "default" + extension}));
  }
  for (const std::string& candidate : candidates) {
    if (!IsFile(candidate)) continue;
    try {
      return ReadWholeFile(candidate);
    } catch (const EInOutError& e) {
      // An unreadable template counts as a missing one.
      KAVO_LOG(kWarning, "Template %: %", candidate, e.what());
      return {};
    }
  }
  return {};
}

std::string RenderMustache(const std::string& template_text, const Json& context, bool html_escape) {
  static const MustacheHelpers helpers = MustacheHelpers::Standard();
  const std::string partials_dir = MakePath({KavoBaseDir(), "templates", "partials"});
  MustacheRenderOptions options;
  options.helpers = &helpers;
  options.html_escape = html_escape;
  options.partials = [&partials_dir](std::string_view name) -> std::optional<std::string> {
    const std::string path = MakePath({partials_dir, name});
    if (name.find('/') != std::string_view::npos || !IsFile(path)) return std::nullopt;
    return ReadWholeFile(path);
  };
  return RenderMustacheTemplate(template_text, context, options);
}

}  // namespace

void KavoGetApp::RenderResultDocument() {
  if (!message_lines_.empty()) result_["output"] = StrJoin("\r\n", message_lines_);

  const Json& output_member = JsonMember(result_, "output");
  const bool output_empty =
      !output_member.is_string() || TrimmedView(output_member.get_ref<const std::string&>()).empty();
  if (output_format_.empty() && output_empty) output_format_ = "txt";
  const std::string& format = output_format_;

  result_["output_format"] = format;
  result_["config_filename"] = KavoIniFilename();
  result_["exit_code"] = exit_code_;
  result_["loglevel"] = log_level_;
  result_["computer_fqdn"] = GetSystemHostName();
  result_["date"] = FormatIsoDateTime(0);
  result_["localuser"] = local_user_;
  result_["usernameanddomain"] = GetUserAtDomain();
  result_["localusergroups"] = local_user_groups_;

  std::string template_text;
  if (const std::string file = options_.GetOptionValue("template");
      options_.HasOption("template") && IsFile(file)) {
    template_text = ReadWholeFile(file);
  } else if (options_.HasOption("templatestring")) {
    template_text = StrReplaceChar(options_.GetOptionValue("templatestring"), '\'', '"');
  } else {
    template_text = LoadTemplate(action_ + "." + format);
  }
  if (template_text.empty() && output_empty) template_text = "{{.}}";

  const std::string rendered = RenderMustache(template_text, result_, format == "html");

  const bool shellopen = options_.HasOption("shellopen");
  if (shellopen || format == "html" || !output_file_.empty()) {
    std::string file = output_file_;
    if (file.empty()) file = UniqueTempFileName("." + format, action_);
    WriteFileAtomic(file, rendered);
    const bool open = (shellopen || format == "html") && !options_.HasOption("noshellopen");
    if (!open || !OpenDocument(file)) ErrorWriteLine(file);
  } else {
    OutputWrite(rendered + "\n");
  }
}

bool KavoGetApp::OpenDocument(const std::string& file) {
  const StringArray command = DesktopOpenerCommand(file);
  if (command.empty()) return false;
  try {
    ProcessOptions process_options;
    process_options.timeout_ms = 30000;
    const ProcessResult result = RunProcess(command, process_options);
    if (result.exit_code == 0) return true;
    KAVO_LOG(kWarning, "% % ended with status %: %", command[0], file, result.exit_code, result.output);
  } catch (const EProcess& e) {
    KAVO_LOG(kWarning, "Unable to open %: %", file, e.what());
  }
  return false;
}

}  // namespace kavo
