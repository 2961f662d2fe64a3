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
void WriteAuditEntry(std::u16string_view text, int kind);

}  // namespace zlv
