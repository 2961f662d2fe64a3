// The events reply: the lines of a day's events file for the console's
// report of that day, and for today the running day's two energy counters.
//
//   details: line_1 ... line_n   each "#" line of dat\ZLVEvents<fordate>.txt,
//                                with its line end, in file order
//            line_n+1, line_n+2  today only: "Pwrcon # " and "Pwrsav # " with
//                                the two lines of conf\ZLVSaving.txt
//
// `fordate` (the request's Parameter) is "%02d%02d%04d" (month, day, year) or
// "%02d%02d" (that day of the current year).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/reply_envelope.h"
#include "platform/clock.h"

namespace zlv {

inline constexpr std::u16string_view kReasonFileNotAvailable = u"File Not Available";

// The pieces a text file gives when read as text (line ends "\r\n" read as
// "\n") into a buffer of `bufferBytes`: each ends after a line end or when
// bufferBytes - 1 bytes are taken.
std::vector<std::string> TextFilePieces(std::string_view bytes, std::size_t bufferBytes);

// True when `fordate` names the day of `now`: equal, without regard to case,
// to its "%02d%02d" or "%02d%02d%04d".
bool FordateIsToday(std::u16string_view fordate, const platform::LocalTime& now);

// The events reply for the request's `fordate`; with `today` 1 also the two
// counters. A `fordate` that is not four or eight digits, or a day without a
// file, gives the failure "File Not Available" (no file is opened for a
// refused `fordate`). The reply is as long as the day's lines need. `reply` is
// left as it was when the document cannot be made; "#44\tCode:catch" on an
// exception.
void CreateEventsFileXml(std::u16string& reply, const ConsoleRequest& request, int today);

// GetZLVEvents. For today the agent's events file is closed while the reply
// is made and opened again for appending before the reply is returned, all
// under LogLock, so that no events line or counter is written meanwhile and
// the lock is free before anything is sent.
std::u16string HandleGetZLVEvents(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
