/*
 * Turns a table of scheduled jobs into the request that applies it and rebuilds the table from a
 * reply. AddJob and ReadJob are two halves of one format: elements carry the job number in their
 * names and most values are read by position, so a change of order in one must be made in the
 * other. CopyJobRecord and ReadJob cut texts to the field widths on their way into a table. The
 * rest serves the editing of jobs: duration lists with labels, time and date texts, list rows,
 * checks of names and paths, and a working list of programs.
 */
#include "console/client/job_table.h"

#include <algorithm>
#include <limits>

#include "common/request_frame.h"
#include "common/xmlutils.h"
#include "console/client/console_xml.h"
#include "console/client/reply_parsers.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// Field widths in UTF-16 units with the NUL.
constexpr std::size_t kJobName = 100;
// Fit keeps one unit less than the width, so kDayText of 4 holds three units of text. A width must
// be at least 1, because Fit subtracts the NUL without a check.
constexpr std::size_t kJobDescription = 258;
constexpr std::size_t kTimeText = 15;
constexpr std::size_t kDayText = 4;
constexpr std::size_t kIdleLabel = 12;
constexpr std::size_t kPowerOffType = 15;
constexpr std::size_t kSchemeName = 100;
constexpr std::size_t kParameters = 100;
constexpr std::size_t kPath = 252;
constexpr std::size_t kRepeatLabel = 15;
constexpr std::size_t kEndTime = 25;

// The largest minutes a list entry or a reply value is taken as.
constexpr std::int32_t kMaxMinutes = 100'000;

// Indentation depths of the request: details' children at 3.
constexpr int kJobLevel = 3;

// The position in this list is both the index into Weekdays and the place of the element among the
// frequency children, so the order is part of the format. The same holds for kMonthNames and
// Months.
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Frequency children of each kind: JobStart, then the days or months.
constexpr std::size_t kOnDateEntries = 1;
// ReadJob tells the kinds apart by these counts alone: 1 child is on-date, 1 + 7 = 8 is weekly and
// 1 + 12 = 13 is monthly. They must stay different from each other.
constexpr std::size_t kWeeklyEntries = 1 + kDayNames.size();
constexpr std::size_t kMonthlyEntries = 1 + kMonthNames.size();

// Each label must name the minutes that IdleMinutesOfIndex computes for the same index; a label
// added or moved here needs the formula changed too.
constexpr std::array<std::u16string_view, 15> kIdleLabels = {
    u"2 Mins",  u"3 Mins",  u"4 Mins", u"5 Mins", u"10 Mins", u"15 Mins", u"20 Mins", u"30 Mins",
    u"45 Mins", u"1 Hr",    u"2 Hrs",  u"3 Hrs",  u"4 Hrs",   u"5 Hrs",   u"6 Hrs"};
// Tied in the same way to RepeatMinutesOfIndex, whose first four values stand in a table of their
// own and whose others are whole hours.
constexpr std::array<std::u16string_view, 16> kRepeatLabels = {
    u"5 Mins",  u"10 Mins", u"15 Mins", u"30 Mins", u"1 Hour",  u"2 Hours",  u"3 Hours",  u"4 Hours",
    u"5 Hours", u"6 Hours", u"7 Hours", u"8 Hours", u"9 Hours", u"10 Hours", u"11 Hours", u"12 Hours"};

constexpr std::u16string_view kNameCharacters = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_ ";
constexpr std::u16string_view kPathCharacters =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-: ()++\\.";

// A text cut to a field of `units` (with its NUL).
std::u16string Fit(std::u16string_view text, std::size_t units) { return Cut(text, units - 1); }

std::u16string Number(std::int64_t value) { return platform::Utf8ToUtf16(std::to_string(value)); }

// Values outside the range are pulled to its ends, not refused: a parsed 250000 becomes 100000 and
// a negative number becomes 0.
std::int32_t Minutes(std::u16string_view text) { return std::clamp(platform::ParseInt32(text), 0, kMaxMinutes); }

bool IsYes(std::u16string_view text) { return platform::EqualsNoCase(text, u"Yes"); }

