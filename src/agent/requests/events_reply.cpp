/*
 * Answers the console's request for one day's events by reading that day's text file, cutting it
 * into buffer-sized pieces and sending those that hold a "#" as numbered children.
 * HandleGetZLVEvents separates today from other days: another day is read without a lock, while
 * today's file is closed, read and reopened under LogLock. Both paths go through
 * CreateEventsFileXml, which leaves the reply empty when no document could be made, and
 * ReplyOrMismatch then receives that empty text.
 */
#include "agent/requests/events_reply.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/base/status_replies.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/host_files.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr const char* kWriterCatch = "#44\tCode:%s";
// The line buffers of the two files: 100 bytes for an events line, 60 for a counter.
constexpr std::size_t kEventsLineBuffer = 100;
constexpr std::size_t kCounterLineBuffer = 60;
// The two forms of `fordate`: month and day, and month, day and year.
constexpr std::size_t kMonthDayDigits = 4;
constexpr std::size_t kFullDateDigits = 8;

// "0305" passes and "3/5" does not. The calendar is not checked, so "1399" passes too and the file
// lookup decides.
bool IsDayName(std::u16string_view fordate) {
  if (fordate.size() != kMonthDayDigits && fordate.size() != kFullDateDigits) return false;
  for (char16_t c : fordate)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// The day's events file: "ZLVEvents<fordate>.txt", else with the current
// year after `fordate` (which finds a month-and-day's file of this year).
std::optional<std::string> ReadEventsFile(std::u16string_view fordate, int year) {
  const std::string date = platform::Utf16ToUtf8(fordate);
  // For "0305" in 2024 the name with 0305 is tried first, then the one with 03052024, so the short
  // name wins when both files exist.
  if (auto bytes = platform::ReadHostFile(EventsFilePath(date))) return bytes;
  return platform::ReadHostFile(EventsFilePath(date + platform::FormatC("%04d", year)));
}

}  // namespace

std::vector<std::string> TextFilePieces(std::string_view bytes, std::size_t bufferBytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  std::vector<std::string> pieces;
  // One byte is kept back, as a text buffer does for its terminator: 100 gives pieces of up to 99
  // bytes, and a 150-byte line becomes 99 and 51. The floor of 1 keeps the loop below moving for a
  // buffer of 0 or 1.
  const std::size_t room = bufferBytes > 1 ? bufferBytes - 1 : 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && end - start < room) {
      if (text[end++] == '\n') break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

bool FordateIsToday(std::u16string_view fordate, const platform::LocalTime& now) {
  const std::u16string monthDay = platform::FormatC16("%02d%02d", now.month, now.day);
  const std::u16string full = platform::FormatC16("%02d%02d%04d", now.month, now.day, now.year);
  return platform::EqualsNoCase(fordate, monthDay) || platform::EqualsNoCase(fordate, full);
}

void CreateEventsFileXml(std::u16string& reply, const ConsoleRequest& request, int today) {
  TraceScope trace("CreateEventsFileXml");
  Guarded(kWriterCatch, [&] {
    const std::u16string_view fordate = request.Parameter.view();
    // Only a day's name reaches a file name: no separator, dot or other text.
    const std::optional<std::string> events =
        IsDayName(fordate) ? ReadEventsFile(fordate, AgentClock().Now().year) : std::nullopt;
    if (!events) {
      reply = FailureReply(kReasonFileNotAvailable, request);
      return;
    }
    std::vector<ReplyChild> children;
    for (const std::string& piece : TextFilePieces(*events, kEventsLineBuffer)) {
      // The test is made on the piece, not the line: the tail of a line longer than 99 bytes is
      // left out unless it has a "#" of its own. Numbers come from the children kept so far, so
      // skipped pieces leave no gap.
      if (piece.find('#') == std::string::npos) continue;
      children.push_back({platform::FormatC("line_%zu", children.size() + 1), platform::Utf8ToUtf16(piece)});
    }
    if (today == 1) {
      if (const auto counters = platform::ReadHostFile(InstallFile("conf\\ZLVSaving.txt"))) {
        const std::vector<std::string> lines = TextFilePieces(*counters, kCounterLineBuffer);
        const char* const tags[] = {"Pwrcon # ", "Pwrsav # "};
        // At most two counter lines are taken, numbered on after the events: with 12 events lines
        // they are line_13 and line_14.
        for (std::size_t i = 0; i < lines.size() && i < std::size(tags); ++i)
          children.push_back(
              {platform::FormatC("line_%zu", children.size() + 1), platform::Utf8ToUtf16(tags[i] + lines[i])});
      }
    }
    if (auto text = DataReply(request, children, true)) reply = std::move(*text);
  });
}

std::u16string HandleGetZLVEvents(const ConsoleRequest& request, std::u16string_view) {
  std::u16string reply;
  if (!FordateIsToday(request.Parameter.view(), AgentClock().Now())) {
    CreateEventsFileXml(reply, request, 0);
    return ReplyOrMismatch(std::move(reply), request);
  }
  {
    std::lock_guard lock(LogLock());
    LogFileSet& files = TheLogFiles();
    LogFile& events = files.LogFiles[kEventsFile];
    // Noted before Close, since afterwards it could not be told whether the file has to be opened
    // again.
    const bool wasOpen = events.IsOpen();
    events.Close();
    CreateEventsFileXml(reply, request, 1);
    // The file the agent was writing, not today's by the clock: a day switch
    // still due keeps its own order.
    if (wasOpen && !files.Closed && !events.OpenAppend(EventsFilePath(platform::Utf16ToUtf8(files.DayStamp.view()))))
      LogError("OpenFiles\tCode:%d", errno);
  }
  return ReplyOrMismatch(std::move(reply), request);
}

}  // namespace zlv
