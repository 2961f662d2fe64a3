// The machine's journal: one line per action taken on the emulated machine
// (suspend, shutdown, monitor off, device switch, task created, ...), in
// <machine>/journal.log. Nothing the suite does ever acts on the real machine;
// tests read the journal to see what it did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends "<facility>: <action>\n" whole (one write on an O_APPEND file, so
// lines of several processes never interleave). Failures are ignored: the
// journal is a record, not a control path.
void Journal(std::string_view facility, std::string_view action);

// The journal's lines, oldest first (tests).
std::vector<std::string> ReadJournal();

}  // namespace platform
