// Rendering of the result document of a native command: the members every
// document receives, the template choice, and where the text goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/conversions.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/processes.h"
#include "base/strings.h"
#include "base/templates.h"
#include "cli/kavo_get_app.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/log_file.h"
#include "resources/service_mode_messages.h"

namespace kavo {

namespace {

// Writes the rendered document to the output file. A regular file (or a
// new one) is replaced atomically; a device or a pipe ("/dev/null",
// "/dev/stdout", a FIFO a script reads) is written through, because
// renaming a file over it would replace the device node itself.
void WriteOutputFile(const std::string& file, std::string_view text) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    WriteFileAtomic(file, text);
    return;
  }
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) throw EFCreateError("Unable to open file \"" + file + "\": " + ErrnoText(errno));
  if (!WriteAll(fd.get(), text)) throw EFCreateError("Unable to write file \"" + file + "\": " + ErrnoText(errno));
  if (::close(fd.Release()) != 0)
    throw EFCreateError("Unable to write file \"" + file + "\": " + ErrnoText(errno));
}

}  // namespace

void KavoGetApp::SetStreamedResultMember(const std::string& name, std::shared_ptr<const JsonItemSource> items) {
  result_[name] = nullptr;  // its place among the members
  streamed_members_.emplace_back(name, std::move(items));
}

void KavoGetApp::MaterializeStreamedMembers() {
  for (auto& [name, items] : streamed_members_) result_[name] = items->ToArray();
  streamed_members_.clear();
}

void KavoGetApp::WriteResultJson(const std::function<void(std::string_view)>& sink) const {
  std::string buffer;
  const auto flush_when_full = [&] {
    if (buffer.size() >= 64 * 1024) {
      sink(buffer);
      buffer.clear();
    }
  };
  buffer += '{';
  bool first = true;
  for (const auto& [name, value] : result_.items()) {
    if (!first) buffer += ',';
    first = false;
    buffer += JsonToText(Json(name));
    buffer += ':';
    const auto streamed = std::find_if(streamed_members_.begin(), streamed_members_.end(),
                                       [&name = name](const auto& member) { return member.first == name; });
    if (streamed == streamed_members_.end()) {
      buffer += JsonToText(value);
      flush_when_full();
      continue;
    }
    const JsonItemSource& items = *streamed->second;
    buffer += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) buffer += ',';
      buffer += JsonToText(items.Item(i));
      flush_when_full();
    }
    buffer += ']';
  }
  buffer += '}';
  sink(buffer);
}

void KavoGetApp::RenderResultDocument() {
  if (!message_lines_.empty()) result_["output"] = StrJoin("\r\n", message_lines_);
  ChooseDefaultFormat();
  result_["output_format"] = output_format_;
  result_["config_filename"] = KavoIniFilename();
  AddErrorMember(result_);
  result_["exit_code"] = exit_code_;
  result_["loglevel"] = log_level_;
  result_["computer_fqdn"] = GetSystemHostName();
  result_["date"] = FormatIsoDateTime(0);
  result_["localuser"] = local_user_;
  result_["usernameanddomain"] = GetUserAtDomain();
  result_["localusergroups"] = local_user_groups_;
  RenderDocumentText(false);
}

void KavoGetApp::RenderServiceResultDocument() {
  MaterializeStreamedMembers();
  // "tasks" leads; the word's own members ("result") follow the common ones.
  // "output_format" holds the format the options asked for, before "txt"
  // is chosen for a document without output.
  Json document = Json::object();
  document["tasks"] = enqueued_tasks_;
  document["output_format"] = output_format_;
  if (!message_lines_.empty()) document["output"] = StrJoin("\r\n", message_lines_);
  document["config_filename"] = KavoIniFilename();
  AddErrorMember(document);
  document["exit_code"] = exit_code_;
  document["loglevel"] = log_level_;
  document["computer_fqdn"] = GetSystemHostName();
  document["date"] = FormatIsoDateTime(0);
  document["usernameanddomain"] = GetUserAtDomain();
  document["localuser"] = local_user_;
  document["localusergroups"] = local_user_groups_;
  for (auto& [name, value] : result_.items()) {
    if (!document.contains(name)) document[name] = std::move(value);
  }
  result_ = std::move(document);
  ChooseDefaultFormat();
  RenderDocumentText(true);
}

void KavoGetApp::AddErrorMember(Json& document) const {
  if (exit_code_ == 0) return;
  const std::string& reason = last_error_line_.empty() ? last_line_ : last_error_line_;
  if (!reason.empty()) document["error"] = reason;
}

bool KavoGetApp::DocumentOutputEmpty() const {
  const Json& output_member = JsonMember(result_, "output");
  return !output_member.is_string() || TrimBlanksAndControls(output_member.get_ref<const std::string&>()).empty();
}

void KavoGetApp::ChooseDefaultFormat() {
  if (output_format_.empty() && DocumentOutputEmpty()) output_format_ = "txt";
}

void KavoGetApp::RenderDocumentText(bool service_mode) {
  const std::string& format = output_format_;
  const bool output_empty = DocumentOutputEmpty();

  std::string template_text;
  if (const std::string file = options_.GetOptionValue("template");
      options_.HasOption("template") && IsExistingNonFolder(file)) {
    template_text = ReadWholeFile(file, kTemplateFile);
  } else if (options_.HasOption("templatestring")) {
    template_text = StrReplaceChar(options_.GetOptionValue("templatestring"), '\'', '"');
  } else {
    template_text = LoadTemplate(action_ + "." + format);
  }
  const bool shellopen = options_.HasOption("shellopen");
  const bool to_file = shellopen || format == "html" || !output_file_.empty();
  if (template_text.empty() && output_empty && !streamed_members_.empty() && format != "html") {
    // The default template shows the document as compact JSON: a long
    // result goes out item by item, never held whole as documents.
    if (!to_file) {
      WriteResultJson([](std::string_view piece) { OutputWrite(piece); });
      OutputWrite("\n");
      return;
    }
    std::string text;
    WriteResultJson([&text](std::string_view piece) { text.append(piece); });
    WriteRenderedText(text, format, service_mode);
    return;
  }
  MaterializeStreamedMembers();
  if (template_text.empty() && output_empty) template_text = "{{.}}";

  const std::string rendered = RenderMustache(template_text, result_, format == "html");
  WriteRenderedText(rendered, format, service_mode);
}

void KavoGetApp::WriteRenderedText(const std::string& rendered, const std::string& format, bool service_mode) {
  const bool shellopen = options_.HasOption("shellopen");
  if (shellopen || format == "html" || !output_file_.empty()) {
    std::string file = output_file_;
    if (file.empty()) file = UniqueTempFileName("." + format, action_);
    WriteOutputFile(file, rendered);
    const bool open = (shellopen || format == "html") && !options_.HasOption("noshellopen");
    if (service_mode) {
      // Service mode names the file in every case, and says when the
      // desktop could not open it.
      ErrorWriteLine(ConsoleSafeLine(file));
      if (open && !OpenDocument(file)) ErrorWriteLine(ConsoleFormat(kRsUnableToOpenInShell, file));
    } else if (!open || !OpenDocument(file)) {
      ErrorWriteLine(ConsoleSafeLine(file));
    }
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
