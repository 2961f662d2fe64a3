// The audit lines of users without a right that are held back: of each
// user's operation, the first command of a window (repeated_lines.h) is
// written in the audit file (audit_file.h) and the further ones of the
// window are counted; the count goes into the audit file in a line of its
// own:
//   "%s\t RepeatedCommands:%llu Command:%s Since:%s User:%s"
// with the stamp, the count, the operation as its first line named it, the
// stamp of the window's first command and the user ("uid %u (%s)" or
// "unknown"). Beyond kHeldCommandWindows windows at once, the further
// commands of every user are counted together in one line without
// "Command:" and with "User:further users".
//
// The login lines of the session programs of a user who is neither root
// nor at the console are held the same way, by the user alone: the first
// of the user's window is written, the further ones counted in
//   "%s\t RepeatedLogins:%llu Since:%s User:%s"
// (beyond kHeldLoginWindows users at once, "User:further users").
//
// A count line goes into the audit file that is open, under LogLock,
// without switching the day files: the count belongs to the day its lines
// came, and the day's file is open until the switch, which writes every
// window out first (WriteAllHeldCommands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/base/peer_lines.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// Windows of held commands at once: a user without a right can run about 25
// operations, so the record names every operation of two such users at once
// and writes at most 64 first lines and 65 count lines a minute (about 13 KB)
// whatever the churn of users and operations.
inline constexpr std::size_t kHeldCommandWindows = 64;
// Windows of held login lines at once: one per user, and the session
// programs of a handful of users log in at once on a shared machine; the
// bound keeps a churn of users to at most 32 first lines and 33 count lines
// a minute (about 4 KB).
inline constexpr std::size_t kHeldLoginWindows = 32;

// ---------------------------------------------------------------------------
// Routines

// Notes a command of `peer` (a user without a right) on `operation` (the
// command's text up to its first ':', compared without regard to case).
// True when it is the first of that user's and operation's window: the
// caller writes its line, and the window's count line names the operation
// as `named`. The counts of the windows that ended are written first. Any
// thread may call, holding LogLock or not.
bool FirstHeldCommand(const RequestPeer& peer, std::u16string_view operation, std::string_view named);
// Notes a login line of a session program of user `uid` (neither root nor
// the console user). True when it is the first of that user's window: the
// caller writes it. The counts of the login windows that ended are written
// first. Any thread may call, holding LogLock or not.
bool FirstHeldLogin(std::uint32_t uid);

// Writes the counts of the windows of commands and logins that have ended
// (with any line of the audit file, and at the main loop's pass: a count
// needs no later line).
void WriteEndedHeldCommands();
// Writes the count of every window of commands and logins, ended or not,
// and forgets them: before the day switch closes the day's audit file, and
// at the agent's stop. Nothing once the files are closed.
void WriteAllHeldCommands();

// Forgets every window without writing its count (a reset).
void ForgetHeldCommands();

}  // namespace zlv
