// The audit file of the day (logs\ZLVAuditlogs<date>.txt): one line per
// console command, login and logoff, written under LogLock into the file the
// day files opened (day_files.h).
#pragma once

#include <string_view>

namespace zlv {

// One audit line: kind 1 a console command (`text`, more than one character,
// with the console peer), kind 2 the login of the user `text` (empty: the
// user at UserCount), kind 3
// the logoff of CurrentUser (which is then cleared). Other kinds write nothing.
// Control characters of the names and texts are written as blanks.
//
// A command of another user than root or the console user (written while a
// thread serves its request, peer_lines.h) is written when it is the first
// of that user's window (repeated_lines.h); the further ones of the window
// are counted, and the count is written once the window has ended, at the
// next command line of anyone's:
//   "%s\t RepeatedCommands:%llu Since:%s User:%s"
// with the stamp, the count, the stamp of the window's first command and the
// user ("uid %u (%s)", "unknown", or "further users" for the tally of users
// beyond the record's bound). So another user's flood adds two lines a
// minute, and root's and the console user's commands are each written.
void WriteAuditEntry(std::u16string_view text, int kind);

// Forgets the windows of other users' commands without writing their counts
// (a reset).
void ResetHeldAuditCommands();

}  // namespace zlv
