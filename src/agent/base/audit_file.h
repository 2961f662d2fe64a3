// The audit file of the day (logs\ZLVAuditlogs<date>.txt): one line per
// console command, login and logoff, written under LogLock into the file the
// day files opened (day_files.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/base/held_commands.h"
#include "agent/base/peer_lines.h"

namespace zlv {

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
// "Client:". The command of a peer with any right (root, an administrator,
// the console user: RequestPeer::HasAnyRight) is written as it comes, each
// of them. Of a peer without one, the first command of each operation (the
// text up to its first ':', without regard to case) in the peer's window is
// written and the further ones counted (held_commands.h). The count is
// written once the window has ended, with the next line of the audit file or
// at the main loop's next pass, whichever comes first; and, window ended or
// not, before the day's file is closed for a new date and at the agent's
// stop. A held command of a new date switches the day files before it is
// counted, so each count goes into the file of the day its commands came.
// So another user's flood adds two lines a minute for each operation it
// uses, and the file still tells which operations it sent and how many
// times.
void WriteAuditCommand(std::u16string_view text, const RequestPeer& peer);

// The login line (kind 2 above) of the user `name` for a session program
// whose socket the user `uid` owns. Each login of root's and of the console
// user's (IsRootOrConsoleUser) is written as it comes. Of another user, the
// first login of the user's window is written and the further ones counted
// (held_commands.h): the count goes into the audit file as a command's does,
// once the window has ended (with the next line of the file or at the main
// loop's next pass), and before the day's file is closed for a new date and
// at the agent's stop; a held login of a new date switches the day files
// first. So another user's logins, at whatever rate, add two lines a minute.
void WriteAuditLogin(std::u16string_view name, std::uint32_t uid);

// Forgets the windows of other users' commands without writing their counts,
// and the date they were of (a reset).
void ResetHeldAuditCommands();

}  // namespace zlv
