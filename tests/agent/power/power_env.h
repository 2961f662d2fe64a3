// The surroundings of the power control's tests: a machine and install
// folder, a stepping clock as the agent's clock (sleeps move it on at once),
// the agent's logs open, a power manager that records each call with the
// time it came and jumps the clock by a scripted suspend length, and a
// session link that records the commands sent.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/power/power_actions.h"
#include "common/log.h"
#include "platform/power.h"
#include "support/fake_agent_seams.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace testing_support {

class RecordingPowerManager final : public platform::PowerManager {
 public:
  explicit RecordingPowerManager(SteppingClock& clock) : clock_(clock) {}

  bool GetPwrCapabilities(platform::SystemPowerCapabilities& capabilities, bool& found) override {
    Record("capabilities");
    found = capabilitiesFound;
    if (!found || !capabilitiesOk) return false;
    if (fillCapabilities)
      fillCapabilities(capabilities);
    else
      capabilities = this->capabilities;
    return true;
  }
  bool SetSuspendState(bool hibernate, bool, bool) override {
    Record(hibernate ? "suspend hibernate" : "suspend stand-by");
    if (suspend) return suspend(hibernate);
    std::chrono::seconds length{60};
    {
      std::lock_guard lock(mutex_);
      if (!suspendLengths.empty()) {
        length = suspendLengths.front();
        suspendLengths.pop_front();
      }
    }
    if (length.count() < 0) return false;  // a scripted failure
    clock_.fake.Advance(length);
    return true;
  }
  bool ExitWindows(platform::ExitKind kind, bool force, std::uint32_t reason) override {
    Record(std::string(kind == platform::ExitKind::kReboot ? "restart" : "shutdown") + (force ? " forced" : "") +
           " " + std::to_string(reason));
    return true;
  }
  int RunCommandLine(std::string_view line) override {
    Record("command " + std::string(line));
    return 0;
  }
  bool ShellOpenHidden(const std::filesystem::path& file) override {
    Record("open " + file.filename().string());
    return true;
  }
  bool SetScreenSaverActive(bool active) override {
    Record(active ? "screen saver on" : "screen saver off");
    return !screenSaverFails;
  }
  std::uint32_t LastError() const override { return lastError; }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The clock's local time at each call, as "hh:mm:ss".
  std::vector<std::string> Times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

  platform::SystemPowerCapabilities capabilities;
  // Fills the caller's record in place of `capabilities` when set.
  std::function<void(platform::SystemPowerCapabilities&)> fillCapabilities;
  bool capabilitiesFound = true;
  bool capabilitiesOk = true;
  bool screenSaverFails = false;
  // Called with each call's record as it comes, outside the recorder's lock.
  std::function<void(const std::string& call)> onCall;
  // Seconds each coming suspend lasts; a negative one fails the call.
  std::deque<std::chrono::seconds> suspendLengths;
  // Carries each suspend out in place of `suspendLengths` when set; false fails it.
  std::function<bool(bool hibernate)> suspend;
  // The error number of a failed call.
  std::uint32_t lastError = 31;

 private:
  void Record(std::string call) {
    if (onCall) onCall(call);
    const platform::LocalTime t = clock_.Now();
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    times_.push_back(text);
  }

  SteppingClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> times_;
};

class PowerTest : public ::testing::Test {
 protected:
  static constexpr const char* kMachineDefaults = "conf/schemes/MachineDefaultsettings.txt";

  PowerTest() : power(clock) {
    clock.fake.SetLocalTime(MakeTime(2026, 3, 2, 8, 0, 0));
    zlv::SetAgentClock(&clock);
    zlv::ResetAgentState();
    zlv::SetLogSink(&zlv::AgentLogSink());
    zlv::SetAgentPowerManager(&power);
    FakeSessionSender& sender = InstallFakeSessionSender();
    sender.send = [this](int command, int mode, const zlv::SendExtras&) {
      std::lock_guard lock(sentMutex_);
      sent_.push_back(std::to_string(command) + "/" + std::to_string(mode));
      return Answered(acknowledge ? 1 : 0);
    };
    // The machine's own power settings saved, as after the agent's first
    // start: only then does the agent change them.
    machine.WriteInstallFile(kMachineDefaults, "");
  }
  ~PowerTest() override {
    zlv::SetLogSink(nullptr);
    zlv::ResetAgentState();
    zlv::SetAgentClock(nullptr);
  }

  void OpenLogs() { zlv::Intiliazelogs(1); }
  std::string EventsFile() const { return machine.ReadInstallFile("dat/ZLVEvents03022026.txt"); }
  std::string AgentLog() const { return machine.ReadInstallFile("logs/ZLVAgentlogs.txt"); }
  bool LogHas(const std::string& part) const { return AgentLog().find(part) != std::string::npos; }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(sentMutex_);
    return sent_;
  }

  TestMachine machine;
  SteppingClock clock;
  RecordingPowerManager power;
  bool acknowledge = true;

 private:
  mutable std::mutex sentMutex_;
  std::vector<std::string> sent_;
};

}  // namespace testing_support