// Starts from a blank action and cuts each text, so whatever is stored through it fits the field
// widths. CopyJobRecord and the working list both store programs this way.
JobAction FittedAction(const JobAction& a) {
  JobAction out;
  out.ProgramParameters = Fit(a.ProgramParameters, kParameters);
  out.ProgramPath = Fit(a.ProgramPath, kPath);
  out.Repeat = a.Repeat;
  out.RepeatLabel = Fit(a.RepeatLabel, kRepeatLabel);
  out.RepeatMinutes = a.RepeatMinutes;
  out.EndTime = Fit(a.EndTime, kEndTime);
  return out;
}

// The format must hold exactly one %d, which takes the job number.
std::string Numbered(const char* format, std::size_t n) { return platform::FormatC(format, static_cast<int>(n)); }

// One job's elements, job number n (from 1).
void AddJob(RequestDocument& doc, JobRecord& job, std::size_t n) {
  const int l = kJobLevel;
  // No result is checked in this function: if an element cannot be made, the document is marked
  // failed, the calls that follow add nothing and Finish gives no text.
  XmlNode element = doc.AddElement(doc.details(), Numbered("Job_%d", n), l);
  doc.AddText(element, "Name", job.JobName, l + 1);
  doc.AddText(element, "Description", job.JobDescription, l + 1);
  doc.AddText(element, "EnabledFlag", job.JobEnabled ? u"Yes" : u"No", l + 1);

  // The kind decides both dates; a job of none becomes an on-date job whose
  // dates have gone out as "NULL".
  const bool noKind = !job.OnDateKind && !job.WeeklyKind && !job.MonthlyKind;
  XmlNode schedule = doc.AddElement(element, Numbered("Schedule_%d", n), l + 1);
  doc.AddText(schedule, "StartTime", job.StartTimeText, l + 2);
  // An on-date job sends its one date as both start and end, a monthly job sends its first and
  // last day of the month, and a weekly job sends NULL twice.
  doc.AddText(schedule, "StartDate",
              job.OnDateKind ? job.DateText : job.MonthlyKind ? job.MonthStartDay : std::u16string(u"NULL"), l + 2);
  doc.AddText(schedule, "EndDate",
              job.OnDateKind ? job.DateText : job.MonthlyKind ? job.MonthEndDay : std::u16string(u"NULL"), l + 2);
  XmlNode frequency = doc.AddElement(schedule, Numbered("Frequency_%d", n), l + 2);
  // This changes the caller's record, which is why the job is passed by non-const reference. It
  // has to come after the two dates above, which still see the job without a kind.
  if (noKind) job.OnDateKind = true;
  if (job.OnDateKind) {
    doc.AddText(frequency, "JobStart", u"AST", l + 3);
  } else if (job.WeeklyKind) {
    doc.AddText(frequency, "JobStart", u"Weekly", l + 3);
    // One child goes out for each day, set or not, because the reader needs the full count to
    // recognise the kind and finds a day by its position.
    for (std::size_t d = 0; d < kDayNames.size(); ++d)
      doc.AddText(frequency, kDayNames[d], job.Weekdays[d] ? u"Yes" : u"No", l + 3);
  } else {
    doc.AddText(frequency, "JobStart", u"Monthly", l + 3);
    for (std::size_t m = 0; m < kMonthNames.size(); ++m)
      doc.AddText(frequency, kMonthNames[m], job.Months[m] ? u"Yes" : u"No", l + 3);
  }
  doc.CloseElement(frequency, l + 2);
  doc.CloseElement(schedule, l + 1);

  XmlNode action = doc.AddElement(element, Numbered("Action_%d", n), l + 1);
  // Here presence is the flag: ReadJob sets WakeUp when it finds the element and does not look at
  // its text, so nothing may be written when the flag is off.
  if (job.WakeUp) doc.AddText(action, "PowerOn", u"Yes", l + 2);
  if (job.ApplySchemeFlag) doc.AddText(action, "ApplyScheme", job.SchemeName, l + 2);
  if (job.PowerOffFlag) {
    // ReadPowerOff takes these three children by position, so type, idlefor and AppSensor must
    // keep this order and must all be present.
    XmlNode powerOff = doc.AddElement(action, Numbered("PowerOff_%d", n), l + 2);
    doc.AddText(powerOff, "type", job.PowerOffType, l + 3);
    doc.AddText(powerOff, "idlefor", Number(job.IdleForMinutes), l + 3);
    doc.AddText(powerOff, "AppSensor", job.AppSensorFlag ? u"Yes" : u"No", l + 3);
    doc.CloseElement(powerOff, l + 2);
  }
  // Written even for a job without programs; it then stays empty and gets no closing line break
  // below.
  XmlNode runTask = doc.AddElement(action, Numbered("RunTask_%d", n), l + 2);
  const std::size_t programs = std::min(job.ActionCount, kMaxJobActions);
  for (std::size_t k = 0; k < programs; ++k) {
    const JobAction& program = job.Actions[k];
    // The job number and the program number are joined without a separator: job 12, program 3
    // gives APP_123. The names stay distinct as long as the program number has a single digit.
    XmlNode app = doc.AddElement(runTask, platform::FormatC("APP_%d%d", static_cast<int>(n), static_cast<int>(k + 1)),
                                 l + 3);
    doc.AddText(app, "Path", program.ProgramPath, l + 4);
    doc.AddText(app, "Parameters", program.ProgramParameters, l + 4);
    // An empty delay stands for no repeat. A repeat of 0 minutes goes out as 0, and ReadPrograms
    // takes that value as no repeat.
    doc.AddText(app, "RDelay", program.Repeat ? Number(program.RepeatMinutes) : std::u16string(), l + 4);
    doc.AddText(app, "REndTime", program.EndTime, l + 4);
    doc.CloseElement(app, l + 3);
  }
  if (programs > 0) doc.CloseElement(runTask, l + 2);
  doc.CloseElement(action, l + 1);
  doc.CloseElement(element, l);
}

