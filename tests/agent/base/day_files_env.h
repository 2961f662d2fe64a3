// The surroundings of the log and day-file tests: a machine and install
// folder, a fake clock as the agent's clock, the agent's log writer installed,
// and every record these writers touch back at its start values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "platform/display.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace testing_support {

class DayFilesTest : public ::testing::Test {
 protected:
  DayFilesTest() : clock_(MakeTime(2026, 3, 2, 8, 0, 0)) {
    zlv::SetAgentClock(&clock_);
    ResetAll();
    zlv::SetLogSink(&zlv::AgentLogSink());
  }
  ~DayFilesTest() override {
    zlv::SetLogSink(nullptr);
    ResetAll();
    zlv::SetAgentClock(nullptr);
  }

  static void ResetAll() { zlv::ResetAgentState(); }

  std::string EventsFile(const std::string& date) const {
    return machine_.ReadInstallFile("dat/ZLVEvents" + date + ".txt");
  }
  std::string AuditFile(const std::string& date) const {
    return machine_.ReadInstallFile("logs/ZLVAuditlogs" + date + ".txt");
  }
  std::string AgentLogText() const { return machine_.ReadInstallFile("logs/ZLVAgentlogs.txt"); }
  std::string Tracker() const { return machine_.ReadInstallFile("dat/FileTracker.txt"); }

  TestMachine machine_;
  FakeClock clock_;
};

}  // namespace testing_support
