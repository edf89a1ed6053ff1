// Credentials and prompts: the option lookup with Base64 forms, the console
// input (through files, a closed standard input and a pseudo-terminal) and
// the credential getters of the application object with their prompts.

#include "cli/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ThrownMessage;

// --- option lookup -------------------------------------------------------------

TEST(GetOptionValueOrBase64Test, FormsOfEachNameInOrder) {
  const struct {
    StringArray params;
    std::string expected;
  } cases[] = {
      {{}, "default"},
      {{"--kavo_server_password=pw"}, "pw"},
      {{"-kavo_server_password", "pw"}, "pw"},
      // The dash form, taken as given.
      {{"--kavo-server-password=pw"}, "pw"},
      // The "_64" form and a name ending in "64" carry Base64.
      {{"--kavo_server_password_64=cHc="}, "pw"},
      {{"--KavoServerPassword64=cHc="}, "pw"},
      {{"--KavoServerPassword64_64=cHc="}, "pw"},
      // A value that is not Base64 gives an empty text, not the default.
      {{"--KavoServerPassword64=cHc"}, ""},
      {{"--kavo_server_password_64=c!c="}, ""},
      // A present option with an empty value stops the lookup.
      {{"--kavo_server_password=", "--KavoServerPassword=other"}, ""},
      {{"--kavo_server_password"}, ""},
      // The first name wins over a later one, wherever it stands.
      {{"--KavoServerPassword=second", "--kavo_server_password=first"}, "first"},
      // Within one name: the name itself, then the dash form, then "_64".
      {{"--kavo_server_password_64=Yg==", "--kavo-server-password=a"}, "a"},
      {{"--kavo-server-password=a", "--kavo_server_password=b"}, "b"},
      // A repeated option takes its last occurrence.
      {{"--kavo_server_password=a", "--kavo_server_password=b"}, "b"},
      // Names are matched with their letter case.
      {{"--Kavo_Server_Password=x"}, "default"},
      {{"--kavo-server-passwd=last"}, "last"},
  };
  for (const auto& c : cases) {
    const CommandLine options(c.params);
    EXPECT_EQ(GetOptionValueOrBase64(
                  options, {"kavo_server_password", "KavoServerPassword", "KavoServerPassword64", "kavo-server-passwd"},
                  "default"),
              c.expected)
        << ::testing::PrintToString(c.params);
  }
}

TEST(GetOptionValueOrBase64Test, PresenceIsToldApartFromAnEmptyValue) {
  const std::initializer_list<std::string_view> names = {"private_key_password_64", "private_key_password"};
  EXPECT_EQ(FindOptionValueOrBase64(CommandLine({"install"}), names), std::nullopt);
  EXPECT_EQ(FindOptionValueOrBase64(CommandLine({"--private_key_password="}), names), "");
  EXPECT_EQ(FindOptionValueOrBase64(CommandLine({"--private_key_password_64=c2VjcmV0"}), names), "secret");
  // The dash form of a name ending in "64" is taken as given, not decoded.
  EXPECT_EQ(FindOptionValueOrBase64(CommandLine({"--private-key-password-64=c2VjcmV0"}), names), "c2VjcmV0");
}

TEST(FirstLineTest, UpToTheFirstLineBreak) {
  EXPECT_EQ(FirstLine("secret\nsecond"), "secret");
  EXPECT_EQ(FirstLine("secret\r\nsecond"), "secret");
  EXPECT_EQ(FirstLine("secret"), "secret");
  EXPECT_EQ(FirstLine("\nsecret"), "");
  EXPECT_EQ(FirstLine(""), "");
}

// --- console input ---------------------------------------------------------------

// Standard input read from a file holding `content` (its end is the end
// of input), and the console's standard error captured.
class ConsoleInputTest : public ::testing::Test {
 protected:
  ConsoleInputTest() {
    // Standard input first: when the test runs with it closed, no other
    // file may take its number.
    SetInput("");
    err_ = std::tmpfile();
    out_ = std::tmpfile();
    SetConsoleStreamsForTesting(out_, err_);
  }
  ~ConsoleInputTest() override {
    SetConsoleStreamsForTesting(nullptr, nullptr);
    std::fclose(err_);
    std::fclose(out_);
  }

  void SetInput(const std::string& content) {
    stdin_.reset();
    testing::WriteFile(dir_ / "input", content);
    stdin_.emplace(STDIN_FILENO, dir_ / "input", O_RDONLY);
  }

