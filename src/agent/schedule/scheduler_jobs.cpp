/*
 * Turns the text fields of one job in the jobs record into a kind, yes/no answers, numbers and
 * trigger masks. The readers of times, dates and day numbers share one scanner that moves a
 * position through the text and stops at the first mismatch, leaving later fields 0. Nothing is
 * stored between calls, and job indexes are used unchecked, so callers take them from below
 * JobsInRecord.
 */
#include "agent/schedule/scheduler_jobs.h"

#include <algorithm>

#include "platform/text.h"

namespace zlv {
namespace {

// Largest day number of a month's day range.
constexpr int kLastDayOfMonthRange = 31;

// One "%0Nd" conversion at `pos`: white space skipped, an optional sign, then
// at most `width` characters (the sign counts); false when no digit came.
bool ScanNumber(std::u16string_view text, std::size_t& pos, std::size_t width, int& value) {
  // White space does not count towards the width, so "  12" read with width 2 still gives 12.
  while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t' || text[pos] == u'\n' || text[pos] == u'\r'))
    ++pos;
  std::size_t used = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) {
    negative = text[pos] == u'-';
    ++pos;
    ++used;
  }
  int v = 0;
  std::size_t digits = 0;
  while (pos < text.size() && used < width && text[pos] >= u'0' && text[pos] <= u'9') {
    v = v * 10 + (text[pos] - u'0');
    ++pos;
    ++used;
    ++digits;
  }
  // Without a digit `value` stays untouched, which is how the callers' fields keep their initial
  // 0.
  if (digits == 0) return false;
  value = negative ? -v : v;
  return true;
}

bool ScanLiteral(std::u16string_view text, std::size_t& pos, char16_t c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool Yes(std::u16string_view text) { return platform::EqualsNoCase(text, u"YES"); }

}  // namespace

JobKind KindOfJob(const SchedulerSettings& jobs, std::size_t job) {
  const std::u16string_view kind = jobs.Frequency[job][0].view();
  if (platform::EqualsNoCase(kind, u"Weekly")) return JobKind::kWeekly;
  if (platform::EqualsNoCase(kind, u"AST")) return JobKind::kAst;
  if (platform::EqualsNoCase(kind, u"Monthly")) return JobKind::kMonthly;
  return JobKind::kNone;
}

bool JobEnabled(const SchedulerSettings& jobs, std::size_t job) { return Yes(jobs.EnabledFlag[job].view()); }

bool JobHasAction(const SchedulerSettings& jobs, std::size_t job) {
  return !jobs.ApplyScheme[job].empty() || jobs.RunTaskCount[job] > 0 || Yes(jobs.PowerOn[job].view()) ||
         !jobs.PowerOffType[job].empty();
}

bool JobHasPowerOnTask(const SchedulerSettings& jobs, std::size_t job) {
  return JobEnabled(jobs, job) && JobHasAction(jobs, job);
}

std::size_t JobsInRecord(const SchedulerSettings& jobs) {
  // Clamped while still signed: a negative count cast straight to size_t would become a huge loop
  // bound.
  return static_cast<std::size_t>(std::clamp<std::int32_t>(jobs.JobCount, 0, static_cast<std::int32_t>(kMaxJobs)));
}

std::size_t ProgramsOfJob(const SchedulerSettings& jobs, std::size_t job) {
  return static_cast<std::size_t>(
      std::clamp<std::int32_t>(jobs.RunTaskCount[job], 0, static_cast<std::int32_t>(kMaxJobPrograms)));
}

bool AnyJobHasWork(const SchedulerSettings& jobs) {
  for (std::size_t j = 0; j < JobsInRecord(jobs); ++j)
    if (JobHasPowerOnTask(jobs, j)) return true;
  return false;
}

ClockTime ReadClockTime(std::u16string_view text) {
  ClockTime t;
  std::size_t pos = 0;
  // The chain stops at the first failure: "7:05" gives 7, 5 and 0, while "123:00" reads 12, meets
  // '3' instead of the colon and leaves the minute 0.
  if (ScanNumber(text, pos, 2, t.hour) && ScanLiteral(text, pos, u':') && ScanNumber(text, pos, 2, t.minute) &&
      ScanLiteral(text, pos, u':'))
    ScanNumber(text, pos, 2, t.second);
  return t;
}

CivilDate ReadCivilDate(std::u16string_view text) {
  CivilDate d;
  std::size_t pos = 0;
  if (ScanNumber(text, pos, 4, d.year) && ScanLiteral(text, pos, u'-') && ScanNumber(text, pos, 2, d.month) &&
      ScanLiteral(text, pos, u'-'))
    ScanNumber(text, pos, 2, d.day);
  return d;
}

int ReadDayNumber(std::u16string_view text) {
  int day = 0;
  std::size_t pos = 0;
  ScanNumber(text, pos, 2, day);
  return day;
}

bool MonthlyDaysValid(const SchedulerSettings& jobs, std::size_t job) {
  const int s = ReadDayNumber(jobs.StartDate[job].view());
  const int e = ReadDayNumber(jobs.EndDate[job].view());
  // The order of the two days is not checked here; DaysOfMonthMask answers a start after the end
  // with 0.
  return s >= 1 && s <= kLastDayOfMonthRange && e >= 1 && e <= kLastDayOfMonthRange;
}

std::uint16_t DayOfWeekMask(const SchedulerSettings& jobs, std::size_t job) {
  std::uint16_t mask = 0;
  // Entry 0 holds the kind, so days begin at entry 1 and bits are shifted down by one: entries 2
  // and 6 set give 0x02 | 0x20 = 0x22.
  for (std::size_t d = 1; d <= 7; ++d)
    if (Yes(jobs.Frequency[job][d].view())) mask = static_cast<std::uint16_t>(mask | (1u << (d - 1)));
  return mask == 0 ? 0xFFFF : mask;
}

std::uint16_t MonthMask(const SchedulerSettings& jobs, std::size_t job) {
  std::uint16_t mask = 0;
  // The same entries that hold weekdays in a weekly job are months here, so the job's kind must be
  // known first. Entries 3 and 12 give 0x804.
  for (std::size_t m = 1; m <= 12; ++m)
    if (Yes(jobs.Frequency[job][m].view())) mask = static_cast<std::uint16_t>(mask | (1u << (m - 1)));
  return mask == 0 ? 0xFFFF : mask;
}

std::uint32_t DaysOfMonthMask(int startDay, int endDay) {
  // The range check also keeps the shift below within 0 to 30.
  if (startDay < 1 || startDay > kLastDayOfMonthRange || endDay < 1 || endDay > kLastDayOfMonthRange ||
      startDay > endDay)
    return 0;
  std::uint32_t mask = 0;
  // Both ends are included: days 3 to 5 set bits 2, 3 and 4, which is 0x1C.
  for (int d = startDay; d <= endDay; ++d) mask |= 1u << (d - 1);
  return mask;
}

}  // namespace zlv
