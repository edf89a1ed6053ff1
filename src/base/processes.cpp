#include "base/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/descriptor_limit.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/sigpipe.h"
#include "resources/host_messages.h"

extern char** environ;

namespace kavo {

namespace {

using Clock = std::chrono::steady_clock;

// Without pidfd support the wait for the child's end falls back to polling
// at this rhythm.
constexpr int kExitPollMs = 20;
constexpr size_t kReadChunk = 65536;
constexpr int kMinOpenDelayMs = 10;
constexpr size_t kOpenThreadStack = 4194304;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe MakePipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw EProcess(FormatUtf8("Unable to run \"%\": cannot create a pipe: %", program, ErrnoText(errno)));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void SetNonBlocking(int fd, const std::string& program) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw EProcess(FormatUtf8("Unable to run \"%\": cannot set up its pipes: %", program, ErrnoText(errno)));
  }
}

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw EProcess("Unable to prepare a child process: " + ErrnoText(rc));
    }
  }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) {
      throw EProcess("Unable to prepare a child process: " + ErrnoText(rc));
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

void CheckSpawnSetup(int rc, const std::string& program) {
  if (rc != 0) throw EProcess(FormatUtf8("Unable to run \"%\": %", program, ErrnoText(rc)));
}

// A descriptor that becomes readable when the child ends, so the wait
// needs no polling; invalid on kernels without pidfd.
UniqueFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

// Waits for the child's end; false when it cannot be waited for (another
// part of the process reaped it, or SIGCHLD is ignored).
bool ReapBlocking(pid_t pid, int& status) {
  while (true) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// What a child starts with besides its program and arguments.
struct ChildStart {
  // Descriptors that become its standard input, output and error; -1:
  // the inherited one stays (for input: /dev/null when `stdin_null`).
  int stdin_fd = -1;
  bool stdin_null = false;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* working_dir = nullptr;  // null: the caller's
};

// The child starts with no blocked signals and the usual dispositions,
// whatever this process has changed for itself: these at their default.
sigset_t ChildDefaultSignals() {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  return defaults;
}

pid_t PosixSpawn(const std::string& program, const ChildStart& start, char* const* argv, char* const* envp) {
  SpawnFileActions actions;
  if (start.stdin_fd >= 0) {
    CheckSpawnSetup(::posix_spawn_file_actions_adddup2(actions.get(), start.stdin_fd, STDIN_FILENO), program);
  } else if (start.stdin_null) {
    CheckSpawnSetup(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                    program);
  }
  if (start.stdout_fd >= 0)
    CheckSpawnSetup(::posix_spawn_file_actions_adddup2(actions.get(), start.stdout_fd, STDOUT_FILENO), program);
  if (start.stderr_fd >= 0)
    CheckSpawnSetup(::posix_spawn_file_actions_adddup2(actions.get(), start.stderr_fd, STDERR_FILENO), program);
  if (start.working_dir != nullptr)
    CheckSpawnSetup(::posix_spawn_file_actions_addchdir_np(actions.get(), start.working_dir), program);

  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  const sigset_t defaults = ChildDefaultSignals();
  CheckSpawnSetup(::posix_spawnattr_setsigmask(attributes.get(), &none), program);
  CheckSpawnSetup(::posix_spawnattr_setsigdefault(attributes.get(), &defaults), program);
  CheckSpawnSetup(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                  program);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, envp);
  if (rc != 0) throw EProcess(FormatUtf8("Unable to run \"%\": %", program, ErrnoText(rc)));
  return pid;
}

// What the child of a vfork does before exec: all of it prepared by the
// parent, since the child shares the parent's memory (and the calling
// thread's stack) until exec and may only make system calls: no
// allocation, no lock.
struct VforkChild {
  const ChildStart* start;
  const char* path;
  char* const* argv;
  char* const* envp;
  rlim_t descriptor_limit;
  const sigset_t* defaults;
  // Where the child writes errno when it cannot start the program.
  int report_fd;
};

[[noreturn]] void FailVforkChild(const VforkChild& child, int error) {
  ssize_t written;
  do {
    written = ::write(child.report_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

void MoveVforkDescriptor(const VforkChild& child, int from, int to) {
  if (from < 0) return;
  // dup2 onto itself would keep the close-on-exec flag.
  if (from == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from, to) < 0) FailVforkChild(child, errno);
}

[[noreturn]] void ExecVforkChild(const VforkChild& child) {
  // Every signal this process handles goes back to its default before the
  // mask (all blocked by the parent) is let go: a handler must not run
  // here, on the parent's stack.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    const bool handled =
        (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (!handled && sigismember(child.defaults, sig) == 0) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > child.descriptor_limit) {
    limit.rlim_cur = child.descriptor_limit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) FailVforkChild(child, errno);
  }
  const ChildStart& start = *child.start;
  if (start.stdin_fd < 0 && start.stdin_null) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) FailVforkChild(child, errno);
    if (null != STDIN_FILENO) {
      MoveVforkDescriptor(child, null, STDIN_FILENO);
      ::close(null);
    }
  }
  MoveVforkDescriptor(child, start.stdin_fd, STDIN_FILENO);
  MoveVforkDescriptor(child, start.stdout_fd, STDOUT_FILENO);
  MoveVforkDescriptor(child, start.stderr_fd, STDERR_FILENO);
  if (start.working_dir != nullptr && ::chdir(start.working_dir) != 0) FailVforkChild(child, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(child.path, child.argv, child.envp);
  FailVforkChild(child, errno);
}

// The one frame of the parent that the child shares: nothing of it
// changes after vfork returns.
pid_t Vfork(const VforkChild* child) {
  const pid_t pid = ::vfork();
  if (pid == 0) ExecVforkChild(*child);
  return pid;
}

// posix_spawnp's start, and the soft descriptor limit `descriptor_limit`
// for the child (which posix_spawn cannot set): by vfork, as posix_spawn
// starts a child, the program looked up on this process's PATH as
// posix_spawnp looks it up.
pid_t SpawnWithDescriptorLimit(const std::string& program, const ChildStart& start, char* const* argv,
                               char* const* envp, rlim_t descriptor_limit) {
  const std::string path = program.find('/') != std::string::npos ? program : FindExecutableOnPath(program);
  if (path.empty()) throw EProcess(FormatUtf8("Unable to run \"%\": %", program, ErrnoText(ENOENT)));
  Pipe report = MakePipe(program);
  const sigset_t defaults = ChildDefaultSignals();
  const VforkChild child{&start, path.c_str(), argv, envp, descriptor_limit, &defaults, report.write_end.get()};
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = Vfork(&child);
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw EProcess(FormatUtf8("Unable to run \"%\": %", program, ErrnoText(vfork_error)));
  report.write_end.Reset();
  // The parent goes on once the child has run the program or failed: the
  // report is there, or the pipe closed by the exec.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report.read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof error) {
    int status = 0;
    ReapBlocking(pid, status);
    throw EProcess(FormatUtf8("Unable to run \"%\": %", program, ErrnoText(error)));
  }
  return pid;
}

