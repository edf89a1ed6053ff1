#include "base/cmd_params.h"

#include <gtest/gtest.h>

#include "support/scoped_arguments.h"

namespace kavo {
namespace {

using testing::ScopedArguments;

// The base library's lookups read the process's arguments through
// ReadCmdLine; the table of the front end's options is not set here, so
// "-name" is a letter option when it begins with a letter that takes a
// value (the front end's own table is tested in cli/option_table_test).
TEST(CmdParams, GetCmdParam) {
  struct Row {
    StringArray args;
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {{"--ConfigFilename=\"/tmp/a b.ini\""}, "ConfigFilename", "/tmp/a b.ini"},
      {{"--config"}, "config", "dflt"},            // no value
      {{"--config", "y"}, "config", "dflt"},       // no separate value
      {{"--Config=x"}, "config", "dflt"},          // letter case counts
      {{"--configx=1"}, "config", "dflt"},         // a longer name is another option
      {{"--config="}, "config", ""},               // present but empty
      {{"--config=a=b"}, "config", "a=b"},         // after the first "="
      {{"--config=\""}, "config", ""},             // a lone quote
      {{"--config=\"a"}, "config", "\"a"},         // unbalanced quote kept
      {{"/config=x.ini"}, "config", "dflt"},       // a path, no option
      {{"--loglevel=info", "--loglevel=debug"}, "loglevel", "debug"},
      {{"tool.py", "--config=x"}, "config", "dflt"},  // the script's
      {{}, "config", "dflt"},
  };
  for (const Row& r : rows) {
    ScopedArguments scoped(r.args);
    EXPECT_EQ(GetCmdParam(r.name, "dflt"), r.want) << (r.args.empty() ? "" : r.args[0]);
  }
}

TEST(CmdParams, GetCmdParamEx) {
  struct Row {
    StringArray args;
    const char* long_name;
    const char* short_name;
    const char* want;
  };
  const Row rows[] = {
      {{"-l", "debug"}, "loglevel", "l", "debug"},
      {{"-ldebug"}, "loglevel", "l", "debug"},
      {{"-l=debug"}, "loglevel", "l", "debug"},
      {{"--loglevel=debug"}, "loglevel", "l", "debug"},
      {{"-l\"x y\""}, "loglevel", "l", "x y"},
      {{"-l", "\"x\""}, "loglevel", "l", "\"x\""},  // a separate value is taken as it is
      {{"-L", "debug"}, "loglevel", "l", ""},       // letter case counts
      {{"-c"}, "config", "c", ""},                  // a letter as the last argument
      {{"-c", "-v"}, "config", "c", ""},            // "-v" is an option, not its value
      {{"install", "-c", "a.ini", "-c", "b.ini"}, "config", "c", "b.ini"},
      {{"-k", "x"}, "kavobasedir", "", ""},
      {{"--kavobasedir=/opt/kavo", "-k", "x"}, "kavobasedir", "", "/opt/kavo"},
      {{"build", "/tmp/pkg"}, "template", "t", ""},  // an absolute path is no "/t" option
      {{"-l", "warning", "--loglevel=debug"}, "loglevel", "l", "warning"},  // the letter first
  };
  for (const Row& r : rows) {
    ScopedArguments scoped(r.args);
    EXPECT_EQ(GetCmdParamEx(r.long_name, r.short_name, ""), r.want) << r.args[0] << " " << r.long_name;
  }
}

TEST(CmdParams, SetFromMainSkipsTheExecutable) {
  ScopedArguments scoped({});
  const char* argv[] = {"/usr/bin/kavo-get", "--config=a.ini", "update"};
  SetCmdArguments(3, argv);
  EXPECT_EQ(GetCmdParam("config"), "a.ini");

  const char* exe_only[] = {"--config=exe.ini"};  // argument 0 is never an option
  SetCmdArguments(1, exe_only);
  EXPECT_EQ(GetCmdParam("config", "none"), "none");
}

TEST(CmdParams, HasCmdSwitch) {
  struct Row {
    StringArray args;
    bool want;
  };
  const Row rows[] = {
      {{"--verbose"}, true},   {{"-verbose"}, true},     {{"--verbose=1"}, true}, {{"-v"}, true},
      {{"/verbose"}, false},   {{"--verbosely"}, false}, {{"-vx"}, false},        {{"--Verbose"}, false},
      {{"run", "v"}, false},   {{"a.py", "-v"}, false},  {{}, false},
  };
  for (const Row& r : rows) {
    ScopedArguments scoped(r.args);
    EXPECT_EQ(HasCmdSwitch("verbose", "v"), r.want) << (r.args.empty() ? "" : r.args[0]);
  }
}

TEST(CmdParams, OptionsNeverLookedUp) {
  // Names no other test asks for: the lookups of a process add up.
  ScopedArguments scoped({"build", "--zq-read=1", "--zq-unread", "-zq", "-Qvalue", "-Q", "plain", "--zq-unread=2",
                          "-", "--", "-zqflag", "-Ovalue"});
  EXPECT_EQ(OptionsNeverLookedUp(CmdArguments()),
            (StringArray{"--zq-read", "--zq-unread", "-zq", "-Qvalue", "-Q", "-zqflag", "-O"}));
  GetCmdParam("zq-read");
  GetCmdParamEx("", "Q");
  GetCmdParamEx("", "O");
  HasCmdSwitch("", "zqflag");
  // Each option once, as written before its value, in command-line order.
  EXPECT_EQ(OptionsNeverLookedUp(CmdArguments()), (StringArray{"--zq-unread", "-zq", "-Qvalue"}));
}

}  // namespace
}  // namespace kavo
