// How the scheduler reads one job of the jobs record: its kind, whether it
// has work and so a power-on task, the numbers in its texts and the day and
// month masks of its triggers. Pure functions of the record.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/settings/scheduler_file.h"

namespace zlv {

enum class JobKind { kNone, kWeekly, kAst, kMonthly };

// Entry 0 of the job's frequency, without regard to case.
JobKind KindOfJob(const SchedulerSettings& jobs, std::size_t job);

// EnabledFlag "YES" (any case).
bool JobEnabled(const SchedulerSettings& jobs, std::size_t job);
// A scheme, a program, PowerOn "YES" or a power-off type.
bool JobHasAction(const SchedulerSettings& jobs, std::size_t job);
// Enabled and with an action: the job has a power-on task.
bool JobHasPowerOnTask(const SchedulerSettings& jobs, std::size_t job);
// Some job of the record (0 to JobCount - 1) has a power-on task.
bool AnyJobHasWork(const SchedulerSettings& jobs);
// The jobs to look at: JobCount held to 0..kMaxJobs.
std::size_t JobsInRecord(const SchedulerSettings& jobs);
// RunTaskCount of the job held to 0..kMaxJobPrograms.
std::size_t ProgramsOfJob(const SchedulerSettings& jobs, std::size_t job);

// "%02d:%02d:%02d", "%04d-%02d-%02d" and "%02d" as the C library reads them:
// the fields read before the first mismatch, the others 0.
struct ClockTime {
  int hour = 0, minute = 0, second = 0;
};
struct CivilDate {
  int year = 0, month = 0, day = 0;
};
ClockTime ReadClockTime(std::u16string_view text);
CivilDate ReadCivilDate(std::u16string_view text);
int ReadDayNumber(std::u16string_view text);

// A monthly job's days S and E are each within 1..31.
bool MonthlyDaysValid(const SchedulerSettings& jobs, std::size_t job);

// Day bits of a weekly job (Sunday 0x01 .. Saturday 0x40) and month bits of a
// monthly job (January 0x001 .. December 0x800); 0xFFFF when none is chosen.
std::uint16_t DayOfWeekMask(const SchedulerSettings& jobs, std::size_t job);
std::uint16_t MonthMask(const SchedulerSettings& jobs, std::size_t job);
// Bits S-1 .. E-1 of the days of the month (E lowered to 31); 0 when S or E
// lies outside 1..31 or S > E.
std::uint32_t DaysOfMonthMask(int startDay, int endDay);

}  // namespace zlv
