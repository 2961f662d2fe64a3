// Who stands at the agent's end of the suite's loopback links. The agent runs
// as root or as the user who owns the machine folder (who set the machine up
// and runs its programs); a socket of any other user on the agent's port or
// address is not the agent. The request port's clients (the console, the
// service's stop request, the diagnostic program) send nothing to such a
// socket, and the companion sends nothing to one and takes no command or
// answer from one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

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

// For a datagram between the datagram socket `own` and the agent's port at
// `agent`: none when the kernel says the socket there, the one that takes
// what `own` sends to that port, belongs to the agent's user (IsAgentUser);
// otherwise the line that the session program writes to its log before it
// sends nothing there. Before its first send `own` has no port yet, and the
// socket found is the one that takes datagrams from any sender. An owner that
// cannot be found (nothing bound there, the lookup fails) is no agent.
std::optional<std::string> RefusedAgentDatagramEnd(const platform::Socket& own, const platform::Endpoint& agent);

// How a socket holds one of the agent's ports.
enum class PortHold {
  kListening,  // the request port
  kDatagram,   // the session link's port
};

// Beside the agent's failure to take its port `port` on 127.0.0.1 (given as
// `portText`, as the settings hold it): the error line that names whose
// socket holds it, "Port 5000 is held by a listening socket of uid 65534
// (nobody)", or "... by a datagram socket of ...". Nothing when the kernel
// names no owner there.
void LogPortHolder(PortHold hold, std::uint16_t port, std::string_view portText);

}  // namespace zlv
