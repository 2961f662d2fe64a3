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

// One emulated minute a real second: the job's minute comes within seconds
// and each pass has room for the session program's unanswered exchange.
constexpr double kScale = 60;
constexpr const char* kScaleText = "60";
// How far ahead of the emulated time the job starts.
constexpr int kLeadMinutes = 3;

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
  // The emulated time of every process of the machine starts from this origin.
  const auto origin = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  WriteFileBytes(agent.machine() / "clock-origin", std::to_string(origin) + "\n");
  const auto emulated = platform::CreateScaledClock(kScale, origin);
  const platform::LocalTime start =
      platform::FromFileTime(platform::ToFileTime(emulated->Now()) + kLeadMinutes * 60 * platform::kFileTimePerSecond);
  WriteFileBytes(agent.install() / "conf" / "Scheduler.xml", JobFile(start));

  agent.Start({"ZELVANEDEBUG"}, kScaleText);
  const auto logHas = [&](const std::string& text) { return agent.Log().find(text) != std::string::npos; };
  ASSERT_TRUE(AgentProcess::Eventually([&] { return logHas("Create PowerOnTask of ZelvaneSchedulerTask_1 Successfully."); }));
  EXPECT_TRUE(std::filesystem::exists(agent.machine() / "tasks" / "evening.task"));

  ASSERT_TRUE(AgentProcess::Eventually([&] { return logHas("Power Scheme Changed by Scheduler : MaxPowerSaver"); }));
  EXPECT_NE(ReadFileBytes(agent.install() / "conf" / "schemes" / "ActiveScheme.xml").find("MaxPowerSaver"),
            std::string::npos);
  const platform::LocalTime now = emulated->Now();
  EXPECT_TRUE(now.hour == start.hour && (now.minute == start.minute || now.minute == start.minute + 1))
      << now.hour << ":" << now.minute;
  ASSERT_TRUE(AgentProcess::Eventually([&] { return logHas("System goes to Shutdown by Scheduler Action"); }));
  // The machine's journal shows the power-off.
  const auto journal = [&] { return ReadFileBytes(agent.machine() / "journal.log"); };
  EXPECT_TRUE(AgentProcess::Eventually([&] { return journal().find("power: shutdown") != std::string::npos; }))
      << journal();

  agent.Signal(SIGTERM);
  EXPECT_NE(agent.WaitForEnd(), -1);
}

}  // namespace
