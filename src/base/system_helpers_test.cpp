/*
 * Checks the host helpers in two ways: conversions and parsers get literal input, while helpers
 * that start a program are run against shell scripts found through PATH. FakeProgramTest writes
 * the scripts into its bin folder and reads back the arguments, standard input and working folder
 * they recorded. NetOfflineJoinTest adds a "net" script that also copies the authentication file
 * while the program runs. A script must be in place before the helper is called, and the records
 * are read after it returns.
 */
#include "base/system_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

TEST(SystemHelpersTest, PendingRebootReasons) {
  TempDir root;
  EXPECT_TRUE(GetPendingRebootReasons(root.str()).empty());
  testing::WriteFile(root / "var/run/reboot-required", "*** System restart required ***\n");
  // The folder passed in stands for "/", and the reason leaves it out:
  // root/var/run/reboot-required is reported as /var/run/reboot-required.
  EXPECT_EQ(GetPendingRebootReasons(root.str()), (StringArray{"/var/run/reboot-required"}));
}

TEST(SystemHelpersTest, BatteryInfoIsAnEmptyObject) {
  EXPECT_EQ(JsonToText(GetBatteryInfo(-1)), "{}");
  EXPECT_EQ(JsonToText(GetBatteryInfo(0)), "{}");
}

TEST(SystemHelpersTest, IPv4Integers) {
  // The first octet lands in the highest byte: 192, 168, 1, 2 are C0, A8, 01, 02. IPv4IntToText
  // reads the bytes the other way round, so the two do not undo each other: 0xC0A80102 would print
  // as 2.1.168.192.
  EXPECT_EQ(IPv4TextToInt("192.168.1.2"), 0xC0A80102u);
  EXPECT_EQ(IPv4TextToInt("0.0.0.0"), 0u);
  EXPECT_EQ(IPv4TextToInt("255.255.255.255"), 0xFFFFFFFFu);
  // Lowest byte first: the value as a network-order address sits in memory.
  EXPECT_EQ(IPv4IntToText(0x0201A8C0u), "192.168.1.2");
  EXPECT_EQ(IPv4IntToText(0), "0.0.0.0");
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "a.b.c.d", "1.2.3.", "1.2.3.256", "1.2.3.-4", " 1.2.3.4", ""}) {
    EXPECT_THROW(IPv4TextToInt(bad), EConvertError) << bad;
  }
  EXPECT_TRUE(SameIPv4Network("10.1.2.3", "10.1.9.9", "255.255.0.0"));
  EXPECT_FALSE(SameIPv4Network("10.1.2.3", "10.2.2.3", "255.255.0.0"));
  EXPECT_TRUE(SameIPv4Network("10.1.2.3", "192.168.0.1", "0.0.0.0"));
  // Both addresses must parse, even where the mask drops the octet that is not a number.
  EXPECT_THROW(SameIPv4Network("10.1.2.3", "10.1.2.x", "255.0.0.0"), EConvertError);
}

TEST(SystemHelpersTest, KeyValueBlocks) {
  // Blank lines, one or several, end a block without adding an empty object, and both line endings
  // work. Spaces before a key and around a value go, but the one after the key stays ("Speed "). A
  // line without "=" becomes a key with an empty value.
  const std::string text =
      "\r\n"
      "Name=eth0\r\n"
      "  Speed = 1000 \r\n"
      "Addresses={\"10.0.0.1\",\"10.0.0.2\"}\r\n"
      "Flag\r\n"
      "\r\n"
      "\r\n"
      "Name=wlan0\n"
      "Broken={not json}\n"
      "Empty={}\n";
  const Json plain = ParseKeyValueBlocks(text, true, false);
  EXPECT_EQ(JsonToText(plain),
            R"([{"Name":"eth0","Speed ":"1000","Addresses":"{\"10.0.0.1\",\"10.0.0.2\"}","Flag":""},)"
            R"({"Name":"wlan0","Broken":"{not json}","Empty":"{}"}])");
  // With these flags a braced list becomes a JSON array and {} an empty one; braced text that does
  // not parse, {not json}, stays a string.
  const Json parsed = ParseKeyValueBlocks(text, false, true);
  EXPECT_EQ(JsonToText(parsed), R"([{"Name":"eth0","Speed ":"1000","Addresses":["10.0.0.1","10.0.0.2"],"Flag":""},)"
                                R"({"Name":"wlan0","Broken":"{not json}","Empty":[]}])");
  EXPECT_EQ(JsonToText(ParseKeyValueBlocks("", false, false)), "[]");
}

