// The console's own analysis of one day of power events: the lines of the
// agent's events reply (GetZLVEvents) are loaded into a line table, walked
// once, and summed into seconds per power state, the day's two energy
// figures and a histogram of idle periods by length.
//
// The rules are the console's: they are not the agent's analysis of the same
// files and share nothing with it. Lines are read as a six-letter tag, " # ",
// then a time stamp "%04d/%02d/%02d %02d:%02d:%02d", a whole number of minutes
// ("Duratn") or kWh ("Pwrcon", "Pwrsav"); the scan stops at the first field
// that does not match, which keeps its previous value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// A line keeps this many characters (a slot of 60 with its terminator).
inline constexpr std::size_t kEventLineChars = 59;
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::size_t kIdleBuckets = 7;
// Upper bounds of the idle buckets in seconds: (0, 300], (300, 600], ...; the
// last bucket takes everything above 14,400.
inline constexpr std::array<std::int64_t, kIdleBuckets - 1> kIdleBucketBounds = {300, 600, 1'800, 3'600, 7'200, 14'400};

// ---------------------------------------------------------------------------
// Records

// The day's lines. The table holds every node of the reply: the events
// channel bounds the reply, so the longest day the agent can send fits, and
// no index ever leaves the table.
struct ConsoleEventLines {
  std::vector<std::u16string> Lines;  // the lines to analyse, each at most 59 characters
  std::u16string PwrconLine;          // the second-to-last node of the reply
  std::u16string PwrsavLine;          // the last node of the reply
  // Index of the last line to analyse; -1 when empty.
  std::ptrdiff_t LastLineIndex() const { return static_cast<std::ptrdiff_t>(Lines.size()) - 1; }
  void Clear() { *this = ConsoleEventLines{}; }
};

// How loading a reply ended.
enum class EventLinesLoad {
  kLoaded,         // a success reply: the `details` children are in the table
  kFailureReply,   // the agent answered with a failure (no file for the day)
  kUnreadable,     // not a document, or no record of lines in it
};

// The positions of the fourteen durations of a summary.
enum DurationSlot : std::size_t {
  kPoweredOn = 0,      // E - Hibernate - Off
  kOffAndHibernate,    // Hibernate + Off
  kActive,             // E - Idle - Standby - Hibernate - MonitorOff - Dim - Off
  kInactive,           // Idle + Standby + MonitorOff + Dim
  kIdle,               // idle without any saving state
  kActiveAgain,        // Active once more
  kDim,
  kMonitorOff,
  kStandby,            // all causes
  kHibernate,          // all causes
  kOff,                // all causes
  kOffUponIdle,
  kHibernateUponIdle,
  kStandbyUponIdle,
  kDurationSlots,
};

struct IdleHistogram {
  std::array<std::int32_t, kIdleBuckets> counts{};
  std::array<std::int64_t, kIdleBuckets> seconds{};
  std::int64_t total = 0;  // all bucketed seconds

  // A value of 0 or less changes nothing; otherwise its bucket counts it.
  void Add(std::int64_t value);
  friend bool operator==(const IdleHistogram&, const IdleHistogram&) = default;
};

// The result of one day's analysis.
struct DayEventSummary {
  std::array<std::int64_t, kDurationSlots> durations{};  // seconds, by DurationSlot
  float PwrconValue = 0;  // the day's consumed kWh; 0 when the reply holds no "Pwrcon" line
  float PwrsavValue = 0;  // the day's saved kWh; 0 when the reply holds no "Pwrsav" line
  IdleHistogram histogram;

  std::int64_t operator[](DurationSlot slot) const { return durations[slot]; }
};

// How an analysis of a reply ended.
enum class DayParseStatus {
  kAnalysed,      // the summary holds the day
  kFailureReply,  // the agent has no data for the day; the summary is untouched
  kUnreadable,    // the reply could not be read; the summary is untouched
};

// ---------------------------------------------------------------------------
// Functions

// The bucket index of an idle period of `seconds` (> 0).
std::size_t IdleBucketOf(std::int64_t seconds);

// Clears `table` and fills it from the reply text: the children of `details`
// in document order (of `response` when the text holds "Failure"), each cut
// to 59 characters. The last two nodes are the energy lines; when the last
// holds "Pwrsav", both leave the lines to analyse.
EventLinesLoad LoadEventLines(std::u16string_view reply, ConsoleEventLines& table);

// The analysis of lines already loaded, as of the local time `now` (which
// decides whether the day is today and how much of it has passed).
DayEventSummary AnalyseEventLines(const ConsoleEventLines& table, const platform::LocalTime& now);

// Loads the reply into `table` and, unless it is a failure reply or cannot be
// read, analyses it into `summary`.
DayParseStatus EvDurGraphParse(std::u16string_view reply, const platform::LocalTime& now, ConsoleEventLines& table,
                               DayEventSummary& summary);

}  // namespace zlv::console