// The texts of the nodes `pattern` selects.
std::vector<std::u16string> Texts(const XmlDoc& doc, const std::string& pattern) {
  // Adds one entry for each selected node, also when its text is empty, so an index into the
  // result is the position of the child.
  std::vector<std::u16string> texts;
  for (XmlNode node : Selected(doc, pattern)) texts.push_back(NodeText16(node));
  return texts;
}

// PowerOffFlag is set from inside the loop, so an element without children does not switch the
// power-off on. Missing children leave their fields as they were, and children after the third
// have no effect.
void ReadPowerOff(const XmlDoc& doc, std::size_t j, JobRecord& job) {
  const auto leaves = Texts(doc, Numbered("//PowerOff_%d/*", j));
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    job.PowerOffFlag = true;
    if (i == 0) job.PowerOffType = Fit(leaves[i], kPowerOffType);
    if (i == 1) job.IdleForMinutes = Minutes(leaves[i]);
    if (i == 2) job.AppSensorFlag = IsYes(leaves[i]);
  }
}

void ReadPrograms(const XmlDoc& doc, std::size_t j, JobRecord& job) {
  // The number of programs comes from the children of RunTask, but each program is then looked up
  // by its APP name. A child with another name still counts and leaves its slot with default
  // values.
  const std::size_t count = std::min(Selected(doc, Numbered("//RunTask_%d/*", j)).size(), kMaxJobActions);
  job.ActionCount = count;
  for (std::size_t k = 1; k <= count; ++k) {
    const auto leaves =
        Texts(doc, platform::FormatC("//APP_%d%d/*", static_cast<int>(j), static_cast<int>(k)));
    JobAction& program = job.Actions[k - 1];
    if (leaves.size() > 0) program.ProgramPath = Fit(leaves[0], kPath);
    if (leaves.size() > 1) program.ProgramParameters = Fit(leaves[1], kParameters);
    if (leaves.size() > 2) {
      // The label keeps the text as received, for example 30, while the number is what decides
      // whether the program repeats. ProgramListRowOf makes its label from the minutes and not
      // from this field.
      program.RepeatLabel = Fit(leaves[2], kRepeatLabel);
      program.RepeatMinutes = Minutes(leaves[2]);
      program.Repeat = program.RepeatMinutes != 0;
    }
    if (leaves.size() > 3) program.EndTime = Fit(leaves[3], kEndTime);
  }
}

