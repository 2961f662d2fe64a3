// The machine's identity as the agent knows it: serial numbers, OS and
// hardware names, the chosen network adapter, the host name and address,
// and the user at the console. Filled at start-up; the agent id, the reports
// to the servers and device control read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/machine/machine_details.h"
#include "agent/machine/system_info.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Process-wide state

// The agent's identity record: filled once at start-up on the main thread
// before any worker thread exists, read-only afterwards.
MachineDetails& TheMachineDetails();

// HostName and HostIP, replaced whole (the system-details request may look
// them up again on its own thread).
HostIdentity CurrentHost();
void SetCurrentHost(const HostIdentity& host);

// CurrentUser: the user of the active console session, written by
// Findusername and by the user-session link; the last writer wins.
std::u16string CurrentUserName();
void SetCurrentUser(std::u16string_view name);

// Clears the record, the host and CurrentUser (tests, a simulated restart).
void ResetMachineIdentityState();

// ---------------------------------------------------------------------------
// Routines (failures go to the agent log; none returns a result)

// Fills `details` (volume serial, the query identity, disk 0, the chosen
// adapter) and the host record. Called once at start, after networking is up.
void GettingMachineDetails(MachineDetails& details);
// Fills DiskSerial and DiskModel from disk 0's identify data; they stay as
// they were when the disk cannot be opened or does not answer.
void GettingHarddiskId(MachineDetails& details);
// Puts the console user's name into `name` and CurrentUser; `name` is left as
// it was when no name is found (the caller clears it).
void Findusername(platform::WideField<256>& name);

// ---------------------------------------------------------------------------
// Pure parts

// The slots of `network` whose adapter is chosen, in the order the choice
// walk takes them (the last one wins). Adapters whose description names
// "VMware", "Microsoft" or "Wireless" are never chosen; a wired adapter is
// chosen when the host address is "127.0.0.1", is its own, or belongs to the
// last wireless adapter passed. A slot that holds no adapter is passed over.
std::vector<int> AdaptersChosen(const NetworkInfo& network, std::string_view hostIp);

// Text of the identify data: `count` words from `first`, each giving its high
// byte first; cut at a NUL, trailing blanks removed (the first character
// always stays), leading blanks kept.
std::u16string IdentifyText(const platform::IdentifyWords& words, std::size_t first, std::size_t count);

}  // namespace zlv
