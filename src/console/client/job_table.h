// The console's copy of the agent's scheduled jobs, and everything about them
// that needs no window: the table and its records, the one request that sends
// the whole table and the reading of the reply that fills it, the rows of the
// job and program lists, the idle and repeat lists, the rules for names and
// program paths, and the working list of programs of the job being edited.
//
// Texts are kept within the widths of the windows' fields (units with
// the NUL in the comments); every count is bounded by its table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/name_validator.h"
#include "console/client/name_choice.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::size_t kMaxScheduledJobs = 10;
inline constexpr std::size_t kMaxJobActions = 7;

// Characters the editor fields take.
// The job's name: as long as the agent stores it (it names the job's wake-up tasks).
inline constexpr std::size_t kJobNameInputChars = kMaxJobNameUnits;
inline constexpr std::size_t kJobDescriptionInputChars = 255;
inline constexpr std::size_t kProgramPathInputChars = 250;
inline constexpr std::size_t kProgramParametersInputChars = 40;

// What a list cell shows for a setting that is off.
inline constexpr std::u16string_view kNoPowerOffCell = u"*******";
inline constexpr std::u16string_view kNoRepeatCell = u"****";

inline constexpr std::array<std::u16string_view, 4> kPowerOffTypes = {u"Standby", u"Hibernate", u"Shutdown",
                                                                       u"Restart"};

// ---------------------------------------------------------------------------
// Records

// One program of a job.
struct JobAction {
  std::u16string ProgramParameters;  // 100
  std::u16string ProgramPath;        // 252
  bool Repeat = false;
  std::u16string RepeatLabel;  // 15: the interval's label ("10 Mins"); after a fetch the RDelay text
  std::int32_t RepeatMinutes = 0;
  std::u16string EndTime;  // 25: "%02d:%02d:%02d"
  friend bool operator==(const JobAction&, const JobAction&) = default;
};

