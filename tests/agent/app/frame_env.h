// The surroundings of the agent frame's tests: a staged install folder (the
// shipped conf/ and the install path in the machine's registry), fake machine
// facts of a desktop with a user at the console, a fake process table, a
// clock whose sleeps step fake time, the process's end caught by an exit
// hook, and every process-wide record of the agent back at its start values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/app/agent_reset.h"
#include "agent/app/agent_seams.h"
#include "agent/app/startup.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_log.h"
#include "agent/base/core_state.h"
#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/base/time_checker.h"
#include "agent/base/utility_faults.h"
#include "agent/base/worker_slots.h"
#include "agent/machine/machine_identity.h"
#include "agent/requests/proxy_requests.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/settings_records.h"
#include "agent/settings/snooze_settings.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/machine_sources.h"
#include "common/privilege.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/fake_process_list.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace testing_support {

inline const std::filesystem::path kShippedConf =
    std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    ResetAll();
    zlv::SetAgentClock(&clock);
    zlv::SetMachineSources(&system, &wmi);
    platform::SetExitHook([this](int code) {
      std::lock_guard lock(exitMutex_);
      exits_.push_back(code);
    });
    wmi.Set(u"Select * from Win32_OperatingSystem", {Rec({{u"Caption", Text(u"Debian GNU/Linux 12 (bookworm)")}})});
    wmi.Set(u"Select * from Win32_ComputerSystem",
            {Rec({{u"Manufacturer", Text(u"Fabrikam")}, {u"Model", Text(u"Desk 7")}})});
    wmi.Set(u"Select * from Win32_Processor", {Rec({{u"ProcessorId", Text(u"BFEBFBFF000906EA")}})});
    system.adapters = {Adapter("eth0", "Intel Ethernet", "192.168.1.20", 1)};
    std::filesystem::copy(kShippedConf, machine.install() / "conf",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    RegisterInstallPath();
  }

  ~FrameTest() override {
    EXPECT_TRUE(zlv::WaitForAllWorkersToExit(std::chrono::seconds(10))) << "a worker of the test still runs";
    ResetAll();
    platform::SetExitHook(nullptr);
    zlv::SetLogSink(nullptr);
    zlv::SetMachineSources(nullptr, nullptr);
    zlv::SetAgentClock(nullptr);
  }

  static void ResetAll() { zlv::ResetAgentState(); }

  // The install folder as the registry names it, as an installed suite has it.
  void RegisterInstallPath() const {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    ASSERT_EQ(platform::RegSetString(key, "InstallPath", platform::Utf8ToUtf16(machine.install().string() + "/")),
              platform::kErrorSuccess);
  }

  // The exit codes the process was ended with, in order.
  std::vector<int> Exits() const {
    std::lock_guard lock(exitMutex_);
    return exits_;
  }

  // The agent log's lines without their kind and time stamp, each with "E " or
  // "I " in front ("I InfoS:Main").
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = machine.ReadInstallFile("logs/ZLVAgentlogs.txt");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) lines.push_back(std::string(1, line[0]) + " " + line.substr(tab + 1));
      start = end + 2;
    }
    return lines;
  }
  bool LogHas(const std::string& line) const {
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The agent's logs opened on today's day files, as start-up leaves them
  // once it has opened its logs.
  void OpenLogs() const {
    zlv::SetInstallPath(machine.install().string() + "/");
    zlv::OpenAgentLogs();
  }

  TestMachine machine;
  SteppingClock clock;
  FakeSystemInfo system;
  FakeWmi wmi;
  FakeProcessTable processes;

 private:
  mutable std::mutex exitMutex_;
  std::vector<int> exits_;
};

}  // namespace testing_support
