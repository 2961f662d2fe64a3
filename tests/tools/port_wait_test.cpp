#include "tools/port_wait/port_wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "support/other_user.h"
#include "support/port_holder.h"
#include "support/test_child.h"

namespace {

using zlv::UdpPortHolder;

// A UDP socket bound to `address` (host order) at port `port` (0: one the
// host picks), made with plain host calls; -1 when the host refuses. `bound`
// gets its port. Only async-signal-safe calls (a child's work).
int BoundDatagramFd(std::uint32_t address, std::uint16_t port, std::uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(at.sin_port);
  return fd;
}

// Another process that holds a UDP socket bound to `address` (as the agent
// holds its session link's port) until it is let go; the socket is made by
// the user `uid` (the test's own by default; only root can play another).
class DatagramHoldingChild {
 public:
  explicit DatagramHoldingChild(std::uint32_t address, uid_t uid = ::geteuid())
      : child_([address, uid] {
          testing_support::BecomeUser(uid);
          std::uint16_t port = 0;
          if (BoundDatagramFd(address, 0, port) < 0) ::_exit(3);
          return port;
        }) {
    EXPECT_TRUE(child_.report()) << "the child holds no port";
  }
  pid_t pid() const { return child_.pid(); }
  std::uint16_t port() const { return child_.report().value_or(0); }
  void Finish() { child_.Release(); }

 private:
  testing_support::HeldChild<std::uint16_t> child_;
};

// Whom the processes a case names are.
enum class Named { kTheHolder, kTheTestAndTheHolder, kTheTest, kNone };

std::vector<std::uint32_t> PidsOf(Named named, pid_t holder) {
  const auto test = static_cast<std::uint32_t>(::getpid());
  switch (named) {
    case Named::kTheHolder: return {static_cast<std::uint32_t>(holder)};
    case Named::kTheTestAndTheHolder: return {test, static_cast<std::uint32_t>(holder)};
    case Named::kTheTest: return {test};
    case Named::kNone: return {};
  }
  return {};
}

// The socket that a datagram to 127.0.0.1 at the port reaches, held by
// another process: the answer tells whether one of the processes named
// holds it; once that process has ended, nobody does.
TEST(PortWait, the_process_that_holds_the_port_is_told_from_every_other) {
  struct Case {
    const char* name;
    std::uint32_t address;  // where the other process binds its socket
    Named named;
    UdpPortHolder holder;
  };
  const std::vector<Case> cases = {
      {"on the loopback address, its holder named", INADDR_LOOPBACK, Named::kTheHolder, UdpPortHolder::kListed},
      {"its holder named among others", INADDR_LOOPBACK, Named::kTheTestAndTheHolder, UdpPortHolder::kListed},
      {"on every address, its holder named", INADDR_ANY, Named::kTheHolder, UdpPortHolder::kListed},
      {"another process's", INADDR_LOOPBACK, Named::kTheTest, UdpPortHolder::kOther},
      {"no process named", INADDR_LOOPBACK, Named::kNone, UdpPortHolder::kOther},
  };
  const auto peers = platform::CreateLinuxLoopbackPeers();
  const auto self = static_cast<std::uint32_t>(::getuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramHoldingChild child(c.address);
    ASSERT_NE(child.port(), 0);
    const std::vector<std::uint32_t> pids = PidsOf(c.named, child.pid());
    EXPECT_EQ(zlv::HolderOfUdpPort(*peers, child.port(), pids, self), c.holder);
    const std::uint16_t port = child.port();
    child.Finish();
    EXPECT_EQ(zlv::HolderOfUdpPort(*peers, port, pids, self), UdpPortHolder::kNobody);
  }
}

// The socket's owner as well as its holder: a process named that holds the
// socket is the agent only when the socket is root's or the asker's (the
// user who runs the tool). A process of another user running a copy of the
// agent's program, stopped or not, holds a socket there that root can see
// among its descriptors, and is still not the agent. The rows that make a
// socket for a user other than the test's own need root.
TEST(PortWait, a_socket_of_a_user_other_than_root_and_the_asker_is_nobody_the_asker_started) {
  const auto self = static_cast<std::uint32_t>(::geteuid());
  const std::uint32_t kNobody = testing_support::kOtherUser;
  const std::uint32_t kAsker = testing_support::kMachineOwnerUser;
  struct Case {
    const char* name;
    std::uint32_t owner;  // who makes the socket
    std::uint32_t asker;  // who runs the tool
    UdpPortHolder holder;
  };
  const std::vector<Case> cases = {
      {"the asker's own (the test's user)", self, self, UdpPortHolder::kListed},
      {"the asker's own (another user than the test's)", kAsker, kAsker, UdpPortHolder::kListed},
      {"root's, asked by another user", 0, kAsker, UdpPortHolder::kListed},
      {"another user's, asked by root", kNobody, 0, UdpPortHolder::kOther},
      {"another user's, asked by a third", kNobody, kAsker, UdpPortHolder::kOther},
      {"the test's user's, asked by another user", self, self + 1, self == 0 ? UdpPortHolder::kListed
                                                                            : UdpPortHolder::kOther},
  };
  const auto peers = platform::CreateLinuxLoopbackPeers();
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != self && self != 0) {
      ++skipped;
      continue;
    }
    DatagramHoldingChild child(INADDR_LOOPBACK, c.owner);
    ASSERT_NE(child.port(), 0);
    const auto answer = peers->UdpPeerOwnerNow({platform::kLoopbackAddress, child.port()},
                                               {platform::kLoopbackAddress, 0});
    ASSERT_TRUE(answer.socket);
    ASSERT_EQ(answer.socket->uid, c.owner) << "the socket is not of the user the row makes it";
    const std::vector<std::uint32_t> pids = {static_cast<std::uint32_t>(child.pid())};
    EXPECT_EQ(zlv::HolderOfUdpPort(*peers, child.port(), pids, c.asker), c.holder);
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " rows make a socket of another user, which needs root";
}