// Fills a record that is expected to be blank: whatever the reply lacks keeps the value already
// there. The schedule, frequency and action parts are found by job number anywhere in the
// document, not through the job's own node.
void ReadJob(const XmlDoc& doc, std::size_t j, JobRecord& job) {
  const auto head = Texts(doc, Numbered("//Job_%d/*", j));
  if (head.size() > 0) job.JobName = Fit(head[0], kJobName);
  if (head.size() > 1) job.JobDescription = Fit(head[1], kJobDescription);
  if (head.size() > 2) {
    // Two separate tests, so a text that is neither Yes nor No leaves the default of the record in
    // place.
    if (IsYes(head[2])) job.JobEnabled = true;
    if (platform::EqualsNoCase(head[2], u"No")) job.JobEnabled = false;
  }

  const auto schedule = Texts(doc, Numbered("//Schedule_%d/*", j));
  if (schedule.size() > 0) job.StartTimeText = Fit(schedule[0], kTimeText);
  const std::u16string startDate = schedule.size() > 1 ? schedule[1] : std::u16string();
  const std::u16string endDate = schedule.size() > 2 ? schedule[2] : std::u16string();

  const auto frequency = Texts(doc, Numbered("//Frequency_%d/*", j));
  // The number of children decides the kind, and the text of JobStart is not looked at. Any count
  // other than 1, 8 or 13 leaves all three kinds off, and JobKindText then gives an empty text.
  if (frequency.size() == kOnDateEntries) {
    job.OnDateKind = true;
    job.DateText = Fit(startDate, kTimeText);
  } else if (frequency.size() == kWeeklyEntries) {
    job.WeeklyKind = true;
    // Child 0 is JobStart, hence the shift by one: Sun is child 1 and Sat is child 7. The size
    // test above guarantees that child 7 exists.
    for (std::size_t d = 0; d < kDayNames.size(); ++d) job.Weekdays[d] = IsYes(frequency[d + 1]);
  } else if (frequency.size() == kMonthlyEntries) {
    job.MonthlyKind = true;
    job.MonthStartDay = Fit(startDate, kDayText);
    job.MonthEndDay = Fit(endDate, kDayText);
    for (std::size_t m = 0; m < kMonthNames.size(); ++m) job.Months[m] = IsYes(frequency[m + 1]);
  }

  // Action children are told apart by the words in their names; a child with
  // none of them is passed over.
  for (XmlNode node : Selected(doc, Numbered("//Action_%d/*", j))) {
    const std::string_view name = node.name();
    if (name.find("PowerOn") != std::string_view::npos) {
      job.WakeUp = true;
    } else if (name.find("ApplyScheme") != std::string_view::npos) {
      job.SchemeName = Fit(NodeText16(node), kSchemeName);
      job.ApplySchemeFlag = true;
    } else if (name.find("PowerOff") != std::string_view::npos) {
      // Only the name of the node matters here; the values are fetched again by job number, as
      // they are for RunTask below.
      ReadPowerOff(doc, j, job);
    } else if (name.find("RunTask_") != std::string_view::npos) {
      ReadPrograms(doc, j, job);
    }
  }
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view end) {
  // The size test must come first, because the subtraction would wrap around for a text shorter
  // than the ending.
  return text.size() >= end.size() && platform::EqualsNoCase(text.substr(text.size() - end.size()), end);
}

}  // namespace

// ---------------------------------------------------------------------------
// Table operations

void ResetJobRecord(JobRecord& record) { record = JobRecord{}; }

void ClearJobTable(JobTable& table) { table = JobTable{}; }

// Overwrites the fields of the target but only the first ActionCount programs. Programs beyond
// that stay as they were, so the target should be a blank record; AppendJob and ReplaceJob both
// see to that.
void CopyJobRecord(const JobRecord& s, JobRecord& d) {
  d.JobName = Fit(s.JobName, kJobName);
  d.JobDescription = Fit(s.JobDescription, kJobDescription);
  d.JobEnabled = s.JobEnabled;
  d.StartTimeText = Fit(s.StartTimeText, kTimeText);
  d.OnDateKind = s.OnDateKind;
  d.DateText = Fit(s.DateText, kTimeText);
  d.WeeklyKind = s.WeeklyKind;
  d.Weekdays = s.Weekdays;
  d.MonthlyKind = s.MonthlyKind;
  d.Months = s.Months;
  d.MonthStartDay = Fit(s.MonthStartDay, kDayText);
  d.MonthEndDay = Fit(s.MonthEndDay, kDayText);
  d.WakeUp = s.WakeUp;
  d.PowerOffFlag = s.PowerOffFlag;
  d.IdleLabel = Fit(s.IdleLabel, kIdleLabel);
  d.IdleForMinutes = s.IdleForMinutes;
  d.PowerOffType = Fit(s.PowerOffType, kPowerOffType);
  d.AppSensorFlag = s.AppSensorFlag;
  d.ApplySchemeFlag = s.ApplySchemeFlag;
  d.SchemeName = Fit(s.SchemeName, kSchemeName);
  // An ActionCount above the array size is cut here, so the copy cannot index past Actions and the
  // target gets a count that is in range.
  const std::size_t count = std::min(s.ActionCount, kMaxJobActions);
  for (std::size_t k = 0; k < count; ++k) d.Actions[k] = FittedAction(s.Actions[k]);
  d.ActionCount = count;
}

