/*
 * Runs real child processes through SystemRunner and checks the result that comes back: exit
 * status, signal, captured output, start errors, time limits and cancellation. Most tests build a
 * shell Command with sh, adjust its fields and hand it to run, which uses a fresh runner per call.
 * Tests that change state of the whole process or thread (an environment variable, a descriptor,
 * the signal mask) put it back before they check the result. Elapsed-time checks allow 5 seconds
 * against children that sleep for 30, so a runner that merely waits for them fails.
 */
#include "util/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::util {
namespace {

using std::chrono::milliseconds;

// Arguments pushed onto args after the script become $0, $1 and so on inside it; the stop signal
// test passes its folder that way.
Command sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

ProcessResult run(const Command& c) { return SystemRunner().Run(c); }

TEST(SystemRunner, OutcomesAndErrorTexts) {
  struct Case {
    const char* name;
    Command cmd;
    bool started;
    int exitStatus;
    int signal;
    std::string errorText;
  };
  Command missing;
  missing.program = "norvak-no-such-program";
  Command missingPath;
  missingPath.program = "/nonexistent/prog";
  // The script itself would succeed, so a failure here can only come from the change of directory.
  Command badDir = sh("true");
  badDir.dir = "/nonexistent-dir";
  Command echo;
  echo.program = "echo";  // found on PATH
  echo.args = {"hi"};
  const Case cases[] = {
      {"success", sh("exit 0"), true, 0, 0, ""},
      {"found on PATH", echo, true, 0, 0, ""},
      {"exit status", sh("exit 3"), true, 3, 0, "exit status 3"},
      {"killed", sh("kill -KILL $$"), true, -1, SIGKILL, "signal: killed"},
      {"terminated", sh("kill -TERM $$"), true, -1, SIGTERM, "signal: terminated"},
      {"interrupt", sh("kill -INT $$"), true, -1, SIGINT, "signal: interrupt"},
      {"not on PATH", missing, false, -1, 0,
       "exec: \"norvak-no-such-program\": executable file not found in $PATH"},
      {"missing path", missingPath, false, -1, 0, "fork/exec /nonexistent/prog: no such file or directory"},
      {"missing dir", badDir, false, -1, 0, "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.cmd);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.errorText(), c.errorText);
    EXPECT_EQ(r.ok(), c.errorText.empty());
    // A child that never started or died of a signal has no exit code: "exit 3" gives 3, "kill
    // -TERM $$" gives -1.
    EXPECT_EQ(r.exitCode(), c.started && c.signal == 0 ? c.exitStatus : -1);
  }
}

// The same file is refused at mode 0644 and found at 0755, so the execute bit alone decides. The
// folder is refused although folders normally carry execute bits.
TEST(SystemRunner, NotExecutableFileIsNotFound) {
  testing::TempDir dir;
  auto file = dir.Write("bin/tool", "#!/bin/sh\necho hi\n");
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(LookPath(file.string()));
  ::chmod(file.c_str(), 0755);
  EXPECT_EQ(LookPath(file.string()), file.string());
  std::filesystem::create_directories(dir.path() / "bin" / "adir");
  EXPECT_FALSE(LookPath((dir.path() / "bin" / "adir").string()));
}

TEST(SystemRunner, SeparatesStdoutAndStderr) {
  auto r = run(sh("echo out; echo err >&2; printf more"));
  // Writes of separate commands join in order, and printf adds no newline of its own.
  EXPECT_EQ(r.out, "out\nmore");
  EXPECT_EQ(r.err, "err\n");
}

TEST(SystemRunner, LargeOutputOnBothPipes) {
  // 4 MB on each pipe, written interleaved: a reader that drains one pipe at a time
  // would deadlock here.
  auto r = run(sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' a; "
                  "head -c 65536 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"));
  ASSERT_TRUE(r.ok()) << r.errorText();
  // 64 rounds of 65536 bytes make 4194304, which is 4 << 20.
  EXPECT_EQ(r.out.size(), 4u << 20);
  EXPECT_EQ(r.err.size(), 4u << 20);
  // Together with the size this proves that no byte of the other stream slipped in.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'a'), 4 << 20);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'b'), 4 << 20);
}

TEST(SystemRunner, EnvironmentLastOccurrenceWins) {
  Command c;
  c.program = "/usr/bin/env";
  // A given env replaces the inherited one entirely: the exact comparison below would fail on any
  // extra variable. A=1 is dropped and A=3 keeps its own place after B=2.
  c.env = std::vector<std::string>{"A=1", "B=2", "A=3", "C=4"};
  auto r = run(c);
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r.out, "B=2\nA=3\nC=4\n");
}

