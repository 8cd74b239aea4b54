#include "util/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <unordered_set>

#include <fmt/format.h>

#include "util/error.h"
#include "util/gofmt.h"

extern char** environ;

namespace norvak::util {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long we keep reading after the child has exited while something else (a
// grandchild) still holds a pipe open, and again after killing its group.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
constexpr size_t kReadChunk = 64 * 1024;

// A descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard three, so that dup2 onto 0..2 in the child
// never meets its own source (possible when the controller runs with a standard
// descriptor closed).
bool liftAboveStdio(Fd& fd) {
  if (fd.get() > 2) return true;
  int nfd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (nfd < 0) return false;
  fd.reset(nfd);
  return true;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  if (!liftAboveStdio(readEnd) || !liftAboveStdio(writeEnd)) return false;
  int fl = ::fcntl(readEnd.get(), F_GETFL);
  return fl >= 0 && ::fcntl(readEnd.get(), F_SETFL, fl | O_NONBLOCK) == 0;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signal names as the Go runtime prints them on Linux.
std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

// The environment as the child gets it: for a name given more than once only the
// last entry stays, at the position of that last entry.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> rev;
  rev.reserve(env.size());
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    size_t eq = kv.find('=', kv.starts_with('=') ? 1 : 0);
    if (eq == std::string::npos) {
      if (!kv.empty()) rev.push_back(kv);
      continue;
    }
    if (seen.insert(kv.substr(0, eq)).second) rev.push_back(kv);
  }
  return {rev.rbegin(), rev.rend()};
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Moves what the pipe holds into the file, handing each piece to tap once it is
// written. False at the end of the output or when the write failed (error then
// says why).
bool passThrough(int fd, int file, const std::string& path, const std::function<void(std::string_view)>& tap,
                 std::string& error) {
  static thread_local std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        ssize_t w = ::write(file, buf.data() + done, static_cast<size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          error = fmt::format("write {}: {}", path, SystemError(w < 0 ? errno : EIO).text());
          return false;
        }
        done += static_cast<size_t>(w);
      }
      tap(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Reads what is available; false once the pipe reached its end or failed.
bool drainInto(int fd, std::string& into) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Everything the child needs, prepared by the parent before the clone: the child
// shares the parent's memory until it execs and must not allocate.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: stay
  int in = -1, out = -1, err = -1;
  pid_t parent = 0;  // the controller's PID
  int failedErrno = 0;  // set by the child when it could not exec
};

// The child's side, from the clone to the exec. Only system calls: it runs on its
// own small stack in the parent's memory. The child dies with the controller
// (PR_SET_PDEATHSIG), and checks that the controller is still its parent, since
// the controller may have died before the prctl took effect; it leads a new
// process group, gets every signal disposition back to its default and an empty
// mask, descriptors 0..2 from the set-up and nothing from 3 up.
int childMain(void* arg) {
  auto* c = static_cast<ChildSetup*>(arg);
  auto fail = [c](int e) {
    c->failedErrno = e;
    ::syscall(SYS_exit, 127);
    return 127;
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail(errno);
  if (::getppid() != c->parent) ::syscall(SYS_exit, 127);
  if (::setpgid(0, 0) != 0) return fail(errno);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, _NSIG / 8);
  }
  if (::dup2(c->in, 0) < 0 || ::dup2(c->out, 1) < 0 || ::dup2(c->err, 2) < 0) return fail(errno);
  if (c->dir && ::chdir(c->dir) != 0) return fail(errno);
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
  ::execve(c->path, c->argv, c->envp);
  return fail(errno);
}

// Starts the child as clone(CLONE_VM | CLONE_VFORK) does for posix_spawn, with
// childMain in between; the parent resumes once the child has exec'd or ended.
// Every signal stays blocked in the parent meanwhile, so that no handler of ours
// runs on the child's stack. Returns the PID, or -errno.
pid_t spawnChild(ChildSetup& c) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  c.parent = ::getpid();
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  int cloneErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return -cloneErrno;
  if (c.failedErrno != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -c.failedErrno;
  }
  return pid;
}

}  // namespace

std::string ProcessResult::errorText() const {
  if (!started) return startError;
  if (!outputError.empty()) return outputError;
  if (signal != 0) return "signal: " + signalName(signal);
  if (exitStatus != 0) return fmt::format("exit status {}", exitStatus);
  // The program ended well although the limit or a cancel came first.
  if (timedOut) return "context deadline exceeded";
  if (cancelled) return "context canceled";
  return "";
}

std::string ProcessResult::failureText() const {
  if (started && timedOut && limit) return "timed out after " + FormatDuration(*limit);
  return errorText();
}

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  size_t pos = 0;
  for (;;) {
    size_t end = path.find(':', pos);
    std::string_view dir = path.substr(pos, end == std::string_view::npos ? path.size() - pos : end - pos);
    // Empty and relative entries would run programs from the working directory;
    // those are skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::shared_ptr<Runner> DefaultRunner() {
  static const std::shared_ptr<Runner> runner = std::make_shared<SystemRunner>();
  return runner;
}

