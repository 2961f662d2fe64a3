#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "common/agent_instance.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "service/service_env.h"
#include "support/fake_process_list.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace {

using namespace zlv::service;
using testing_support::FakeProcessTable;

constexpr std::string_view kProductKey = "SOFTWARE\\Morvath\\ZELVANE";

class ServiceRun : public testing_support::ServiceTest {
 protected:
  ServiceRun() {
    SetAgentMatcher([](const platform::ProcessEntry& p) { return p.imageName == "ZelvaneAgentSe.exe"; });
  }
  ~ServiceRun() override {
    if (runner_.joinable()) runner_.join();
  }

  // RunService on its own thread, until it reports RUNNING.
  void StartRunning() {
    CreateServiceStopEvent();
    runner_ = std::thread([] { RunService(); });
    ASSERT_TRUE(clock_.fake.WaitForBlocked(1)) << "the main thread waits for its stop event";
  }
  void Finish() { runner_.join(); }

  FakeProcessTable processes_;
  std::thread runner_;
};

// The watchdog's own way of finding the agent, over the real processes: a
// program of another user under the agent's name on this machine is no
// agent; one of the service's user whose executable cannot be told is taken
// only while the agent's instance lock is held.
TEST(ServiceAgentMatch, another_users_program_named_as_the_agent_is_never_the_agent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::TestMachine machine;
  ResetServiceState();
  SetAgentMatcher(nullptr);
  const std::filesystem::path folder = platform::MachineFolder();
  {
    testing_support::OtherUserDecoy decoy("ZelvaneAgentSe.exe", folder);
    EXPECT_FALSE(ScanForAgent());
  }
  // No install path known: the executable cannot be told.
  testing_support::OtherUserDecoy own("ZelvaneAgentSe.exe", folder, ::geteuid());
  EXPECT_FALSE(ScanForAgent());
  {
    platform::FileLock lock(zlv::AgentInstanceLockFile());
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(ScanForAgent());
  }
  EXPECT_FALSE(ScanForAgent());
  // With the install known, only its own agent is the agent.
  TheServiceState().ServiceInstallPath = machine.install().string() + "/";
  EXPECT_FALSE(ScanForAgent());
  ResetServiceState();
}

TEST_F(ServiceRun, starts_a_missing_agent_and_ends_it_when_the_machine_shuts_down) {
  ServiceRunFaultSwitches().watchdogThread = 1;  // no watchdog: only the main thread's work shows
  StartRunning();
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.currentState, platform::kServiceRunning);
  ASSERT_EQ(processes_.Starts().size(), 1u);
  const std::uint32_t agent = processes_.Starts()[0].pid;

  ServiceControlHandler(platform::kServiceControlShutdown, 0);
  Finish();
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.currentState, platform::kServiceStopped);
  // The agent did not end by itself within 30 seconds: it is ended.
  ASSERT_EQ(processes_.Ends().size(), 1u);
  EXPECT_EQ(processes_.Ends()[0], (std::pair<std::uint32_t, std::string>{agent, "ZelvaneAgentSe.exe"}));
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "I:Info:SvcInit");
  EXPECT_EQ(lines[1], "I:Info:Call Process");
  EXPECT_EQ(lines[2], "E:ErrorNo:4\tCode:8");
  EXPECT_EQ(lines.back(), "I:Info:Exit");
}

TEST_F(ServiceRun, an_agent_that_already_runs_is_neither_started_nor_ended) {
  processes_.Add("ZelvaneAgentSe.exe");
  StartRunning();
  ServiceControlHandler(platform::kServiceControlStop, 0);
  Finish();
  EXPECT_TRUE(processes_.Starts().empty());
  EXPECT_TRUE(processes_.Ends().empty());
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.currentState, platform::kServiceStopped);
}

TEST_F(ServiceRun, a_stop_that_comes_while_the_service_starts_is_kept) {
  processes_.Add("ZelvaneAgentSe.exe");
  ServiceRunFaultSwitches().watchdogThread = 1;
  // The handler is registered before the running phase begins: a stop in
  // between sets the event that the running phase then finds set.
  CreateServiceStopEvent();
  ServiceControlHandler(platform::kServiceControlStop, 0);
  RunService();
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.currentState, platform::kServiceStopped);
  EXPECT_EQ(LogLines().back(), "I:Info:Exit");
}

TEST_F(ServiceRun, without_a_stop_event_the_service_reports_stopped_at_once) {
  ServiceRunFaultSwitches().stopEvent = 1;
  CreateServiceStopEvent();
  RunService();
  EXPECT_EQ(TheServiceState().ServiceStatusRecord.currentState, platform::kServiceStopped);
  EXPECT_TRUE(processes_.Starts().empty());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"I:Info:SvcInit", "E:ErrorNo:3\tCode:8"}));
}

TEST_F(ServiceRun, the_service_main_records_its_pid_and_reports_a_handler_it_cannot_register) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  const std::string install = (machine_.root() / "Program Files" / "Z").string() + "/";
  platform::RegSetString(key, "InstallPath", platform::Utf8ToUtf16(install));
  CloseServiceLog();
  // Outside a dispatcher the handler cannot be registered.
  ServiceEntry({"ZELVANE"});
  std::uint32_t pid = 0;
  ASSERT_EQ(platform::RegQueryDword(key, "PID", pid), platform::kErrorSuccess);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(TheServiceState().ServiceInstallPath, install);
  EXPECT_EQ(TheServiceState().AgentFileName, "ZelvaneAgentSe.exe");
  CloseServiceLog();
  const std::string log = testing_support::ReadFileBytes(std::filesystem::path(install) / "logs" /
                                                         "ZLVServicelogs.txt");
  EXPECT_NE(log.find("\tRegisterServiceCtrlHandler failed with 1060\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tErrorNo:1\tCode:1060\r\n"), std::string::npos) << log;
  EXPECT_EQ(platform::ReadEventLog().size(), 1u);
  EXPECT_TRUE(processes_.Starts().empty());
}

TEST_F(ServiceRun, a_log_above_500000_bytes_moves_to_the_backup_at_start) {
  struct Case {
    std::size_t size;
    bool moved;
  };
  const std::string install = machine_.install().string() + "/";
  CloseServiceLog();
  for (const Case c : {Case{500'000, false}, Case{500'001, true}}) {
    machine_.WriteInstallFile("logs/ZLVServicelogs.txt", std::string(c.size, 'x'));
    machine_.WriteInstallFile("logs/copy_ZLVServicelogs.txt", "old");
    RotateServiceLog(install);
    EXPECT_EQ(machine_.InstallFileExists("logs/ZLVServicelogs.txt"), !c.moved) << c.size;
    EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVServicelogs.txt").size(), c.moved ? c.size : 3u) << c.size;
  }
  EXPECT_FALSE(machine_.InstallFileExists("logs/copy_ZLVAgentlogs.txt"));
}

}  // namespace
