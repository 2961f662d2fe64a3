// The one agent of a machine: the lock it holds for its life, which tells
// the agent and the service whether it runs where a process's executable
// cannot be told, and how long the service lets it take to end.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/machine.h"

namespace zlv {

// The agent's instance lock: a 0600 file of the agent's user in the machine
// folder (root's, for the agent the service starts), which no other user can
// open, let alone hold.
inline std::filesystem::path AgentInstanceLockFile() { return platform::MachineFolder() / "agent.lock"; }

// How long a starting agent waits for the lock: a look by the service holds
// it for a moment only, a running agent for its whole life.
inline constexpr std::chrono::milliseconds kAgentInstanceLockWait{2'000};

// Once the service has sent its stop word, it waits this long for the agent
// it started to end by itself, and then ends it. The agent's orderly stop
// after "Machine" fits its waits into this window ("User" is answered by
// ending the service first).
inline constexpr std::chrono::milliseconds kAgentEndWait{30'000};

}  // namespace zlv