class ChildRun {
 public:
  ChildRun(const StringArray& argv, const ProcessOptions& options)
      : argv_(argv), options_(options), program_(argv.empty() ? std::string() : argv.front()) {}

  ProcessResult Run() {
    if (argv_.empty() || program_.empty()) throw EProcess("Unable to run a process: no program given");
    if (!options_.working_dir.empty()) {
      struct stat st {};
      if (::stat(options_.working_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw EProcess(
            FormatUtf8("Unable to run \"%\": the working folder \"%\" does not exist", program_, options_.working_dir));
      }
    }
    Spawn();
    try {
      Wait();
    } catch (const std::exception&) {
      // An output event that throws must not leave a child running behind.
      KillAndReap();
      throw;
    }
    return std::move(result_);
  }

 private:
  void Spawn() {
    // A child sharing the terminal keeps the standard files it inherits.
    const bool capture = !options_.share_terminal;
    std::optional<Pipe> out;
    if (capture) out = MakePipe(program_);
    std::optional<Pipe> err;
    if (capture && !options_.merge_stderr) err = MakePipe(program_);
    std::optional<Pipe> in;
    if (capture && options_.input) in = MakePipe(program_);

    ChildStart start;
    start.stdin_fd = in ? in->read_end.get() : -1;
    start.stdin_null = !in && capture;
    if (out) {
      start.stdout_fd = out->write_end.get();
      start.stderr_fd = err ? err->write_end.get() : out->write_end.get();
    }
    if (!options_.working_dir.empty()) start.working_dir = options_.working_dir.c_str();

    std::vector<char*> args;
    args.reserve(argv_.size() + 1);
    for (const std::string& arg : argv_) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<char*> variables;
    if (options_.environment) {
      variables.reserve(options_.environment->size() + 1);
      for (const std::string& variable : *options_.environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
      variables.push_back(nullptr);
    }
    char* const* envp = options_.environment ? variables.data() : environ;
    // A run that raised its descriptor limit (it serves) gives its children
    // the one it started with, which posix_spawn cannot set.
    if (const std::optional<rlim_t> soft_limit = DescriptorLimitForChildren()) {
      pid_ = SpawnWithDescriptorLimit(program_, start, args.data(), envp, *soft_limit);
    } else {
      pid_ = PosixSpawn(program_, start, args.data(), envp);
    }
    KAVO_LOG(kDebug, "Started process % (pid %)", program_, static_cast<int64_t>(pid_));

    try {
      KeepParentEnds(out, err, in);
    } catch (const std::exception&) {
      KillAndReap();
      throw;
    }
  }

  // Only the child keeps the ends it uses: our read ends then see the end
  // of data once the child (and whatever inherited them) closes them.
  void KeepParentEnds(std::optional<Pipe>& out, std::optional<Pipe>& err, std::optional<Pipe>& in) {
    if (out) {
      out->write_end.Reset();
      out_ = std::move(out->read_end);
      SetNonBlocking(out_.get(), program_);
    }
    if (err) {
      err->write_end.Reset();
      err_ = std::move(err->read_end);
      SetNonBlocking(err_.get(), program_);
    }
    if (in) {
      in->read_end.Reset();
      in_ = std::move(in->write_end);
      SetNonBlocking(in_.get(), program_);
      if (options_.input->empty()) in_.Reset();
    }
    pidfd_ = OpenPidFd(pid_);
  }

  void Wait() {
    const bool limited = options_.timeout_ms > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? options_.timeout_ms : 0);
    int status = 0;
    bool known = true;
    while (true) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        KAVO_LOG(kWarning, "Cannot wait for process % (pid %): %", program_, static_cast<int64_t>(pid_),
                 ErrnoText(errno));
        known = false;
        break;
      }
      int wait_ms = pidfd_.valid() ? -1 : kExitPollMs;
      if (limited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          KAVO_LOG(kWarning, "Process % (pid %) still runs after % ms: killed", program_, static_cast<int64_t>(pid_),
                   static_cast<int64_t>(options_.timeout_ms));
          ::kill(pid_, SIGKILL);
          known = ReapBlocking(pid_, status);
          result_.timed_out = true;
          break;
        }
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min<int>(wait_ms, static_cast<int>(left));
      }
      PollOnce(wait_ms);
    }
    pid_ = -1;
    // The child has ended, so all it wrote is in the pipes; children it
    // left running may hold the pipes open, so read only what is there.
    Drain(out_, false);
    Drain(err_, true);
    in_.Reset();
    if (!known) {
      result_.exit_code = -1;
    } else if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signaled = true;
      result_.exit_code = 128 + WTERMSIG(status);
    }
  }

  void PollOnce(int wait_ms) {
    pollfd fds[4];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out_.valid()) {
      out_index = count;
      fds[count++] = pollfd{out_.get(), POLLIN, 0};
    }
    if (err_.valid()) {
      err_index = count;
      fds[count++] = pollfd{err_.get(), POLLIN, 0};
    }
    if (in_.valid()) {
      in_index = count;
      fds[count++] = pollfd{in_.get(), POLLOUT, 0};
    }
    if (pidfd_.valid()) fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
    const int rc = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) return;
      throw EProcess(FormatUtf8("Unable to wait for \"%\": %", program_, ErrnoText(errno)));
    }
    if (out_index >= 0 && fds[out_index].revents != 0) ReadAvailable(out_, false);
    if (err_index >= 0 && fds[err_index].revents != 0) ReadAvailable(err_, true);
    if (in_index >= 0 && fds[in_index].revents != 0) WriteInput();
  }

  // Reads what the pipe holds now; closes it at the end of data.
  void ReadAvailable(UniqueFd& fd, bool is_error) {
    char buffer[kReadChunk];
    while (fd.valid()) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        Deliver(std::string_view(buffer, static_cast<size_t>(n)), is_error);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        KAVO_LOG(kWarning, "Cannot read the output of % : %", program_, ErrnoText(errno));
      }
      fd.Reset();
    }
  }

  void Drain(UniqueFd& fd, bool is_error) {
    ReadAvailable(fd, is_error);
    fd.Reset();
  }

  void Deliver(std::string_view chunk, bool is_error) {
    if (chunk.size() > options_.max_output - delivered_) {
      throw EProcess(FormatUtf8("Unable to run \"%\": it wrote more than % bytes", program_,
                                static_cast<int64_t>(options_.max_output)));
    }
    delivered_ += chunk.size();
    if (is_error) {
      result_.error_output.append(chunk);
      return;
    }
    result_.output.append(chunk);
    if (options_.on_output) options_.on_output(chunk);
  }

  void WriteInput() {
    const std::string& input = *options_.input;
    ScopedSigpipeBlock no_sigpipe;
    while (in_.valid() && input_written_ < input.size()) {
      const ssize_t n = ::write(in_.get(), input.data() + input_written_, input.size() - input_written_);
      if (n > 0) {
        input_written_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // EPIPE: the child closed its input without reading all of it.
      if (n < 0 && errno != EPIPE) {
        KAVO_LOG(kWarning, "Cannot write the input of % : %", program_, ErrnoText(errno));
      }
      in_.Reset();
    }
    in_.Reset();
  }

  void KillAndReap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ReapBlocking(pid_, status);
    pid_ = -1;
  }

  const StringArray& argv_;
  const ProcessOptions& options_;
  const std::string program_;
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd in_;
  UniqueFd pidfd_;
  size_t input_written_ = 0;
  size_t delivered_ = 0;
  ProcessResult result_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = CharLower(c);
  return result;
}

