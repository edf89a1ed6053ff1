// Rendering of the result document of a native command: the members every
// document receives, the template choice, and where the text goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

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

using TextSink = std::function<void(std::string_view)>;
// Hands a rendered document to its sink, in as many pieces as it likes.
using TextWriter = std::function<void(const TextSink&)>;

// Writes the rendered document to the output file. A regular file (or a
// new one) is replaced atomically, so that a run that fails half-way
// leaves the file as it was; a device or a pipe ("/dev/null",
// "/dev/stdout", a FIFO a script reads) is written through, because
// renaming a file over it would replace the device node itself.
void WriteOutputFile(const std::string& file, const TextWriter& write) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    WriteFileAtomic(file, [&](ReplacementFile& out) { write([&](std::string_view piece) { out.Write(piece); }); });
    return;
  }
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) throw EFCreateError("Unable to open file \"" + file + "\": " + ErrnoText(errno));
  write([&](std::string_view piece) {
    if (!WriteAll(fd.get(), piece))
      throw EFCreateError("Unable to write file \"" + file + "\": " + ErrnoText(errno));
  });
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
  if (spooled_) {
    std::string member;
    spooled_->ReadBack([&member](std::string_view piece) { member += piece; });
    JsonSetPath(result_, spooled_path_, JsonParse(member, "the spooled result"));
    spooled_.reset();
  }
}

void KavoGetApp::WriteResultJson(const std::function<void(std::string_view)>& sink) const {
  std::string buffer;
  const auto flush_when_full = [&] {
    if (buffer.size() >= 64 * 1024) {
      sink(buffer);
      buffer.clear();
    }
  };
  // The spooled member: its top-level member, and the path below it.
  const std::string_view spooled_path = spooled_ ? std::string_view(spooled_path_) : std::string_view();
  const size_t dot = spooled_path.find('.');
  const std::string_view spooled_top = spooled_path.substr(0, dot);
  const std::string_view spooled_below = dot == std::string_view::npos ? "" : spooled_path.substr(dot + 1);
  buffer += '{';
  bool first = true;
  for (const auto& [name, value] : result_.items()) {
    if (!first) buffer += ',';
    first = false;
    JsonAppendText(Json(name), buffer);
    buffer += ':';
    std::string before, after;
    if (spooled_ && name == spooled_top &&
        (spooled_below.empty() || JsonTextAround(value, spooled_below, before, after))) {
      // Copied from its file, never read whole into memory.
      buffer += before;
      sink(buffer);
      buffer.clear();
      spooled_->ReadBack(sink);
      buffer += after;
      continue;
    }
    const auto streamed = std::find_if(streamed_members_.begin(), streamed_members_.end(),
                                       [&name = name](const auto& member) { return member.first == name; });
    if (streamed == streamed_members_.end()) {
      JsonAppendText(value, buffer);
      flush_when_full();
      continue;
    }
    const JsonItemSource& items = *streamed->second;
    buffer += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) buffer += ',';
      items.AppendItemText(i, buffer);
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
  if (const std::string& reason = FailureReason(); !reason.empty()) document["error"] = reason;
}

bool KavoGetApp::DocumentOutputEmpty() const {
  const Json& output_member = JsonMember(result_, "output");
  return !output_member.is_string() || TrimBlanksAndControls(output_member.get_ref<const std::string&>()).empty();
}

void KavoGetApp::ChooseDefaultFormat() {
  if (output_format_.empty() && DocumentOutputEmpty()) output_format_ = "txt";
}

std::string KavoGetApp::TemplateText(const std::string& format) const {
  if (const std::string file = options_.GetOptionValue("template");
      options_.HasOption("template") && IsExistingNonFolder(file)) {
    return ReadWholeFile(file, kTemplateFile);
  }
  if (options_.HasOption("templatestring")) return StrReplaceChar(options_.GetOptionValue("templatestring"), '\'', '"');
  return LoadTemplate(action_ + "." + format);
}

bool KavoGetApp::RendersPlainJson() const {
  return !output_format_.empty() && output_format_ != "html" && message_lines_.empty() && DocumentOutputEmpty() &&
         TemplateText(output_format_).empty();
}

void KavoGetApp::SetSpooledMember(std::string path, std::unique_ptr<SpoolFile> text) {
  JsonSetPath(result_, path, nullptr);
  spooled_path_ = std::move(path);
  spooled_ = std::move(text);
}

void KavoGetApp::RenderDocumentText(bool service_mode) {
  document_rendered_ = true;
  const std::string& format = output_format_;
  const bool html = format == "html";
  std::string template_text = TemplateText(format);
  const bool whole_document = template_text.empty() && DocumentOutputEmpty();
  if (whole_document && !html && (!streamed_members_.empty() || spooled_)) {
    // The default template shows the document as compact JSON: a long
    // result goes out item by item, or from its spool file, never held
    // whole as documents.
    WriteRenderedText([this](const TextSink& sink) { WriteResultJson(sink); }, format, service_mode);
    return;
  }
  MaterializeStreamedMembers();
  if (whole_document) template_text = "{{.}}";
  std::string rendered = RenderMustache(template_text, result_, html);
  // An output file gets the message lines that were kept off the console
  // for it, then the rendered text.
  if (lines_to_output_file_ && format.empty() && !message_lines_.empty())
    rendered.insert(0, StrJoin("\n", message_lines_) + "\n");
  WriteRenderedText([&rendered](const TextSink& sink) { sink(rendered); }, format, service_mode);
}

void KavoGetApp::WriteRenderedText(const std::function<void(const std::function<void(std::string_view)>&)>& write,
                                   const std::string& format, bool service_mode) {
  const bool shellopen = options_.HasOption("shellopen");
  if (shellopen || format == "html" || !output_file_.empty()) {
    std::string file = output_file_;
    if (file.empty()) file = UniqueTempFileName("." + format, action_);
    WriteOutputFile(file, write);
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
    size_t written = 0;
    write([&written](std::string_view piece) {
      written += piece.size();
      OutputWrite(piece);
    });
    // An empty rendering is an empty line, unless the run is quiet.
    if (written > 0 || !quiet_) OutputWrite("\n");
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
