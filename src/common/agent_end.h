// Who stands at the agent's end of the suite's loopback links. The agent runs
// as root or as the user who owns the machine folder (who set the machine up
// and runs its programs); a socket of any other user on the agent's port or
// address is not the agent. The request port's clients (the console, the
// service's stop request, the diagnostic program) send nothing to such a
// socket, and the companion sends nothing to one and takes no command or
// answer from one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sender_attribution.h"

namespace zlv {

// Whether `uid` may speak as the agent: root, or the owner of the machine
// folder (false for every other user when the folder cannot be looked at).
bool IsAgentUser(std::uint32_t uid);

// A user as the log lines name one: "uid 65534 (nobody)", or "uid 4242" for
// a user the host has no name for.
std::string DescribeUser(std::uint32_t uid);

// For a connection just made to the agent's request port at `server`,
// before anything is sent on it: none when the kernel says the server's end
// (the socket that accepted it, or the listener it waits at) belongs to the
// agent's user (IsAgentUser); otherwise the one line that the client writes
// to its log before it closes the connection and fails as when no agent
// listens. An owner that cannot be found (the lookup fails, the socket is
// gone) is no agent.
std::optional<std::string> RefusedAgentEnd(const platform::Socket& connected, const platform::Endpoint& server);

// The agent's datagram port as the session program judges what comes from
// it, by the rule the agent judges its programs' ports with
// (sender_attribution.h): a datagram from the agent's address and port is
// the agent's only when
// - the socket that takes what the program sends there is of the agent's
//   user (IsAgentUser), and no other socket could have sent it: the port is
//   held on every address by the agent's user's sockets alone (its group,
//   SO_REUSEPORT, which only that user can join, counts as one), none of
//   which lets another bind beside it (CheckPortSharing); a socket bound to
//   the agent's address alone leaves the port free on every other address,
//   where another user's socket may bind and send naming the agent's address
//   as its source;
// - and a look made before the datagram came already named the agent's
//   sockets there, which are still there after it: a port outlives its
//   program, and another user's socket may hold it while the agent restarts.
//   "Before it came" is told by marks, as the agent tells it: each look's
//   end, and each time the socket was found empty (a receive that found
//   nothing, or the look after a look before a send).
// A port found shared stays so for kUdpSharedPortTime, and one found the
// agent's alone is looked at again by a dump only after kUdpLonePortTime:
// what another user sends from a shared port costs a lookup each.
// Any thread may call it.
class AgentPortWatch {
 public:
  explicit AgentPortWatch(platform::Clock& clock) : clock_(clock) {}

  // Before a datagram leaves `own` for `agent`: none when the kernel says the
  // socket there, the one that takes what `own` sends to that port, belongs
  // to the agent's user (IsAgentUser); otherwise the line that the session
  // program writes to its log before it sends nothing there. An owner that
  // cannot be found (nothing bound there, the lookup fails) is no agent.
  // When the port is the agent's alone, the look goes on its run of looks,
  // and `own` found empty after it marks what comes later (the answer) as
  // having come after it.
  std::optional<std::string> BeforeSend(const platform::Socket& own, const platform::Endpoint& agent);

  // The reader's marks: the last time its socket was found empty, to be
  // read before each receive (what that receive takes came after it); a
  // mark taken before a receive, and that receive found nothing.
  std::uint64_t EmptySince() const { return empty_.load(); }
  std::uint64_t Mark() { return marks_.fetch_add(1) + 1; }
  void FoundEmpty(std::uint64_t markBefore);

  // Whether a datagram from `from`, read on `own` after the socket was last
  // found empty at `emptyBefore`, is the agent's (above).
  bool FromAgent(const platform::Socket& own, const platform::Endpoint& from, std::uint64_t emptyBefore);

 private:
  struct Look {
    std::optional<platform::SocketOwner> socket;  // the one that takes what `own` sends there
    bool alone = false;                          // the agent's user's, and its group alone holds the port
    std::uint64_t since = 0;                     // with alone: the run's start
  };
  // Looks at the agent's port from `own`; an alone port goes on the run.
  Look LookAt(const platform::Socket& own, const platform::Endpoint& agent);

  platform::Clock& clock_;
  std::atomic<std::uint64_t> marks_{0};
  std::atomic<std::uint64_t> empty_{0};
  std::mutex mutex_;  // guards what follows
  std::uint64_t sharedUntil_ = 0;             // tick: the port found shared, until then
  std::uint64_t loneUntil_ = 0;               // tick: the last dump's group holds, until then
  std::vector<std::uint64_t> lone_;           // the sockets of the group the last dump found
  std::vector<std::uint64_t> runSockets_;     // the group's sockets as the run's latest look found them
  std::uint64_t runSince_ = 0;                // end mark of the run's first look; 0: none
};

// How a socket holds one of the agent's ports.
enum class PortHold {
  kListening,  // the request port
  kDatagram,   // the session link's port
};

// Beside the agent's failure to take its port `port` (given as `portText`,
// as the settings hold it): the error line that names whose socket holds it,
// "Port 5000 is held by a listening socket of uid 65534 (nobody)", or "...
// by a datagram socket of ...". The listening port is 127.0.0.1's; the
// datagram port is held by a socket at it on any address, as the link binds
// it on every address. Nothing when the kernel names no owner there.
void LogPortHolder(PortHold hold, std::uint16_t port, std::string_view portText);

}  // namespace zlv
