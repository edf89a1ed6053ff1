// Rendering of the result document of a native command: the members every
// document receives, the template choice, and where the text goes.

#include <sys/stat.h>

#include "base/conversions.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/processes.h"
#include "base/strings.h"
#include "base/templates.h"
#include "cli/kavo_get_app.h"
#include "platform/file_io.h"
#include "platform/log_file.h"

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
