/*
 * Answers questions about the host, reads addresses and key=value output, and runs two commands
 * that need a password, sudo and net. Both commands take their secret from a SecretText, which
 * wipes its buffer when it is destroyed: RunAsSudo passes it on through standard input,
 * NetOfflineJoinProvision through a file in a private folder. They report trouble differently, as
 * RunAsSudo lets exceptions through while NetOfflineJoinProvision turns them into its error text.
 * Nothing is kept between calls.
 */
#include "base/system_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/file_tree.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "resources/host_messages.h"

namespace kavo {

namespace {

std::string Trim(std::string_view text) { return std::string(TrimBlanksAndControls(text)); }

// A text whose bytes are wiped when it goes: it holds passwords. It is
// built in place from its parts, so no temporary copy is left behind.
class SecretText {
 public:
  explicit SecretText(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    // The full size is reserved before the first append. Growing step by step would move the text
    // to a larger buffer and free the old one with part of the password still in it.
    text_.reserve(size);
    for (const std::string_view part : parts) text_.append(part);
  }
  ~SecretText() { ZeroFill(text_.data(), static_cast<int64_t>(text_.size())); }
  // A copy would be a second buffer holding the secret, so copying is ruled out.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // Callers must not make the text longer: that could move it to a new buffer and leave the old
  // one unwiped.
  std::string& get() { return text_; }

