/*
 * Keeps task records as XML files in one folder and works out when a stored trigger next fires. A
 * change goes through StoreLock and then ReplaceFileWhole, so readers, which take no lock, find
 * either the previous file or the new one. Serialise and Deserialise are a pair: task.shape
 * decides which fields are written and read back, so an attribute name or value text must change
 * in both. NextWakeTime reads the whole store through ListTasks on each call and asks NextFiring
 * about each trigger of the tasks that may wake the machine.
 */
#include "platform/tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "platform/fault_switch.h"
#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/owned_files.h"

namespace platform {
namespace {

// The suffix also keeps the store's own files apart from the tasks: ListTasks passes over
// running.xml and tasks.lock because they end differently.
constexpr std::string_view kTaskSuffix = ".task";
constexpr std::string_view kRunningFile = "running.xml";
// How far ahead NextWakeTime looks: a monthly trigger of one chosen month
// fires again within a year.
constexpr int kWakeSearchDays = 400;

std::filesystem::path TasksFolder() { return MachineFolder() / "tasks"; }

// The store's lock, held for one change. Reads take none: each task's file
// is replaced whole. The lock file is private to its owner (root), so no
// other user can hold it.
class StoreLock {
 public:
  // The folder comes first because the lock file lives inside it. When the folder cannot be made,
  // lock_ stays empty and held() is false, so a caller must test held() before it writes.
  StoreLock() {
    if (MakeOwnedFolder(TasksFolder())) lock_.emplace(TasksFolder() / "tasks.lock");
  }
  bool held() const { return lock_ && lock_->held(); }

 private:
  std::optional<FileLock> lock_;
};

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTaskNameBytes) return false;
  // The cast matters where char is signed: the bytes of UTF-8 letters, from 0x80 up, would be
  // negative there and be refused as control characters.
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

const char* ShapeText(TaskShape s) { return s == TaskShape::kV1 ? "1.0" : "2.0"; }
const char* LogonText(TaskLogon l) {
  switch (l) {
    case TaskLogon::kServiceAccount: return "ServiceAccount";
    case TaskLogon::kInteractiveToken: return "InteractiveToken";
    case TaskLogon::kNone: break;
  }
  return "";
}
// Unknown or missing text gives kNone, which is what a 1.0 task gets, since Serialise writes no
// LogonType for it.
TaskLogon LogonOf(std::string_view text) {
  if (text == "ServiceAccount") return TaskLogon::kServiceAccount;
  if (text == "InteractiveToken") return TaskLogon::kInteractiveToken;
  return TaskLogon::kNone;
}
const char* KindText(TriggerKind k) {
  switch (k) {
    case TriggerKind::kWeekly: return "Weekly";
    case TriggerKind::kMonthly: return "Monthly";
    case TriggerKind::kTime: break;
  }
  return "Time";
}
// Text that is neither of the two kinds reads as kTime, a trigger that fires once at its start.
TriggerKind KindOf(std::string_view text) {
  if (text == "Weekly") return TriggerKind::kWeekly;
  if (text == "Monthly") return TriggerKind::kMonthly;
  return TriggerKind::kTime;
}

std::string DateText(const LocalTime& t) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u", static_cast<unsigned>(t.year),
                static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute));
  return buffer;
}
// Text that does not give all five numbers yields a default LocalTime. Numbers that form no
// calendar date are kept as read, without the conversion, and TriggerStart refuses them later.
LocalTime DateOf(std::string_view text) {
  LocalTime t;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (std::sscanf(std::string(text).c_str(), "%u-%u-%uT%u:%u", &y, &mo, &d, &h, &mi) == 5) {
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint16_t>(mo);
    t.day = static_cast<std::uint16_t>(d);
    t.hour = static_cast<std::uint16_t>(h);
    t.minute = static_cast<std::uint16_t>(mi);
    if (IsCalendarDate(y, mo, d)) t = FromFileTime(ToFileTime(t));  // fills the day of the week
  }
  return t;
}