TEST(SystemHelpersTest, SmallConstants) {
  EXPECT_EQ(DefaultBaseDir(), "/opt/kavo");
  EXPECT_EQ(GetDomainNameStub("anything"), "");
  EXPECT_EQ(GetWindowsDnsDomain(), "");
  ScopedEnv user("USER", "dave");
  EXPECT_EQ(GetUserNameFromEnvironment(), "dave");
}

class FakeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(bin_); }
  // The execute bits let the script be started by name. A failed ASSERT_EQ returns from Fake, not
  // from the calling test.
  void Fake(const std::string& name, const std::string& body) {
    const std::string path = bin_ + "/" + name;
    testing::WriteFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string Record(const std::string& what) { return ReadFile(dir_ / what); }

  // Declared first because bin_ and record_args_ are built from its path, and members are
  // initialized in declaration order.
  TempDir dir_;
  const std::string bin_ = dir_ / "bin";
  // Records every argument on its own line and the standard input.
  const std::string record_args_ = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "args") +
                                   "'\ncat > '" + (dir_ / "stdin") + "'\npwd -P > '" + (dir_ / "pwd") + "'\n";
};

TEST_F(FakeProgramTest, HostNameFromCommandPrintsNothing) {
  Fake("hostname", "printf 'fakehost.example\\nsecond line\\n'\n");
  // The bin folder comes first so the fake is found before a real program; the system folders keep
  // tools such as cat within reach.
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  ::testing::internal::CaptureStdout();
  const std::string name = GetHostNameFromCommand();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(name, "fakehost.example");

  ScopedEnv nowhere("PATH", dir_ / "empty");
  EXPECT_EQ(GetHostNameFromCommand(), "");
}

TEST_F(FakeProgramTest, RunAsSudoHandsThePasswordOnStandardInput) {
  Fake("sudo", record_args_ + "echo 'ran as root'\necho 'a warning' >&2\nexit ${FAKE_EXIT:-0}\n");
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  // Quotes, semicolons and $(...) would change the command if it passed through a shell; the
  // script must receive them character for character.
  const std::string password = "s3cret'; rm -rf / #";
  const StringArray words = {"apt-get", "install", "-y", "pkg; touch " + (dir_ / "injected"), "$(id)"};
  std::string output;
  std::string streamed;
  const std::string folder = dir_ / "work";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(RunAsSudo(
      words, output, [&](std::string_view chunk) { streamed.append(chunk); }, folder, password));

  std::string expected_args = "-S\n";
  for (const std::string& word : words) expected_args += word + "\n";
  EXPECT_EQ(Record("args"), expected_args);
  EXPECT_EQ(Record("args").find("s3cret"), std::string::npos);
  // The script's cat reads to the end of its input, so the helper has to close that input after
  // the password line or the run would not end.
  EXPECT_EQ(Record("stdin"), password + "\n");
  // pwd -P resolves links, so the expected folder is made canonical too.
  EXPECT_EQ(Record("pwd"), std::filesystem::canonical(folder).string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "injected"));
  EXPECT_NE(output.find("ran as root"), std::string::npos);
  EXPECT_NE(output.find("a warning"), std::string::npos);
  EXPECT_EQ(streamed, output);

  ScopedEnv fail("FAKE_EXIT", "1");
  EXPECT_FALSE(RunAsSudo({"true"}, output, nullptr, "", password));
}

