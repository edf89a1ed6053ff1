// kavo-get: the command-line tool of the agent.

#include <fenv.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/cmd_params.h"
#include "base/logging.h"
#include "base/paths.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "cli/python_tier.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "resources/cli_messages.h"

int main(int argc, char** argv) try {
  // Under the name python or python3 the executable is a Python
  // interpreter: its command line is CPython's, and none of the tool's
  // options (the log level either) is read from it.
  const bool interpreter = kavo::IsInterpreterInvocation(argc > 0 ? argv[0] : "");
  kavo::SetCmdArguments(interpreter ? std::min(argc, 1) : argc, argv);
  // Floating-point errors never trap. Where traps cannot be enabled at all
  // (most ARM cores) the call fails, and there is nothing to disable.
  fedisableexcept(FE_ALL_EXCEPT);
  if (interpreter) kavo::EndInterpreterProcess(kavo::PythonInterpreterMain(argc, argv));

  kavo::StringArray params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  const std::string log_level = kavo::SetupLoggingFromCmdLine(params, kavo::KavoBaseDir());

  int status = 0;
  {
    // The run's process: a script may fork, and its child returns here.
    const kavo::MadeInProcess run_process;
    kavo::KavoGetApp app(argc > 0 ? argv[0] : "kavo-get", params, log_level, kavo::NativeCommands(),
                         kavo::NewPythonTier());
    app.DoRun();
    status = app.ProcessStatus();
    KAVO_LOG(kInfo, kavo::kLogTerminate);
    // A fork child ends as the interpreter mode ends, with its own files
    // removed and nothing else undone: the run's services, threads and
    // interpreter are its parent's (their threads are not in this process,
    // and their sockets and event loops are the parent's too).
    if (!run_process.Here()) kavo::EndInterpreterProcess(status);
  }
  return status;
} catch (const std::exception& e) {
  // Only the log set-up runs outside the application object.
  std::fprintf(stderr, "%s: %s\n", kavo::ExceptionClassName(e), kavo::ConsoleSafeText(e.what()).c_str());
  return 1;
}