// Fields that belong to the other shape are dropped: a 2.0 task given a comment or flags loses
// them when stored. The weekly and monthly fields are likewise written just for their own kind of
// trigger.
std::string Serialise(const TaskDefinition& task) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Task");
  root.append_attribute("interface").set_value(ShapeText(task.shape));
  root.append_attribute("name").set_value(task.name.c_str());
  if (task.shape == TaskShape::kV2) {
    root.append_child("RegistrationInfo").append_child("Author").text().set(task.author.c_str());
    pugi::xml_node s = root.append_child("Settings");
    s.append_attribute("WakeToRun").set_value(task.wakeToRun);
    s.append_attribute("MultipleInstances").set_value(task.parallelInstances ? "Parallel" : "IgnoreNew");
    s.append_attribute("DisallowStartIfOnBatteries").set_value(task.disallowStartIfOnBatteries);
    s.append_attribute("Priority").set_value(task.priority);
    s.append_attribute("Hidden").set_value(task.hidden);
  } else {
    root.append_child("Comment").text().set(task.comment.c_str());
    pugi::xml_node s = root.append_child("WorkItem");
    s.append_attribute("Flags").set_value(task.flags);
    s.append_attribute("PriorityClass").set_value(task.priorityClass);
    s.append_attribute("WorkingDirectory").set_value(task.workingDirectory.c_str());
  }
  pugi::xml_node triggers = root.append_child("Triggers");
  for (const TaskTrigger& t : task.triggers) {
    pugi::xml_node n = triggers.append_child("Trigger");
    n.append_attribute("kind").set_value(KindText(t.kind));
    if (task.shape == TaskShape::kV2) {
      n.append_attribute("id").set_value(t.id.c_str());
      n.append_attribute("StartBoundary").set_value(t.startBoundary.c_str());
    } else {
      n.append_attribute("Begin").set_value(DateText(t.begin).c_str());
      if (t.hasEndDate) n.append_attribute("End").set_value(DateText(t.end).c_str());
    }
    if (t.kind == TriggerKind::kWeekly) {
      n.append_attribute("WeeksInterval").set_value(t.weeksInterval);
      n.append_attribute("DaysOfWeek").set_value(t.daysOfWeek);
    }
    if (t.kind == TriggerKind::kMonthly) {
      n.append_attribute("MonthsOfYear").set_value(t.months);
      n.append_attribute("DaysOfMonth").set_value(t.daysOfMonth);
    }
  }
  root.append_child("Action").append_attribute("Path").set_value(task.actionPath.c_str());
  pugi::xml_node p = root.append_child("Principal");
  p.append_attribute("Account").set_value(task.account.c_str());
  if (task.shape == TaskShape::kV2) p.append_attribute("LogonType").set_value(LogonText(task.logon));
  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