  // What was written to standard error (or output) since the last call.
  std::string TakenErr() { return testing::TakeContent(err_); }
  std::string TakenOut() { return testing::TakeContent(out_); }

  testing::TempDir dir_;
  std::FILE* err_ = nullptr;
  std::FILE* out_ = nullptr;
  std::optional<testing::ScopedStdFile> stdin_;
};

TEST_F(ConsoleInputTest, LinesWithoutTheirLineEnds) {
  SetInput("one\r\ntwo\n\nlast");
  std::string line;
  for (const std::string expected : {"one", "two", "", "last"}) {
    ASSERT_TRUE(ReadConsoleLine(line));
    EXPECT_EQ(line, expected);
  }
  EXPECT_FALSE(ReadConsoleLine(line));
  EXPECT_EQ(line, "");
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(ConsoleInputTest, HiddenInputKeepsEchoesAndDropsBytes) {
  const struct {
    std::string input;
    std::string text;
    std::string echo;
    bool end_of_input;
  } cases[] = {
      // Backspace drops one byte; a multi-byte character echoes one "*" per
      // byte; 127 is kept; control bytes are ignored.
      {"ab\bc\x7f\xc3\xa9\x01\n", "ac\x7f\xc3\xa9", "**\b****", false},
      // Backspace on nothing still echoes.
      {"\bx\n", "x", "\b*", false},
      {"ab\rcd\n", "ab", "**", false},
      {"\n", "", "", false},
      // The end of input ends the input with what was typed.
      {"abc", "abc", "***", true},
      {"", "", "", true},
  };
  for (const auto& c : cases) {
    SetInput(c.input);
    bool end_of_input = !c.end_of_input;
    EXPECT_EQ(ReadConsolePassword(&end_of_input), c.text) << c.input;
    EXPECT_EQ(end_of_input, c.end_of_input) << c.input;
    EXPECT_EQ(TakenErr(), c.echo) << c.input;
  }
}

TEST_F(ConsoleInputTest, CtrlCAndEscapeRaise) {
  for (const std::string input : {"ab\x03rest\n", "\x1b\n"}) {
    SetInput(input);
    EXPECT_EQ(ThrownMessage<EKavoException>([] { ReadConsolePassword(); }), "Ctrl+C");
  }
  // The prompt's line still ends, on standard error.
  SetInput("x\x03");
  EXPECT_EQ(ThrownMessage<EKavoException>([] { AskPassword("Pass: "); }), "Ctrl+C");
  EXPECT_EQ(TakenErr(), "**Pass: *\n");
}

TEST_F(ConsoleInputTest, PromptsAtTheEndOfInput) {
  SetInput("");
  EXPECT_EQ(AskLine("TOTP code: "), "");
  EXPECT_EQ(TakenErr(), "TOTP code: \n");
  EXPECT_EQ(AskPassword("Password: "), "");
  EXPECT_EQ(TakenErr(), "Password: \n");
  EXPECT_EQ(ThrownMessage<EKavoException>([] { AskPasswordUntilGiven("Key Password for /k.pem : "); }),
            "No answer on standard input for: Key Password for /k.pem");
  EXPECT_EQ(TakenErr(), "Key Password for /k.pem : \n");
  // Bytes typed before the end make an answer.
  SetInput("\n\npart");
  EXPECT_EQ(AskPasswordUntilGiven("Key: "), "part");
  EXPECT_EQ(TakenErr(), "Key: \nKey: \nKey: ****\n");
  EXPECT_EQ(TakenOut(), "");
}

TEST_F(ConsoleInputTest, ClosedStandardInputIsTheEndOfInput) {
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  std::string line = "x";
  const bool got_line = ReadConsoleLine(line);
  bool end_of_input = false;
  const std::string hidden = ReadConsolePassword(&end_of_input);
  const std::string message = ThrownMessage<EKavoException>([] { AskPasswordUntilGiven("CA key Password for ca : "); });
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_FALSE(got_line);
  EXPECT_EQ(hidden, "");
  EXPECT_TRUE(end_of_input);
  EXPECT_EQ(message, "No answer on standard input for: CA key Password for ca");
}

TEST_F(ConsoleInputTest, AnAnswerHasALimit) {
  SetInput(std::string(70 * 1024, '\0'));
  EXPECT_EQ(ThrownMessage<EKavoException>([] { ReadConsolePassword(); }),
            "Answer on standard input longer than 65536 bytes");
}

// A pseudo-terminal as standard input. The typist waits until the reader
// has switched the terminal to raw mode before it types, as a person
// answering the prompt would: bytes typed earlier would pass through the
// line discipline of the normal mode (erase, CR to LF).
class PtyInputTest : public ConsoleInputTest {
 protected:
  PtyInputTest() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_path_ = ::ptsname(master_);
    stdin_.emplace(STDIN_FILENO, slave_path_, O_RDWR | O_NOCTTY);
    EXPECT_EQ(::tcgetattr(STDIN_FILENO, &cooked_), 0);
    EXPECT_TRUE(cooked_.c_lflag & ICANON);
  }
  ~PtyInputTest() override {
    if (typist_.joinable()) typist_.join();
    stdin_.reset();
    ::close(master_);
  }

  void TypeOnceRaw(std::string bytes) {
    typist_ = std::thread([this, bytes = std::move(bytes)] {
      const int slave = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
      termios now{};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      typed_raw_ = !(now.c_lflag & (ICANON | ECHO | ISIG));
      ::close(slave);
      // Typed also after the deadline, so that the reader never waits for ever.
      EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    });
  }

  void ExpectModeRestored() {
    termios after{};
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, cooked_.c_lflag);
    EXPECT_EQ(after.c_iflag, cooked_.c_iflag);
    EXPECT_EQ(after.c_oflag, cooked_.c_oflag);
  }

  int master_ = -1;
  std::string slave_path_;
  termios cooked_{};
  std::thread typist_;
  bool typed_raw_ = false;
};

