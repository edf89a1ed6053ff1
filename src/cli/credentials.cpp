#include "cli/credentials.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "cli/option_table.h"
#include "clients/kavo_server.h"
#include "clients/session_state.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/openssl.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

// One answer may not grow (nor, with ignored bytes, read) without end:
// standard input may be a file or a device that never sends a line end.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Counts the bytes read for one answer and stops at the limit.
class AnswerReader {
 public:
  // The next byte; false at end of input. A read error counts as the end:
  // a closed standard input (EBADF) or a hung-up terminal (EIO) will never
  // bring an answer either.
  bool Next(unsigned char& byte) {
    if (++count_ > kMaxAnswerBytes) throw EKavoException(FormatUtf8(kRsConsoleAnswerTooLong, kMaxAnswerBytes));
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 1) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  size_t count_ = 0;
};

// Raw mode on the console input for the life of the object. Input that is
// no terminal is left alone: its attributes cannot be read, and so there
// is nothing to switch nor to restore.
class RawTerminalMode {
 public:
  explicit RawTerminalMode(int fd) : fd_(fd), saved_ok_(::tcgetattr(fd, &saved_) == 0) {
    if (!saved_ok_) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
  }
  ~RawTerminalMode() {
    if (saved_ok_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminalMode(const RawTerminalMode&) = delete;
  RawTerminalMode& operator=(const RawTerminalMode&) = delete;

 private:
  const int fd_;
  termios saved_{};
  const bool saved_ok_;
};

// The first line of the file `path`; the rest of the file is wiped.
std::string FirstLineOfFile(const std::string& path) {
  std::string content = ReadWholeFile(path, kPasswordFile);
  ScopedWipe wipe(content);
  return FirstLine(content);
}

}  // namespace

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// --- option lookup -----------------------------------------------------------

std::optional<std::string> FindOptionValueOrBase64(const CommandLine& options,
                                                   std::initializer_list<std::string_view> names) {
  const auto decoded = [](const std::string& value) { return Base64Decode(value).value_or(std::string()); };
  for (const std::string_view name : names) {
    if (options.HasOption(name)) {
      const std::string value = options.GetOptionValue(name);
      return name.ends_with("64") ? decoded(value) : value;
    }
    // The other spellings exist for the names the option check knows to
    // have them: what is read there is what is said to be read.
    if (!HasDashedAndBase64Forms(name)) continue;
    std::string dashed(name);
    for (char& c : dashed) {
      if (c == '_') c = '-';
    }
    if (options.HasOption(dashed)) return options.GetOptionValue(dashed);
    const std::string base64_name = std::string(name) + "_64";
    if (options.HasOption(base64_name)) return decoded(options.GetOptionValue(base64_name));
  }
  return std::nullopt;
}

std::string GetOptionValueOrBase64(const CommandLine& options, std::initializer_list<std::string_view> names,
                                   std::string_view default_value) {
  std::optional<std::string> found = FindOptionValueOrBase64(options, names);
  return found ? std::move(*found) : std::string(default_value);
}

std::string FirstLine(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

// --- console input -----------------------------------------------------------

bool ReadConsoleLine(std::string& line) {
  line.clear();
  AnswerReader reader;
  unsigned char byte = 0;
  bool any = false;
  while (reader.Next(byte)) {
    any = true;
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
  }
  if (line.ends_with('\r')) line.pop_back();
  return any;
}

std::string ReadConsolePassword(bool* end_of_input) {
  const RawTerminalMode raw(STDIN_FILENO);
  AnswerReader reader;
  std::string text;
  unsigned char byte = 0;
  bool at_end = true;
  while (reader.Next(byte)) {
    if (byte == 3 || byte == 27) {
      WipeSecret(text);
      throw EKavoException(std::string(kRsCtrlC));
    }
    if (byte == 13 || byte == 10) {
      at_end = false;
      break;
    }
    if (byte == 8) {
      if (!text.empty()) text.pop_back();
      ErrorWrite("\b");
    } else if (byte >= 32) {
      text.push_back(static_cast<char>(byte));
      ErrorWrite("*");
    }
  }
  if (end_of_input != nullptr) *end_of_input = at_end;
  return text;
}

std::string AskLine(std::string_view prompt) {
  ErrorWrite(prompt);
  std::string answer;
  // At the end of input the terminal echoed no line end.
  if (!ReadConsoleLine(answer)) ErrorWrite("\n");
  return answer;
}

namespace {

// The prompt, the hidden answer and the line end after it, also when the
// answer ends with Ctrl+C.
std::string AskHidden(std::string_view prompt, bool& end_of_input) {
  ErrorWrite(prompt);
  std::string answer;
  try {
    answer = ReadConsolePassword(&end_of_input);
  } catch (const std::exception&) {
    ErrorWrite("\n");
    throw;
  }
  ErrorWrite("\n");
  return answer;
}

}  // namespace

std::string AskPassword(std::string_view prompt) {
  bool end_of_input = false;
  return AskHidden(prompt, end_of_input);
}

std::string AskPasswordUntilGiven(std::string_view prompt, std::string_view way_out) {
  for (;;) {
    bool end_of_input = false;
    std::string answer = AskHidden(prompt, end_of_input);
    if (!answer.empty()) return answer;
    if (end_of_input) RaiseNoAnswer(prompt, way_out);
  }
}

void RaiseNoAnswer(std::string_view prompt, std::string_view way_out) {
  while (!prompt.empty() && (prompt.back() == ' ' || prompt.back() == ':')) prompt.remove_suffix(1);
  throw EKavoException(FormatUtf8(kRsNoAnswerOnStandardInput, prompt).append(way_out));
}

// --- the application's credentials -----------------------------------------------

std::string KavoGetApp::GetOptionValueOrBase64(std::initializer_list<std::string_view> names,
                                               std::string_view default_value) const {
  return kavo::GetOptionValueOrBase64(options_, names, default_value);
}

KavoLoginMethod KavoGetApp::GetLoginMethod() const {
  if (kavo_server_ && kavo_server_->GetLoginMethod() != KavoLoginMethod::wlmAuto) return kavo_server_->GetLoginMethod();
  const KavoLoginMethod stored =
      LoginMethodFromName(IniReadString(KavoIniFilename(), "global", "lastloginmethod", ""), KavoLoginMethod::wlmAuto);
  return LoginMethodFromName(options_.GetOptionValue("login_method"), stored);
}

std::string KavoGetApp::GetKavoServerUser() {
  const KavoSettings& settings = KavoSettings::Instance();
  std::string user = GetOptionValueOrBase64({"kavo_server_user", "KavoServerUser"});
  if (user.empty()) {
    // The environment may hold the user of another server than this run's.
    const std::string url = EnvironmentValue("KAVOSERVER_URL");
    if (url.empty() || url == settings.kavo_server) user = EnvironmentValue("KAVOSERVER_USER");
  }
  if (!user.empty()) return user;

  const KavoLoginMethod method = GetLoginMethod();
  std::string default_user;
  switch (method) {
    case KavoLoginMethod::wlmPassword:
    case KavoLoginMethod::wlmKerberos:
      default_user = IniReadString(KavoIniFilename(), "global", "lastkavoserveruser", GetUserAtDomain());
      break;
    case KavoLoginMethod::wlmSessionKerberos:
      default_user = GetUserAtDomain();
      break;
    default:
      break;
  }
  if (options_.HasOption("not-interactive")) return default_user;

  const std::string prompt =
      ConsoleFormat(kRsKavoServerUserPrompt, settings.kavo_server, LoginMethodName(method), default_user);
  while (user.empty()) {
    ErrorWrite(prompt);
    std::string answer;
    if (!ReadConsoleLine(answer)) {
      ErrorWrite("\n");
      if (default_user.empty()) RaiseNoAnswer(prompt);
      return default_user;
    }
    user = answer.empty() ? default_user : std::move(answer);
  }
  return user;
}

std::string KavoGetApp::GetKavoServerPassword(const std::string& user) {
  std::string password =
      GetOptionValueOrBase64({"kavo_server_password", "KavoServerPassword", "KavoServerPassword64", "kavo-server-passwd"},
                             EnvironmentValue("KAVOSERVER_PASSWORD"));
  if (options_.HasOption("not-interactive") || !password.empty()) return password;
  switch (GetLoginMethod()) {
    case KavoLoginMethod::wlmSessionKerberos:
    case KavoLoginMethod::wlmOAuth2:
    case KavoLoginMethod::wlmToken:
      return password;
    default:
      break;
  }
  return AskPassword(user.empty() ? std::string(kRsKavoServerPasswordPrompt)
                                  : ConsoleFormat(kRsKavoServerPasswordForPrompt, user));
}

std::string KavoGetApp::GetKavoServiceUser() {
  std::string user = GetOptionValueOrBase64({"kavoservice_user", "user"}, EnvironmentValue("KAVOSERVICE_USER"));
  if (user.empty()) user = GetUserAtDomain();
  KAVO_LOG(kInfo, kLogKavoserviceUser, user);
  return user;
}

std::string KavoGetApp::GetKavoServicePassword() {
  std::string password = GetOptionValueOrBase64(
      {"kavoservice_password", "KavoServicePassword", "KavoServicePassword64", "kavo-server-passwd"},
      EnvironmentValue("KAVOSERVICE_PASSWORD"));
  // "-" asks for the prompt whatever else is known.
  if (password != "-") {
    // A password given for another user than the current one is taken as
    // it is too: asking again would stop scripts that pass it.
    if (!password.empty()) return password;
    // The current user may need none, the service trusting its own login.
    const std::string& auth_type = KavoSettings::Instance().service_auth_type;
    if ((auth_type == "nopassword" || auth_type == "filetoken") &&
        AsciiLowerText(GetKavoServiceUser()) == AsciiLowerText(GetUserAtDomain()))
      return password;
  }
  if (options_.HasOption("not-interactive")) return password;
  return AskPassword(kRsKavoServicePasswordPrompt);
}

std::string KavoGetApp::GetPrivateKeyPassword(const std::string& key_path) {
  return PrivateKeyPassword(key_path, false);
}

std::string KavoGetApp::GetNewPrivateKeyPassword(const std::string& key_path) {
  return PrivateKeyPassword(key_path, true);
}

std::string KavoGetApp::PrivateKeyPassword(const std::string& key_path, bool new_key) {
  const std::string path = key_path.empty() ? KavoSettings::Instance().personal_certificate_path : key_path;
  std::string password;
  // Found once in this run: kept in the server session, where the server
  // client looks for a client key's password first.
  if (GetServerSession()->GetPassword(path, password)) return password;

  if (std::optional<std::string> given = FindOptionValueOrBase64(
          options_, {"private_key_password_64", "PrivateKeyPassword64", "private_key_password", "PrivateKeyPassword"})) {
    password = std::move(*given);
  } else {
    // A file holding the password in its first line, or the password itself.
    const std::string source = options_.GetOptionValue('w', "private_key_password_path");
    password = IsExistingFile(source) ? FirstLineOfFile(source) : source;
  }

  // The same spellings as create-keycert reads for a new key.
  const bool may_ask = !options_.HasOption("not-interactive") && !options_.HasOption("not_interactive") &&
                       !FindOptionValueOrBase64(options_, {"no_private_key_password", "NoPrivateKeyPassword"});
  if (may_ask && password.empty()) {
    password = AskPasswordUntilGiven(ConsoleFormat(kRsPrivateKeyPasswordPrompt, path), kRsPrivateKeyPasswordWayOut);
    // A typing error in a new key's password would lock its owner out:
    // typed twice when someone types it.
    if (new_key && ::isatty(STDIN_FILENO) == 1) {
      std::string again = AskPassword(ConsoleFormat(kRsPrivateKeyPasswordConfirmPrompt, path));
      const bool same = again == password;
      WipeSecret(again);
      if (!same) {
        WipeSecret(password);
        throw EKavoException(FormatUtf8(kRsPrivateKeyPasswordsDiffer, path));
      }
    }
  }
  if (!password.empty()) GetServerSession()->SetPassword(path, password);
  return password;
}

std::string KavoGetApp::GetCAKeyPassword(const std::string& ca_key_path) {
  std::string password = GetOptionValueOrBase64({"ca_key_password", "CAKeyPassword"});
  if (password.empty() && !options_.HasOption("not-interactive"))
    password = AskPasswordUntilGiven(ConsoleFormat(kRsCAKeyPasswordPrompt, ca_key_path), kRsCAKeyPasswordWayOut);
  return password;
}

}  // namespace kavo