bool AppendJob(JobTable& table, const JobRecord& record) {
  if (table.count >= kMaxScheduledJobs) return false;
  JobRecord& entry = table.jobs[table.count];
  // The slot is blanked before the copy because CopyJobRecord does not touch programs beyond the
  // new count. A full table is refused above without any change.
  ResetJobRecord(entry);
  CopyJobRecord(record, entry);
  ++table.count;
  return true;
}

bool ReplaceJob(JobTable& table, std::size_t index, const JobRecord& record) {
  if (index >= table.count) return false;
  // The whole entry is the new record: no program of the old one stays behind.
  JobRecord fresh;
  // Copying into a separate record first also allows the argument to be the very entry that is
  // replaced.
  CopyJobRecord(record, fresh);
  table.jobs[index] = std::move(fresh);
  return true;
}

// Moves the later jobs down by one and keeps their order. With four jobs and index 1, jobs 2 and 3
// move to 1 and 2, the count becomes 3 and slot 3 is blanked. Indexes a caller holds for later
// jobs are off by one afterwards.
bool RemoveJob(JobTable& table, std::size_t index) {
  if (index >= table.count) return false;
  for (std::size_t i = index; i + 1 < table.count; ++i) table.jobs[i] = std::move(table.jobs[i + 1]);
  --table.count;
  ResetJobRecord(table.jobs[table.count]);
  return true;
}

// Turns a signed list mark into an index that can be used on the table. With a count of 3, a mark
// of 2 gives 2, while -1 and 3 give none.
std::optional<std::size_t> MarkedIndex(int mark, std::size_t count) {
  if (mark < 0 || static_cast<std::size_t>(mark) >= count) return std::nullopt;
  return static_cast<std::size_t>(mark);
}

// ---------------------------------------------------------------------------
// Request and reply

bool BuildSchedulerRequest(std::u16string& out, JobTable& table) {
  // Cleared first, so that a failed build leaves an empty text and not an older request.
  out.clear();
  RequestDocument doc(u"ApplySchedulerSettings");
  doc.BeginDetails();
  const std::size_t count = std::min(table.count, kMaxScheduledJobs);
  // Jobs are numbered from 1 by their place in the table, the same numbers ParseSchedulerSettings
  // uses. AddJob may set the on-date kind in the table, and that stays so even if Finish gives no
  // text.
  for (std::size_t i = 0; i < count; ++i) AddJob(doc, table.jobs[i], i + 1);
  auto text = doc.Finish(kMaxRequestTextUnits);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// A reply that cannot be loaded gives an empty table, just like a reply that lists no jobs, so the
// caller cannot tell the two apart from the result.
JobTable ParseSchedulerSettings(std::u16string_view reply) {
  JobTable table;
  const auto doc = LoadReply(reply);
  if (!doc) return table;
  // The number of children sets the count, cut to the size of the table, and ReadJob then looks
  // each job up by its number. A child that is not named after its place still counts and leaves a
  // blank record.
  table.count = std::min(Selected(*doc, "//details[0]/*").size(), kMaxScheduledJobs);
  for (std::size_t j = 1; j <= table.count; ++j) ReadJob(*doc, j, table.jobs[j - 1]);
  return table;
}

// A reply that gives no response object counts as not successful, and the pointer is tested before
// its status is read. The case of the status text does not matter.
bool IsSuccessReply(std::u16string_view reply) {
  const auto response = ParseResponse(reply);
  return response && platform::EqualsNoCase(response->status(), u"Success");
}

// ---------------------------------------------------------------------------
// Lists

std::span<const std::u16string_view> IdleLabels() { return kIdleLabels; }

// Follows kIdleLabels piece by piece: indexes 0 to 3 give 2 to 5, index 5 gives 5 * 5 - 10 = 15,
// and index 14 gives (14 - 8) * 60 = 360. An index past the end is taken as the last one.
std::int32_t IdleMinutesOfIndex(std::size_t index) {
  const auto i = static_cast<std::int32_t>(std::min(index, kIdleLabels.size() - 1));
  if (i <= 3) return i + 2;
  if (i <= 6) return 5 * i - 10;
  if (i == 7) return 30;
  if (i == 8) return 45;
  return (i - 8) * 60;
}

// Finds the last entry that is not above the given minutes, which works because the values rise
// with the index. 25 gives index 6 (20 minutes), and anything below 2 gives index 0.
std::size_t IdleIndexOfMinutes(std::int32_t minutes) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < kIdleLabels.size(); ++i)
    if (IdleMinutesOfIndex(i) <= minutes) best = i;
  return best;
}

