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

// What the steps of one job's pass work on.
struct JobTurn {
  std::size_t job;
  const PassInputs& in;
  const JobView& view;
  JobRunState& state;
  const SchedulerEffects& effects;
  bool powerOffDay;                  // an action day, or the day a snoozed power-off falls on
  std::u16string_view powerOffType;  // empty: the job powers nothing off
  bool snoozeOn;                     // SnoozeForSchedulerPwrAction is "Yes"
};

// The end of a program's window: its REndTime `endText` on the end date of programs.
platform::LocalTime ProgramEnd(const JobTurn& t, std::u16string_view endText) {
  const CivilDate& d = t.view.programsEnd;
  return At(d.year, d.month, d.day, ReadClockTime(endText));
}

// The programs' window: a program with an end time that has not passed keeps
// it open; one without an end time (shorter than two characters) opens it,
// unless a later program's end time has passed.
bool ProgramWindowOpen(const JobTurn& t) {
  const SchedulerSettings& jobs = t.in.jobs;
  const std::size_t j = t.job;
  bool windowOpen = true;
  const std::size_t programs = ProgramsOfJob(jobs, j);
  for (std::size_t p = 0; p < programs; ++p) {
    const std::u16string_view endText = jobs.RunTaskTexts[j][p][kRunREndTime].view();
    if (endText.size() < 2) {
      windowOpen = true;
      continue;
    }
    const std::int64_t end = Ticks(ProgramEnd(t, endText));
    const std::int64_t now = Ticks(t.in.now);
    windowOpen = t.view.kind == JobKind::kMonthly ? end >= now : end > now;
    if (windowOpen) break;
  }
  return windowOpen;
}

// The power-off time, set afresh when stale, and the snooze notice in the
// minutes before it; a notice that went out and was not answered in time is
// logged as a failed snooze.
void PreparePowerOff(const JobTurn& t) {
  if (t.powerOffType.empty()) return;
  const platform::LocalTime& now = t.in.now;
  const SnoozePwrSettings& snooze = t.in.snooze;
  JobRunState& st = t.state;
  // A stale time is set afresh; a snoozed time on a later day is kept.
  if (Unset(st.PowerOffTime) || DateBefore(st.PowerOffTime, now) ||
      (!st.Snoozed && !SameDate(st.PowerOffTime, now))) {
    st.PowerOffTime = t.view.powerOffAt;
    st.Snoozed = false;
  }
  if (!t.snoozeOn) {
    t.effects.SetSnoozeChosen(t.job, 0);
    return;
  }
  const int lead = snooze.SnoozeNotifiTimeoutForSchedulerPwrAction;
  const platform::LocalTime notice = AddMinutes(st.PowerOffTime, -static_cast<std::int64_t>(lead));
  if (InWindow(now, notice.hour, notice.minute, kPowerOffWindowMinutes) && !st.NoticeShown && t.powerOffDay) {
    const std::string text = platform::FormatC(
        "Current Time is : %02d:%02d:%02d, System will %s in %d minutes,\nClick 'Yes' to Snooze for %d "
        "minutes.||%02d",
        now.hour, now.minute, now.second, platform::Utf16ToUtf8(t.powerOffType).c_str(), lead, snooze.SnoozeTimeout,
        static_cast<int>(t.job));
    const platform::NarrowField<kNoticeTextBytes> cut(text);
    // The old answer is cleared before the notice goes: the user may answer
    // this one while its command still waits for the acknowledgement.
    t.effects.SetSnoozeChosen(t.job, 0);
    t.effects.SetSnoozeDeclined(t.job, 0);
    t.effects.SendNotice(cut.view(), lead);
    st.NoticeShown = true;
  } else if (now.hour == st.PowerOffTime.hour && now.minute >= st.PowerOffTime.minute + 1 &&
             now.minute <= st.PowerOffTime.minute + kPowerOffWindowMinutes && st.NoticeShown) {
    t.effects.Log("Scheduler Powered Off Snooze option failed.",
                  t.view.kind == JobKind::kWeekly ? kLogError : kLogInfo);
  }
}