// The first argument of a process from /proc/<pid>/cmdline; empty when the
// process has gone or shows none (kernel threads).
std::string FirstArgumentOf(const std::string& pid) {
  std::string cmdline;
  try {
    cmdline = ReadWholeFile("/proc/" + pid + "/cmdline", kSystemFile);
  } catch (const EInOutError&) {
    return "";  // the process ended while the table was read
  }
  const size_t end = cmdline.find('\0');
  return end == std::string::npos ? cmdline : cmdline.substr(0, end);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The opener and the environment it gets are taken by the caller: the
// thread that waits must not read this process's environment, which the
// caller's thread may change meanwhile (setenv is not safe against a reader
// on another thread).
struct OpenRequest {
  std::string document;
  StringArray command;
  StringArray environment;
  int delay_ms;
};

void OpenDocumentNow(const OpenRequest& request) {
  std::this_thread::sleep_for(std::chrono::milliseconds(request.delay_ms));
  ProcessOptions options;
  options.environment = request.environment;
  const ProcessResult result = RunProcess(request.command, options);
  if (result.exit_code != 0) {
    KAVO_LOG(kWarning, "% % ended with exit code %: %", request.command.front(), request.document,
             static_cast<int64_t>(result.exit_code), result.output);
  }
}

void* OpenDocumentThread(void* arg) {
  const std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(arg));
  // Nothing may leave a thread: a failure to open a document is only worth
  // a log line, the user simply sees no window.
  try {
    OpenDocumentNow(*request);
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "Cannot open %: %", request->document, e.what());
  }
  return nullptr;
}

}  // namespace

