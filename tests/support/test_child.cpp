#include "support/test_child.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>

namespace testing_support {
namespace {

// In the child: standard output or error (`target`) to `file`, made or emptied.
bool Redirect(const char* file, int target) {
  if (file == nullptr) return true;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd >= 0 && ::dup2(fd, target) == target;
}

}  // namespace

int SpawnTiedToTest(const ProgramStart& start, pid_t& pid) {
  // The child's error, if it fails before the program runs; the end of the
  // pipe (closed by the program's start) says it runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded test.
    EndWithTest(test);
    ::close(report[0]);
    if (Redirect(start.stdoutFile, 1) && Redirect(start.stderrFile, 2) &&
        (!start.stderrToStdout || ::dup2(1, 2) == 2))
      ::execve(start.path, start.argv, start.envp);
    const int error = errno;
    while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(child, nullptr, 0);
    return error;
  }
  pid = child;
  return 0;
}

}  // namespace testing_support
