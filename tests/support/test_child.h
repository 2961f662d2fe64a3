// What a child process forked by a test does so that it never outlives the
// test: a test that fails half way, is killed by its deadline or crashes
// leaves no child behind (one blocked on a pipe whose other end it inherited,
// one running as another user, a program it went on to run).
//
// Every call here is async-signal-safe: the child of a threaded test may make
// no other calls until it ends or runs a program.
#pragma once

#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <initializer_list>

namespace testing_support {

// The exit codes of a child that ends before doing its work.
inline constexpr int kChildTestEnded = 125;       // its test had ended already
inline constexpr int kChildNotBecomeUser = 126;   // it could not become its user

// In a child forked by a test, first thing, with `test` the test's pid noted
// before the fork (::getpid()): the kernel kills the child when the thread
// that forked it ends, and a child whose test ended before this call ends at
// once. The child stays tied through a program it runs (one without set-user
// bits); a change of its user unties it, so a child changes it with
// BecomeUser, which ties it again.
inline void EndWithTest(pid_t test) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(kChildTestEnded);
}

// In a forked child: drops to the user `uid` with its group of the same
// number and no other groups, and stays tied to its test. This process's own
// user stays as it is (only root can play another). The child ends with
// kChildNotBecomeUser when it cannot.
inline void BecomeUser(uid_t uid) {
  const pid_t test = ::getppid();
  if (uid == ::geteuid()) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
    ::_exit(kChildNotBecomeUser);
  // The kernel forgets the parent's death signal when the user changes.
  EndWithTest(test);
}

// In a forked child that uses only what it opens itself: closes every
// descriptor it inherited but standard input, output and error and `keep`
// (its own pipe ends). The test's other descriptors stay the test's: the
// other ends of other children's pipes (whose children then see their end)
// and its servers' sockets (which a restarted server binds again).
inline void KeepOnlyDescriptors(std::initializer_list<int> keep) {
  int sorted[16];
  int count = 0;
  for (const int fd : keep)
    if (fd > 2 && count < 16) sorted[count++] = fd;
  std::sort(sorted, sorted + count);
  unsigned from = 3;
  for (int i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) ::close_range(from, fd - 1, 0);
    from = std::max(from, fd + 1);
  }
  ::close_range(from, ~0u, 0);
}

// A program a test starts, as posix_spawn starts it, tied to the test.
struct ProgramStart {
  const char* path = nullptr;
  char* const* argv = nullptr;  // ends with nullptr
  char* const* envp = nullptr;  // ends with nullptr
  // Files standard output and standard error go to (made or emptied);
  // nullptr: the test's own.
  const char* stdoutFile = nullptr;
  const char* stderrFile = nullptr;
  bool stderrToStdout = false;  // standard error goes where standard output goes
};

// Starts the program in a child that ends with the test (EndWithTest): 0 and
// its pid once it runs the program; the error number of the failed start
// (nothing left running) otherwise.
int SpawnTiedToTest(const ProgramStart& start, pid_t& pid);

}  // namespace testing_support
