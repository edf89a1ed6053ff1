#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/loopback_socket.h"

extern char** environ;

namespace kavo::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(20);

// The file to execute for `program`: as given when it holds a "/", else the
// first executable of that name in PATH. Done before fork: the child may
// only make async-signal-safe calls, and a PATH search allocates.
std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child: reports errno through `report` and ends.
[[noreturn]] void ChildFailed(int report) {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls. Any
// failure writes errno to `report` (close-on-exec: it closes unread when
// exec succeeds) and ends the child.
[[noreturn]] void RunChild(pid_t parent, const char* file, char* const* argv, char* const* envp, const char* cwd,
                           const char* log, int report) {
  if (::setpgid(0, 0) != 0) ChildFailed(report);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFailed(report);
  // The parent may have died before prctl took effect: the signal would
  // never come, so end now.
  if (::getppid() != parent) ::_exit(127);
  // The test runner may block signals or ignore SIGTERM; the child starts
  // with the defaults so Stop() works.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ChildFailed(report);
  if (in > 2) ::close(in);
  if (out > 2) ::close(out);
  if (*cwd != '\0' && ::chdir(cwd) != 0) ChildFailed(report);
  ::execve(file, argv, envp);
  ChildFailed(report);
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
  if (options.argv.empty()) throw std::runtime_error("ChildProcess: no program given");
  program_ = options.argv[0];
  if (options.log_file.empty()) {
    log_dir_.emplace();
    log_file_ = *log_dir_ / "output.log";
  } else {
    log_file_ = options.log_file;
  }
  WriteFile(log_file_, "");

  const std::string file = ResolveProgram(program_);
  std::vector<std::string> environment = ChildEnvironment(options.env);
  std::vector<char*> argv = Pointers(options.argv);
  std::vector<char*> envp = Pointers(environment);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0)
    RunChild(parent, file.c_str(), argv.data(), envp.data(), options.cwd.c_str(), log_file_.c_str(), report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot start " + program_ + ": fork: " + std::strerror(fork_error));
  }
  // Also from this side, so that a Stop() before the child got to run
  // still reaches its group (EACCES once the child has run exec: then it
  // did it itself).
  ::setpgid(pid_, pid_);
  int child_error = 0;
  ssize_t got;
  do got = ::read(report[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    Stop(0);
    throw std::runtime_error("cannot start " + program_ + " (" + file + "): " + std::strerror(child_error));
  }
}

ChildProcess::~ChildProcess() { Stop(); }

std::string ChildProcess::Output() const {
  try {
    return ReadFile(log_file_);
  } catch (const std::runtime_error&) {
    return "";
  }
}

std::optional<int> ChildProcess::ExitCode() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  // Looked at, not reaped: see Stop().
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
    return std::nullopt;
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return exit_code_;
}

bool ChildProcess::Running() { return pid_ > 0 && !ExitCode(); }

void ChildProcess::Fail(const std::string& what) {
  const bool exited = ExitCode().has_value();
  Stop();
  const std::string message = program_ + " " + what + "; its output:\n" + Output();
  if (exited) throw ChildExited(message);
  throw std::runtime_error(message);
}

void ChildProcess::WaitForPort(int port, int timeout_ms, const std::string& host) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (AcceptsConnections(port, host)) return;
    if (const std::optional<int> code = ExitCode())
      Fail("exited (code " + std::to_string(*code) + ") before " + host + ":" + std::to_string(port) +
           " accepted connections");
    if (Clock::now() >= deadline)
      Fail("does not accept connections on " + host + ":" + std::to_string(port) + " after " +
           std::to_string(timeout_ms) + " ms");
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string ChildProcess::WaitForOutput(const std::string& pattern, int timeout_ms) {
  const std::regex expression(pattern);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Read the status first: output written before the exit is then seen
    // by the search below.
    const std::optional<int> code = ExitCode();
    const std::string output = Output();
    std::smatch match;
    if (std::regex_search(output, match, expression)) return match.size() > 1 ? match[1].str() : match[0].str();
    if (code) Fail("exited (code " + std::to_string(*code) + ") without writing /" + pattern + "/");
    if (Clock::now() >= deadline) Fail("wrote no /" + pattern + "/ within " + std::to_string(timeout_ms) + " ms");
    std::this_thread::sleep_for(kPollStep);
  }
}

void ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return;
  // The child is reaped only at the end: until then its process id cannot
  // be reused, so the group signals below reach nobody else.
  const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
  if (!ExitCode()) ::kill(-pid_, SIGTERM);
  while (!ExitCode() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // What the child started, and the child itself after the grace time.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do done = ::waitpid(pid_, &status, 0);
  while (done < 0 && errno == EINTR);
  if (!exit_code_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
}

ServerOnPorts StartOnFreePorts(size_t count,
                               const std::function<ChildOptions(const std::vector<int>& ports)>& options_for_ports,
                               int attempts) {
  for (int attempt = 1;; ++attempt) {
    ServerOnPorts server;
    // Held until the server starts, so that the ports picked differ.
    std::vector<std::unique_ptr<LoopbackPort>> held;
    for (size_t i = 0; i < count; ++i) {
      held.push_back(std::make_unique<LoopbackPort>(LoopbackPort::Mode::kRefusing));
      server.ports.push_back(held.back()->port());
    }
    held.clear();
    server.process = std::make_unique<ChildProcess>(options_for_ports(server.ports));
    try {
      for (const int port : server.ports) server.process->WaitForPort(port);
      return server;
    } catch (const ChildExited&) {
      if (attempt >= attempts) throw;
    }
  }
}

ServerOnPort StartOnFreePort(const std::function<ChildOptions(int port)>& options_for_port, int attempts) {
  ServerOnPorts server = StartOnFreePorts(
      1, [&](const std::vector<int>& ports) { return options_for_port(ports.front()); }, attempts);
  return ServerOnPort{std::move(server.process), server.ports.front()};
}

}  // namespace kavo::testing
