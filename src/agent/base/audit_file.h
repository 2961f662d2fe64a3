// The audit file of the day (logs\ZLVAuditlogs<date>.txt): one line per
// console command, login and logoff, written under LogLock into the file the
// day files opened (day_files.h).
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/base/peer_lines.h"

namespace zlv {

// Windows of held commands at once: a user without a right can run about 25
// operations, so the record names every operation of two such users at once
// and writes at most 64 first lines and 65 count lines a minute (about 13 KB)
// whatever the churn of users and operations.
inline constexpr std::size_t kHeldCommandWindows = 64;

// One audit line of the agent's own (its scheduler's commands, the session
// programs' logins and logoffs), written as it comes: kind 1 a command
// (`text`, more than one character) with an empty "Client:" (no console
// asked for it), kind 2 the login of the user `text` (empty: the user at
// UserCount), kind 3 the logoff of CurrentUser (which is then cleared).
// Other kinds write nothing. Control characters of the names and texts are
// written as blanks.
void WriteAuditEntry(std::u16string_view text, int kind);

// The audit line of a console command (kind 1 above) that a request of
// `peer` asked for, naming the peer's address (RequestPeer::address) after
// "Client:". The command of a peer with any right (root, an
// administrator, the console user: RequestPeer::HasAnyRight) is written as
// it comes, each of them. Of a peer without one, the first command of each
// operation (the text up to its first ':', without regard to case) in the
// peer's window (repeated_lines.h) is written; the further ones of that
// operation in the window are counted, and the count is written once the
// window has ended, at the next command line of anyone's:
//   "%s\t RepeatedCommands:%llu Command:%s Since:%s User:%s"
// with the stamp, the count, the operation as its first line named it, the
// stamp of the window's first command and the user ("uid %u (%s)" or
// "unknown"). Beyond kHeldCommandWindows windows at once, the further
// commands of every user are counted together in one line without
// "Command:" and with "User:further users". So another user's flood adds two
// lines a minute for each operation it uses, and the file still tells which
// operations it sent.
void WriteAuditCommand(std::u16string_view text, const RequestPeer& peer);

// Forgets the windows of other users' commands without writing their counts
// (a reset).
void ResetHeldAuditCommands();

}  // namespace zlv
