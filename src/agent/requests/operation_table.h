// The operation table of the request server: 52 operation names in a fixed
// order (an operation's index is its place), each with the routine that
// serves it and the rule of its audit line. LookupOperation finds a name
// without regard to case and counts the request as user activity.
// The table is the one place that names the routine of each operation.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/base/peer_lines.h"
#include "agent/requests/operation_call.h"
#include "agent/requests/request_connection.h"
#include "common/reply_envelope.h"
#include "platform/net.h"

namespace zlv {

inline constexpr std::size_t kOperationCount = 52;
// The two operations that do not count as console activity.
inline constexpr int kGetBatteryInfoIndex = 8;
inline constexpr int kPauseStatusIndex = 15;

// What an operation gets of its exchange.

// The audit line of an operation (kind 1, written after the reply unless the
// operation writes its own).
enum class AuditRule {
  kOperation,                // the operation name
  kWithActiveScheme,         // "%s:%s": the operation and the active scheme
  kWithParameterOnSuccess,   // "%s:%s": the operation and the scheme or policy it named; success only
  kWithAppliedScheme,        // "%s:%s": as above, only when a scheme was applied (not the active one again)
  kWithDetailsNameOnSuccess, // "%s:%s": the operation and the first child of `details`; success only
  kByOperation,              // the operation writes its own line (before acting, or under LogLock)
};

// Who may ask for an operation. Every local client may ask for information;
// what changes the machine's settings, acts on its power or stops the agent
// comes from the people who run the machine.
// An entry that names no right gets the first, kMachineUser: a forgotten
// column refuses, never opens.
enum class Right {
  kMachineUser,    // root, an administrator of the machine, or the console session's user
  kAnyLocal,       // any client the server serves
  kAdministrator,  // root or an administrator of the machine
};

struct OperationEntry {
  std::string_view name;
  OperationHandler handler;
  AuditRule audit;
  Right right;
};

// The whole table (tests; the dispatch finds its entry through LookupOperation).
const std::array<OperationEntry, kOperationCount>& OperationTable();

// The index of `name` in the table (compared without regard to case), or -1.
// "#105\tCode:%s" on an exception.
int LookupOperation(std::u16string_view name);

// An operation the peer had the right to run, other than GetBatteryInfo and
// PauseStatus, records console activity when the peer's address
// (RequestPeer::address) is 127.0.0.1 or HostIP and its socket is root's or
// the console user's:
// another user's requests, which may read as often as they like, never
// keep the console user's session from its idle actions.
// "#105\tCode:%s" on an exception.
void RecordActivityOfOperation(int index, const RequestPeer& peer);

// The user is active at the console: the idle actions are re-armed, UserActive
// is set, and a running idle phase ends in the events file.
void RecordConsoleActivity();

// Looks the request's operation up and runs it: an unknown name is answered
// "Query Message Mismatch" without audit line, a peer without the
// operation's right "Authentication Failed" with its line (LogRefusedRequest)
// but without audit line or console activity; otherwise the console
// activity, the operation's routine, its reply (a failure for an empty one)
// and the connection's close, then its audit line. An operation that answered by itself keeps its connection
// until the caller closes it, after the audit line.
void RunRequest(OperationCall& call);

// Whether the user owning the peer's socket holds `right`; an owner that
// cannot be found holds only kAnyLocal.
bool PeerHasRight(const RequestPeer& peer, Right right);

// True when `reply` is a reply whose status is "Success".
bool IsSuccessReply(std::u16string_view reply);

}  // namespace zlv
