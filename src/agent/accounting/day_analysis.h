// The analysis of an events day file: how long the machine was dimmed,
// had its monitor off, stood by or hibernated after idle time, was shut down
// or powered at all, and what energy the agent's states saved against a
// machine left on.
//
// Lines as read: a six-letter tag, " # ", and a time stamp
// "%04d/%02d/%02d %02d:%02d:%02d" (a time line) or a whole number (a count
// line, "Duratn"). Tags compare without regard to case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings/power_cal_settings.h"
#include "agent/settings/scheme_files.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The table keeps this many lines of a file; further lines are not read.
inline constexpr std::size_t kMaxEventLines = 10'000;
// A line is read with a 60-byte buffer: a longer one comes in pieces of at
// most 59 characters, each kept when it holds "#".
inline constexpr std::size_t kEventLineWidth = 60;

inline constexpr std::int64_t kSecondsPerDay = 86'400;
// CO2 avoided per kWh saved, grams.
inline constexpr double kCo2GramsPerKWh = 700.0;

// Desktop monitors without figures of their own, watts.
inline constexpr float kDefaultMonitorOnWatts = 21.23f;
inline constexpr float kDefaultMonitorOffWatts = 0.49f;

// ---------------------------------------------------------------------------
// Records

using EventLine = platform::WideField<kEventLineWidth>;

// One day's lines and the durations measured in them (seconds).
struct EventLineTable {
  std::vector<EventLine> Lines;  // in file order, each with its line end
  std::int32_t LineCount = 0;    // entries in use
  std::int64_t PoweredSeconds = 0;        // not spent off or hibernated
  std::int64_t DimSeconds = 0;
  std::int64_t MonitorOffSeconds = 0;
  std::int64_t ShutdownSeconds = 0;
  std::int64_t IdleHibernateSeconds = 0;  // with the hibernated part of idle stand-by
  std::int64_t IdleStandbySeconds = 0;    // up to the switch to hibernation

  void Clear() { *this = EventLineTable{}; }
  // Appends a line (cut to the width); the table's limit is not applied.
  void Append(std::u16string_view line);
};

// One day's result, kWh unless stated.
struct DaySavings {
  float SavedKWh = 0;        // saved by the power states
  float Co2Grams = 0;        // CO2 avoided, 700 g per kWh
  float SavedPercent = 0;    // of the baseline; 0 when above 100
  float BaselineKWh = 0;     // the day's powered, idle hibernate and shutdown time, machine left on
  float OffBaselineKWh = 0;  // the idle stand-by, idle hibernate and shutdown periods, machine left on
};

// A line read with the time pattern. The tag is empty when the line does not
// hold a whole, valid stamp: such a line matches no tag.
struct EventTimeLine {
  std::u16string tag;
  platform::LocalTime stamp;
};

// A line read with the count pattern. The tag is empty when no count follows.
struct EventCountLine {
  std::u16string tag;
  std::int32_t count = 0;
};

// ---------------------------------------------------------------------------
// Reading

// Reads `file` into `table` (appending to what it holds): the lines, or
// 59-character pieces of longer lines, that hold "#", up to kMaxEventLines;
// sets LineCount. False when the file cannot be opened or read (the table is
// then left as it was), with the system's error number in `error`.
bool ReadEventLines(const std::filesystem::path& file, EventLineTable& table, int* error = nullptr);
// The same from text already read.
void ReadEventText(std::string_view text, EventLineTable& table);

// The first word of a line, at most six characters (the tag as "%6s" reads it).
std::u16string EventLineTag(std::u16string_view line);
// "%6s # %04d/%02d/%02d %02d:%02d:%02d".
EventTimeLine ParseEventTimeLine(std::u16string_view line);
// "%6s # %d".
EventCountLine ParseEventCountLine(std::u16string_view line);

// Seconds from 00:00:00 of the stamp's date to the stamp; `periodStart`
// becomes that midnight (100-ns file time).
std::int64_t SecondsFromMidnight(const platform::LocalTime& stamp, std::int64_t& periodStart);
// Seconds from `periodStart` to 23:59:59 of the stamp's date.
std::int64_t SecondsToMidnight(std::int64_t periodStart, const platform::LocalTime& stamp);

// ---------------------------------------------------------------------------
// Computation

// Measures the table's durations as of `now` (local time): a day that is not
// today spans 86,400 seconds, today the seconds since its midnight.
void MeasureDay(EventLineTable& table, const platform::LocalTime& now);
// The same as of the agent clock's now.
void EvDurGraphParse(EventLineTable& table);

// Fills what the day's result needs and the figures lack, unless the figures
// are a user's: the four computer figures from the processor family when one
// of them is 0, and on a machine without a battery the monitor figures 21.23
// and 0.49 W where they are 0.
void FillMissingFigures(PowerCalSettings& figures, bool hasBattery);
// The day's result from the measured table with `figures` as they are.
DaySavings ComputeDaySavings(const EventLineTable& table, const PowerCalSettings& figures);
// FillMissingFigures (battery as the machine reports it) on `figures`, then
// ComputeDaySavings into `result`. "#E041\tCode:catch" on an exception.
void OnDateSelectGraphCalculations(DaySavings& result, const EventLineTable& table, PowerCalSettings& figures);

// Adds to the table the end lines of the power state still open in its last
// line, stamped `now`; the file is not touched. `hibernateAfterMinutes` is
// the active scheme's Hibernatetime minus StandBytime.
void CloseOpenPeriod(EventLineTable& table, const platform::LocalTime& now, std::int32_t hibernateAfterMinutes,
                     std::int64_t minutesToMidnight);

// Today's result up to now: reads today's events file under LogLock, closes
// the open period at now in the table, measures and computes with `figures`
// (which may be filled as OnDateSelectGraphCalculations does). `lines` is the
// caller's work area; it is cleared first. "#E0041\tCode:catch" on an exception.
void ZLVTodaysSaving(DaySavings& result, EventLineTable& lines, const Powersettings& scheme,
                     PowerCalSettings& figures, std::int64_t minutesToMidnight);

// The whole step the console requests and the savings report run: minutes to
// midnight brought up to date, today's result with the active scheme and the
// live figures; the figures the computation filled are kept in the live
// record (a user's are never changed).
DaySavings TodaysSaving();

}  // namespace zlv
