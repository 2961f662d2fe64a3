// The agent as a process carrying out a scheduled job: a job set a few
// emulated minutes ahead changes the scheme at its minute and powers the
// machine off (the journal shows it), and its power-on task stands in the
// machine's task store while the agent runs.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "agent/agent_process.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// How far ahead of the emulated time the job starts.
constexpr int kLeadMinutes = 3;
constexpr std::int64_t kMinuteMs = 60'000;

std::string JobFile(const platform::LocalTime& start) {
  std::string days;
  for (const char* day : {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"})
    days += std::string("<") + day + ">YES</" + day + ">";
  return "<?xml version='1.0'?>\n<SchedulerSettings><Job_1><Name>Evening</Name><Description/>"
         "<EnabledFlag>YES</EnabledFlag><Schedule_1>" +
         platform::FormatC("<StartTime>%02d:%02d:00</StartTime>", start.hour, start.minute) +
         "<StartDate>NULL</StartDate><EndDate>NULL</EndDate><Frequency_1><JobStart>Weekly</JobStart>" + days +
         "</Frequency_1></Schedule_1><Action_1><ApplyScheme>MaxPowerSaver</ApplyScheme><PowerOff_1><type>Shutdown</type>"
         "<idlefor>0</idlefor><appsensor>No</appsensor></PowerOff_1></Action_1></Job_1></SchedulerSettings>\n";
}

TEST(SchedulerProcess, a_job_minutes_ahead_changes_the_scheme_and_powers_off_at_its_minute) {
  AgentProcess agent;
  // The machine's time stands at 08:00 until the test moves it, so the job's
  // minute comes only once the agent is ready for it, however slow its start.
  testing_support::HeldTime& time = agent.HoldTime();
  const std::int64_t jobMs = time.NowMs() + kLeadMinutes * kMinuteMs;
  const platform::LocalTime start =
      platform::FromFileTime(platform::ToFileTime(time.Now()) + kLeadMinutes * 60 * platform::kFileTimePerSecond);
  WriteFileBytes(agent.install() / "conf" / "Scheduler.xml", JobFile(start));

  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();
  const auto logHas = [&](const std::string& text) {
    return [&agent, text] { return agent.Log().find(text) != std::string::npos; };
  };
  // The start-up and the scheduler's first minutes, short of the job's minute.
  ASSERT_TRUE(time.RunUntil(logHas("Create PowerOnTask of ZelvaneSchedulerTask_1 Successfully."), jobMs - kMinuteMs))
      << agent.Log();
  EXPECT_TRUE(std::filesystem::exists(agent.machine() / "tasks" / "evening.task"));
  EXPECT_EQ(agent.Log().find("Power Scheme Changed by Scheduler"), std::string::npos);

  // Into the job's minute, where time stays until the pass has run.
  ASSERT_TRUE(time.RunUntil(logHas("Power Scheme Changed by Scheduler : MaxPowerSaver"), jobMs + kMinuteMs / 2))
      << agent.Log();
  EXPECT_NE(ReadFileBytes(agent.install() / "conf" / "schemes" / "ActiveScheme.xml").find("MaxPowerSaver"),
            std::string::npos);
  const platform::LocalTime now = time.Now();
  EXPECT_EQ(now.hour * 60 + now.minute, start.hour * 60 + start.minute) << now.hour << ":" << now.minute;
  // The power-off falls in the two minutes after the job's minute.
  ASSERT_TRUE(time.RunUntil(logHas("System goes to Shutdown by Scheduler Action"), jobMs + 2 * kMinuteMs))
      << agent.Log();
  // The machine's journal shows the power-off.
  const auto journal = [&] { return ReadFileBytes(agent.machine() / "journal.log"); };
  EXPECT_TRUE(time.RunUntil([&] { return journal().find("power: shutdown") != std::string::npos; },
                            jobMs + 2 * kMinuteMs))
      << journal();

  agent.Signal(SIGTERM);
  EXPECT_NE(agent.WaitForEnd(), -1);
}

}  // namespace