TEST_F(PtyInputTest, RawModeWhileReadingAndRestoredAfter) {
  // In raw mode 127 is a character, not the erase key, and CR arrives as
  // itself.
  TypeOnceRaw("p\x7fw\xc3\xa4\r");
  EXPECT_EQ(AskPassword("Password: "), "p\x7fw\xc3\xa4");
  typist_.join();
  EXPECT_TRUE(typed_raw_);
  EXPECT_EQ(TakenErr(), "Password: *****\n");
  EXPECT_EQ(TakenOut(), "");
  ExpectModeRestored();
}

TEST_F(PtyInputTest, CtrlCRestoresTheMode) {
  // Signal keys are off: byte 3 reaches the reader.
  TypeOnceRaw("se\x03");
  EXPECT_EQ(ThrownMessage<EKavoException>([] { ReadConsolePassword(); }), "Ctrl+C");
  typist_.join();
  EXPECT_TRUE(typed_raw_);
  ExpectModeRestored();
}

// --- the application's credentials ----------------------------------------------

class AppCredentialsTest : public ConsoleInputTest {
 protected:
  AppCredentialsTest() {
    for (const char* name : {"KAVOSERVER_USER", "KAVOSERVER_URL", "KAVOSERVER_PASSWORD", "KAVOSERVICE_USER",
                             "KAVOSERVICE_PASSWORD"})
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    SetKavoIniFilename(ini_);
    KavoSettings::Instance().kavo_server = "https://srv.test";
  }
  ~AppCredentialsTest() override {
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
  }

  std::unique_ptr<KavoGetApp> App(StringArray params) {
    return std::make_unique<KavoGetApp>("/opt/kavo/kavo-get", std::move(params), "", NativeCommandTable{}, nullptr);
  }
  void SetEnv(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  const std::string ini_ = dir_ / "kavo-get.ini";
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(AppCredentialsTest, LoginMethodFromConfigurationThenOption) {
  EXPECT_EQ(App({})->GetLoginMethod(), KavoLoginMethod::wlmAuto);
  testing::WriteFile(ini_, "[global]\nlastloginmethod=kerberos\n");
  EXPECT_EQ(App({})->GetLoginMethod(), KavoLoginMethod::wlmKerberos);
  EXPECT_EQ(App({"--login_method=TOKEN"})->GetLoginMethod(), KavoLoginMethod::wlmToken);
  EXPECT_EQ(App({"--login_method="})->GetLoginMethod(), KavoLoginMethod::wlmKerberos);
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { App({"--login_method=x509"})->GetLoginMethod(); }),
            "Unknown login method: x509");
}

