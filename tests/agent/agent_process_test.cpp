// The harness of the process tests: a program it starts is talked to only
// once the kernel names the program's own process as the holder of its
// ports; a start whose ports another program holds is given up and made
// again on new ports, from the folders as they stood.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_process.h"
#include "support/folder_snapshot.h"
#include "support/loopback.h"
#include "support/port_holder.h"
#include "support/replies.h"
#include "support/test_child.h"
#include "support/test_env.h"

namespace testing_support {
void PrintTo(PortHolder holder, std::ostream* out) {
  *out << (holder == PortHolder::kNobody ? "kNobody" : holder == PortHolder::kOurs ? "kOurs" : "kOther");
}
}  // namespace testing_support

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::ClosedLoopbackPort;
using testing_support::PortHolder;
using testing_support::ProgramPorts;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// A child process that holds a listening TCP socket or a bound UDP socket
// of 127.0.0.1 until it is let go.
class HoldingChild {
 public:
  explicit HoldingChild(int type)
      : child_([type] {
          std::uint16_t port = 0;
          if (type == SOCK_DGRAM) {
            ClosedLoopbackPort datagrams(SOCK_DGRAM);
            datagrams.LeaveOpen();
            port = datagrams.port();
          } else if (testing_support::LoopbackListenerFd(port) < 0) {
            ::_exit(3);
          }
          return port;
        }) {
    EXPECT_TRUE(child_.report()) << "the child holds no port";
  }

  pid_t pid() const { return child_.pid(); }
  std::uint16_t port() const { return child_.report().value_or(0); }
  // Lets the child end and waits for it.
  void Finish() { child_.Release(); }

 private:
  testing_support::HeldChild<std::uint16_t> child_;
};

