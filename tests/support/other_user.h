// Another user of the host, as a test plays them: a child process that
// drops to "nobody" and does what that user could do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_child.h"

namespace testing_support {

inline constexpr uid_t kOtherUser = 65534;  // "nobody"
// A user without a name on the host, for tests that hand the machine folder
// to someone other than root (chown) and play that user.
inline constexpr uid_t kMachineOwnerUser = 4242;

// A child process of another user that takes an exclusive flock on a file
// and holds it until it is let go.
class OtherUserHolds {
 public:
  explicit OtherUserHolds(const std::filesystem::path& file)
      : child_([path = file.c_str()] {
          BecomeUser(kOtherUser);
          const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
          return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        }) {}

  bool held() const { return child_.report().value_or(false); }
  void Release() { child_.Release(); }

 private:
  HeldChild<bool> child_;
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
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      EndWithTest(test);
      KeepOnlyDescriptors({exec[1]});
      BecomeUser(user);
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


// The owners a listener at the agent's port may have, and whether the suite's
// clients take it for the agent: root's and the machine folder's owner's are,
// another user's is not. The machine folder must belong to kMachineOwnerUser.
struct ListenerOwner {
  const char* name;
  uid_t uid;
  bool agent;
};
inline std::vector<ListenerOwner> ListenerOwners() {
  return {
      {.name = "root", .uid = 0, .agent = true},
      {.name = "the machine folder's owner", .uid = kMachineOwnerUser, .agent = true},
      {.name = "another user", .uid = kOtherUser, .agent = false},
  };
}

// The test's side of a forked child that plays a program of another user
// with one socket: `serve(ready, report, control)` runs in the child, writes
// on `ready` the port it took (0: none, then it ends), writes its reports on
// `report` and ends when `control` closes (the test lets go of it); a byte on
// `control` may ask it for a report.
class ServingChild {
 public:
  template <class Serve>
  explicit ServingChild(Serve serve) {
    int ready[2], report[2], control[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(control, O_CLOEXEC), 0);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      EndWithTest(test);
      KeepOnlyDescriptors({ready[1], report[1], control[0]});
      serve(ready[1], report[1], control[0]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(control[0]);
    report_ = report[0];
    control_ = control[1];
    std::uint16_t port = 0;
    while (::read(ready[0], &port, sizeof port) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    port_ = port;
  }
  ~ServingChild() {
    ::close(control_);
    ::close(report_);
    // A client that never closed would hold a listener's child in its read.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;

  // 0 when the child took no port.
  std::uint16_t port() const { return port_; }
  // Asks the child for a report.
  bool Ask() {
    const char ask = 1;
    return ::write(control_, &ask, 1) == 1;
  }
  // The child's next report; none when none came within a minute.
  std::optional<std::uint64_t> NextReport() {
    pollfd ready{report_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&ready, 1, 60'000);
    } while (n < 0 && errno == EINTR);
    std::uint64_t value = 0;
    if (n != 1 || ::read(report_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
};

// A socket of type `type` bound to 127.0.0.1:`port` (0: a port the host
// picks), listening when it is a stream socket; its port is written on
// `ready`, and the child ends when there is none. In a forked child only.
inline int BindForChild(int type, std::uint16_t port, int ready) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  std::uint16_t bound = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      (type != SOCK_STREAM || ::listen(fd, 8) == 0) &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    bound = ntohs(address.sin_port);
  if (::write(ready, &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound) || bound == 0) ::_exit(3);
  return fd;
}

// A listener on 127.0.0.1 of the user `uid` (this process's own user stays
// as it is; only root can play another), in a forked child: a program of that
// user listening at a port where the suite's clients look for the agent. It
// takes one connection after another, reads each until a whole request frame
// has come or the client has closed, answers `reply` (raw bytes; empty: no
// answer), closes it and reports how many bytes it read.
class OtherUserListener {
 public:
  OtherUserListener(uid_t uid, std::string reply)
      : reply_(std::move(reply)),
        child_([this, uid](int ready, int report, int control) { Serve(uid, ready, report, control); }) {}

  // 0 when the child could not listen.
  std::uint16_t port() const { return child_.port(); }
  // The bytes of the next connection, once its client is done with it; none
  // when no connection ended within a minute.
  std::optional<std::uint64_t> NextReceived() { return child_.NextReport(); }

 private:
  [[noreturn]] void Serve(uid_t uid, int ready, int report, int control) {
    BecomeUser(uid);
    const int listener = BindForChild(SOCK_STREAM, 0, ready);
    for (;;) {
      // Ends when the test lets go of it.
      pollfd waits[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) ::_exit(0);
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      std::uint64_t received = 0;
      std::uint64_t total = 0;  // the frame's stated length once its 8 digits have come
      char header[16];
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(connection, chunk, sizeof chunk);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && received + static_cast<std::uint64_t>(i) < sizeof header; ++i)
          header[received + static_cast<std::uint64_t>(i)] = chunk[i];
        received += static_cast<std::uint64_t>(n);
        if (total == 0 && received >= sizeof header)
          for (std::size_t digit = 0; digit < sizeof header; digit += 2)
            total = total * 10 + static_cast<std::uint64_t>(header[digit] - '0');
        if (total != 0 && received >= total) break;
      }
      for (std::size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = ::write(connection, reply_.data() + sent, reply_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(connection);
      if (::write(report, &received, sizeof received) != static_cast<ssize_t>(sizeof received)) ::_exit(4);
    }
  }

  std::string reply_;
  ServingChild child_;  // after reply_, which its child reads
};

// A datagram socket of the user `uid` (this process's own user stays as it
// is; only root can play another) bound to 127.0.0.1:`port` (0: a port the
// host picks), in a forked child: a program of that user bound where the
// suite's programs look for the agent's session link. It reads and counts
// every datagram that reaches it and answers none.
class OtherUserDatagramSocket {
 public:
  explicit OtherUserDatagramSocket(uid_t uid, std::uint16_t port = 0)
      : child_([uid, port](int ready, int report, int control) { Serve(uid, port, ready, report, control); }) {}

  // 0 when the child could not bind.
  std::uint16_t port() const { return child_.port(); }
  // How many datagrams had reached the socket when asked (a datagram sent
  // on the loopback before the question is counted); none when the child
  // does not answer within a minute.
  std::optional<std::uint64_t> Received() {
    if (!child_.Ask()) return std::nullopt;
    return child_.NextReport();
  }

 private:
  [[noreturn]] static void Serve(uid_t uid, std::uint16_t port, int ready, int report, int control) {
    BecomeUser(uid);
    const int fd = BindForChild(SOCK_DGRAM, port, ready);
    std::uint64_t count = 0;
    char buffer[2048];
    for (;;) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      // What is queued is counted before a question is answered.
      while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
      if (waits[1].revents == 0) continue;
      char ask = 0;
      if (::read(control, &ask, 1) != 1) ::_exit(0);  // let go
      if (::write(report, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) ::_exit(4);
    }
  }

  ServingChild child_;
};

}  // namespace testing_support