TEST(SystemRunner, InheritsEnvironmentWhenNoneGiven) {
  ::setenv("NORVAK_RUNNER_TEST", "inherited", 1);
  auto r = run(sh("echo $NORVAK_RUNNER_TEST"));
  ::unsetenv("NORVAK_RUNNER_TEST");
  EXPECT_EQ(r.out, "inherited\n");
  // Needs PATH to be set in the environment the tests run in.
  bool found = false;
  for (const auto& e : Environ()) found = found || e.starts_with("PATH=");
  EXPECT_TRUE(found);
}

TEST(SystemRunner, WorkingDirectory) {
  testing::TempDir dir;
  auto c = sh("pwd -P; echo \"$PWD\"");
  c.dir = dir.str();
  auto r = run(c);
  // "pwd -P" prints the path with symbolic links resolved, while $PWD must be the folder as it was
  // given. The two lines differ only when the temporary folder is reached through a link.
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r.out, real + "\n" + dir.str() + "\n");
}

TEST(SystemRunner, StdinIsEmpty) {
  // cat ends at once only if its input is at end of file; on an inherited terminal it would wait.
  auto r = run(sh("cat; echo done"));
  EXPECT_EQ(r.out, "done\n");
}

TEST(SystemRunner, TimeoutKillsWholeGroup) {
  // The grandchild keeps both pipes open; the kill must reach it too.
  auto c = sh("sleep 30 & echo started; sleep 30");
  c.timeout = milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(c);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode(), -1);
  EXPECT_EQ(r.errorText(), "signal: killed");
  // Output written before the kill is kept, not thrown away with the timed-out run.
  EXPECT_EQ(r.out, "started\n");
}

TEST(SystemRunner, TimeoutKillsChildThatLeftItsGroup) {
  // The child moves into our own process group, out of the one made for it, so a
  // kill of that group alone no longer reaches it.
  Command c;
  c.program = "/usr/bin/perl";
  // "$| = 1" turns off output buffering, so the text is in the pipe before the kill. It is printed
  // only after setpgrp succeeded, so seeing "moved" proves that the child had left its group.
  c.args = {"-e", "$| = 1; setpgrp(0, getpgrp(getppid())) or die $!; print qq(moved\\n); sleep 30"};
  c.timeout = milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(c);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.out, "moved\n");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(SystemRunner, ContextDeadlineKills) {
  auto c = sh("sleep 30");
  // The limit comes from the context here and cmd.timeout stays unset, yet it is reported through
  // the same timedOut flag.
  c.ctx = Context{}.WithTimeout(milliseconds(200));
  auto r = run(c);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(SystemRunner, CancelKills) {
  std::stop_source src;
  auto c = sh("sleep 30");
  c.ctx.stop = src.get_token();
  // Declared after src, so it is joined before src goes away. The 200 ms let the child start
  // first; a stop before that would give a run that never started.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(c);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
}

TEST(SystemRunner, AlreadyCancelledDoesNotStart) {
  std::stop_source src;
  // The stop comes before Run, so the error text names the context and not a signal.
  src.request_stop();
  auto c = sh("echo should-not-run");
  c.ctx.stop = src.get_token();
  auto r = run(c);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errorText(), "context canceled");
}