TEST(PortHolder, the_kernel_names_the_process_that_holds_a_listener_or_a_datagram_port) {
  struct Case {
    const char* what;
    int type;
    std::function<PortHolder(std::uint16_t, pid_t)> holder;
  };
  const std::vector<Case> cases = {
      {"a listener", SOCK_STREAM, testing_support::ListenerHolder},
      {"a datagram socket", SOCK_DGRAM, testing_support::DatagramHolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingChild child(c.type);
    ASSERT_NE(child.port(), 0);
    EXPECT_EQ(c.holder(child.port(), child.pid()), PortHolder::kOurs);
    // Seen from any other process, and from no process at all, it is another's.
    EXPECT_EQ(c.holder(child.port(), ::getpid()), PortHolder::kOther);
    EXPECT_EQ(c.holder(child.port(), 0), PortHolder::kOther);
    const std::uint16_t port = child.port();
    child.Finish();
    EXPECT_EQ(c.holder(port, ::getpid()), PortHolder::kNobody);
  }
  // A socket bound at the port without listening holds no listener.
  const ClosedLoopbackPort closed(SOCK_STREAM);
  EXPECT_EQ(testing_support::ListenerHolder(closed.port(), ::getpid()), PortHolder::kNobody);
}

// UDP sockets this process holds on the loopback network while the object
// lives: each at a port of its own (bound at port 0), or all at one port
// (each asking for the address again, SO_REUSEADDR). Empty when the
// descriptor limit cannot be raised for them.
class ManyDatagramSockets {
 public:
  ManyDatagramSockets(int count, bool onePort) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      limit.rlim_max = std::max(limit.rlim_max, wanted);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    }
    std::uint16_t port = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      const int on = 1;
      if (onePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      socklen_t length = sizeof address;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        break;
      if (onePort) port = ntohs(address.sin_port);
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

// The harness asks about its own port only: a host whose UDP table holds
// thousands of sockets (more than a dump of it may walk) still has its
// ports' holders named, as the process tests need while another user holds
// them.
TEST(PortHolder, a_datagram_ports_holder_is_named_beside_thousands_of_other_sockets) {
  constexpr int kHeld = 3'000;
  for (const bool onePort : {false, true}) {
    SCOPED_TRACE(onePort ? "all at one port" : "each at a port of its own");
    const ManyDatagramSockets many(kHeld, onePort);
    if (many.size() < static_cast<std::size_t>(kHeld)) GTEST_SKIP() << "the descriptor limit cannot be raised";
    HoldingChild child(SOCK_DGRAM);
    ASSERT_NE(child.port(), 0);
    EXPECT_EQ(testing_support::DatagramHolder(child.port(), child.pid()), PortHolder::kOurs);
    EXPECT_EQ(testing_support::DatagramHolder(child.port(), ::getpid()), PortHolder::kOther);
    EXPECT_EQ(testing_support::ProgramPortsHolder({.udp = child.port()}, child.pid()), PortHolder::kOurs);
    const std::uint16_t port = child.port();
    child.Finish();
    EXPECT_EQ(testing_support::DatagramHolder(port, ::getpid()), PortHolder::kNobody);
  }
}

TEST(PortHolder, a_program_holds_its_ports_only_when_it_holds_both) {
  std::uint16_t tcp = 0;
  const int listener = testing_support::LoopbackListenerFd(tcp);
  ASSERT_GE(listener, 0);
  const ClosedLoopbackPort datagrams(SOCK_DGRAM);
  const std::uint16_t udp = datagrams.port();
  HoldingChild otherListener(SOCK_STREAM);
  HoldingChild otherDatagrams(SOCK_DGRAM);
  const ClosedLoopbackPort nothingListens(SOCK_STREAM);
  struct Case {
    const char* what;
    ProgramPorts ports;
    PortHolder holder;
  };
  const std::vector<Case> cases = {
      {"both ours", {.tcp = tcp, .udp = udp}, PortHolder::kOurs},
      {"the listener another's", {.tcp = otherListener.port(), .udp = udp}, PortHolder::kOther},
      {"the datagram port another's", {.tcp = tcp, .udp = otherDatagrams.port()}, PortHolder::kOther},
      {"no listener yet", {.tcp = nothingListens.port(), .udp = udp}, PortHolder::kNobody},
      {"no listener yet, the datagram port another's",
       {.tcp = nothingListens.port(), .udp = otherDatagrams.port()},
       PortHolder::kOther},
      {"only a listener named", {.tcp = tcp}, PortHolder::kOurs},
      {"only a datagram port named", {.udp = udp}, PortHolder::kOurs},
  };
  for (const Case& c : cases) EXPECT_EQ(testing_support::ProgramPortsHolder(c.ports, ::getpid()), c.holder) << c.what;
  ::close(listener);
}

TEST(ClosedLoopbackPort, refuses_connections_and_keeps_other_binds_off_its_port) {
  const ClosedLoopbackPort tcp(SOCK_STREAM);
  ASSERT_NE(tcp.port(), 0);
  platform::Socket client;
  EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, tcp.port()}, client), platform::kSocketConnectionRefused);
  // A server that asks for its port at once (SO_REUSEADDR, as the agent's
  // request server does) cannot bind it, nor a second closed port.
  platform::Socket server;
  ASSERT_EQ(platform::CreateTcpSocket(server), platform::kErrorSuccess);
  ASSERT_EQ(platform::SetReuseAddress(server), platform::kErrorSuccess);
  EXPECT_EQ(platform::Bind(server, {platform::kLoopbackAddress, tcp.port()}), platform::kSocketAddressInUse);
  EXPECT_EQ(ClosedLoopbackPort(SOCK_STREAM, tcp.port()).port(), 0);

  // A datagram socket that joins a port group (SO_REUSEPORT, as the session
  // link's sockets do) cannot bind a closed datagram port either.
  const ClosedLoopbackPort udp(SOCK_DGRAM);
  ASSERT_NE(udp.port(), 0);
  platform::Socket link;
  ASSERT_EQ(platform::CreateUdpSocket(link), platform::kErrorSuccess);
  ASSERT_EQ(platform::SetReusePort(link), platform::kErrorSuccess);
  EXPECT_EQ(platform::Bind(link, {platform::kLoopbackAddress, udp.port()}), platform::kSocketAddressInUse);
}

