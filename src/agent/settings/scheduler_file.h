// The scheduled jobs: record SchedulerSettings and file conf\Scheduler.xml.
//
//   <SchedulerSettings>
//   <Job_1>
//   		<Name/> <Description/> <EnabledFlag/>
//   	<Schedule_1>  StartTime StartDate EndDate <Frequency_1> JobStart Sun..Sat | Jan..Dec </Frequency_1>
//   	<Action_1>    [PowerOn] [ApplyScheme] [<PowerOff_1> type idlefor appsensor]
//   	              [<RunTask_1> <APP_11> Path Parameters RDelay REndTime </APP_11> ... </RunTask_1>]
//   </Job_1>
//   </SchedulerSettings>
//
// Job i is Job_<i+1>, its program p is APP_<i+1><p+1> ("APP_107" is job 10,
// program 7). The reader finds the blocks by their numbered names anywhere in
// the document and reads the leaves by position; action children are told
// apart by the words in their names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/name_validator.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// Limits of the record; the console keeps to them.
inline constexpr std::size_t kMaxJobs = 10;
inline constexpr std::size_t kMaxJobPrograms = 7;
// Entry 0 is the kind of schedule; then 7 week days or 12 months.
inline constexpr std::size_t kFrequencyEntries = 13;

// Indexes of a program's texts in RunTaskTexts.
inline constexpr std::size_t kRunParameters = 0;
inline constexpr std::size_t kRunRDelay = 1;      // repeat interval, minutes
inline constexpr std::size_t kRunREndTime = 2;    // "%02d:%02d:%02d"; shorter than 2: none
inline constexpr std::size_t kRunTaskTexts = 3;

template <std::size_t N>
using PerJob = std::array<platform::WideField<N>, kMaxJobs>;

// Column arrays indexed by job (and program); texts are stored and moved as
// they are, the scheduler gives them their meaning.
struct SchedulerSettings {
  PerJob<10> StartTime;  // "%02d:%02d:%02d"
  PerJob<12> StartDate;  // AST "%04d-%02d-%02d", Monthly "%02d", Weekly unused
  PerJob<12> EndDate;
  std::array<std::array<std::array<platform::WideField<50>, kRunTaskTexts>, kMaxJobPrograms>, kMaxJobs> RunTaskTexts;
  // Entry 0 "Weekly", "AST" or "Monthly"; then "YES" (any case) selects.
  std::array<std::array<platform::WideField<10>, kFrequencyEntries>, kMaxJobs> Frequency;
  std::array<std::array<platform::WideField<256>, kMaxJobPrograms>, kMaxJobs> Path;
  PerJob<10> idlefor;       // minutes idle before the power-off action
  PerJob<10> PowerOn;       // "YES": wake the machine
  PerJob<10> PowerOffType;  // "Hibernate", "Standby", "Shutdown", "Restart"; empty: none
  PerJob<5> appsensor;      // "Yes": the application policy may hold the power-off back
  PerJob<50> ApplyScheme;   // scheme to apply; empty: none
  std::int32_t JobCount = 0;                          // 0 to kMaxJobs
  std::array<std::int32_t, kMaxJobs> RunTaskCount{};   // 0 to kMaxJobPrograms
  std::array<std::int32_t, kMaxJobs> FrequencyCount{}; // 0 to kFrequencyEntries
  PerJob<kMaxJobNameUnits + 1> Name;  // also names the job's wake-up tasks
  PerJob<256> Description;
  PerJob<5> EnabledFlag;    // "YES" enables the job
};

// Mode 1 reads the `details` of `requestText`; any other mode reads
// conf\Scheduler.xml. Adds what it reads to `record` (callers clear it).
// Leaves the success reply after a complete read; the failure "Query Message
// Mismatch" when the document does not parse or has no root list, and in mode
// 1 also when it holds more than 10 jobs, 7 programs in a job or 13 frequency
// entries (the file is read up to those limits). No reply, and the record
// keeps what was read, after a failed step, a missing list, a job with fewer
// than three children, or an exception ("#36\tCode:catch").
ReadOutcome XMLSchedulerParse(std::u16string_view requestText, std::u16string& reply, SchedulerSettings& record,
                              int mode, const ConsoleRequest& request);

// Mode 0 saves conf\Scheduler.xml, any other mode writes the data reply into
// `output`. Empty actions are left out. True when a file was saved or a reply
// made; on failure the file and `output` stay as they were.
bool CreateSchedulerSettings(const SchedulerSettings& record, int mode, std::u16string& output,
                             const ConsoleRequest& request);

}  // namespace zlv
