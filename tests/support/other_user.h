// Another user of the host, as a test plays them: a child process that
// drops to "nobody" and does what that user could do.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace testing_support {

inline constexpr uid_t kOtherUser = 65534;  // "nobody"

// A child process of another user that takes an exclusive flock on a file
// and holds it until it is let go.
class OtherUserHolds {
 public:
  explicit OtherUserHolds(const std::filesystem::path& file) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const char word = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      if (::write(ready[1], &word, 1) != 1) ::_exit(3);
      char none = 0;
      while (::read(release[0], &none, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char word = 'n';
    while (::read(ready[0], &word, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    held_ = word == 'y';
    release_ = release[1];
  }
  ~OtherUserHolds() { Release(); }
  OtherUserHolds(const OtherUserHolds&) = delete;
  OtherUserHolds& operator=(const OtherUserHolds&) = delete;

  bool held() const { return held_; }
  void Release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace testing_support