ProcessResult SystemRunner::Run(const Command& cmd) {
  ProcessResult res;
  const auto start = SteadyClock::now();
  auto finish = [&]() -> ProcessResult {
    res.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return std::move(res);
  };
  auto startFailure = [&](std::string text) {
    res.started = false;
    res.startError = std::move(text);
    return finish();
  };

  if (cmd.ctx.stop.stop_requested()) {
    res.cancelled = true;
    return startFailure("context canceled");
  }
  if (cmd.ctx.deadline && start >= *cmd.ctx.deadline) {
    res.timedOut = true;
    return startFailure("context deadline exceeded");
  }

  // The program.
  std::string path;
  if (cmd.program.find('/') != std::string::npos) {
    path = cmd.program;
  } else {
    auto found = LookPath(cmd.program);
    if (!found) return startFailure(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.program));
    path = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return startFailure(fmt::format("chdir {}: {}", cmd.dir, SystemError(errno).text()));
    if (!S_ISDIR(st.st_mode)) return startFailure(fmt::format("chdir {}: {}", cmd.dir, SystemError(ENOTDIR).text()));
  }

  // Arguments and environment.
  std::vector<std::string> env;
  if (cmd.env) {
    env = dedupEnv(*cmd.env);
  } else {
    env = Environ();
    if (!cmd.dir.empty()) {
      // The child's PWD follows its working directory.
      std::error_code ec;
      auto abs = std::filesystem::absolute(cmd.dir, ec);
      if (!ec) env.push_back("PWD=" + abs.lexically_normal().string());
      env = dedupEnv(env);
    }
  }
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Descriptors.
  Fd outRead, outWrite, errRead, errWrite, inRead;
  Fd tapFile;  // with a tap: the output file, written here
  if (!cmd.stdinFile.empty()) {
    inRead.reset(::open(cmd.stdinFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!inRead.valid()) return startFailure(fmt::format("open {}: {}", cmd.stdinFile, SystemError(errno).text()));
    if (!liftAboveStdio(inRead)) return startFailure(fmt::format("open {}: {}", cmd.stdinFile, SystemError(errno).text()));
  }
  if (!cmd.stdoutFile.empty() && cmd.stdoutTap) {
    tapFile.reset(::open(cmd.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!tapFile.valid()) return startFailure(fmt::format("open {}: {}", cmd.stdoutFile, SystemError(errno).text()));
    if (!makePipe(outRead, outWrite)) return startFailure(fmt::format("pipe: {}", SystemError(errno).text()));
    // A larger pipe means fewer wake-ups for a dump of many megabytes.
    ::fcntl(outRead.get(), F_SETPIPE_SZ, 1 << 20);
  } else if (!cmd.stdoutFile.empty()) {
    outWrite.reset(::open(cmd.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!outWrite.valid()) return startFailure(fmt::format("open {}: {}", cmd.stdoutFile, SystemError(errno).text()));
    if (!liftAboveStdio(outWrite)) return startFailure(fmt::format("open {}: {}", cmd.stdoutFile, SystemError(errno).text()));
  } else if (!makePipe(outRead, outWrite)) {
    return startFailure(fmt::format("pipe: {}", SystemError(errno).text()));
  }
  if (!makePipe(errRead, errWrite)) return startFailure(fmt::format("pipe: {}", SystemError(errno).text()));

  if (!inRead.valid()) {
    inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!inRead.valid() || !liftAboveStdio(inRead))
      return startFailure(fmt::format("open /dev/null: {}", SystemError(errno).text()));
  }
  ChildSetup setup;
  setup.path = path.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  setup.in = inRead.get();
  setup.out = outWrite.get();
  setup.err = errWrite.get();
  pid_t pid = spawnChild(setup);
  if (pid < 0) return startFailure(fmt::format("fork/exec {}: {}", path, SystemError(-pid).text()));
  res.started = true;
  outWrite.reset();
  errWrite.reset();

  // A pidfd tells us when the child ends; without one (old kernels) we poll.
  Fd pidfd(pidfdOpen(pid));

  // A cancel wakes the poll through an eventfd.
  Fd wake;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (cmd.ctx.stop.stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) {
      int wfd = wake.get();
      onStop.emplace(cmd.ctx.stop, std::function<void()>([wfd] {
                       uint64_t one = 1;
                       [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
                     }));
    }
  }

  std::optional<SteadyClock::time_point> limit;
  if (cmd.timeout) limit = start + *cmd.timeout;
  const auto ctxDeadline = cmd.ctx.deadline;

  bool exited = false;
  int waitStatus = 0;
  bool killed = false;
  // With a stop signal: when the group's SIGKILL follows it.
  std::optional<SteadyClock::time_point> killAt;
  std::optional<SteadyClock::time_point> drainUntil;  // set once the child has exited
  bool groupKilledAfterExit = false;

  auto killGroup = [&] {
    // The child is not reaped before we finish here, so its process group ID
    // cannot have been handed to anyone else. The child itself is killed by its
    // PID as well, in case it has moved to another process group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  // Collects the exit status but leaves the zombie in place (WNOWAIT).
  auto checkExited = [&](bool block) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, flags);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != ECHILD) return;
    // ECHILD: someone else reaped it (SIGCHLD ignored); there is no status to get.
    if (r == 0 && si.si_pid == 0) return;
    exited = true;
    drainUntil = SteadyClock::now() + kDrainGrace;
  };

  for (;;) {
    auto now = SteadyClock::now();
    if (!exited && !killed) {
      bool timeUp = limit && now >= *limit;
      bool ctxTimeUp = ctxDeadline && now >= *ctxDeadline;
      bool stopped = cmd.ctx.stop.stop_requested();
      if (timeUp || ctxTimeUp || stopped) {
        if (cmd.stopSignal != 0) {
          ::kill(-pid, cmd.stopSignal);
          ::kill(pid, cmd.stopSignal);
          killAt = now + cmd.stopGrace;
        } else {
          killGroup();
        }
        killed = true;
        if (timeUp || ctxTimeUp) {
          res.timedOut = true;
          if (timeUp) {
            res.limit = *cmd.timeout;
          } else {
            res.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                cmd.ctx.limit.value_or(*ctxDeadline - start));
          }
        } else {
          res.cancelled = true;
        }
      }
    }
    if (!exited && killAt && now >= *killAt) {
      killGroup();
      killAt.reset();
    }
    bool pipesOpen = outRead.valid() || errRead.valid();
    if (exited) {
      if (!pipesOpen) break;
      if (now >= *drainUntil) {
        if (groupKilledAfterExit) break;
        // Something the child left behind still holds a pipe: end it.
        killGroup();
        groupKilledAfterExit = true;
        drainUntil = now + kDrainGrace;
      }
    }

    pollfd fds[4];
    int nfds = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (outRead.valid()) {
      outIdx = nfds;
      fds[nfds++] = {outRead.get(), POLLIN, 0};
    }
    if (errRead.valid()) {
      errIdx = nfds;
      fds[nfds++] = {errRead.get(), POLLIN, 0};
    }
    if (!exited && pidfd.valid()) {
      pidIdx = nfds;
      fds[nfds++] = {pidfd.get(), POLLIN, 0};
    }
    if (!exited && !killed && wake.valid()) {
      wakeIdx = nfds;
      fds[nfds++] = {wake.get(), POLLIN, 0};
    }

    std::optional<SteadyClock::time_point> wakeAt;
    auto earliest = [&](std::optional<SteadyClock::time_point> t) {
      if (t && (!wakeAt || *t < *wakeAt)) wakeAt = t;
    };
    if (!exited && !killed) {
      earliest(limit);
      earliest(ctxDeadline);
    }
    if (!exited) earliest(killAt);
    if (exited) earliest(drainUntil);
    int timeoutMs = -1;
    if (wakeAt) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    if (!exited && !pidfd.valid()) timeoutMs = (timeoutMs < 0) ? 20 : std::min(timeoutMs, 20);
    if (!exited && !killed && !wake.valid() && cmd.ctx.stop.stop_possible())
      timeoutMs = (timeoutMs < 0) ? 50 : std::min(timeoutMs, 50);

    int pr = ::poll(fds, static_cast<nfds_t>(nfds), timeoutMs);
    if (pr < 0 && errno != EINTR) {
      // Should not happen; make sure we do not spin or hang.
      if (!exited) {
        killGroup();
        checkExited(true);
      }
      break;
    }
    if (pr > 0) {
      if (outIdx >= 0 && fds[outIdx].revents) {
        if (tapFile.valid()) {
          if (!passThrough(outRead.get(), tapFile.get(), cmd.stdoutFile, cmd.stdoutTap, res.outputError)) {
            outRead.reset();
            if (!res.outputError.empty() && !exited) {
              killGroup();
              killed = true;
            }
          }
        } else if (!drainInto(outRead.get(), res.out)) {
          outRead.reset();
        }
      }
      if (errIdx >= 0 && fds[errIdx].revents) {
        if (!drainInto(errRead.get(), res.err)) errRead.reset();
      }
      if (pidIdx >= 0 && fds[pidIdx].revents) checkExited(false);
      if (wakeIdx >= 0 && fds[wakeIdx].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake.get(), &v, sizeof v);
      }
    }
    if (!exited && !pidfd.valid()) checkExited(false);
  }
  onStop.reset();

  // Reap the child.
  int r;
  do {
    r = ::waitpid(pid, &waitStatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    if (WIFEXITED(waitStatus)) {
      res.exitStatus = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
      res.signal = WTERMSIG(waitStatus);
    }
  }
  return finish();
}

}  // namespace norvak::util
