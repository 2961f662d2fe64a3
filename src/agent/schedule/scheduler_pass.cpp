#include "agent/schedule/scheduler_pass.h"

#include <algorithm>

#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr std::int64_t kTicksPerMinute = 60 * platform::kFileTimePerSecond;
// The notice text is an 8-bit buffer of 256 bytes with its terminator.
constexpr std::size_t kNoticeTextBytes = 256;
// Tolerance windows, in minutes after the step's own minute.
constexpr int kStartWindowMinutes = 1;
constexpr int kPowerOffWindowMinutes = 2;

platform::LocalTime At(int year, int month, int day, const ClockTime& t) {
  platform::LocalTime v;
  v.year = static_cast<std::uint16_t>(year);
  v.month = static_cast<std::uint16_t>(month);
  v.day = static_cast<std::uint16_t>(day);
  v.hour = static_cast<std::uint16_t>(t.hour);
  v.minute = static_cast<std::uint16_t>(t.minute);
  v.second = static_cast<std::uint16_t>(t.second);
  return v;
}

// A moment read to the second; out-of-range days and hours count on, as the
// calendar arithmetic does.
std::int64_t Ticks(const platform::LocalTime& t) {
  platform::LocalTime s = t;
  s.dayOfWeek = 0;
  s.milliseconds = 0;
  return platform::ToFileTime(s);
}

// The last day a Monthly range may reach in the month: February 29 in years
// divisible by 4, else 28; 30 in the 30-day months.
int MonthEndClamp(int year, int month, int endDay) {
  int last = 31;
  if (month == 2)
    last = (year % 4 == 0) ? 29 : 28;
  else if (month == 4 || month == 6 || month == 9 || month == 11)
    last = 30;
  return std::min(endDay, last);
}

bool Unset(const platform::LocalTime& t) { return t.year == 0 || t.day == 0; }
bool UnsetStart(const platform::LocalTime& t) { return t.year == 0 || t.month == 0 || t.day == 0; }

// The minute of `now` is `minute` or up to `after` minutes later, in `hour`.
bool InWindow(const platform::LocalTime& now, int hour, int minute, int after) {
  return now.hour == hour && now.minute >= minute && now.minute <= minute + after;
}
// The minute of `now` is `minute` or the one before, in `hour`.
bool InRearmWindow(const platform::LocalTime& now, int hour, int minute) {
  return now.hour == hour && (now.minute == minute || now.minute + 1 == minute);
}

bool SameDate(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}
bool DateBefore(const platform::LocalTime& a, const platform::LocalTime& b) {
  return platform::DaysFromCivil(a.year, a.month, a.day) < platform::DaysFromCivil(b.year, b.month, b.day);
}

struct JobView {
  JobKind kind = JobKind::kNone;
  ClockTime start;
  platform::LocalTime S;          // the start moment
  platform::LocalTime powerOffAt;  // the power-off time when set afresh
  CivilDate programsEnd;           // the end date of programs
  bool dayTest = false;
  bool actionDay = false;
};

JobView ViewOf(const SchedulerSettings& jobs, std::size_t j, const platform::LocalTime& now) {
  JobView v;
  v.kind = KindOfJob(jobs, j);
  v.start = ReadClockTime(jobs.StartTime[j].view());
  const auto& freq = jobs.Frequency[j];
  switch (v.kind) {
    case JobKind::kWeekly:
      v.dayTest = platform::EqualsNoCase(freq[now.dayOfWeek + 1u].view(), u"YES");
      v.S = At(now.year, now.month, now.day, v.start);
      v.powerOffAt = v.S;
      v.programsEnd = CivilDate{now.year, now.month, now.day};
      v.actionDay = v.dayTest;
      break;
    case JobKind::kAst: {
      const CivilDate d = ReadCivilDate(jobs.StartDate[j].view());
      v.dayTest = true;
      v.S = At(d.year, d.month, d.day, v.start);
      v.powerOffAt = v.S;
      v.programsEnd = ReadCivilDate(jobs.EndDate[j].view());
      v.actionDay = d.year == now.year && d.month == now.month && d.day == now.day;
      break;
    }
    case JobKind::kMonthly: {
      const int s = ReadDayNumber(jobs.StartDate[j].view());
      const int e = MonthEndClamp(now.year, now.month, ReadDayNumber(jobs.EndDate[j].view()));
      v.dayTest = now.month >= 1 && now.month <= 12 && platform::EqualsNoCase(freq[now.month].view(), u"YES");
      v.S = At(now.year, now.month, s, v.start);
      v.powerOffAt = At(now.year, now.month, now.day, v.start);
      v.programsEnd = CivilDate{now.year, now.month, e};
      v.actionDay = s <= now.day && now.day <= e;
      break;
    }
    case JobKind::kNone:
      break;
  }
  return v;
}

bool Rearms(JobKind kind) { return kind == JobKind::kWeekly || kind == JobKind::kMonthly; }

}  // namespace