// UDP sockets this process holds while the object lives, as another user's
// would be: half at the port `crowded` on loopback addresses of their own
// (127.11.x.y), half each at a port of its own on 127.12.0.1; an address and
// port that another program holds already is passed over. Empty when the
// descriptor limit cannot be raised for them.
class ManyDatagramSockets {
 public:
  ManyDatagramSockets(int count, std::uint16_t crowded) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      limit.rlim_max = std::max(limit.rlim_max, wanted);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    }
    for (int i = 0; i < count; ++i) {
      std::uint16_t bound = 0;
      const bool atCrowded = i % 2 == 0;
      const std::uint32_t address =
          atCrowded ? 0x7F0B0000u + 1 + static_cast<std::uint32_t>(i / 2) : 0x7F0C0001u;  // 127.11.x.y, 127.12.0.1
      const int fd = BoundDatagramFd(address, atCrowded ? crowded : 0, bound);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~ManyDatagramSockets() {
    for (const int fd : fds_) ::close(fd);
  }
  ManyDatagramSockets(const ManyDatagramSockets&) = delete;
  ManyDatagramSockets& operator=(const ManyDatagramSockets&) = delete;

  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// What the kernel was asked and answered on this thread for one answer.
struct Work {
  std::uint64_t requests = 0;
  std::uint64_t records = 0;
  friend bool operator==(const Work&, const Work&) = default;
};
void PrintTo(const Work& work, std::ostream* out) {
  *out << work.requests << " requests, " << work.records << " records";
}

// One answer at each of the held port (its holder named) and a closed one,
// with what each cost in requests and records.
struct Answers {
  UdpPortHolder held, closed;
  Work heldWork, closedWork;
};

Answers Ask(platform::LoopbackPeers& peers, const DatagramHoldingChild& child, std::uint16_t closed) {
  const std::vector<std::uint32_t> pids = {static_cast<std::uint32_t>(child.pid())};
  Answers answers{};
  const auto asked = [&](std::uint16_t port, Work& work) {
    const platform::SocketDiagnosticsWork before = platform::ThisThreadsSocketDiagnosticsWork();
    const UdpPortHolder holder = zlv::HolderOfUdpPort(peers, port, pids, static_cast<std::uint32_t>(::getuid()));
    const platform::SocketDiagnosticsWork after = platform::ThisThreadsSocketDiagnosticsWork();
    work = {after.requests - before.requests, after.records - before.records};
    return holder;
  };
  answers.held = asked(child.port(), answers.heldWork);
  answers.closed = asked(closed, answers.closedWork);
  return answers;
}

// Beside thousands of sockets, a good share of them at the very port asked
// on other loopback addresses, the answers are the same and the kernel is
// asked and answers exactly as much: one exact lookup brings the one socket
// (a dump at the port would bring every socket there, and a read of
// /proc/net/udp lists them all).
TEST(PortWait, an_answer_costs_the_kernel_the_same_beside_thousands_of_other_sockets) {
  constexpr int kHeld = 3'000;
  const auto peers = platform::CreateLinuxLoopbackPeers();
  DatagramHoldingChild child(INADDR_LOOPBACK);
  ASSERT_NE(child.port(), 0);
  const std::uint16_t closed = testing_support::FreeLoopbackPort(SOCK_DGRAM);
  const Answers alone = Ask(*peers, child, closed);
  EXPECT_EQ(alone.held, UdpPortHolder::kListed);
  EXPECT_EQ(alone.closed, UdpPortHolder::kNobody);
  EXPECT_EQ(alone.heldWork.records, 1u) << "the one socket";
  EXPECT_EQ(alone.closedWork.records, 0u);

  const ManyDatagramSockets many(kHeld, child.port());
  if (many.size() < static_cast<std::size_t>(kHeld) * 9 / 10)
    GTEST_SKIP() << "the descriptor limit cannot be raised, or the host has no ports to spare";
  const Answers beside = Ask(*peers, child, closed);
  EXPECT_EQ(beside.held, UdpPortHolder::kListed);
  EXPECT_EQ(beside.closed, UdpPortHolder::kNobody);
  EXPECT_EQ(beside.heldWork, alone.heldWork);
  EXPECT_EQ(beside.closedWork, alone.closedWork);
}

// The tool as scripts/run starts it: its exit status tells the answer, and
// arguments it cannot take end it with the usage status.
TEST(PortWait, the_tool_tells_its_answer_by_its_exit_status) {
  const std::string tool = std::string(ZLV_BINARY_DIR) + "/tools/udp-port-holder";
  DatagramHoldingChild child(INADDR_LOOPBACK);
  ASSERT_NE(child.port(), 0);
  const std::string port = std::to_string(child.port());
  const std::string holder = std::to_string(child.pid());
  const std::string test = std::to_string(::getpid());
  const std::string closed = std::to_string(testing_support::FreeLoopbackPort(SOCK_DGRAM));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  std::vector<Case> cases = {
      {"its holder named", {port, test, holder}, 0},
      {"another process's", {port, test}, 2},
      {"no socket there", {closed, holder}, 1},
      {"no port", {}, zlv::kPortWaitUsageStatus},
      {"a port that is no number", {"udp", holder}, zlv::kPortWaitUsageStatus},
      {"port 0", {"0", holder}, zlv::kPortWaitUsageStatus},
      {"a pid that is no number", {port, "agent"}, zlv::kPortWaitUsageStatus},
  };
  // Root runs the tool (the test's user when it is root): another user's
  // socket is not its holder's to answer for, though the holder is named.
  std::optional<DatagramHoldingChild> others;
  if (::geteuid() == 0) {
    others.emplace(INADDR_LOOPBACK, testing_support::kOtherUser);
    ASSERT_NE(others->port(), 0);
    cases.push_back({"another user's socket, its holder named",
                     {std::to_string(others->port()), std::to_string(others->pid())}, 2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(testing_support::SpawnTiedToTest({.path = tool.c_str(), .argv = argv.data(), .envp = envp,
                                                .stderrFile = "/dev/null"},
                                               pid),
              0)
        << tool;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

TEST(PortWait, arguments_are_a_port_and_pids_as_decimal_numbers_in_range) {
  struct Case {
    std::vector<const char*> arguments;
    std::optional<zlv::PortWaitArguments> parsed;
  };
  const std::vector<Case> cases = {
      {{"47802"}, zlv::PortWaitArguments{.port = 47802, .pids = {}}},
      {{"47802", "12", "7"}, zlv::PortWaitArguments{.port = 47802, .pids = {12, 7}}},
      {{"1", "2147483647"}, zlv::PortWaitArguments{.port = 1, .pids = {2147483647}}},
      {{"65535", "1"}, zlv::PortWaitArguments{.port = 65535, .pids = {1}}},
      {{}, std::nullopt},
      {{"0"}, std::nullopt},
      {{"65536"}, std::nullopt},
      {{"-1"}, std::nullopt},
      {{"+5"}, std::nullopt},
      {{" 5"}, std::nullopt},
      {{"5x"}, std::nullopt},
      {{""}, std::nullopt},
      {{"5", "0"}, std::nullopt},
      {{"5", "2147483648"}, std::nullopt},
      {{"5", ""}, std::nullopt},
      {{"5", "12 "}, std::nullopt},
      {{"99999999999999999999999"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.arguments) shown += std::string("\"") + a + "\" ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(zlv::ParsePortWaitArguments(c.arguments), c.parsed);
  }
}

}  // namespace
