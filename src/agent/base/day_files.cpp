#include "agent/base/day_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/held_commands.h"
#include "agent/base/power_state.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/display.h"
#include "platform/file_replace.h"
#include "platform/text.h"

namespace zlv {
namespace {

// Lines of the retention list are kept up to this many characters.
constexpr std::size_t kTrackerLineChars = 49;
// A date in a day-file name: month, day, year.
constexpr std::size_t kDateDigits = 8;

std::string CutTo(std::string_view text, std::size_t maxBytes) {
  std::string buffer(maxBytes + 1, '\0');
  buffer.resize(platform::BoundedCopy(buffer.data(), buffer.size(), text));
  return buffer;
}

bool IsDayFileDate(std::string_view date) {
  if (date.size() != kDateDigits) return false;
  for (char c : date)
    if (c < '0' || c > '9') return false;
  return true;
}

void OpenDayFile(LogFile& file, const std::filesystem::path& path) {
  file.Close();
  if (!file.OpenAppend(path)) {
    const int error = errno;
    LogError("OpenFiles\tCode:%d", error);
  }
}

// The retention list as read: at most kRetainedDays lines, each cut to
// kTrackerLineChars; `more` tells that further lines were left unread.
struct TrackerList {
  std::vector<std::string> dates;
  bool more = false;
};

TrackerList ReadTracker() {
  TrackerList list;
  std::ifstream in(FileTrackerPath(), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (list.dates.size() == kRetainedDays) {
      list.more = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    list.dates.push_back(CutTo(line, kTrackerLineChars));
  }
  return list;
}

// Writes the list whole through a temporary file, so a failed write leaves
// the old list in place. Dates are separated by line ends, none at the end.
bool RewriteTracker(const std::vector<std::string>& dates) {
  std::string text;  // as the log's text mode stores it
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (i > 0) text.append("\r\n");
    text.append(dates[i]);
  }
  return platform::ReplaceFileWhole(FileTrackerPath(), text, 0644).ok();
}

// The session program reports a user idle once a minute has passed without
// input, so the idle phase began this long before the report.
constexpr std::int64_t kIdleReportLag = 60 * platform::kFileTimePerSecond;

// The start-tag paths chosen by ShutdownEventFlag.
constexpr std::int32_t kPreviousRunOtherShutdown = 0;
constexpr std::int32_t kPreviousRunIdleShutdown = 1;
constexpr std::int32_t kStartTagsWritten = 2;

LogFile& EventsFile() { return TheLogFiles().LogFiles[kEventsFile]; }

void WriteTag(const char* tag, const std::string& stamp) {
  EventsFile().Write(platform::FormatC("\n%s # %s", tag, stamp.c_str()));
}

void WriteMinutes(std::int64_t minutes) {
  EventsFile().Write(platform::FormatC("\nDuratn # %lld", static_cast<long long>(minutes)));
}

// settime leaves its codes in the slot without setting EventCodeEvent: they
// are handled at the dispatch thread's next wake (or replaced before it).
void SetEventCode(AgentEventCode code) { TheEventSlot().SetCode(code); }

std::int32_t HibernateMinusStandby() {
  const auto& hook = TheDayFileHooks().HibernateMinusStandby;
  return hook ? hook() : 0;
}

void LogRunningSchedulerTasks() {
  if (const auto& hook = TheDayFileHooks().LogRunningSchedulerTasks) hook();
}

std::string BootStamp(const BootTimeRecord& t) {
  return platform::FormatC("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

bool BootIsOn(const BootTimeRecord& boot, const platform::LocalTime& day) {
  return boot.year == day.year && boot.month == day.month && boot.day == day.day;
}

// The begin-idle step: the first idle line of a phase opens it.
void BeginIdle(const std::string& stamp, std::u16string_view idleSince) {
  PowerControlState& power = ThePowerControlState();
  if (power.IdleState != kIdleStateUserActive) return;
  power.IdleState = kIdleStatePhaseRunning;
  WriteTag("Istime", stamp);
  TheCoreState().IdleSince.Set(platform::WideField<50>(idleSince));
}

// The end-idle step: ends the power level still in effect, then the phase
// (unless ending a stand-by or hibernate already counted the user as active).
void EndIdle(const std::string& stamp) {
  PowerControlState& power = ThePowerControlState();
  if (power.IdleState != kIdleStatePhaseRunning) return;
  if (power.PowerState > kPowerStateNormal) IdleEndTag();
  if (power.IdleState == kIdleStatePhaseRunning) {
    WriteTag("Ietime", stamp);
    power.IdleState = kIdleStateUserActive;
  }
}

std::u16string IdleSinceOfStamp(const std::string& stamp) { return platform::Utf8ToUtf16("Idlesince:" + stamp); }

// ShutdownEventFlag 2: the run has already written start tags today, or the
// previous run ended without recording a shutdown. A file that already holds
// lines gets nothing more.
void WriteStartTagsAgain(const platform::LocalTime& now, const std::string& stamp, const BootTimeRecord& boot) {
  LogFile& events = EventsFile();
  events.Close();
  const std::filesystem::path path = EventsFilePath(DayFileDate(now));
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  const bool holdsLine = !ec && size > 0;
  if (!events.OpenAppend(path)) {
    const int error = errno;
    LogError("OpenFiles\tCode:%d", error);
    return;
  }
  if (holdsLine) return;
  if (TheCoreState().BootedToday == 0) {
    EndIdle(stamp);
    WriteTag("Qetime", stamp);
  } else if (BootIsOn(boot, now)) {
    SetEventCode(AgentEventCode::kSystemUp);
    WriteTag("QUptme", BootStamp(boot));
  } else {
    EndIdle(stamp);
    WriteTag("QAgtme", stamp);
  }
}

// The mark of the first start tags that waits for LogLock to be let go.
struct PendingStartFlags {
  std::mutex mutex;
  std::optional<std::pair<std::int32_t, std::int32_t>> flags;  // shutdown event flag, power calculation flag
};

PendingStartFlags& ThePendingStartFlags() {
  static PendingStartFlags pending;
  return pending;
}

void WriteStartTags(const platform::LocalTime& now, const std::string& stamp) {
  CoreState& core = TheCoreState();
  BootTimeRecord boot{};
  std::int32_t bootedToday = core.BootedToday;
  if (const auto& finding = TheDayFileHooks().FindingUptime) finding(boot, core.UptimeMs.load(), bootedToday);
  core.BootTime.Set(boot);
  core.BootedToday = bootedToday;

  const std::int32_t flag = core.ShutdownEventFlag;
  switch (flag) {
    case kPreviousRunOtherShutdown:
      if (BootIsOn(boot, now)) {
        SetEventCode(AgentEventCode::kSystemUp);
        WriteTag("QUptme", BootStamp(boot));
      } else {
        EndIdle(stamp);
        WriteTag("QAgtme", stamp);
      }
      break;
    case kPreviousRunIdleShutdown:
      // The idle phase that the idle shutdown began ends at the boot.
      SetEventCode(AgentEventCode::kSystemUp);
      WriteTag("SUptme", BootStamp(boot));
      WriteTag("Ietime", BootStamp(boot));
      break;
    case kStartTagsWritten:
      WriteStartTagsAgain(now, stamp, boot);
      break;
    default:
      break;
  }
  if (flag != kStartTagsWritten) {
    core.ShutdownEventFlag = kStartTagsWritten;
    PendingStartFlags& pending = ThePendingStartFlags();
    std::lock_guard lock(pending.mutex);
    pending.flags = std::pair{kStartTagsWritten, core.PowerCalcFlag.load()};
  }
}

void Freeze() { TheCoreState().EventsFrozen = 1; }

void RecordEvent(int kind, const platform::LocalTime& now, const std::string& stamp) {
  PowerControlState& power = ThePowerControlState();
  switch (kind) {
    case kSettimeDimStart:
      BeginIdle(stamp, platform::FormatC16("Idlesince:%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                                           now.hour, now.minute, now.second));
      WriteTag("Dstime", stamp);
      break;
    case kSettimePowerLevelEnd:
      if (power.PowerState > kPowerStateNormal) IdleEndTag();
      break;
    case kSettimeMonitorOffStart:
      BeginIdle(stamp, IdleSinceOfStamp(stamp));
      WriteTag("Mstime", stamp);
      break;
    case kSettimeIdleStandbyStart: {
      SetEventCode(AgentEventCode::kStandBy);
      BeginIdle(stamp, IdleSinceOfStamp(stamp));
      const std::int32_t minutes = HibernateMinusStandby();
      CalculateTimeRemain();
      WriteTag("Sbtime", stamp);
      WriteMinutes(minutes);
      break;
    }
    case kSettimeAgentStart:
      WriteStartTags(now, stamp);
      break;
    case kSettimeHibernate:
      SetEventCode(AgentEventCode::kHibernate);
      WriteTag("Qhtime", stamp);
      Freeze();
      break;
    case kSettimeIdleShutdown:
      SetEventCode(AgentEventCode::kShutdown);
      power.ShutdownState = kShutdownRecorded;
      WriteTag("Sdtime", stamp);
      Freeze();
      break;
    case kSettimeStandby:
      SetEventCode(AgentEventCode::kStandBy);
      WriteTag("Qstime", stamp);
      Freeze();
      break;
    case kSettimeIdleHibernateStart:
      SetEventCode(AgentEventCode::kHibernate);
      BeginIdle(stamp, IdleSinceOfStamp(stamp));
      WriteTag("Hstime", stamp);
      break;
    case kSettimeIdleStart: {
      // The user went idle a minute before the report; the calendar carries
      // the minute back over midnight, a month's end or a leap day.
      const platform::LocalTime ago = platform::FromFileTime(platform::ToFileTime(now) - kIdleReportLag);
      const std::string agoStamp = EventStamp(ago);
      WriteTag("Istime", agoStamp);
      TheCoreState().IdleSince.Set(platform::WideField<50>(IdleSinceOfStamp(agoStamp)));
      break;
    }
    case kSettimeActivity:
      EndIdle(stamp);
      break;
    case kSettimeShutdown:
      if (TheEventSlot().Get().EventCode != AgentEventCode::kRestartMarker) SetEventCode(AgentEventCode::kShutdown);
      power.ShutdownState = kShutdownRecorded;
      WriteTag("Qptime", stamp);
      Freeze();
      break;
    default:
      break;
  }
}

bool DefaultMonitorIsOn() {
  std::vector<platform::DevicePowerState> states;
  if (!platform::CreateDisplay()->MonitorPowerStates(states)) return false;
  return std::find(states.begin(), states.end(), platform::DevicePowerState::kD0) != states.end();
}

void DefaultBroadcastMonitorOn(std::chrono::milliseconds timeout) {
  platform::CreateDisplay()->BroadcastMonitorOn(timeout);
}

// The hooks of a fresh process: the display's own answers, nothing else.
DayFileHooks DefaultDayFileHooks() {
  DayFileHooks defaults;
  defaults.MonitorIsOn = DefaultMonitorIsOn;
  defaults.BroadcastMonitorOn = DefaultBroadcastMonitorOn;
  return defaults;
}

}  // namespace

DayFileHooks& TheDayFileHooks() {
  static DayFileHooks hooks = DefaultDayFileHooks();
  return hooks;
}

void ResetDayFileHooks() { TheDayFileHooks() = DefaultDayFileHooks(); }

void settime(int kind) {
  Guarded("#16\tCode:%s", [kind] {
    std::lock_guard lock(LogLock());
    if (TheLogFiles().Closed) return;
    const platform::LocalTime now = AgentClock().Now();
    // A new date switches the files first: the start tags of the new day
    // come before the line that caused the switch.
    SwitchDayFilesIfNewDate(now);
    if (!EventsFile().IsOpen() || TheCoreState().EventsFrozen == 1) return;
    RecordEvent(kind, now, EventStamp(now));
  });
}

void IdleEndTag() {
  std::lock_guard lock(LogLock());
  PowerControlState& power = ThePowerControlState();
  const platform::LocalTime now = AgentClock().Now();
  const std::string stamp = EventStamp(now);
  const std::int32_t level = power.PowerState;
  const auto resumed = [&](bool userActive) {
    power.JustResumed = 1;
    power.LastTransition.Set(now);
    if (userActive) power.IdleState = kIdleStateUserActive;
    LogRunningSchedulerTasks();
  };
  switch (level) {
    case kPowerStateDimmed:
      WriteTag("Detime", stamp);
      break;
    case kPowerStateIdleStandby:
      WriteTag("Setime", stamp);
      WriteMinutes(HibernateMinusStandby());
      WriteMinutes(power.MinutesToMidnight);
      resumed(false);
      break;
    case kPowerStateMonitorOff: {
      WriteTag("Metime", stamp);
      const DayFileHooks& hooks = TheDayFileHooks();
      const bool monitorOn = hooks.MonitorIsOn ? hooks.MonitorIsOn() : true;
      if (!monitorOn && hooks.BroadcastMonitorOn) hooks.BroadcastMonitorOn(kMonitorOnBroadcastTimeout);
      break;
    }
    case kPowerStateIdleHibernate:
      WriteTag("Hetime", stamp);
      resumed(false);
      break;
    case kPowerStateStandby:
      WriteTag("Qetime", stamp);
      resumed(true);
      break;
    case kPowerStateHibernate:
      WriteTag("QHetme", stamp);
      resumed(true);
      break;
    default:
      break;
  }
  if (level == kPowerStateIdleStandby || level == kPowerStateIdleHibernate || level == kPowerStateStandby ||
      level == kPowerStateHibernate)
    AgentClock().Sleep(kResumeSettleWait);
  power.PowerState = kPowerStateNormal;
}

void StorePendingStartFlags() {
  std::optional<std::pair<std::int32_t, std::int32_t>> flags;
  {
    PendingStartFlags& pending = ThePendingStartFlags();
    std::lock_guard lock(pending.mutex);
    flags.swap(pending.flags);
  }
  if (!flags) return;
  if (const auto& store = TheDayFileHooks().StoreActscheme) store(flags->first, flags->second);
}

void DropPendingStartFlags() {
  PendingStartFlags& pending = ThePendingStartFlags();
  std::lock_guard lock(pending.mutex);
  pending.flags.reset();
}

void ResetIdleActions() {
  PowerControlState& s = ThePowerControlState();
  for (auto& armed : s.IdleActionArmed) armed = 1;
  s.IdleMinutes = 0;
  if (s.PowerState > kPowerStateNormal) settime(kSettimePowerLevelEnd);
}

void EndIdlePhase() {
  PowerControlState& power = ThePowerControlState();
  if (power.IdleState != kIdleStatePhaseRunning) return;
  // The end line is written only while the phase is still open (settime
  // looks under the log lock), so the state goes back afterwards.
  settime(kSettimeActivity);
  power.IdleState = kIdleStateUserActive;
}

// ---------------------------------------------------------------------------
// The day files' names, their switch and their retention

// Both are written for every console exchange and event line: directly, as
// "%02d%02d%04d" and "%04d/%02d/%02d %02d:%02d:%02d" would write them.
std::string DayFileDate(const platform::LocalTime& t) {
  std::string out;
  out.reserve(8);
  AppendPadded(out, t.month, 2);
  AppendPadded(out, t.day, 2);
  AppendPadded(out, t.year, 4);
  return out;
}

std::filesystem::path AuditFilePath(std::string_view date) {
  return InstallFile("logs\\ZLVAuditlogs" + std::string(date) + ".txt");
}
std::filesystem::path EventsFilePath(std::string_view date) {
  return InstallFile("dat\\ZLVEvents" + std::string(date) + ".txt");
}
std::filesystem::path MonitoringFilePath(std::string_view date) {
  return InstallFile("dat\\ZLVMonitoring" + std::string(date) + ".txt");
}
std::filesystem::path FileTrackerPath() { return InstallFile("dat\\FileTracker.txt"); }

std::filesystem::path AgentLogPath() { return InstallFile("logs\\ZLVAgentlogs.txt"); }
std::filesystem::path AgentLogCopyPath() { return InstallFile("logs\\copy_ZLVAgentlogs.txt"); }
void Intiliazelogs(int mode) {
  try {
    std::lock_guard lock(LogLock());
    LogFileSet& files = TheLogFiles();
    if (mode == 1) OpenAgentLog();
    if (files.Closed) return;
    const std::string today = DayFileDate(AgentClock().Now());
    const std::u16string stamp = platform::Utf8ToUtf16(today);
    // The counts of other users' commands held back belong to the day the
    // commands came: they go into its file before the file of a new date
    // takes its place.
    if (mode == 0 && !files.DayStamp.empty() && files.DayStamp.view() != stamp) WriteAllHeldCommands();
    files.DayStamp = stamp;
    OpenDayFile(files.LogFiles[kAuditFile], AuditFilePath(today));
    OpenDayFile(files.LogFiles[kEventsFile], EventsFilePath(today));
    if (mode == 0) settime(kSettimeAgentStart);
  } catch (...) {
    std::fputs("File OPEN Exeption...\n", stdout);
  }
}

bool SwitchDayFilesIfNewDate(const platform::LocalTime& now) {
  std::lock_guard lock(LogLock());
  LogFileSet& files = TheLogFiles();
  // Before Intiliazelogs has named a day there is nothing to switch from.
  if (files.Closed || files.DayStamp.empty()) return false;
  if (files.DayStamp == platform::Utf8ToUtf16(DayFileDate(now))) return false;
  Intiliazelogs(0);
  DelFile();
  return true;
}

void DelFile() {
  Guarded("#19\tCode:%s", [] {
    std::lock_guard lock(LogLock());
    const std::string today = DayFileDate(AgentClock().Now());
    TrackerList list = ReadTracker();
    const bool endsWithToday = !list.dates.empty() && list.dates.back().find(today) != std::string::npos;
    if (list.dates.size() < kRetainedDays) {
      if (endsWithToday) return;
      LogFile out;
      if (!out.OpenAppend(FileTrackerPath())) return;
      out.Write(list.dates.empty() ? today : "\n" + today);
      return;
    }
    if (endsWithToday && !list.more) return;  // full, and today is already kept
    // Full: the oldest date goes and today comes in the same call, so the
    // day that begins now is kept in the list and deleted in its turn.
    const std::string oldest = list.dates.front().substr(0, kDateDigits);
    list.dates.erase(list.dates.begin());
    if (!endsWithToday) list.dates.push_back(today);
    if (RewriteTracker(list.dates)) RemovingOldDataFiles(oldest);
  });
}

void RemovingOldDataFiles(std::string_view date) {
  // The date comes from a file anyone with access to the folder can edit: only
  // eight digits may become part of a file name.
  if (!IsDayFileDate(date)) return;
  std::error_code ec;
  std::filesystem::remove(EventsFilePath(date), ec);
  std::filesystem::remove(AuditFilePath(date), ec);
  std::filesystem::remove(MonitoringFilePath(date), ec);
}

}  // namespace zlv