ProcessResult RunProcess(const StringArray& argv, const ProcessOptions& options) {
  return ChildRun(argv, options).Run();
}

ProcessResult RunCommandOutput(const StringArray& argv, const std::string& working_folder_switch, int timeout_ms) {
  ProcessOptions options;
  options.timeout_ms = timeout_ms;
  options.merge_stderr = true;
  if (working_folder_switch.empty() || argv.empty()) return RunProcess(argv, options);

  StringArray args = argv;
  std::string& program = args.front();
  if (!program.empty() && program.front() != '/' && program.find('/') != std::string::npos) {
    // A relative path names the program from our own folder; once the child
    // sits in the program's folder the same path would point elsewhere.
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) {
      throw EProcess(FormatUtf8("Unable to run \"%\": cannot read the current folder: %", program, ErrnoText(errno)));
    }
    const std::unique_ptr<char, decltype(&std::free)> owner(here, &std::free);
    program = std::string(here) + "/" + program;
  }
  options.working_dir = FolderOf(program);
  return RunProcess(args, options);
}

std::string FindExecutableOnPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  // An unset PATH means the system's default search path, as for execvp.
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  for (const std::string& folder : StrSplit(folders, ":")) {
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

bool ProcessExists(const std::string& exe_name) {
  const std::string wanted = AsciiLower(exe_name);
  const std::string self = std::to_string(::getpid());
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) {
    KAVO_LOG(kWarning, "ProcessExists: cannot list /proc: %", ErrnoText(errno));
    return false;
  }
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string first = FirstArgumentOf(pid);
    if (first.empty()) continue;
    const std::string name = LeafOf(first);
    if (AsciiLower(name) == wanted) return true;
  }
  return false;
}

