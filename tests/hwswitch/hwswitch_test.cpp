#include "hwswitch/hwswitch.h"

#include <gtest/gtest.h>

#include "platform/devices.h"
#include "platform/journal.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace {

using platform::DeviceEntry;
using platform::DevicePowerState;
using platform::DeviceStore;
using testing_support::TestMachine;

constexpr const char* kAdapter = "Intel(R) Ethernet \"CD\" Adapter";

DeviceStore Sample() {
  DeviceStore store;
  store.devices = {
      {"CAM1", std::string(platform::kClassImage), "USB WebCam (front)"},
      {"CAM2", std::string(platform::kClassImage), "USB WebCam (rear)", true, false, DevicePowerState::kD3},
      {"CD1", std::string(platform::kClassCdrom), "CD-ROM Drive"},
      {"USB1", std::string(platform::kClassUsb), "USB Mass Storage Device"},
      {"USB2", std::string(platform::kClassUsb), "USB Composite Device"},
      {"NET1", std::string(platform::kClassNet), ""},
      {"NET2", std::string(platform::kClassNet), kAdapter},
  };
  return store;
}

// Which devices are enabled, in store order.
std::string Enabled() {
  DeviceStore store;
  EXPECT_EQ(platform::ReadDeviceStore(store), 0);
  std::string out;
  for (const DeviceEntry& d : store.devices) out += d.enabled ? '1' : '0';
  return out;
}

TEST(HwSwitch, each_word_switches_its_devices_and_ends_with_its_exit_code) {
  struct Case {
    std::vector<std::string> arguments;
    int exit;
    std::string enabled;  // CAM1 CAM2 CD1 USB1 USB2 NET1 NET2 afterwards
    std::string journalTail;
  };
  const std::vector<Case> cases = {
      {{"WebCam", "1"}, 0, "0011111", "hwswitch: WebCam 1: 1 changed, 0 failed (exit 0)"},
      {{"WebCam", "0"}, 0, "1111111", "hwswitch: WebCam 0: 1 changed, 0 failed (exit 0)"},
      {{"CD", "0"}, 0, "1011111", "hwswitch: CD 0: 0 changed, 0 failed (exit 0)"},
      {{"CD", "1"}, 0, "1001111", "hwswitch: CD 1: 1 changed, 0 failed (exit 0)"},
      {{"USB", "1"}, 0, "1010111", "hwswitch: USB 1: 1 changed, 0 failed (exit 0)"},
      {{"BlueTooth", "1"}, 0, "1011111", "hwswitch: BlueTooth 1: 0 changed, 0 failed (exit 0)"},
      {{"WebCam", "2"}, 2, "1011111", "hwswitch: WebCam 2: request must be 1 or 0 (exit 2)"},
      {{"WebCam", "x1"}, 2, "1011111", "hwswitch: WebCam x1: request must be 1 or 0 (exit 2)"},
      {{"webcam", "1"}, 2, "1011111", "hwswitch: unknown device word webcam (exit 2)"},
      {{"WebCam"}, 2, "1011111", "hwswitch: WebCam: one argument expected (exit 2)"},
      {{}, 2, "1011111", "hwswitch: no device word (exit 2)"},
      // The word is the first argument: a description holding "CD" is an adapter.
      {{"WLAN", kAdapter}, 0, "1011111", std::string("hwswitch: WLAN ") + kAdapter + ": restarted NET2 (exit 0)"},
      {{"WLAN", "Broadcom"}, 1, "1011111", "hwswitch: WLAN Broadcom: no matching adapter (exit 1)"},
      {{"WLAN", ""}, 1, "1011111", "hwswitch: WLAN : no matching adapter (exit 1)"},
      // A line break in the argument cannot forge a journal line.
      {{"WLAN", "x\nhwswitch: forged"}, 1, "1011111", "hwswitch: WLAN x hwswitch: forged: no matching adapter (exit 1)"},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    ASSERT_EQ(platform::WriteDeviceStore(Sample()), 0);
    testing_support::SteppingClock clock;
    std::vector<std::string> arguments = {"HwSwitch64.exe"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(hwswitch::Run(arguments, clock), c.exit) << label;
    EXPECT_EQ(Enabled(), c.enabled) << label;
    const auto journal = platform::ReadJournal();
    ASSERT_FALSE(journal.empty()) << label;
    EXPECT_EQ(journal.back(), c.journalTail) << label;
  }
}

TEST(HwSwitch, the_adapter_restart_pauses_between_disable_and_enable_and_retries_the_enable) {
  struct Case {
    int enableFailures;
    int exit;
    bool enabledAfter;
    std::size_t sleeps;
  };
  for (const Case c : {Case{0, 0, true, 1}, Case{2, 0, true, 3}, Case{3, 1, false, 3}}) {
    TestMachine machine;
    ASSERT_EQ(platform::WriteDeviceStore(Sample()), 0);
    platform::DeviceFaultSwitches().enableInstaller = c.enableFailures;
    testing_support::SteppingClock clock;
    EXPECT_EQ(hwswitch::Run({"HwSwitch64.exe", "WLAN", "Ethernet"}, clock), c.exit);
    platform::DeviceFaultSwitches().Clear();
    EXPECT_EQ(Enabled()[6], c.enabledAfter ? '1' : '0');
    const auto sleeps = clock.Sleeps();
    ASSERT_EQ(sleeps.size(), c.sleeps);
    for (const auto s : sleeps) EXPECT_GE(s, hwswitch::kRestartPause);
    const auto journal = platform::ReadJournal();
    EXPECT_EQ(journal.front(), std::string("devices: disable NET2 ") + kAdapter);
  }
}

// The real program on a machine folder, started as the agent starts it.
class HwSwitchProcess : public ::testing::Test {
 protected:
  int RunProgram(const std::u16string& commandLine) {
    platform::StartRequest request;
    request.program = (std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "HwSwitch64.exe").string();
    request.commandLine = commandLine;
    request.environment = {"ZELVANE_MACHINE=" + machine_.machine().string()};
    std::uint32_t pid = 0;
    EXPECT_EQ(processes_->Start(request, pid), 0);
    return platform::WaitForChild(pid);
  }
  TestMachine machine_;
  std::unique_ptr<platform::Processes> processes_ = platform::CreateLinuxProcesses();
};

TEST_F(HwSwitchProcess, switches_the_machine_folders_devices_and_reports_by_exit_code) {
  ASSERT_EQ(platform::WriteDeviceStore(Sample()), 0);
  EXPECT_EQ(RunProgram(u"WebCam 1"), 0);
  EXPECT_EQ(Enabled(), "0011111");

  // The description travels quoted, quotes and all, as one argument.
  const std::u16string adapter = platform::Utf8ToUtf16(kAdapter);
  EXPECT_EQ(RunProgram(u"WLAN " + platform::QuoteCommandLineArgument(adapter)), 0);
  EXPECT_EQ(RunProgram(u"WLAN " + platform::QuoteCommandLineArgument(u"No Such Adapter")), 1);
  EXPECT_EQ(Enabled(), "0011111");
  const auto journal = platform::ReadJournal();
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "devices: disable CAM1 USB WebCam (front)",
                         "hwswitch: WebCam 1: 1 changed, 0 failed (exit 0)",
                         std::string("devices: disable NET2 ") + kAdapter,
                         std::string("devices: enable NET2 ") + kAdapter,
                         std::string("hwswitch: WLAN ") + kAdapter + ": restarted NET2 (exit 0)",
                         "hwswitch: WLAN No Such Adapter: no matching adapter (exit 1)",
                     }));
}

}  // namespace
