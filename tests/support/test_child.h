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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <type_traits>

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

// A child that stands in for another process of the host: it does `work`
// (takes a lock, binds sockets, connects, drops to another user first), sends
// the test the value `work` returns, and stays, holding what it made, until
// the test lets it go (Release, or the object's end). The constructor
// returns once the child has reported, or has ended without reporting.
//
// `work` runs in the child after EndWithTest and KeepOnlyDescriptors: it may
// make only async-signal-safe calls and use only what it opens itself; it may
// end the child (::_exit) when its work fails, and report() is then empty.
template <class Report>
class HeldChild {
  static_assert(std::is_trivially_copyable_v<Report>, "the report crosses a pipe as bytes");

 public:
  template <class Work>
  explicit HeldChild(Work&& work) {
    int report[2];
    int release[2];
    if (::pipe(report) != 0) return;
    if (::pipe(release) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      EndWithTest(test);
      KeepOnlyDescriptors({report[1], release[0]});
      const Report value = work();
      if (::write(report[1], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) ::_exit(3);
      // Nothing is ever written: the read ends when the test closes its end.
      char none = 0;
      while (::read(release[0], &none, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ > 0) {
      Report value{};
      ssize_t n = 0;
      while ((n = ::read(report[0], &value, sizeof value)) < 0 && errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(sizeof value)) report_ = value;
    }
    ::close(report[0]);
  }
  ~HeldChild() { Release(); }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  // The child's process; -1 when it could not be made or has been let go.
  pid_t pid() const { return pid_; }
  // What `work` returned; empty when the child ended before reporting.
  const std::optional<Report>& report() const { return report_; }
  // Lets the child end and waits for it.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0)
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::optional<Report> report_;
};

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
