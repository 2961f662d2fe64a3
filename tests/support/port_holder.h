// Who holds a port of 127.0.0.1, as the kernel names it. A harness that
// starts one of the suite's programs on ports of its own talks to it only
// once the program's own process holds them: a port found free (bound at
// port 0 and let go) is free only at that moment, and a test started at the
// same time may be handed the same number, so the program that answers
// there may be another test's. Plain host calls and the kernel's socket
// diagnostics only (no test framework): the soak driver uses it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// A port of 127.0.0.1 for `type` (SOCK_STREAM or SOCK_DGRAM) that nothing is
// bound to now: the kernel's pick for a bind at port 0, let go at once.
// Nothing holds it for the caller; 0 when the host refuses. A UDP one is an
// UnsharedUdpPort's: no socket holds it on any address.
std::uint16_t FreeLoopbackPort(int type);

// A UDP port that no socket holds on any address, IPv4 or IPv6, bound by
// this process while the object lives: the kernel's pick for a bind of the
// dual-stack wildcard [::] (0.0.0.0 where the host has no IPv6) at port 0
// without SO_REUSEADDR, a bind that no socket at that port on any address
// could share (when other users hold every port of the host's ephemeral
// range on some address, a port outside it, tried at random). The kernel's
// pick for one address alone may be a port that other users hold on every
// other address (127.11.0.1, say), or on that very address with
// SO_REUSEADDR when the test's socket sets it too; a test that binds
// sockets of its own there (a program and its sharers), or looks for
// nothing at a port, would meet theirs. Release lets the port go for the
// test's own sockets, which bind it at once: only a bind in that instant
// can come between.
class UnsharedUdpPort {
 public:
  UnsharedUdpPort();
  ~UnsharedUdpPort();
  UnsharedUdpPort(const UnsharedUdpPort&) = delete;
  UnsharedUdpPort& operator=(const UnsharedUdpPort&) = delete;

  // 0 when the host refuses.
  std::uint16_t port() const { return port_; }
  // Closes the socket; the port stays known.
  void Release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port of 127.0.0.1 that this process holds bound, without listening,
// while the object lives: a TCP connection there is refused, a datagram
// there is read by nobody, and no other program can bind it meanwhile (the
// socket sets no SO_REUSEADDR, which a bind beside it would need). For a
// test that wants a port where nothing answers, and for a harness whose
// program is not started.
class ClosedLoopbackPort {
 public:
  // Binds `port` for `type` (SOCK_STREAM or SOCK_DGRAM); a `port` of 0: one
  // the kernel picks. port() is 0 when the port is held already.
  explicit ClosedLoopbackPort(int type, std::uint16_t port = 0);
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

  std::uint16_t port() const { return port_; }
  // The socket stays open when the object ends, until the process does (a
  // child that holds the port for its test).
  void LeaveOpen() { fd_ = -1; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

enum class PortHolder {
  kNobody,  // nothing is there (yet)
  kOurs,    // the process named holds it, and no other process does
  kOther,   // another process holds it
};

// The socket listening where a TCP connection to 127.0.0.1:`port` goes
// (bound to that address or to every address): whether process `pid` holds
// it. A `pid` of 0 names no process: a listener there is another's.
PortHolder ListenerHolder(std::uint16_t port, pid_t pid);

// The UDP socket that a datagram to `port` of 127.0.0.1 reaches (bound to
// that address or to every address), as the kernel's exact lookup names it:
// kOurs when `pid` holds it, kOther when another process does. One lookup,
// whatever other users hold.
PortHolder DatagramHolder(std::uint16_t port, pid_t pid);

// A program's ports: the request port it listens on and the session link's
// port it binds; 0 is not looked at.
struct ProgramPorts {
  std::uint16_t tcp = 0;
  std::uint16_t udp = 0;
  friend bool operator==(const ProgramPorts&, const ProgramPorts&) = default;
};

// Both of a program's ports at once: kOurs when `pid` holds every one named,
// kOther as soon as another process holds one, kNobody otherwise.
PortHolder ProgramPortsHolder(const ProgramPorts& ports, pid_t pid);

// Two fresh ports from FreeLoopbackPort, neither equal to one of `old`'s:
// where a program starts again after its ports turned out taken.
ProgramPorts FreshProgramPorts(const ProgramPorts& old = {});

// Puts `ports` in place of `old` in the text of an hconfig.xml
// ("<TCPPort>n</TCPPort>", "<UDPPort>n</UDPPort>"; a port of 0 in `old`:
// the element is left as it is). False when `text` does not hold an element
// with the old number; `text` is unchanged then.
bool ReplaceHostPorts(std::string& text, const ProgramPorts& old, const ProgramPorts& ports);

// How many starts a harness makes before it gives up: each new pair of
// ports is taken by another program only by a rare chance, so more than a
// couple in a row means something else is wrong.
inline constexpr int kPortTries = 5;

// The part of an agent's log written by its latest run: the text after the
// last "InfoS:Main" line (the whole log when it has none).
std::string_view LatestAgentRun(std::string_view log);

// Whether the latest run of an agent logged a failed bind of its session
// link's port ("ErrorNo:71"): another socket held it at that moment, and the
// agent tries again only on its own clock.
bool DatagramBindFailed(std::string_view log);

}  // namespace testing_support