// A step that did not run now: armed again in the start minute or the one
// before on an action day of a repeating job that has something to do, else done.
StepState StateWhenNotRun(const JobTurn& t, bool hasWork) {
  const JobView& v = t.view;
  return Rearms(v.kind) && InRearmWindow(t.in.now, v.start.hour, v.start.minute) && v.actionDay && hasWork
             ? StepState::kArmed
             : StepState::kDone;
}

// The scheme: applied in the start window on an action day, or again after
// a failure.
void SchemeStep(const JobTurn& t) {
  JobRunState& st = t.state;
  const JobView& v = t.view;
  const std::u16string_view scheme = t.in.jobs.ApplyScheme[t.job].view();
  const bool due = (InWindow(t.in.now, v.start.hour, v.start.minute, kStartWindowMinutes) &&
                    st.SchemeState == StepState::kArmed && v.actionDay) ||
                   st.SchemeState == StepState::kRetry;
  if (due && !scheme.empty()) {
    st.SchemeState = t.effects.ChangePowerScheme(scheme) != 0 ? StepState::kDone : StepState::kRetry;
  } else {
    st.SchemeState = StateWhenNotRun(t, !scheme.empty());
  }
}

// The programs while their window is open (`running`): all of them in the
// start window on an action day, afterwards each again once its delay has
// passed since its last start, until its end time.
void ProgramStep(const JobTurn& t, bool running) {
  const SchedulerSettings& jobs = t.in.jobs;
  const std::size_t j = t.job;
  const platform::LocalTime& now = t.in.now;
  const JobView& v = t.view;
  JobRunState& st = t.state;
  const std::size_t programs = ProgramsOfJob(jobs, j);
  if (!running || programs == 0) {
    st.ProgramState = Rearms(v.kind) ? StepState::kArmed : StepState::kDone;
    return;
  }
  auto start = [&](std::size_t p) {
    const std::u16string_view path = jobs.Path[j][p].view();
    t.effects.StartProgram(path, jobs.RunTaskTexts[j][p][kRunParameters].view());
    st.ProgramState = StepState::kDone;
    st.LastStart[p] = now;
    t.effects.Log("Running this task " + platform::Utf16ToUtf8(path) + " by Scheduler", kLogInfo);
  };
  if (InWindow(now, v.start.hour, v.start.minute, kStartWindowMinutes) && st.ProgramState == StepState::kArmed &&
      v.actionDay) {
    for (std::size_t p = 0; p < programs; ++p)
      if (!jobs.Path[j][p].empty()) start(p);
    return;
  }
  for (std::size_t p = 0; p < programs; ++p) {
    const std::u16string_view endText = jobs.RunTaskTexts[j][p][kRunREndTime].view();
    if (endText.size() < 2 || jobs.Path[j][p].empty()) continue;
    if (Ticks(ProgramEnd(t, endText)) <= Ticks(now)) continue;
    if (UnsetStart(st.LastStart[p])) st.LastStart[p] = v.S;
    std::int64_t difference = 0;
    const std::int64_t minutes =
        (ZLVTimeCheckerFunction_Schedule(difference, st.LastStart[p], now) / platform::kFileTimePerSecond) / 60;
    if (minutes >= platform::ParseInt32(jobs.RunTaskTexts[j][p][kRunRDelay].view())) start(p);
  }
}