TEST(HostPorts, the_ports_of_a_host_settings_text_are_replaced_only_where_the_old_numbers_stand) {
  const std::string text = "<Hostsettings><TCPPort>47801</TCPPort><UDPPort>47802</UDPPort></Hostsettings>";
  struct Case {
    const char* what;
    ProgramPorts old;
    bool replaced;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"both", {47801, 47802}, true, "<Hostsettings><TCPPort>5000</TCPPort><UDPPort>5001</UDPPort></Hostsettings>"},
      {"the request port only", {47801, 0}, true,
       "<Hostsettings><TCPPort>5000</TCPPort><UDPPort>47802</UDPPort></Hostsettings>"},
      {"another request port", {47800, 47802}, false, text},
      {"another link port", {47801, 4780}, false, text},
  };
  for (const Case& c : cases) {
    std::string changed = text;
    EXPECT_EQ(testing_support::ReplaceHostPorts(changed, c.old, {5000, 5001}), c.replaced) << c.what;
    EXPECT_EQ(changed, c.after) << c.what;
  }
}

TEST(HostPorts, a_failed_bind_of_the_link_counts_only_in_the_latest_run_of_the_log) {
  const std::string first = "Infor 08:00:00\tInfoS:Main\r\nError 08:00:01\tErrorNo:71\tCode:10048\r\n";
  const std::string second = "Infor 08:01:00\tInfoS:Main\r\nInfor 08:01:01\tInfoS:IdleTrack\r\n";
  struct Case {
    const char* what;
    std::string log;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"in the only run", first, true},
      {"in an earlier run", first + second, false},
      {"in the latest of two", second + first, true},
      {"a line that only names it", "Infor 08:00:00\tInfoS:Main\r\nInfor 08:00:01\tport ErrorNo:71 seen\r\n", false},
      {"no log", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(testing_support::DatagramBindFailed(c.log), c.failed) << c.what;
}

TEST(FolderSnapshot, puts_back_what_stood_and_removes_what_was_made_leaving_kept_entries_alone) {
  testing_support::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  WriteFileBytes(folder / "conf" / "a.xml", "a");
  WriteFileBytes(folder / "conf" / "b.xml", "b");
  WriteFileBytes(folder / "logs" / "log.txt", "first line\n");
  WriteFileBytes(folder / "was-a-file", "file");
  WriteFileBytes(folder / "held-clock", "08:00");
  fs::create_directories(folder / "empty");
  fs::create_directories(folder / "pipe");
  // A socket (a pipe of a program that ran before) cannot be copied: it stays.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (folder / "pipe" / "socket").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(socket);

  const testing_support::FolderSnapshot snapshot(folder, {"held-clock"});
  WriteFileBytes(folder / "conf" / "a.xml", "changed");
  fs::remove(folder / "conf" / "b.xml");
  WriteFileBytes(folder / "conf" / "c.xml", "made");
  WriteFileBytes(folder / "logs" / "log.txt", "first line\nsecond line\n");
  fs::remove_all(folder / "empty");
  WriteFileBytes(folder / "made" / "deep" / "file", "made");
  fs::remove(folder / "was-a-file");
  WriteFileBytes(folder / "was-a-file" / "inside", "made");
  WriteFileBytes(folder / "held-clock", "09:00");

  ASSERT_TRUE(snapshot.Restore());
  EXPECT_EQ(ReadFileBytes(folder / "conf" / "a.xml"), "a");
  EXPECT_EQ(ReadFileBytes(folder / "conf" / "b.xml"), "b");
  EXPECT_FALSE(fs::exists(folder / "conf" / "c.xml"));
  EXPECT_EQ(ReadFileBytes(folder / "logs" / "log.txt"), "first line\n");
  EXPECT_TRUE(fs::is_directory(folder / "empty"));
  EXPECT_FALSE(fs::exists(folder / "made"));
  EXPECT_EQ(ReadFileBytes(folder / "was-a-file"), "file");
  EXPECT_TRUE(fs::is_socket(folder / "pipe" / "socket"));
  EXPECT_EQ(ReadFileBytes(folder / "held-clock"), "09:00");
}

// The ports that the agent's next start tries, as its install names them.
ProgramPorts PlannedPorts(const AgentProcess& agent) {
  const std::string text = ReadFileBytes(agent.install() / "conf" / "hconfig.xml");
  const auto number = [&](const std::string& element) {
    const std::size_t at = text.find("<" + element + ">");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + element.size() + 2));
  };
  return {.tcp = static_cast<std::uint16_t>(number("TCPPort")), .udp = static_cast<std::uint16_t>(number("UDPPort"))};
}