platform::LocalTime AddMinutes(const platform::LocalTime& t, std::int64_t minutes) {
  return platform::FromFileTime(Ticks(t) + minutes * kTicksPerMinute);
}

std::int64_t ZLVTimeCheckerFunction_Schedule(std::int64_t& difference, const platform::LocalTime& t,
                                             const platform::LocalTime& now) {
  difference = Ticks(now) - Ticks(t);
  return difference;
}

void ClearRunStateKeepingSnoozeTasks(SchedulerRunState& state) {
  for (JobRunState& job : state) {
    const bool taskSet = job.SnoozeTaskSet;
    job = JobRunState{};
    job.SnoozeTaskSet = taskSet;
  }
}

void EvaluateJob(std::size_t j, const PassInputs& in, JobRunState& st, const SchedulerEffects& fx) {
  const SchedulerSettings& jobs = in.jobs;
  const platform::LocalTime& now = in.now;
  const JobView v = ViewOf(jobs, j, now);
  if (v.kind == JobKind::kNone || !JobEnabled(jobs, j)) return;
  // A power-off snoozed past midnight is still carried out on the next day,
  // whether or not that day is one of the job's.
  const bool snoozedToday = st.Snoozed && !Unset(st.PowerOffTime) && SameDate(st.PowerOffTime, now);
  if (!v.dayTest && !snoozedToday) return;
  const bool powerOffDay = v.actionDay || snoozedToday;

  // 2. Window open: a program with an end time that has not passed keeps it open.
  bool windowOpen = true;
  const std::size_t programs = ProgramsOfJob(jobs, j);
  for (std::size_t p = 0; p < programs; ++p) {
    const std::u16string_view endText = jobs.RunTaskTexts[j][p][kRunREndTime].view();
    if (endText.size() < 2) {
      windowOpen = true;
      continue;
    }
    const platform::LocalTime end =
        At(v.programsEnd.year, v.programsEnd.month, v.programsEnd.day, ReadClockTime(endText));
    windowOpen = v.kind == JobKind::kMonthly ? Ticks(end) >= Ticks(now) : Ticks(end) > Ticks(now);
    if (windowOpen) break;
  }
  // 3. Start reached.
  const bool startReached = v.kind == JobKind::kMonthly ? Ticks(now) > Ticks(v.S) : Ticks(now) >= Ticks(v.S);

  // 4. The power-off time and its notice.
  const std::u16string_view type = jobs.PowerOffType[j].view();
  const bool snoozeOn = platform::EqualsNoCase(in.snooze.SnoozeForSchedulerPwrAction.view(), u"Yes");
  if (!type.empty()) {
    // A stale time is set afresh; a snoozed time on a later day is kept.
    if (Unset(st.PowerOffTime) || DateBefore(st.PowerOffTime, now) ||
        (!st.Snoozed && !SameDate(st.PowerOffTime, now))) {
      st.PowerOffTime = v.powerOffAt;
      st.Snoozed = false;
    }
    if (snoozeOn) {
      const int lead = in.snooze.SnoozeNotifiTimeoutForSchedulerPwrAction;
      const platform::LocalTime notice = AddMinutes(st.PowerOffTime, -static_cast<std::int64_t>(lead));
      if (InWindow(now, notice.hour, notice.minute, kPowerOffWindowMinutes) && !st.NoticeShown && powerOffDay) {
        const std::string text = platform::FormatC(
            "Current Time is : %02d:%02d:%02d, System will %s in %d minutes,\nClick 'Yes' to Snooze for %d "
            "minutes.||%02d",
            now.hour, now.minute, now.second, platform::Utf16ToUtf8(type).c_str(), lead, in.snooze.SnoozeTimeout,
            static_cast<int>(j));
        const platform::NarrowField<kNoticeTextBytes> cut(text);
        fx.SendNotice(cut.view(), lead);
        fx.SetSnoozeChosen(j, 0);
        st.NoticeShown = true;
        fx.SetSnoozeDeclined(j, 0);
      } else if (now.hour == st.PowerOffTime.hour && now.minute >= st.PowerOffTime.minute + 1 &&
                 now.minute <= st.PowerOffTime.minute + kPowerOffWindowMinutes && st.NoticeShown) {
        fx.Log("Scheduler Powered Off Snooze option failed.", v.kind == JobKind::kWeekly ? kLogError : kLogInfo);
      }
    } else {
      fx.SetSnoozeChosen(j, 0);
    }
  }

  // 5. Nothing more unless the job's time has come or its steps are pending.
  if (!(startReached && windowOpen) && !st.Pending) return;

  // 6. Scheme.
  const std::u16string_view scheme = jobs.ApplyScheme[j].view();
  const bool schemeDue =
      (InWindow(now, v.start.hour, v.start.minute, kStartWindowMinutes) && st.SchemeState == kStepArmed &&
       v.actionDay) ||
      st.SchemeState == kStepRetry;
  if (schemeDue && !scheme.empty()) {
    st.SchemeState = fx.ChangePowerScheme(scheme) != 0 ? kStepDone : kStepRetry;
  } else {
    st.SchemeState = Rearms(v.kind) && InRearmWindow(now, v.start.hour, v.start.minute) && v.actionDay && !scheme.empty()
                         ? kStepArmed
                         : kStepDone;
  }

  // 7. Programs.
  auto start = [&](std::size_t p) {
    const std::u16string_view path = jobs.Path[j][p].view();
    fx.StartProgram(path, jobs.RunTaskTexts[j][p][kRunParameters].view());
    st.ProgramState = kStepDone;
    st.LastStart[p] = now;
    fx.Log("Running this task " + platform::Utf16ToUtf8(path) + " by Scheduler", kLogInfo);
  };
  if (startReached && windowOpen && programs > 0) {
    if (InWindow(now, v.start.hour, v.start.minute, kStartWindowMinutes) && st.ProgramState == kStepArmed &&
        v.actionDay) {
      for (std::size_t p = 0; p < programs; ++p)
        if (!jobs.Path[j][p].empty()) start(p);
    } else {
      for (std::size_t p = 0; p < programs; ++p) {
        const std::u16string_view endText = jobs.RunTaskTexts[j][p][kRunREndTime].view();
        if (endText.size() < 2 || jobs.Path[j][p].empty()) continue;
        const platform::LocalTime end =
            At(v.programsEnd.year, v.programsEnd.month, v.programsEnd.day, ReadClockTime(endText));
        if (Ticks(end) <= Ticks(now)) continue;
        if (UnsetStart(st.LastStart[p])) st.LastStart[p] = v.S;
        std::int64_t difference = 0;
        const std::int64_t minutes =
            (ZLVTimeCheckerFunction_Schedule(difference, st.LastStart[p], now) / platform::kFileTimePerSecond) / 60;
        if (minutes >= platform::ParseInt32(jobs.RunTaskTexts[j][p][kRunRDelay].view())) start(p);
      }
    }
  } else {
    st.ProgramState = Rearms(v.kind) ? kStepArmed : kStepDone;
  }

  // 9. Power-off.
  const bool powerOffDue =
      (InWindow(now, st.PowerOffTime.hour, st.PowerOffTime.minute, kPowerOffWindowMinutes) &&
       st.PowerOffState == kStepArmed && powerOffDay) ||
      st.PowerOffState == kStepRetry;
  if (powerOffDue && !type.empty() && fx.SnoozeChosen(j) == 0) {
    int result = 0;
    const std::int32_t idleFor = platform::ParseInt32(jobs.idlefor[j].view());
    if (snoozeOn || in.idleMinutes >= idleFor) {
      result = fx.PowerOff(type, jobs.appsensor[j].view());
    } else {
      fx.Log(platform::FormatC("Scheduler Poweroff Failed. System has not been idle for %d minutes.", idleFor),
             kLogInfo);
    }
    st.PowerOffState = result != 0 ? kStepDone : kStepRetry;
    if (result != 0) {
      // Carried out: an earlier "no" to the notice must not arm it again.
      fx.SetSnoozeDeclined(j, 0);
      st.Snoozed = false;
    }
    st.NoticeShown = false;
    if (st.SnoozeTaskSet) {
      fx.DeleteSnoozeTask(j);
      st.SnoozeTaskSet = false;
    }
  } else if (powerOffDue && !type.empty()) {
    // Snoozed: the power-off moves on by SnoozeTimeout minutes, past midnight too.
    st.PowerOffTime = AddMinutes(st.PowerOffTime, in.snooze.SnoozeTimeout);
    st.Snoozed = true;
    st.NoticeShown = false;
    fx.Log(platform::FormatC("Scheduler %s is Snoozed, So Power off Scheduled at %02d:%02d:%02d",
                             platform::Utf16ToUtf8(type).c_str(), st.PowerOffTime.hour, st.PowerOffTime.minute,
                             st.PowerOffTime.second),
           kLogInfo);
    fx.SetSnoozeChosen(j, 0);
    st.SnoozeTaskSet = true;
    fx.CreateSnoozeTask(j, st.PowerOffTime);
  } else {
    const int chosen = fx.SnoozeChosen(j);
    if (chosen == 1 || (chosen == 0 && fx.SnoozeDeclined(j) == 1)) {
      st.PowerOffState = kStepArmed;
    } else {
      st.PowerOffState = Rearms(v.kind) && InRearmWindow(now, v.start.hour, v.start.minute) && v.actionDay &&
                                 !type.empty()
                             ? kStepArmed
                             : kStepDone;
    }
  }

  // 10.
  st.Pending = !(st.SchemeState == kStepDone && st.ProgramState == kStepDone && st.PowerOffState == kStepDone);
}

void EvaluatePass(const PassInputs& in, SchedulerRunState& state, const SchedulerEffects& effects) {
  for (std::size_t j = 0; j < JobsInRecord(in.jobs); ++j) EvaluateJob(j, in, state[j], effects);
}

}  // namespace zlv