TEST(SystemRunner, LeftoverGrandchildDoesNotHangAfterExit) {
  // The child exits at once; its background grandchild keeps stdout open.
  auto t0 = std::chrono::steady_clock::now();
  // Reading stdout to its end would take the full 30 seconds, so the child's own exit has to end
  // the run.
  auto r = run(sh("sleep 30 & echo parent-done"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r.out, "parent-done\n");
}

TEST(SystemRunner, StdoutStreamedToFile) {
  testing::TempDir dir;
  // Remains of this longer text would show up in the comparison if the target were not truncated.
  auto file = dir.Write("out.txt", "old content that is longer than the new one\n");
  ::chmod(file.c_str(), 0644);
  auto fresh = dir.path() / "fresh.txt";
  // One target exists already and the other has to be created.
  for (const auto& target : {file, fresh}) {
    auto c = sh("echo streamed; echo err >&2");
    c.stdoutFile = target.string();
    auto r = run(c);
    ASSERT_TRUE(r.ok()) << r.errorText();
    // Only stdout goes to the file; stderr is still captured.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(testing::ReadAll(target), "streamed\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A newly created target is readable and writable by its owner only. The mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = sh("true");
  // An output file that cannot be opened counts as a start failure, and the program does not run.
  c.stdoutFile = "/nonexistent-dir/out";
  auto r = run(c);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.errorText(), "open /nonexistent-dir/out: no such file or directory");
}

TEST(SystemRunner, NoInheritedDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // The copy made by dup2 has no close-on-exec flag either, so a leak would show as 77 in the
  // listing.
  ASSERT_EQ(::dup2(fd, 77), 77);
  Command c;
  c.program = "/bin/ls";
  // /proc/self is resolved by ls, so the listing shows the child's descriptors and not the test's.
  c.args = {"/proc/self/fd"};
  auto r = run(c);
  ::close(77);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.errorText();
  // The standard three and the descriptor ls opened for reading the folder.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(SystemRunner, SignalMaskAndDispositionsReset) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A blocked signal and an ignored one both survive exec, so the child would inherit them unless
  // they are reset before it starts.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, oldAct {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &oldAct);
  // The child sees no blocked and no ignored signals, so a TERM ends it.
  auto r = run(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status; kill -TERM $$; sleep 5"));
  sigaction(SIGUSR1, &oldAct, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // With SIGTERM still blocked the shell would go on to its sleep and end without a signal.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000"), std::string::npos) << r.out;
}

TEST(SystemRunner, ConcurrentRuns) {
  auto runner = DefaultRunner();
  // Repeated calls give the same runner, which the threads below share.
  EXPECT_EQ(runner, DefaultRunner());
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        Command c;
        c.program = "/bin/echo";
        // The number is unique to each run (thread 3, round 2 prints 302), so output mixed up
        // between runs is noticed.
        c.args = {std::to_string(i * 100 + j)};
        auto r = runner->Run(c);
        if (r.ok() && r.out == std::to_string(i * 100 + j) + "\n") ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final: 8 threads with 5 runs each make 40.
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

TEST(SystemRunner, StandardInputFromAFile) {
  // Without a file the child reads /dev/null (never the controller's input); with
  // one it reads the file to its end, and a missing file is a start failure.
  norvak::testing::TempDir dir;
  const std::string path = dir.Write("in.sql", std::string(300000, 'x') + "end\n").string();
  auto cmd = sh("wc -c");
  cmd.stdinFile = path;
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.errorText();
  // 300000 letters plus the 4 bytes of "end\n". Trimming removes the newline and any padding wc
  // prints.
  EXPECT_EQ(std::string(TrimSpace(r.out)), "300004");
  auto none = run(sh("wc -c"));
  EXPECT_EQ(std::string(TrimSpace(none.out)), "0");
  cmd.stdinFile = dir.str() + "/missing";
  auto missing = run(cmd);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.startError.find("missing"), std::string::npos);
}

// A stop signal goes to the group first; the SIGKILL follows only after the grace,
// and only when the program is still there (restic removes its lock on SIGINT and
// would leave it on SIGKILL).
TEST(SystemRunner, StopSignalFirstAndKillOnlyAfterTheGrace) {
  struct Case {
    const char* name;
    const char* trap;  // what the script does on SIGINT
    bool byCancel;     // cancelled, else its time limit
    int exitStatus;
    int signal;
    bool cleanedUp;
  };
  // An empty trap text gives "trap '' INT", which ignores SIGINT, so the script loops until it is
  // killed. The other traps leave their mark file and exit with 5.
  const Case cases[] = {
      {"cleans up and exits on cancel", "echo cleaned > \"$1/cleaned\"; exit 5", true, 5, 0, true},
      {"cleans up and exits at its limit", "echo cleaned > \"$1/cleaned\"; exit 5", false, 5, 0, true},
      {"ignores the signal: killed after the grace", "", true, -1, SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Ready once the trap is set; a child of its own keeps the group busy.
    Command cmd = sh(fmt::format("trap '{}' INT; sleep 30 & touch \"$1/ready\"; while :; do wait; done", c.trap));
    // The first extra argument becomes $0, so the folder arrives as $1.
    cmd.args.push_back("sh");
    cmd.args.push_back(dir.str());
    cmd.stopSignal = SIGINT;
    cmd.stopGrace = milliseconds(300);
    std::stop_source src;
    cmd.ctx.stop = src.get_token();
    // The limit must leave the script time to set its trap; an earlier SIGINT would simply end the
    // shell.
    if (!c.byCancel) cmd.timeout = milliseconds(2000);
    // Waits for the trap in both modes, but requests the stop only when the case is a
    // cancellation.
    std::thread canceller([&] {
      while (!std::filesystem::exists(dir.path() / "ready")) std::this_thread::sleep_for(milliseconds(5));
      if (c.byCancel) src.request_stop();
    });
    auto r = run(cmd);
    canceller.join();
    EXPECT_TRUE(r.started);
    // A stopped run still reports the status the program chose, here 5, next to the cancelled or
    // timedOut flag.
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.cancelled, c.byCancel);
    EXPECT_EQ(r.timedOut, !c.byCancel);
    EXPECT_EQ(std::filesystem::exists(dir.path() / "cleaned"), c.cleanedUp);
    // Killed only once the grace had passed (a lower bound: never too early).
    if (c.signal == SIGKILL) EXPECT_GE(r.seconds, 0.3);
  }
}

}  // namespace
}  // namespace norvak::util