TEST_F(AppCredentialsTest, ServerUserFromOptionsAndEnvironment) {
  EXPECT_EQ(App({"--KavoServerUser=ann", "--not-interactive"})->GetKavoServerUser(), "ann");
  SetEnv("KAVOSERVER_USER", "env-user");
  EXPECT_EQ(App({"--not-interactive", "--login_method=token"})->GetKavoServerUser(), "env-user");
  SetEnv("KAVOSERVER_URL", "https://srv.test");
  EXPECT_EQ(App({"--not-interactive", "--login_method=token"})->GetKavoServerUser(), "env-user");
  // Another server's user, even when the URL differs in one character.
  for (const std::string url : {"https://srv.test/", "https://SRV.test", "https://other.test"}) {
    SetEnv("KAVOSERVER_URL", url);
    EXPECT_EQ(App({"--not-interactive", "--login_method=token"})->GetKavoServerUser(), "") << url;
  }
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(AppCredentialsTest, ServerUserDefaultByLoginMethod) {
  testing::WriteFile(ini_, "[global]\nlastkavoserveruser=carol\n");
  const struct {
    std::string method;
    std::string expected;
  } cases[] = {
      {"password", "carol"}, {"kerberos", "carol"}, {"sessionkerberos", GetUserAtDomain()},
      {"auto", ""},          {"token", ""},         {"oauth2", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App({"--not-interactive", "--login_method=" + c.method})->GetKavoServerUser(), c.expected)
        << c.method;
  }
  std::filesystem::remove(ini_);
  EXPECT_EQ(App({"--not-interactive", "--login_method=password"})->GetKavoServerUser(), GetUserAtDomain());
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(AppCredentialsTest, ServerUserPrompt) {
  testing::WriteFile(ini_, "[global]\nlastkavoserveruser=carol\n");
  // An empty answer takes the default.
  SetInput("\n");
  EXPECT_EQ(App({"--login_method=password"})->GetKavoServerUser(), "carol");
  EXPECT_EQ(TakenErr(), "Kavoserver user for server https://srv.test (method:Password) (carol): ");
  SetInput("dave\n");
  EXPECT_EQ(App({"--login_method=password"})->GetKavoServerUser(), "dave");
  TakenErr();
  // Without a default the prompt repeats until a name comes.
  SetInput("\n\nerin\n");
  EXPECT_EQ(App({"--login_method=token"})->GetKavoServerUser(), "erin");
  const std::string prompt = "Kavoserver user for server https://srv.test (method:Token) (): ";
  EXPECT_EQ(TakenErr(), prompt + prompt + prompt);
  // ... or standard input ends.
  SetInput("\n");
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { App({"--login_method=token"})->GetKavoServerUser(); }),
            "No answer on standard input for: Kavoserver user for server https://srv.test (method:Token) ()");
  EXPECT_EQ(TakenErr(), prompt + prompt + "\n");
  // At the end of input a default still serves.
  SetInput("");
  EXPECT_EQ(App({"--login_method=kerberos"})->GetKavoServerUser(), "carol");
  EXPECT_EQ(TakenOut(), "");
}

TEST_F(AppCredentialsTest, ServerPassword) {
  SetEnv("KAVOSERVER_PASSWORD", "env-pw");
  EXPECT_EQ(App({})->GetKavoServerPassword("bob"), "env-pw");
  EXPECT_EQ(App({"--KavoServerPassword64=b3B0LXB3"})->GetKavoServerPassword("bob"), "opt-pw");
  EXPECT_EQ(TakenErr(), "");
  // A present empty option hides the environment and leads to the prompt.
  SetInput("typed\n");
  EXPECT_EQ(App({"--kavo_server_password=", "--login_method=password"})->GetKavoServerPassword("bob"), "typed");
  EXPECT_EQ(TakenErr(), "Kavoserver Password for bob: *****\n");
  SetInput("\n");
  EXPECT_EQ(App({"--kavo_server_password="})->GetKavoServerPassword(""), "");
  EXPECT_EQ(TakenErr(), "Kavoserver Password: \n");
  // No prompt with not-interactive, nor for methods without a password.
  for (const StringArray& params : {StringArray{"--not-interactive"}, StringArray{"--login_method=token"},
                                   StringArray{"--login_method=sessionkerberos"}, StringArray{"--login_method=4"}}) {
    StringArray with_empty = params;
    with_empty.push_back("--kavo_server_password=");
    EXPECT_EQ(App(with_empty)->GetKavoServerPassword("bob"), "");
  }
  EXPECT_EQ(TakenErr(), "");
  EXPECT_EQ(TakenOut(), "");
}

