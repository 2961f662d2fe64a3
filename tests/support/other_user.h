// Another user of the host, as a test plays them: a child process that
// drops to "nobody" and does what that user could do.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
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

// A program of another user dressed as one of ours: a copy of a harmless
// program (/bin/sleep) named `imageName`, run as "nobody" (or `user`) with
// `machine` as its ZELVANE_MACHINE, until the object ends.
class OtherUserDecoy {
 public:
  OtherUserDecoy(const std::string& imageName, const std::filesystem::path& machine, uid_t user = kOtherUser) {
    char folder[] = "/tmp/zlv-decoy-XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ::chmod(folder, 0755);
    const std::filesystem::path program = folder_ / imageName;
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", program, ec);
    EXPECT_FALSE(ec) << ec.message();
    ::chmod(program.c_str(), 0755);
    int exec[2];
    EXPECT_EQ(::pipe2(exec, O_CLOEXEC), 0);
    const std::string variable = "ZELVANE_MACHINE=" + machine.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(exec[0]);
      if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
      char* envp[] = {const_cast<char*>(variable.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp);
      ::_exit(3);
    }
    ::close(exec[1]);
    char none = 0;
    while (::read(exec[0], &none, 1) < 0 && errno == EINTR) {
    }  // the end of the pipe: the decoy runs as the copy now
    ::close(exec[0]);
  }
  ~OtherUserDecoy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  OtherUserDecoy(const OtherUserDecoy&) = delete;
  OtherUserDecoy& operator=(const OtherUserDecoy&) = delete;

  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