// Returns false before `task` is touched when the file does not load or has no Task element. From
// the reset on nothing fails, so the caller gets either its old contents or a complete record.
bool Deserialise(const std::filesystem::path& file, TaskDefinition& task) {
  pugi::xml_document doc;
  if (!doc.load_file(file.c_str())) return false;
  const pugi::xml_node root = doc.child("Task");
  if (!root) return false;
  task = TaskDefinition{};
  // Any text but "1.0", a missing attribute included, reads as the 2.0 shape.
  task.shape = std::string_view(root.attribute("interface").value()) == "1.0" ? TaskShape::kV1 : TaskShape::kV2;
  task.name = root.attribute("name").value();
  if (task.shape == TaskShape::kV2) {
    task.author = root.child("RegistrationInfo").child("Author").text().get();
    const pugi::xml_node s = root.child("Settings");
    task.wakeToRun = s.attribute("WakeToRun").as_bool();
    task.parallelInstances = std::string_view(s.attribute("MultipleInstances").value()) == "Parallel";
    task.disallowStartIfOnBatteries = s.attribute("DisallowStartIfOnBatteries").as_bool();
    // The fallback of 7 repeats the default of TaskDefinition::priority; change the two together.
    task.priority = s.attribute("Priority").as_int(7);
    task.hidden = s.attribute("Hidden").as_bool();
  } else {
    task.comment = root.child("Comment").text().get();
    const pugi::xml_node s = root.child("WorkItem");
    task.flags = s.attribute("Flags").as_uint();
    task.priorityClass = s.attribute("PriorityClass").as_uint();
    task.workingDirectory = s.attribute("WorkingDirectory").value();
  }
  for (const pugi::xml_node n : root.child("Triggers").children("Trigger")) {
    TaskTrigger t;
    t.kind = KindOf(n.attribute("kind").value());
    t.id = n.attribute("id").value();
    t.startBoundary = n.attribute("StartBoundary").value();
    if (n.attribute("Begin")) t.begin = DateOf(n.attribute("Begin").value());
    if (n.attribute("End")) {
      t.hasEndDate = true;
      t.end = DateOf(n.attribute("End").value());
    }
    // An attribute that is absent reads as 0, as for a kind that does not use it. NextFiring
    // therefore has to cope with an interval of 0.
    t.weeksInterval = static_cast<std::uint16_t>(n.attribute("WeeksInterval").as_uint());
    t.daysOfWeek = static_cast<std::uint16_t>(n.attribute("DaysOfWeek").as_uint());
    t.months = static_cast<std::uint16_t>(n.attribute("MonthsOfYear").as_uint());
    t.daysOfMonth = n.attribute("DaysOfMonth").as_uint();
    task.triggers.push_back(std::move(t));
  }
  task.actionPath = root.child("Action").attribute("Path").value();
  task.account = root.child("Principal").attribute("Account").value();
  task.logon = LogonOf(root.child("Principal").attribute("LogonType").value());
  return true;
}

std::filesystem::path TaskFile(std::string_view name) { return TasksFolder() / TaskFileName(name); }

// The trigger's first moment: the 2.0 boundary, or the 1.0 begin date and hour.
std::optional<LocalTime> TriggerStart(const TaskTrigger& t, TaskShape shape) {
  if (shape == TaskShape::kV2) return ParseStartBoundary(t.startBoundary);
  // RegisterTask does not check 1.0 dates, so a bad one can be in the store. It is caught here,
  // and the trigger then counts as one that does not fire.
  if (!IsCalendarDate(t.begin.year, t.begin.month, t.begin.day) || t.begin.hour > 23 || t.begin.minute > 59)
    return std::nullopt;
  LocalTime start = t.begin;
  start.second = 0;
  start.milliseconds = 0;
  return start;
}

// The day of `start`'s calendar `daysLater` days on, at start's time of day.
LocalTime DayAfter(const LocalTime& start, std::int64_t daysLater) {
  // Going through file time carries over month and year ends and sets the day of the week anew: 3
  // days after 2024-01-30 is 2024-02-02, a Friday.
  return FromFileTime(ToFileTime(start) + daysLater * kFileTimePerDay);
}