TEST_F(FakeProgramTest, RunAsSudoWithoutPasswordRunsNothing) {
  Fake("sudo", record_args_);
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  std::string output = "stale";
  EXPECT_FALSE(RunAsSudo({"true"}, output, nullptr, "", ""));
  EXPECT_EQ(output, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

class NetOfflineJoinTest : public FakeProgramTest {
 protected:
  void SetUp() override {
    FakeProgramTest::SetUp();
    // Besides its arguments, the fake keeps what the authentication file
    // held while it ran, and its permission bits.
    Fake("net", record_args_ +
                    "for a in \"$@\"; do case \"$a\" in --authentication-file=*)\n"
                    "  f=\"${a#--authentication-file=}\"\n"
                    "  echo \"$f\" > '" +
                    (dir_ / "auth_path") +
                    "'\n"
                    "  cat \"$f\" > '" +
                    (dir_ / "auth") +
                    "'\n"
                    "  stat -c %a \"$f\" > '" +
                    (dir_ / "auth_mode") +
                    "';;\n"
                    "esac; done\n"
                    "echo 'Provisioning computer PC01 in domain'\n"
                    "echo 'ARAIAMzMzMzQAQAAAAAAAA=='\n"
                    "echo 'Done'\n"
                    "exit ${FAKE_EXIT:-0}\n");
  }
  // A base class is built before the derived members, so bin_ already has its value here; PATH
  // stays changed for the whole test.
  ScopedEnv path_{"PATH", bin_ + ":/usr/bin:/bin"};
};

TEST_F(NetOfflineJoinTest, CredentialsGoThroughAPrivateFile) {
  const std::string password = "pa ss%word\"";
  std::string error;
  const std::string blob =
      NetOfflineJoinProvision("PC01", "corp.example", "ou=Computers,dc=corp", "admin", password, true, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(blob, "ARAIAMzMzMzQAQAAAAAAAA==");

  const std::string auth_path = Record("auth_path").substr(0, Record("auth_path").size() - 1);
  const StringArray args = StrSplit(Record("args"), "\n");
  ASSERT_GE(args.size(), 9u);
  const StringArray expected = {"offlinejoin",
                                "PROVISION",
                                "domain=corp.example",
                                "machine_name=PC01",
                                "defpwd",
                                "machine_account_ou=ou=Computers,dc=corp",
                                "reuse"};
  EXPECT_EQ(StringArray(args.begin(), args.begin() + 7), expected);
  EXPECT_EQ(args[7].rfind("savefile=", 0), 0u);
  EXPECT_EQ(args[8], "--authentication-file=" + auth_path);
  EXPECT_EQ(Record("args").find("pa ss"), std::string::npos);

  EXPECT_EQ(Record("auth"), "username=admin\npassword=" + password + "\n");
  EXPECT_EQ(Record("auth_mode"), "600\n");
  EXPECT_FALSE(std::filesystem::exists(auth_path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(auth_path).parent_path()));
}

TEST_F(NetOfflineJoinTest, OptionalWordsAndFailures) {
  std::string error;
  // Unlike ou=Computers,dc=corp above, the bare word Computers adds no machine_account_ou
  // argument, and false leaves out reuse.
  EXPECT_EQ(NetOfflineJoinProvision("PC02", "corp", "Computers", "admin", "pw", false, error),
            "ARAIAMzMzMzQAQAAAAAAAA==");
  const std::string args = Record("args");
  EXPECT_EQ(args.find("machine_account_ou"), std::string::npos);
  EXPECT_EQ(args.find("reuse"), std::string::npos);

  {
    ScopedEnv fail("FAKE_EXIT", "2");
    // The script prints the same blob before it exits with 2, yet the result is empty: the exit
    // code decides, and the printed text moves into the error.
    EXPECT_EQ(NetOfflineJoinProvision("PC02", "corp", "", "admin", "pw", false, error), "");
    EXPECT_EQ(error,
              "\"net offlinejoin PROVISION\" command exit with error: 2. Message: Provisioning computer PC01 in "
              "domain\nARAIAMzMzMzQAQAAAAAAAA==\nDone\n");
  }

  // Clears the record of the runs above, so the check below can tell that net was not started.
  std::filesystem::remove(dir_ / "args");
  // A line break in the password would add a second username line to the authentication file, so
  // the call fails before net starts.
  EXPECT_EQ(NetOfflineJoinProvision("PC02", "corp", "", "admin", "pw\nusername=root", false, error), "");
  EXPECT_NE(error, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));

  ScopedEnv nowhere("PATH", dir_ / "empty");
  EXPECT_EQ(NetOfflineJoinProvision("PC02", "corp", "", "admin", "pw", false, error), "");
  EXPECT_NE(error.find("net"), std::string::npos);
}

}  // namespace
}  // namespace kavo