// Uses the list label only on an exact match: 60 gives 1 Hr, while 25 gives 25 Mins. The largest
// value gives 100000 Mins, 11 units, which just fits kIdleLabel with its NUL.
std::u16string IdleLabelOfMinutes(std::int32_t minutes) {
  const std::size_t index = IdleIndexOfMinutes(minutes);
  if (IdleMinutesOfIndex(index) == minutes) return std::u16string(kIdleLabels[index]);
  return Fit(Number(std::clamp(minutes, 0, kMaxMinutes)) + u" Mins", kIdleLabel);
}

std::span<const std::u16string_view> RepeatLabels() { return kRepeatLabels; }

std::int32_t RepeatMinutesOfIndex(std::size_t index) {
  const auto i = static_cast<std::int32_t>(std::min(index, kRepeatLabels.size() - 1));
  static constexpr std::int32_t kFirst[] = {5, 10, 15, 30};
  // From index 4 on the entries are whole hours: 4 gives 60 and 15 gives 720.
  if (i <= 3) return kFirst[i];
  return (i - 3) * 60;
}

// Rounds down to a list entry as IdleIndexOfMinutes does: 45 gives index 3 (30 minutes), and
// values below 5 give index 0.
std::size_t RepeatIndexOfMinutes(std::int32_t minutes) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < kRepeatLabels.size(); ++i)
    if (RepeatMinutesOfIndex(i) <= minutes) best = i;
  return best;
}

// The exact match matters at the low end too: 0 minutes falls on index 0 but is shown as 0 Mins,
// not as 5 Mins.
std::u16string RepeatLabelOfMinutes(std::int32_t minutes) {
  const std::size_t index = RepeatIndexOfMinutes(minutes);
  if (RepeatMinutesOfIndex(index) == minutes) return std::u16string(kRepeatLabels[index]);
  return Fit(Number(std::clamp(minutes, 0, kMaxMinutes)) + u" Mins", kRepeatLabel);
}

// Days outside the month range are pulled in, so 0 gives 01 and 45 gives 31.
std::u16string DayOfMonthText(int day) { return platform::FormatC16("%02d", std::clamp(day, 1, 31)); }

// ---------------------------------------------------------------------------
// Times and dates