// One scheduled job. Exactly one kind is set in a stored job.
struct JobRecord {
  std::u16string JobName;         // 100
  std::u16string JobDescription;  // 258
  bool JobEnabled = false;
  std::u16string StartTimeText;  // 15: "%02d:%02d:%02d"
  bool OnDateKind = false;
  std::u16string DateText;  // 15: "%04d-%02d-%02d"
  bool WeeklyKind = false;
  std::array<bool, 7> Weekdays{};  // Sunday first
  bool MonthlyKind = false;
  std::array<bool, 12> Months{};  // January first
  std::u16string MonthStartDay;   // 4: "01" to "31"
  std::u16string MonthEndDay;     // 4
  std::array<JobAction, kMaxJobActions> Actions{};
  std::size_t ActionCount = 0;  // 0 to 7
  bool WakeUp = false;
  bool PowerOffFlag = false;
  std::u16string IdleLabel;  // 12: the idle list's label ("10 Mins")
  std::int32_t IdleForMinutes = 0;
  std::u16string PowerOffType;  // 15
  bool AppSensorFlag = false;
  bool ApplySchemeFlag = false;
  std::u16string SchemeName;  // 100
  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

struct JobTable {
  std::array<JobRecord, kMaxScheduledJobs> jobs{};
  std::size_t count = 0;  // 0 to 10
  std::span<const JobRecord> Jobs() const { return {jobs.data(), count}; }
};

// The programs of the job being edited, before they are stored into it.
struct StagedPrograms {
  std::array<JobAction, kMaxJobActions> entries{};
  std::size_t count = 0;
  std::span<const JobAction> Programs() const { return {entries.data(), count}; }
};

// A refused input: the message and its caption, shown with the warning icon.
struct Refusal {
  std::u16string text;
  std::u16string caption;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The seven cells of one row of the job list.
struct JobListRow {
  bool enabled = false;  // the enabled image, else the disabled one
  std::array<std::u16string, 7> cells;
};

// The three cells of one row of the program list.
struct ProgramListRow {
  std::array<std::u16string, 3> cells;
};

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};
struct CalendarDate {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// ---------------------------------------------------------------------------
// Table operations

// Every text empty, every flag and integer 0, its programs emptied the same way.
void ResetJobRecord(JobRecord& record);
void ClearJobTable(JobTable& table);
// Copies every field, each text cut to its width; of the programs only the
// source's first ActionCount (at most 7), the destination's later ones stay.
void CopyJobRecord(const JobRecord& source, JobRecord& destination);
// Appends `record` (cut to the widths); false when the table is full.
bool AppendJob(JobTable& table, const JobRecord& record);
// Writes `record` into entry `index`; false, and nothing changed, when the
// index is not a job of the table.
bool ReplaceJob(JobTable& table, std::size_t index, const JobRecord& record);
// Removes entry `index`, the later ones move up by one and the vacated last
// entry is emptied; false when the index is not a job of the table.
bool RemoveJob(JobTable& table, std::size_t index);
// A list's selection mark (-1 for none) as an index of `count` entries; none
// when it is outside 0 to count - 1.
std::optional<std::size_t> MarkedIndex(int mark, std::size_t count);

// ---------------------------------------------------------------------------
// Request and reply

// The ApplySchedulerSettings request of the whole table, every job in order.
// A job of no kind is made an on-date job (in the table too) and goes out as
// "AST" with "NULL" dates. The text is as long as its content needs (escaped
// texts included) up to what the agent takes of a request; false, and `out`
// empty, when it cannot be built or would be longer.
bool BuildSchedulerRequest(std::u16string& out, JobTable& table);

// The table of a GetCurrentSchedulerSettings reply. A reply that is not a
// document gives an empty table. At most 10 jobs of 7 programs are read;
// texts are cut to their fields.
JobTable ParseSchedulerSettings(std::u16string_view reply);

// True when a status reply says "Success" (without regard to case).
bool IsSuccessReply(std::u16string_view reply);

// ---------------------------------------------------------------------------
// Lists of the editor

// The idle list, 15 entries "2 Mins" to "6 Hrs", and the minutes of an entry.
std::span<const std::u16string_view> IdleLabels();
std::int32_t IdleMinutesOfIndex(std::size_t index);
// The entry that shows `minutes`: the offered entry of that value, else the
// nearest entry below it (the first for less than 2).
std::size_t IdleIndexOfMinutes(std::int32_t minutes);
// The label of an offered value, else the minutes as text ("25 Mins").
std::u16string IdleLabelOfMinutes(std::int32_t minutes);

// The repeat interval list, 16 entries "5 Mins" to "12 Hours".
std::span<const std::u16string_view> RepeatLabels();
std::int32_t RepeatMinutesOfIndex(std::size_t index);
std::size_t RepeatIndexOfMinutes(std::int32_t minutes);
std::u16string RepeatLabelOfMinutes(std::int32_t minutes);

// The day lists "01" to "31".
std::u16string DayOfMonthText(int day);

// ---------------------------------------------------------------------------
// Times and dates

std::u16string FormatTimeOfDay(const TimeOfDay& time);
std::u16string FormatDate(const CalendarDate& date);
// "%d :%d :%d"; none unless three numbers of a time of day.
std::optional<TimeOfDay> ParseTimeOfDay(std::u16string_view text);
// "%d -%d -%d"; none unless three numbers of a date.
std::optional<CalendarDate> ParseDate(std::u16string_view text);

// ---------------------------------------------------------------------------
// Rows

// The job list's row of `job`; the idle label it shows is also put into the
// job's IdleLabel.
JobListRow JobListRowOf(JobRecord& job);
// The kind cell: "On Date(<date>)", "Weekly", "Monthly"; empty for no kind.
std::u16string JobKindText(const JobRecord& job);
ProgramListRow ProgramListRowOf(const JobAction& program);

// ---------------------------------------------------------------------------
// Rules

// The first position of `text` whose character is not in `set`; none when all are.
std::optional<std::size_t> HasCharOutsideSet(std::u16string_view text, std::u16string_view set);

// The name rules of "Save" and "Update"; none when the name may be stored.
std::optional<Refusal> CheckJobName(std::u16string_view name);
// A job of the table other than `editedIndex` with the same name (without regard to case).
std::optional<Refusal> CheckDuplicateJobName(const JobTable& table, std::u16string_view name,
                                             std::optional<std::size_t> editedIndex = std::nullopt);
// The path rules of "Add Task" and "Update Task"; none when the path may be stored.
std::optional<Refusal> CheckProgramPath(std::u16string_view path);

// ---------------------------------------------------------------------------
// The working list of programs

enum class StageResult {
  kAdded,
  kAddedLimitReached,  // added, and now the list is full: show the limit message
  kDuplicatePath,      // the path is staged already (without regard to case): nothing added
  kFull,               // seven programs already: nothing added
};
StageResult AddStagedProgram(StagedPrograms& staged, const JobAction& program);
// Writes `program` into entry `index` (no test for a repeated path); false
// when the index is not a staged program.
bool UpdateStagedProgram(StagedPrograms& staged, std::size_t index, const JobAction& program);
// Removes entry `index`, keeping the others in order; false when it is not one.
bool DeleteStagedProgram(StagedPrograms& staged, std::size_t index);

// The limit and duplicate messages of "Add Task".
Refusal DuplicateProgramRefusal(std::u16string_view path);
Refusal ProgramLimitNotice();

}  // namespace zlv::console