void LoggerPlain(std::string_view message, LogLevel level) {
  if (LoggerEnabled(level)) PrintConsoleLine(ConsoleSafeText(message));
}

bool WaitForConnection(int socket, int timeout_ms) {
  // poll instead of select: select cannot watch a descriptor numbered at or
  // above FD_SETSIZE, which a busy process may well hand out. Unlike select,
  // poll silently skips a negative descriptor (so it would wait out the whole
  // time-out, or forever) and flags a closed one with POLLNVAL instead of
  // failing: both are reported as the failed wait they are.
  auto wait_failed = [](int err) {
    LoggerPlain(std::string(kRsWaitSelectError) + ErrnoText(err), LogLevel::kWarning);
    return false;
  };
  if (socket < 0) return wait_failed(EBADF);
  while (true) {
    pollfd fd{socket, POLLOUT, 0};
    const int rc = ::poll(&fd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return wait_failed(errno);
    }
    if (rc > 0 && (fd.revents & POLLNVAL) != 0) return wait_failed(EBADF);
    if (rc == 0) {
      PrintConsoleLine(kRsWaitSelectTimeout);
      return false;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
      PrintConsoleLine(std::string(kRsWaitGetSockOptFailed) + ErrnoText(errno));
      return false;
    }
    if (pending == 0) return true;
    if (pending != EINPROGRESS && pending != EALREADY) return false;
  }
}

StringArray DesktopOpenerCommand(const std::string& document) {
  // Constants, not a static made on first use: a login's thread, without
  // the interpreter's lock, may be the first here while another forks.
  struct Opener {
    const char* program;
    const char* argument;
  };
  static constexpr Opener kOpeners[] = {{"xdg-open", nullptr}, {"kfmclient", "exec"}, {"gnome-open", nullptr}};
  for (const Opener& opener : kOpeners) {
    const std::string path = FindExecutableOnPath(opener.program);
    if (path.empty()) continue;
    return opener.argument != nullptr ? StringArray{path, opener.argument, document} : StringArray{path, document};
  }
  return {};
}

void OpenDocumentDelayed(const std::string& document, int delay_ms) {
  if (TrimBlanksAndControls(document).empty()) return;
  StringArray command = DesktopOpenerCommand(document);
  if (command.empty()) {
    KAVO_LOG(kWarning, "Cannot open %: none of xdg-open, kfmclient, gnome-open was found on PATH", document);
    return;
  }
  StringArray environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  auto request = std::make_unique<OpenRequest>(
      OpenRequest{document, std::move(command), std::move(environment), std::max(delay_ms, kMinOpenDelayMs)});
  pthread_attr_t attributes;
  if (const int rc = ::pthread_attr_init(&attributes); rc != 0) {
    KAVO_LOG(kWarning, "Cannot open %: %", document, ErrnoText(rc));
    return;
  }
  ::pthread_attr_setstacksize(&attributes, kOpenThreadStack);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, &OpenDocumentThread, request.get());
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) {
    KAVO_LOG(kWarning, "Cannot start the thread that opens %: %", document, ErrnoText(rc));
    return;
  }
  request.release();  // the thread owns it now
}

}  // namespace kavo