// Finds the first firing strictly after `after`. A time trigger has one moment to compare; the
// other kinds are searched day by day, each candidate being the start's time of day on a later
// date, until one passes the tests of its kind.
std::optional<LocalTime> NextFiring(const TaskTrigger& t, TaskShape shape, const LocalTime& after) {
  const auto start = TriggerStart(t, shape);
  if (!start) return std::nullopt;
  const std::int64_t afterFt = ToFileTime(after);
  if (t.kind == TriggerKind::kTime) {
    if (ToFileTime(*start) > afterFt) return start;
    return std::nullopt;
  }
  const std::int64_t startDay = DaysFromCivil(start->year, start->month, start->day);
  // First candidate day: the later of the start day and the day of `after`.
  const std::int64_t afterDay = DaysFromCivil(after.year, after.month, after.day);
  // The floor of 0 keeps days before the start date out of the search; for a start in the past the
  // search skips straight to the day of `after`.
  const std::int64_t firstOffset = std::max<std::int64_t>(0, afterDay - startDay);
  for (std::int64_t offset = firstOffset; offset <= firstOffset + kWakeSearchDays; ++offset) {
    const LocalTime day = DayAfter(*start, offset);
    // The first candidate may already be over: with a daily time of 03:00 and `after` at 04:00,
    // today is passed by and the search goes on with tomorrow. An exact match is passed by too.
    if (ToFileTime(day) <= afterFt) continue;
    if (t.kind == TriggerKind::kWeekly) {
      // Weeks are counted in blocks of seven days from the start date, not from a fixed weekday.
      // Start Monday 2024-01-01, interval 2, Mondays: offset 7 is week 1 and is skipped, offset 14
      // is week 2, so January 15 fires.
      const std::int64_t weeks = offset / 7;
      // An interval of 0 is taken as 1; the remainder below would otherwise divide by zero.
      const int interval = std::max<int>(1, t.weeksInterval);
      if (weeks % interval != 0) continue;
      // dayOfWeek counts from Sunday as 0, so Tuesday tests bit 2, 0x04.
      if ((t.daysOfWeek & (1u << day.dayOfWeek)) == 0) continue;
      return day;
    }
    // Dates alone are compared, so the end date itself still fires. Candidates rise day by day, so
    // once one is past the end no later one can do, and the search stops.
    if (t.hasEndDate && DaysFromCivil(day.year, day.month, day.day) > DaysFromCivil(t.end.year, t.end.month, t.end.day))
      return std::nullopt;
    if ((t.months & (1u << (day.month - 1))) == 0) continue;
    // Bits count from 0 and days from 1: the 15th tests bit 14, 0x4000. A chosen day that a month
    // lacks, such as February 30, simply does not come up as a candidate.
    if ((t.daysOfMonth & (1u << (day.day - 1))) == 0) continue;
    return day;
  }
  return std::nullopt;
}

}  // namespace

bool TaskDefinition::Wakes() const {
  return shape == TaskShape::kV2 ? wakeToRun : (flags & kTaskFlagSystemRequired) != 0;
}

// "Backup 1" becomes "backup%201.task" and "../x" becomes "%2E%2E%2Fx.task". "%" itself is written
// as "%25", so names that differ in more than ASCII case get different files. Letters outside
// ASCII are not folded: "É" and "é" are two tasks.
std::string TaskFileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_') {
      out.push_back(c);
    } else if (u >= 'A' && u <= 'Z') {
      out.push_back(static_cast<char>(u - 'A' + 'a'));
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  out.append(kTaskSuffix);
  return out;
}