std::u16string FormatTimeOfDay(const TimeOfDay& t) {
  // Pads but does not check: 7, 5, 0 gives 07:05:00. Keeping the fields in range is up to the
  // caller; ParseTimeOfDay returns only values that are.
  return platform::FormatC16("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

std::u16string FormatDate(const CalendarDate& d) { return platform::FormatC16("%04d-%02d-%02d", d.year, d.month, d.day); }

namespace {
// Three numbers separated by `separator`, blanks allowed before each separator and number.
std::optional<std::array<int, 3>> ThreeNumbers(std::u16string_view text, char16_t separator) {
  std::array<int, 3> values{};
  std::size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < text.size() && text[i] == u' ') ++i;
  };
  for (std::size_t n = 0; n < 3; ++n) {
    skipBlanks();
    std::size_t digits = 0;
    int value = 0;
    // At most six digits are taken, which keeps the value at 999999 or less and away from int
    // overflow. The limits in the two callers then refuse numbers that are too large.
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 6) {
      value = value * 10 + (text[i++] - u'0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    values[n] = value;
    if (n < 2) {
      skipBlanks();
      // A separator is required after the first two numbers only. Whatever follows the third
      // number is not looked at, so 7 : 05:00 with trailing words still gives 7, 5, 0.
      if (i >= text.size() || text[i] != separator) return std::nullopt;
      ++i;
    }
  }
  return values;
}
}  // namespace

std::optional<TimeOfDay> ParseTimeOfDay(std::u16string_view text) {
  const auto v = ThreeNumbers(text, u':');
  // The scanner takes no minus sign, so only upper limits need a test here: 23:59:59 passes and
  // 24:00:00 does not.
  if (!v || (*v)[0] > 23 || (*v)[1] > 59 || (*v)[2] > 59) return std::nullopt;
  return TimeOfDay{(*v)[0], (*v)[1], (*v)[2]};
}

std::optional<CalendarDate> ParseDate(std::u16string_view text) {
  const auto v = ThreeNumbers(text, u'-');
  if (!v || (*v)[0] < 1 || (*v)[0] > 9999 || (*v)[1] < 1 || (*v)[1] > 12 || (*v)[2] < 1 || (*v)[2] > 31)
    return std::nullopt;
  return CalendarDate{(*v)[0], (*v)[1], (*v)[2]};
}

// ---------------------------------------------------------------------------
// Rows

std::u16string JobKindText(const JobRecord& job) {
  // The kinds are tested in the same order as in AddJob, so a record with more than one kind set
  // shows the one whose frequency is sent.
  if (job.OnDateKind) {
    // The date right-aligned in ten places, as the list shows it.
    std::u16string date = Cut(job.DateText, 10);
    // Cut has limited the text to ten units, so the subtraction cannot wrap; a date of nine units
    // gets one blank in front.
    date.insert(0, 10 - date.size(), u' ');
    return u"On Date(" + date + u")";
  }
  if (job.WeeklyKind) return u"Weekly";
  if (job.MonthlyKind) return u"Monthly";
  return {};
}

JobListRow JobListRowOf(JobRecord& job) {
  JobListRow row;
  row.enabled = job.JobEnabled;
  row.cells[0] = job.JobName;
  row.cells[1] = job.JobDescription;
  row.cells[2] = job.StartTimeText;
  row.cells[3] = JobKindText(job);
  row.cells[4] = Number(static_cast<std::int64_t>(std::min(job.ActionCount, kMaxJobActions)));
  if (job.PowerOffFlag) {
    row.cells[5] = job.PowerOffType;
    // The record's label is refreshed as well, which is why this function takes the job by
    // non-const reference. ReadPowerOff fills in the minutes only, so a job from a reply has no
    // label until its row is made.
    job.IdleLabel = IdleLabelOfMinutes(job.IdleForMinutes);
    row.cells[6] = job.IdleLabel;
  } else {
    row.cells[5] = std::u16string(kNoPowerOffCell);
    row.cells[6] = std::u16string(kNoPowerOffCell);
  }
  return row;
}

ProgramListRow ProgramListRowOf(const JobAction& program) {
  ProgramListRow row;
  row.cells[0] = program.ProgramPath;
  row.cells[1] = program.Repeat ? program.EndTime : std::u16string(kNoRepeatCell);
  // The label comes from the minutes and not from RepeatLabel, which holds the raw text after a
  // reply: 60 is shown as 1 Hour.
  row.cells[2] = program.Repeat ? RepeatLabelOfMinutes(program.RepeatMinutes) : std::u16string(kNoRepeatCell);
  return row;
}

// ---------------------------------------------------------------------------
// Rules

std::optional<std::size_t> HasCharOutsideSet(std::u16string_view text, std::u16string_view set) {
  // Gives the index of the first unit that is not in the set. Callers must test whether there is a
  // result and not its value, since a bad first character gives index 0.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (set.find(text[i]) == std::u16string_view::npos) return i;
  return std::nullopt;
}

std::optional<Refusal> CheckJobName(std::u16string_view name) {
  constexpr std::u16string_view kInvalid = u"Invalid Job Name";
  // Must stay the first test, because front() and back() may not be called on an empty text. No
  // result means that the name is accepted.
  if (name.empty()) return Refusal{u"Please enter a Job Name.", u"No Job Name"};
  if (name.front() == u' ') return Refusal{u"Job Name cannot begin with a space.\nPlease enter a valid name.", std::u16string(kInvalid)};
  if (name.back() == u' ') return Refusal{u"Job Name cannot end with a space.\nPlease enter a valid name.", std::u16string(kInvalid)};
  if (HasCharOutsideSet(name, kNameCharacters))
    return Refusal{u"Job Name can contain only alphanumeric and underscore characters.", std::u16string(kInvalid)};
  return std::nullopt;
}

std::optional<Refusal> CheckDuplicateJobName(const JobTable& table, std::u16string_view name,
                                             std::optional<std::size_t> editedIndex) {
  const std::size_t count = std::min(table.count, kMaxScheduledJobs);
  for (std::size_t i = 0; i < count; ++i) {
    // The job being edited is skipped, so that saving it under its own name is not refused.
    // Without editedIndex, as for a new job, all entries are compared.
    if (editedIndex && *editedIndex == i) continue;
    if (platform::EqualsNoCase(table.jobs[i].JobName, name))
      return Refusal{u"Job with name ' " + std::u16string(name) +
                         u" ' already exists in the job list, please enter different name to this job",
                     u"Job with name already in the list "};
  }
  return std::nullopt;
}

std::optional<Refusal> CheckProgramPath(std::u16string_view path) {
  constexpr std::u16string_view kInvalid = u"Invalid File Path";
  // As in CheckJobName, the empty path is refused before front() and back() are used; the tests
  // run from here to the extension, and the first that fails gives the message.
  if (path.empty()) return Refusal{u"File Path input field is empty. Please enter a valid path.", u"No File Path"};
  if (path.front() == u' ')
    return Refusal{u".exe/.bat File Path cannot begin with a space.\nPlease enter a valid path.", std::u16string(kInvalid)};
  if (path.back() == u' ')
    return Refusal{u".exe/.bat File Path cannot end with a space.\nPlease enter a valid path.", std::u16string(kInvalid)};
  if (HasCharOutsideSet(path, kPathCharacters))
    return Refusal{u".exe/.bat File Path can contain only alphanumeric, '-', ':', '(', ')', '+', '_' and backslash "
                   u"characters.\nPath should be end with .exe\\.bat extension.",
                   std::u16string(kInvalid)};
  // The case of the extension does not matter, so RUN.EXE passes.
  if (!EndsWithNoCase(path, u".exe") && !EndsWithNoCase(path, u".bat"))
    return Refusal{u".exe/.bat File Path should end with either a '.exe' or '.bat' extension.", std::u16string(kInvalid)};
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The working list of programs

StageResult AddStagedProgram(StagedPrograms& staged, const JobAction& program) {
  // Tested before the duplicates, so a full list answers kFull even for a path it already holds.
  if (staged.count >= kMaxJobActions) return StageResult::kFull;
  for (const JobAction& existing : staged.Programs())
    if (platform::EqualsNoCase(existing.ProgramPath, program.ProgramPath)) return StageResult::kDuplicatePath;
  staged.entries[staged.count++] = FittedAction(program);
  // Both results mean that the program was added; kAddedLimitReached says that it took the last
  // slot and that the next call will answer kFull.
  return staged.count == kMaxJobActions ? StageResult::kAddedLimitReached : StageResult::kAdded;
}

// Replaces the whole entry and does not compare paths with the other entries; only
// AddStagedProgram does that.
bool UpdateStagedProgram(StagedPrograms& staged, std::size_t index, const JobAction& program) {
  if (index >= staged.count) return false;
  staged.entries[index] = FittedAction(program);
  return true;
}

bool DeleteStagedProgram(StagedPrograms& staged, std::size_t index) {
  if (index >= staged.count) return false;
  for (std::size_t i = index; i + 1 < staged.count; ++i) staged.entries[i] = std::move(staged.entries[i + 1]);
  --staged.count;
  // After the shift the last slot is left over from the move, so it is blanked to keep entries
  // beyond the count empty.
  staged.entries[staged.count] = JobAction{};
  return true;
}

Refusal DuplicateProgramRefusal(std::u16string_view path) {
  return {u"Application ' " + std::u16string(path) +
              u" ' already exists in this schedule, please enter different .exe\\.bat path.",
          u"Application exe already in the list "};
}

// A notice rather than a refusal, since it speaks of a program already added. The limit of 7 is
// written into the text and does not follow kMaxJobActions, so the two must be changed together.
Refusal ProgramLimitNotice() {
  return {u"\nWith the addition of this task, max. limit of 7 tasks per Job is reached.\nIf you need to schedule more "
          u"tasks, either use a new Job or remove existing tasks from the current Job.",
          u"Max Task limit reached."};
}

}  // namespace zlv::console
