// Rendering of the result document of a native command: the members every
// document receives, the template choice, and where the text goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The rendered document in pieces: a member too large to hold, read from
// its spool file, between the texts before and after it.
struct RenderedText {
  std::string before;
  const SpoolFile* middle = nullptr;
  std::string after;

  void WriteTo(const std::function<void(std::string_view)>& write) const {
    if (!before.empty()) write(before);
    if (middle) middle->ReadBack(write);
    if (!after.empty()) write(after);
  }
};

// Writes the rendered document to the output file. A regular file (or a
// new one) is replaced atomically; a device or a pipe ("/dev/null",
// "/dev/stdout", a FIFO a script reads) is written through, because
// renaming a file over it would replace the device node itself.
void WriteOutputFile(const std::string& file, const RenderedText& text) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    WriteFileAtomic(file, [&](ReplacementFile& out) { text.WriteTo([&](std::string_view piece) { out.Write(piece); }); });
    return;
  }
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) throw EFCreateError("Unable to open file \"" + file + "\": " + ErrnoText(errno));
  text.WriteTo([&](std::string_view piece) {
    if (!WriteAll(fd.get(), piece))
      throw EFCreateError("Unable to write file \"" + file + "\": " + ErrnoText(errno));
  });
  if (::close(fd.Release()) != 0)
    throw EFCreateError("Unable to write file \"" + file + "\": " + ErrnoText(errno));
}

}  // namespace

void KavoGetApp::RenderResultDocument() {
  if (!message_lines_.empty()) result_["output"] = StrJoin("\r\n", message_lines_);
  ChooseDefaultFormat();
  result_["output_format"] = output_format_;
  result_["config_filename"] = KavoIniFilename();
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
  // "tasks" leads; the word's own members ("result") follow the common ones.
  // "output_format" holds the format the options asked for, before "txt"
  // is chosen for a document without output.
  Json document = Json::object();
  document["tasks"] = enqueued_tasks_;
  document["output_format"] = output_format_;
  if (!message_lines_.empty()) document["output"] = StrJoin("\r\n", message_lines_);
  document["config_filename"] = KavoIniFilename();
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
  const std::string& format = output_format_;
  const bool output_empty = DocumentOutputEmpty();
  const bool html = format == "html";

  constexpr std::string_view kWholeDocument = "{{.}}";
  std::string template_text = TemplateText(format);
  if (template_text.empty() && output_empty) template_text = kWholeDocument;

  RenderedText rendered;
  // The whole document as JSON: its text around the spooled member, which
  // goes from its file to the output without being read into memory.
  if (!spooled_ || html || template_text != kWholeDocument ||
      !JsonTextAround(result_, spooled_path_, rendered.before, rendered.after)) {
    if (spooled_) {
      std::string member;
      spooled_->ReadBack([&](std::string_view piece) { member += piece; });
      JsonSetPath(result_, spooled_path_, JsonParse(member, "the spooled result"));
    }
    rendered.before = RenderMustache(template_text, result_, html);
    rendered.after.clear();
  } else {
    rendered.middle = spooled_.get();
  }

  const bool shellopen = options_.HasOption("shellopen");
  if (shellopen || html || !output_file_.empty()) {
    std::string file = output_file_;
    if (file.empty()) file = UniqueTempFileName("." + format, action_);
    WriteOutputFile(file, rendered);
    const bool open = (shellopen || html) && !options_.HasOption("noshellopen");
    if (service_mode) {
      // Service mode names the file in every case, and says when the
      // desktop could not open it.
      ErrorWriteLine(ConsoleSafeText(file));
      if (open && !OpenDocument(file)) ErrorWriteLine(ConsoleFormat(kRsUnableToOpenInShell, file));
    } else if (!open || !OpenDocument(file)) {
      ErrorWriteLine(ConsoleSafeText(file));
    }
  } else {
    rendered.after += '\n';
    if (!rendered.middle) {
      OutputWrite(rendered.before + rendered.after);
    } else {
      rendered.WriteTo(OutputWrite);
    }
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