TEST(AgentProcess, a_port_another_program_holds_is_given_up_and_the_agent_starts_again_on_new_ones) {
  ASSERT_TRUE(fs::exists(testing_support::kAgent));
  enum class Squatter { kListener, kBoundOnly, kDatagrams };
  struct Case {
    const char* what;
    Squatter squatter;
  };
  const std::vector<Case> cases = {
      // The harness sees the listener is not the agent's.
      {"a listener on the request port", Squatter::kListener},
      // The agent's bind fails and it ends.
      {"a socket bound at the request port", Squatter::kBoundOnly},
      // The session link's bind fails and the agent runs on without it.
      {"a socket bound at the session link's port", Squatter::kDatagrams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentProcess agent;
    const ProgramPorts planned = PlannedPorts(agent);
    std::uint16_t port = c.squatter == Squatter::kDatagrams ? planned.udp : planned.tcp;
    // (Should another program have taken the port first, it is the squatter.)
    int squatter = -1;
    std::optional<ClosedLoopbackPort> bound;
    if (c.squatter == Squatter::kListener) {
      squatter = testing_support::LoopbackListenerFd(port, port);
    } else {
      bound.emplace(c.squatter == Squatter::kDatagrams ? SOCK_DGRAM : SOCK_STREAM, port);
    }

    ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();
    if (c.squatter == Squatter::kDatagrams) {
      EXPECT_NE(agent.udpPort(), planned.udp);
    } else {
      EXPECT_NE(agent.port(), planned.tcp);
    }
    EXPECT_EQ(testing_support::ListenerHolder(agent.port(), agent.pid()), PortHolder::kOurs);
    EXPECT_EQ(testing_support::DatagramHolder(agent.udpPort(), agent.pid()), PortHolder::kOurs);
    EXPECT_TRUE(AgentProcess::Eventually([&] {
      return testing_support::Exchange(agent.port(), testing_support::RequestXml("GetSystemstatus")).has_value();
    })) << agent.Log();
    if (squatter >= 0) {
      EXPECT_FALSE(testing_support::ConnectionWaiting(squatter)) << "a request went to the other program";
      ::close(squatter);
    }
    // The folders were put back before the new start: its log is the only one.
    const std::string log = agent.Log();
    EXPECT_EQ(log.find("\tInfoS:Main\r\n"), log.rfind("\tInfoS:Main\r\n")) << log;
    EXPECT_EQ(log.find("ErrorNo:71"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to bind"), std::string::npos) << log;
    agent.Signal(SIGTERM);
    EXPECT_NE(agent.WaitForEnd(), -1);
  }
}

TEST(AgentProcess, a_port_is_known_only_once_the_agent_holds_it) {
  AgentProcess agent;
  EXPECT_NONFATAL_FAILURE(static_cast<void>(agent.port()), "ask after Start");
  EXPECT_NONFATAL_FAILURE(static_cast<void>(agent.udpPort()), "ask after Start");
  ASSERT_TRUE(agent.KeepPortsClosed());
  EXPECT_EQ(PlannedPorts(agent), (ProgramPorts{.tcp = agent.port(), .udp = agent.udpPort()}));
  platform::Socket client;
  EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, agent.port()}, client),
            platform::kSocketConnectionRefused);
}

}  // namespace