TEST_F(AppCredentialsTest, ServiceUserAndPassword) {
  EXPECT_EQ(App({})->GetKavoServiceUser(), GetUserAtDomain());
  SetEnv("KAVOSERVICE_USER", "svc-env");
  EXPECT_EQ(App({})->GetKavoServiceUser(), "svc-env");
  EXPECT_EQ(App({"--user=svc-opt"})->GetKavoServiceUser(), "svc-opt");

  SetEnv("KAVOSERVICE_PASSWORD", "env-pw");
  EXPECT_EQ(App({})->GetKavoServicePassword(), "env-pw");
  EXPECT_EQ(TakenErr(), "");
  // "-" asks, unless not-interactive.
  SetInput("typed\n");
  EXPECT_EQ(App({"--kavoservice_password=-"})->GetKavoServicePassword(), "typed");
  EXPECT_EQ(TakenErr(), "Password: *****\n");
  EXPECT_EQ(App({"--kavoservice_password=-", "--not-interactive"})->GetKavoServicePassword(), "-");

  // The current user with an authentication that needs no password.
  SetEnv("KAVOSERVICE_USER", GetUserAtDomain());
  KavoSettings::Instance().service_auth_type = "nopassword";
  EXPECT_EQ(App({"--kavoservice_password="})->GetKavoServicePassword(), "");
  EXPECT_EQ(TakenErr(), "");
  KavoSettings::Instance().service_auth_type = "system";
  SetInput("");
  EXPECT_EQ(App({"--kavoservice_password="})->GetKavoServicePassword(), "");
  EXPECT_EQ(TakenErr(), "Password: \n");
}

TEST_F(AppCredentialsTest, PrivateKeyPasswordSources) {
  testing::WriteFile(dir_ / "pw.txt", "from-file\nsecond line\n");
  const std::string file = dir_ / "pw.txt";
  const struct {
    StringArray params;
    std::string expected;
  } cases[] = {
      {{"--private_key_password=opt"}, "opt"},
      {{"--PrivateKeyPassword64=b3B0"}, "opt"},
      {{"--private-key-password=dashed"}, "dashed"},
      {{"--private_key_password_path=" + file}, "from-file"},
      {{"-w", file}, "from-file"},
      {{"-w", "not-a-file"}, "not-a-file"},
      {{"-w=" + file}, "from-file"},
      {{"-w" + file}, "from-file"},
      // The options come before the password file.
      {{"--private_key_password=opt", "-w", file}, "opt"},
      {{"--not_interactive"}, ""},
      {{"--NoPrivateKeyPassword"}, ""},
      {{"--private_key_password=", "--no_private_key_password", "-w", file}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App(c.params)->GetPrivateKeyPassword("/keys/k.pem"), c.expected) << ::testing::PrintToString(c.params);
  }
  EXPECT_EQ(TakenErr(), "");
}

TEST_F(AppCredentialsTest, PrivateKeyPasswordPromptAndStore) {
  KavoSettings::Instance().personal_certificate_path = "/keys/me.crt";
  const std::unique_ptr<KavoGetApp> app = App({"--json"});
  // Repeated while empty; the line ends on standard error, never on the
  // standard output that carries the result document.
  SetInput("\nkeypw\n");
  EXPECT_EQ(app->GetPrivateKeyPassword(""), "keypw");
  EXPECT_EQ(TakenErr(), "Private key Password for /keys/me.crt : \nPrivate key Password for /keys/me.crt : *****\n");
  EXPECT_EQ(TakenOut(), "");
  // Kept for the key for the rest of the run.
  SetInput("");
  EXPECT_EQ(app->GetPrivateKeyPassword("/keys/me.crt"), "keypw");
  EXPECT_EQ(TakenErr(), "");
  EXPECT_EQ(ThrownMessage<EKavoException>([&] { app->GetPrivateKeyPassword("/keys/other.pem"); }),
            "No answer on standard input for: Private key Password for /keys/other.pem: without a terminal give "
            "--private_key_password=<password> (or -w <file holding it>), or --not-interactive");
}

TEST_F(AppCredentialsTest, CAKeyPassword) {
  EXPECT_EQ(App({"--CAKeyPassword=ca-pw"})->GetCAKeyPassword("/ca/ca.pem"), "ca-pw");
  EXPECT_EQ(App({"--not-interactive"})->GetCAKeyPassword("/ca/ca.pem"), "");
  // not_interactive is honoured for private keys only.
  SetInput("typed\n");
  EXPECT_EQ(App({"--not_interactive"})->GetCAKeyPassword("/ca/ca.pem"), "typed");
  EXPECT_EQ(TakenErr(), "CA key Password for /ca/ca.pem : *****\n");
}

}  // namespace
}  // namespace kavo
