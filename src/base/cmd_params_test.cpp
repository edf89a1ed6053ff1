#include "base/cmd_params.h"

#include <gtest/gtest.h>

#include "support/scoped_arguments.h"

namespace kavo {
namespace {

using testing::ScopedArguments;

TEST(CmdParams, GetCmdParam) {
  struct Row {
    StringArray args;
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {{"--ConfigFilename=\"/tmp/a b.ini\""}, "ConfigFilename", "/tmp/a b.ini"},
      {{"-config=x.ini"}, "config", "x.ini"},
      {{"/config=x.ini"}, "config", "x.ini"},
      {{"--config"}, "config", "dflt"},            // no equals sign
      {{"--config", "y"}, "config", "dflt"},       // no separate value
      {{"--Config=x"}, "config", "dflt"},          // letter case counts
      {{"--configx=1"}, "config", "dflt"},         // a longer name is another option
      {{"--config="}, "config", ""},               // present but empty
      {{"--config=a=b"}, "config", "a=b"},         // after the first "="
      {{"--config=\""}, "config", ""},             // a lone quote
      {{"--config=\"a"}, "config", "\"a"},         // unbalanced quote kept
      {{"--loglevel=info", "--loglevel=debug"}, "loglevel", "info"},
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
      {{"--loglevel=debug"}, "loglevel", "l", "debug"},
      {{"/loglevel=debug"}, "loglevel", "l", "debug"},
      {{"-loglevel=debug"}, "loglevel", "l", "oglevel=debug"},
      {{"-l=x"}, "loglevel", "l", "=x"},
      {{"-l\"x y\""}, "loglevel", "l", "x y"},
      {{"-l", "\"x\""}, "loglevel", "l", "\"x\""},  // a separate value is taken as it is
      {{"-L", "debug"}, "loglevel", "l", ""},       // letter case counts
      {{"-c"}, "config", "c", ""},                  // short option as the last argument
      {{"-c", "-v"}, "config", "c", "-v"},
      {{"install", "-c", "a.ini", "-c", "b.ini"}, "config", "c", "a.ini"},
      {{"-k", "x"}, "kavobasedir", "", ""},
      {{"--kavobasedir=/opt/kavo", "-k", "x"}, "kavobasedir", "", "/opt/kavo"},
      {{"-xy", "v"}, "", "xy", ""},                 // a two-character short name never matches
      {{"build", "/tmp/pkg"}, "template", "t", ""}, // an absolute path is no "/t" option
      {{"--loglevel=info", "--loglevel=debug"}, "loglevel", "l", "info"},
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
  EXPECT_EQ(ParamsWithoutOptions(), StringArray{"update"});

  const char* exe_only[] = {"--config=exe.ini"};  // argument 0 is never an option
  SetCmdArguments(1, exe_only);
  EXPECT_EQ(GetCmdParam("config", "none"), "none");
}

TEST(CmdParams, ParamsWithoutOptions) {
  ScopedArguments scoped({"install", "--force", "-lDEBUG", "-x", "pkg", "-", "--", "-ab"});
  EXPECT_EQ(ParamsWithoutOptions(), (StringArray{"install", "-x", "pkg", "-"}));
}

TEST(CmdParams, HasCmdSwitch) {
  struct Row {
    StringArray args;
    bool want;
  };
  const Row rows[] = {
      {{"--verbose"}, true},   {{"/verbose"}, true},      {{"--verbose=1"}, true}, {{"-v"}, true},
      {{"-verbose"}, false},   {{"--verbosely"}, false},  {{"-vx"}, false},        {{"--Verbose"}, false},
      {{"run", "v"}, false},   {{}, false},
  };
  for (const Row& r : rows) {
    ScopedArguments scoped(r.args);
    EXPECT_EQ(HasCmdSwitch("verbose", "v"), r.want) << (r.args.empty() ? "" : r.args[0]);
  }
}

TEST(CmdParams, OptionsNeverLookedUp) {
  // Names no other test asks for: the lookups of a process add up.
  ScopedArguments scoped({"build", "--zq-read=1", "--zq-unread", "-zq", "-Qvalue", "-Q", "/zq-slash=1", "plain",
                          "--zq-unread=2", "-", "--", "-zqflag"});
  EXPECT_EQ(OptionsNeverLookedUp(CmdArguments()), (StringArray{"--zq-read", "--zq-unread", "-zq", "-Qvalue", "-Q",
                                                               "-zqflag"}));
  GetCmdParam("zq-read");
  GetCmdParamEx("", "Q");
  HasCmdSwitch("", "zqflag");
  // Each option once, as written up to "=", in command-line order.
  EXPECT_EQ(OptionsNeverLookedUp(CmdArguments()), (StringArray{"--zq-unread", "-zq"}));
}

}  // namespace
}  // namespace kavo