// The power-off: carried out in its window on a power-off day, or again after
// a failure, unless the user chose to snooze it, which moves it on by the
// snooze time and sets the snoozed wake-up task.
void PowerOffStep(const JobTurn& t) {
  const SchedulerSettings& jobs = t.in.jobs;
  const std::size_t j = t.job;
  const SchedulerEffects& fx = t.effects;
  JobRunState& st = t.state;
  const bool due = (InWindow(t.in.now, st.PowerOffTime.hour, st.PowerOffTime.minute, kPowerOffWindowMinutes) &&
                    st.PowerOffState == StepState::kArmed && t.powerOffDay) ||
                   st.PowerOffState == StepState::kRetry;
  if (due && !t.powerOffType.empty() && fx.SnoozeChosen(j) == 0) {
    int result = 0;
    const std::int32_t idleFor = platform::ParseInt32(jobs.idlefor[j].view());
    if (t.snoozeOn || t.in.idleMinutes >= idleFor) {
      result = fx.PowerOff(t.powerOffType, jobs.appsensor[j].view());
    } else {
      fx.Log(platform::FormatC("Scheduler Poweroff Failed. System has not been idle for %d minutes.", idleFor),
             kLogInfo);
    }
    st.PowerOffState = result != 0 ? StepState::kDone : StepState::kRetry;
    if (result != 0) {
      // Carried out: a "no" to the notice before it must not arm it again,
      // nor one that comes late (the notice's own time-out).
      fx.SetSnoozeDeclined(j, 0);
      if (fx.EndNotice) fx.EndNotice(j);
      st.Snoozed = false;
    }
    st.NoticeShown = false;
    if (st.SnoozeTaskSet) {
      fx.DeleteSnoozeTask(j);
      st.SnoozeTaskSet = false;
    }
  } else if (due && !t.powerOffType.empty()) {
    // Snoozed: the power-off moves on by SnoozeTimeout minutes, past midnight too.
    st.PowerOffTime = AddMinutes(st.PowerOffTime, t.in.snooze.SnoozeTimeout);
    st.Snoozed = true;
    st.NoticeShown = false;
    fx.Log(platform::FormatC("Scheduler %s is Snoozed, So Power off Scheduled at %02d:%02d:%02d",
                             platform::Utf16ToUtf8(t.powerOffType).c_str(), st.PowerOffTime.hour,
                             st.PowerOffTime.minute, st.PowerOffTime.second),
           kLogInfo);
    fx.SetSnoozeChosen(j, 0);
    if (fx.EndNotice) fx.EndNotice(j);
    st.SnoozeTaskSet = true;
    fx.CreateSnoozeTask(j, st.PowerOffTime);
  } else {
    const int chosen = fx.SnoozeChosen(j);
    if (chosen == 1 || (chosen == 0 && fx.SnoozeDeclined(j) == 1)) {
      st.PowerOffState = StepState::kArmed;
    } else {
      st.PowerOffState = StateWhenNotRun(t, !t.powerOffType.empty());
    }
  }
}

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
  const platform::LocalTime& now = in.now;
  const JobView v = ViewOf(in.jobs, j, now);
  if (v.kind == JobKind::kNone || !JobEnabled(in.jobs, j)) return;
  // A power-off snoozed past midnight is still carried out on the next day,
  // whether or not that day is one of the job's.
  const bool snoozedToday = st.Snoozed && !Unset(st.PowerOffTime) && SameDate(st.PowerOffTime, now);
  if (!v.dayTest && !snoozedToday) return;
  const JobTurn turn{.job = j,
                     .in = in,
                     .view = v,
                     .state = st,
                     .effects = fx,
                     .powerOffDay = v.actionDay || snoozedToday,
                     .powerOffType = in.jobs.PowerOffType[j].view(),
                     .snoozeOn = platform::EqualsNoCase(in.snooze.SnoozeForSchedulerPwrAction.view(), u"Yes")};

  const bool windowOpen = ProgramWindowOpen(turn);
  const bool startReached = v.kind == JobKind::kMonthly ? Ticks(now) > Ticks(v.S) : Ticks(now) >= Ticks(v.S);
  PreparePowerOff(turn);
  // Nothing more unless the job's time has come or its steps are pending.
  if (!(startReached && windowOpen) && !st.Pending) return;
  SchemeStep(turn);
  ProgramStep(turn, startReached && windowOpen);
  PowerOffStep(turn);
  st.Pending = !(st.SchemeState == StepState::kDone && st.ProgramState == StepState::kDone &&
                 st.PowerOffState == StepState::kDone);
}

void EvaluatePass(const PassInputs& in, SchedulerRunState& state, const SchedulerEffects& effects) {
  for (std::size_t j = 0; j < JobsInRecord(in.jobs); ++j) EvaluateJob(j, in, state[j], effects);
}

}  // namespace zlv