std::optional<LocalTime> ParseStartBoundary(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SS": 19 characters, digits where digits belong.
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != kPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A 'd' in the pattern wants a digit and any other character wants itself. The length test
    // before it makes the indexing valid and refuses a zone suffix such as "Z".
    if (kPattern[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kPattern[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
            s = number(17, 2);
  // The pattern lets through 2024-02-30 or 25:00:00, which have the right form; the values are
  // checked here.
  if (!IsCalendarDate(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  LocalTime t;
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint16_t>(mo);
  t.day = static_cast<std::uint16_t>(d);
  t.hour = static_cast<std::uint16_t>(h);
  t.minute = static_cast<std::uint16_t>(mi);
  t.second = static_cast<std::uint16_t>(s);
  return FromFileTime(ToFileTime(t));  // fills the day of the week
}

long RegisterTask(const TaskDefinition& task, TaskRegistration how) {
  if (!ValidName(task.name)) return kTaskErrorBadName;
  if (task.shape == TaskShape::kV2) {
    for (const TaskTrigger& t : task.triggers)
      if (!t.startBoundary.empty() && !ParseStartBoundary(t.startBoundary)) return kTaskErrorBadBoundary;
  }
  StoreLock lock;
  if (!lock.held()) return kTaskErrorStore;
  const std::filesystem::path file = TaskFile(task.name);
  std::error_code ec;
  // Asked under the lock, so no other process that uses the lock can create the same name between
  // this test and the write. That is what makes kCreateNew dependable.
  const bool existed = std::filesystem::exists(file, ec);
  if (existed && how == TaskRegistration::kCreateNew) return kTaskErrorExists;
  if (!ReplaceFileWhole(file, Serialise(task), 0644)) return kTaskErrorStore;
  // Written after the file is in place, so a failed write leaves no journal line.
  Journal("tasks", std::string(existed ? "replaced " : "created ") + task.name);
  return 0;
}

long DeleteTask(std::string_view name) {
  if (!ValidName(name)) return kTaskErrorNotFound;
  StoreLock lock;
  if (!lock.held()) return kTaskErrorStore;
  std::error_code ec;
  // remove() returns false both for a missing file and for a failure; `ec` is set just for the
  // failure, which tells the two error codes apart.
  if (!std::filesystem::remove(TaskFile(name), ec)) return ec ? kTaskErrorStore : kTaskErrorNotFound;
  Journal("tasks", "deleted " + std::string(name));
  return 0;
}

// Looks for the file without reading it, so a task whose file does not parse still exists here,
// while ReadTask gives kTaskErrorStore for it.
bool TaskExists(std::string_view name) {
  if (!ValidName(name)) return false;
  std::error_code ec;
  return std::filesystem::exists(TaskFile(name), ec);
}

long ReadTask(std::string_view name, TaskDefinition& task) {
  if (!ValidName(name)) return kTaskErrorNotFound;
  const std::filesystem::path file = TaskFile(name);
  std::error_code ec;
  // No lock is held, so a task deleted between this test and the load is reported as
  // kTaskErrorStore instead of kTaskErrorNotFound.
  if (!std::filesystem::exists(file, ec)) return kTaskErrorNotFound;
  return Deserialise(file, task) ? 0 : kTaskErrorStore;
}

std::vector<TaskDefinition> ListTasks() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With `ec` a folder that does not exist yet gives an empty range instead of an exception, so a
  // store not used so far lists no tasks.
  for (const auto& entry : std::filesystem::directory_iterator(TasksFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > kTaskSuffix.size() && name.ends_with(kTaskSuffix)) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the result repeatable. The order is that of the
  // encoded names.
  std::sort(files.begin(), files.end());
  std::vector<TaskDefinition> tasks;
  for (const auto& file : files) {
    TaskDefinition task;
    // A file that does not parse is left out without a report, so one damaged task does not hide
    // the others.
    if (Deserialise(file, task)) tasks.push_back(std::move(task));
  }
  return tasks;
}

std::vector<RunningTask> RunningTasks() {
  std::vector<RunningTask> tasks;
  pugi::xml_document doc;
  if (!doc.load_file((TasksFolder() / kRunningFile).c_str())) return tasks;
  for (const pugi::xml_node n : doc.child("Running").children("Task")) {
    tasks.push_back(RunningTask{n.attribute("name").value(), n.attribute("path").value()});
  }
  return tasks;
}

// Replaces the whole list rather than adding to it; an empty vector clears it. Takes the same lock
// as the task changes and writes no journal line.
bool SetRunningTasks(const std::vector<RunningTask>& tasks) {
  StoreLock lock;
  if (!lock.held()) return false;
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Running");
  for (const RunningTask& t : tasks) {
    pugi::xml_node n = root.append_child("Task");
    n.append_attribute("name").set_value(t.name.c_str());
    n.append_attribute("path").set_value(t.path.c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ");
  return static_cast<bool>(ReplaceFileWhole(TasksFolder() / kRunningFile, out.str(), 0644));
}

std::optional<LocalTime> NextWakeTime(const LocalTime& after) {
  std::optional<LocalTime> best;
  for (const TaskDefinition& task : ListTasks()) {
    if (!task.Wakes()) continue;
    for (const TaskTrigger& t : task.triggers) {
      const auto next = NextFiring(t, task.shape, after);
      // On a tie the strict comparison keeps the moment found first.
      if (next && (!best || ToFileTime(*next) < ToFileTime(*best))) best = next;
    }
  }
  return best;
}

void TaskFaults::Clear() {
  for (auto& s : step) s = 0;
}

// One set of switches for the whole process, made on first use, so a count set by a test is seen
// by the routines that ask TaskStepFails. Counts left over stay until used or until Clear().
TaskFaults& TaskFaultSwitches() {
  static TaskFaults faults;
  return faults;
}

bool TaskStepFails(TaskStep step) { return TakeFault(TaskFaultSwitches()[step]); }

}  // namespace platform