 private:
  std::string text_;
};

// The system's temporary folder, where the credentials of a join wait in
// a private folder for the one command that reads them.
std::string SystemTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise paths built from it would start at
  // the root folder.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Writes `content` to a new file readable by this user only: created with
// mode 0600 from the start, so it is never readable by others.
void WritePrivateFile(const std::string& path, std::string_view content) {
  // O_EXCL makes the call fail if the name exists already, so content can't end up in a file or
  // link that someone else put there. O_CLOEXEC keeps the descriptor out of programs started
  // later.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw EFCreateError(FormatUtf8("Unable to create \"%\": %", path, ErrnoText(errno)));
  if (!WriteAll(fd.get(), content)) throw EFCreateError(FormatUtf8("Unable to write \"%\": %", path, ErrnoText(errno)));
}

std::string NewGuidText() { return AsciiUpperText(NewUuid()); }

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The provisioning blob net prints: the line that starts with "ARAIA"
// (the Base64 form of the blob's fixed serialisation header), marker
// included, without its line end.
std::string ProvisioningBlobOf(const std::string& output) {
  // The line feed in the search text ties the marker to the start of a line, so the same letters
  // inside a message don't count. The + 1 below steps over it again.
  const size_t marker = output.find("\nARAIA");
  if (marker == std::string::npos) return "";
  const size_t start = marker + 1;
  const size_t end = output.find_first_of("\r\n", start);
  // If no line end follows, the blob runs to the end of the output.
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

StringArray GetPendingRebootReasons(const std::string& root) {
  // The leading slash is cut off because joining a path with an absolute one discards the left
  // side. With root "/mnt" the file looked for is "/mnt/var/run/reboot-required".
  const std::filesystem::path marker =
      std::filesystem::path(root.empty() ? "/" : root) / std::string(kRebootRequiredFile).substr(1);
  std::error_code ec;
  // With the error code argument a failed lookup, for instance for lack of rights, counts as "no
  // reboot needed" and throws nothing. The reason returned is the constant path, without root.
  if (std::filesystem::exists(marker, ec)) return {std::string(kRebootRequiredFile)};
  return {};
}

Json GetBatteryInfo(int /*index*/) { return Json::object(); }

uint32_t IPv4TextToInt(std::string_view text) {
  const StringArray parts = StrSplit(text, ".");
  if (parts.size() != 4) throw EConvertError(FormatUtf8("\"%\" is not a dotted IPv4 address", text));
  uint32_t result = 0;
  for (const std::string& part : parts) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars takes no blanks or signs and stops at the first other character, so the end has
    // to be compared as well: "1x" would otherwise pass as 1.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      throw EConvertError(FormatUtf8("\"%\" is an invalid integer", part));
    }
    if (value > 255) throw EConvertError(FormatUtf8("\"%\" is not a dotted IPv4 address", text));
    result = result * 256 + value;
  }
  return result;
}

std::string IPv4IntToText(uint32_t value) {
  return FormatUtf8("%.%.%.%", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, (value >> 24) & 0xFF);
}

bool SameIPv4Network(std::string_view address1, std::string_view address2, std::string_view mask) {
  const uint32_t m = IPv4TextToInt(mask);
  return (IPv4TextToInt(address1) & m) == (IPv4TextToInt(address2) & m);
}

Json ParseKeyValueBlocks(std::string_view text, bool /*decode_keys*/, bool json_values) {
  Json blocks = Json::array();
  Json current;  // null while no block is open
  const auto close_block = [&] {
    if (current.is_object()) blocks.push_back(std::move(current));
    current = Json();
  };
  for (const std::string& raw : StrSplit(text, "\n")) {
    const std::string line = Trim(raw);
    if (line.empty()) {
      close_block();
      continue;
    }
    if (!current.is_object()) current = Json::object();
    // The first "=" separates, so later ones belong to the value: "a=b=c" gives the key "a" and
    // the value "b=c".
    const size_t equal = line.find('=');
    const std::string key = equal == std::string::npos ? line : line.substr(0, equal);
    const std::string value = equal == std::string::npos ? std::string() : Trim(line.substr(equal + 1));
    // A list printed as {"a","b"} becomes ["a","b"] and is stored as an array. A real object such
    // as {"k":1} turns into invalid JSON by this swap, so it falls through and is stored as the
    // original text.
    if (json_values && !value.empty() && value.front() == '{') {
      std::string list = value;
      list.front() = '[';
      if (list.size() > 1 && list.back() == '}') list.back() = ']';
      if (std::optional<Json> parsed = JsonTryParse(list)) {
        current[key] = std::move(*parsed);
        continue;
      }
    }
    current[key] = value;
  }
  close_block();
  return blocks;
}

std::string GetWindowsDnsDomain() { return ""; }

std::string GetHostNameFromCommand() {
  try {
    ProcessOptions options;
    // Keeps error messages of the program out of the text that is taken as the host name.
    options.merge_stderr = false;
    const ProcessResult result = RunProcess({"hostname"}, options);
    const size_t end = result.output.find_first_of("\r\n");
    return result.output.substr(0, end);
  } catch (const EProcess& e) {
    KAVO_LOG(kWarning, "GetHostNameFromCommand: %", e.what());
    return "";
  }
}

std::string GetUserNameFromEnvironment() {
  const char* user = std::getenv("USER");
  // A std::string must not be built from a null pointer, which getenv gives for an unset variable.
  return user != nullptr ? user : "";
}

bool RunAsSudo(const StringArray& command_words, std::string& output, const ProcessOutputEvent& on_output,
               const std::string& working_folder, const std::string& password) {
  // Cleared before the early return, so the caller can't mistake the text of an earlier run for
  // this one.
  output.clear();
  if (password.empty()) return false;
  // With -S sudo reads the password from standard input instead of the terminal.
  StringArray argv = {"sudo", "-S"};
  argv.insert(argv.end(), command_words.begin(), command_words.end());
  ProcessOptions options;
  options.working_dir = working_folder;
  options.merge_stderr = true;
  options.on_output = on_output;
  SecretText input({password, "\n"});
  // This makes a second copy of the password, which SecretText knows nothing about. It is wiped by
  // hand on both ways out, after the run and before the exception is passed on.
  options.input = input.get();
  ProcessResult result;
  try {
    result = RunProcess(argv, options);
  } catch (const std::exception&) {
    ZeroFill(options.input->data(), static_cast<int64_t>(options.input->size()));
    throw;
  }
  ZeroFill(options.input->data(), static_cast<int64_t>(options.input->size()));
  output = std::move(result.output);
  // The exit code counts just for a run that ended by itself, so a timeout or a signal is a
  // failure whatever the code says.
  return !result.timed_out && !result.signaled && result.exit_code == 0;
}

std::string DefaultBaseDir() { return "/opt/kavo"; }

std::string GetDomainNameStub(const std::string& /*name*/) { return ""; }

std::string NetOfflineJoinProvision(const std::string& machine_name, const std::string& domain,
                                    const std::string& organizational_unit, const std::string& user,
                                    const std::string& password, bool reuse, std::string& error) {
  error.clear();
  try {
    // The authentication file holds one "name=value" per line: a line
    // break would let the value spill into another setting.
    if (HasLineBreak(user) || HasLineBreak(password)) {
      error = "net offlinejoin PROVISION: the user name and the password must not hold line breaks";
      return "";
    }
    // Has to live until RunProcess returns, because net reads the authentication file from this
    // folder.
    const PrivateFolder folder(SystemTempFolder(), "kavo-netjoin-");
    const std::string auth_file = folder.path() + "/auth";
    // Handed to net as its save file. The result is taken from the printed output, and this file
    // isn't read here.
    const std::string save_file = folder.path() + "/" + NewGuidText();
    {
      // The inner block ends the life of the credentials before net starts, so the joined text is
      // wiped from memory while the command runs.
      SecretText credentials({"username=", user, "\npassword=", password, "\n"});
      WritePrivateFile(auth_file, credentials.get());
    }
    StringArray argv = {"net",   "offlinejoin", "PROVISION", "domain=" + domain, "machine_name=" + machine_name,
                        "defpwd"};
    // The prefix is compared with exact case; a unit that doesn't start with "ou=" is left out of
    // the command.
    if (StrHasPrefix(organizational_unit, {"ou="})) argv.push_back("machine_account_ou=" + organizational_unit);
    if (reuse) argv.push_back("reuse");
    argv.push_back("savefile=" + save_file);
    argv.push_back("--authentication-file=" + auth_file);

    const ProcessResult result = RunProcess(argv, ProcessOptions{});
    if (result.exit_code != 0) {
      error = FormatPercent(kRsNetOfflineJoinFailed, result.exit_code, result.output);
      return "";
    }
    return ProvisioningBlobOf(result.output);
  } catch (const std::exception& e) {
    // Failures to create the folder, write the file or start net arrive here, so the caller has
    // error to look at and no exception of these kinds to catch.
    error = e.what();
    return "";
  }
}

}  // namespace kavo
