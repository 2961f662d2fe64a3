/*
 * Runs the service's command line against a simulated service manager, process table and clock,
 * and checks the printed text, the log and the resulting service state. A command that waits does
 * so through the clock, and a hook called on each sleep plays the service process: it reports a
 * new state or lets the process die. Most tests install first and clear the output, so that only
 * the command under test is compared.
 */
#include <gtest/gtest.h>

#include "platform/services.h"
#include "service/service_env.h"
#include "support/fake_process_list.h"
#include "support/loopback.h"

namespace {

using namespace zlv::service;
using testing_support::FakeProcessTable;

int Command(std::vector<std::u16string> words) { return ServiceCommandLine(words); }

// The stop command prints the bare error number, with no text or line end around it.
const std::string kRefused = std::to_string(platform::kSocketConnectionRefused);

class Admin : public testing_support::ServiceTest {
 protected:
  Admin() {
    // Nobody listens at the agent's port: "stop" finds no agent.
    machine_.WriteInstallFile("conf/hconfig.xml",
                              "<?xml version='1.0'?><Hostsettings><Localhost>127.0.0.1</Localhost><TCPPort>" +
                                  std::to_string(closed_.port()) + "</TCPPort></Hostsettings>");
  }

  // Although declared below the constructor, this member is initialised before the constructor's
  // body runs, so its port can already be written to the configuration there.
  const testing_support::ClosedLoopbackPort closed_{SOCK_STREAM};

  void Install() {
    Command({u"install"});
    ClearOutput();
  }

  platform::ServiceStatus Status() {
    platform::ServiceStatus status;
    EXPECT_EQ(platform::QueryServiceStatus("ZELVANE", status), platform::kErrorSuccess);
    return status;
  }

  // What the service process reports, as its dispatcher would.
  void Report(std::uint32_t state, std::uint32_t checkPoint = 0, std::uint32_t waitHint = 0) {
    platform::ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = kServiceControlsAccepted;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    // Takes the process started last, so a start must have been made before; with an empty list,
    // back() would be undefined.
    status.processId = processes_.Starts().back().pid;
    platform::SetServiceStatus("ZELVANE", status);
  }

  FakeProcessTable processes_;
};

TEST_F(Admin, install_creates_the_service_once_and_describes_it) {
  for (const std::u16string word : {u"install", u"INSTALL"}) {
    EXPECT_EQ(Command({word}), 0);
    EXPECT_EQ(Output(), "Service description updated successfully.\n") << "an existing service is described again";
    ClearOutput();
  }
  platform::ServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig("ZELVANE", config), platform::kErrorSuccess);
  EXPECT_EQ(config.displayName, "ZELVANE");
  // The type is 0x10, a process of its own, plus 0x100, interactive.
  EXPECT_EQ(config.serviceType, 0x110u);
  EXPECT_EQ(config.startType, platform::kServiceAutoStart);
  EXPECT_EQ(config.errorControl, platform::kServiceErrorNormal);
  // The registered program is the running executable itself, which here is the test binary. The
  // path is stored in quotes, so that blanks in it do not split it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(config.binaryPath, "\"" + self + "\"");
  EXPECT_EQ(config.description, kServiceDescription);
}

// The second word names the computer. When its manager cannot be opened, the command must not fall
// back to installing locally.
TEST_F(Admin, install_on_another_computer_reports_the_manager_it_cannot_open) {
  Command({u"install", u"\\\\elsewhere-host-name"});
  EXPECT_EQ(Output(), "OpenSCManager failed (1722)\n");
  platform::ServiceConfig config;
  EXPECT_EQ(platform::QueryServiceConfig("ZELVANE", config), platform::kErrorServiceDoesNotExist);
}

TEST_F(Admin, start_waits_for_the_running_report) {
  Install();
  // The service reports START_PENDING with advancing check points, then RUNNING.
  int sleeps = 0;
  clock_.OnSleep([&] {
    ++sleeps;
    if (sleeps < 3)
      Report(platform::kServiceStartPending, static_cast<std::uint32_t>(sleeps), 3'000);
    else
      Report(platform::kServiceRunning);
  });
  Command({u"start"});
  EXPECT_EQ(Output(), "Service started successfully.\n");
  EXPECT_EQ(processes_.Starts().size(), 1u);
  // The pending reports' hint of 3,000 ms gives the shortest pause, 1,000 ms.
  const auto pauses = clock_.Sleeps();
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_EQ(pauses[1], std::chrono::milliseconds(1'000));
}

TEST_F(Admin, start_reports_a_service_that_failed_while_starting) {
  Install();
  // The process vanishes during the first pause. The manager then shows the service as stopped
  // with 1067, the code for a process that ended unexpectedly, and start prints that state.
  clock_.OnSleep([&] { processes_.Remove(processes_.Starts().back().pid); });
  Command({u"Start"});
  EXPECT_EQ(Output(),
            "Service not started. \n  Current State: 1\n  Exit Code: 1067\n  Check Point: 0\n  Wait Hint: 0\n");
}

TEST_F(Admin, start_gives_up_on_a_check_point_that_does_not_advance) {
  Install();
  // The same check point comes back each time, so it counts as progress once only. Ten pauses of
  // 2,000 ms add up to exactly 20,000, which is not yet more than the hint; the eleventh goes past
  // it.
  clock_.OnSleep([&] { Report(platform::kServiceStartPending, 5, 20'000); });
  Command({u"start"});
  EXPECT_EQ(Output(),
            "Service not started. \n  Current State: 2\n  Exit Code: 0\n  Check Point: 5\n  Wait Hint: 20000\n");
  // One pause on the manager's first hint (30,000 ms: 3,000 ms), which brings
  // check point 5; then 2,000 ms pauses (a tenth of 20,000) until more than
  // 20,000 ms passed without progress: 11 of them.
  EXPECT_EQ(clock_.Sleeps().size(), 12u);
}

TEST_F(Admin, start_refuses_a_running_service) {
  Install();
  Command({u"start"});
  // Nothing reported while start was waiting, so the service becomes running only with this
  // report. The output of that first start is cleared before the second.
  Report(platform::kServiceRunning);
  ClearOutput();
  Command({u"start"});
  EXPECT_EQ(Output(), "Cannot start the service because it is already running\n");
  EXPECT_EQ(processes_.Starts().size(), 1u);
}

TEST_F(Admin, start_of_a_missing_service_says_nothing) {
  Command({u"start"});
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(processes_.Starts().empty());
}

// The agent is tried first at its TCP port and the refusal printed. Only after five seconds does
// the command turn to the manager.
TEST_F(Admin, stop_without_an_agent_prints_the_connect_error_and_pauses_before_the_manager) {
  Install();
  Command({u"stop"});
  EXPECT_EQ(Output(), kRefused) << "the service is stopped already: nothing more";
  ASSERT_FALSE(clock_.Sleeps().empty());
  EXPECT_EQ(clock_.Sleeps()[0], std::chrono::milliseconds(5'000));
}

TEST_F(Admin, stop_of_a_service_that_never_answers_times_out) {
  Install();
  Command({u"start"});
  Report(platform::kServiceRunning, 0, 0);
  ClearOutput();
  // The control reaches no dispatcher: the manager answers with a time-out
  // and the command ends without a message.
  Command({u"stop"});
  EXPECT_EQ(Output(), kRefused);
  EXPECT_EQ(Status().currentState, platform::kServiceRunning);
}

TEST_F(Admin, uninstall_deletes_only_a_stopped_service) {
  Install();
  Command({u"start"});
  Report(platform::kServiceRunning);
  Command({u"uninstall"});
  EXPECT_EQ(Status().currentState, platform::kServiceRunning) << "a running service stays installed";
  // Once its process is gone, the manager regards the service as stopped, and the same command now
  // deletes it.
  processes_.Remove(processes_.Starts().back().pid);
  Command({u"UNINSTALL"});
  platform::ServiceStatus status;
  EXPECT_EQ(platform::QueryServiceStatus("ZELVANE", status), platform::kErrorServiceDoesNotExist);
}

TEST_F(Admin, uninstall_of_a_missing_service_logs_the_failed_open) {
  Command({u"uninstall"});
  const auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  // 1060 is the code for a service that does not exist.
  EXPECT_EQ(lines.back(), "E:ErrorNo:9\tCode:1060");
}

TEST_F(Admin, a_start_outside_the_manager_reports_the_dispatcher_failure) {
  ::unsetenv("ZELVANE_SERVICE");
  // The empty word stands for no argument at all. Both that and the unknown word "run" lead to the
  // dispatcher, and each attempt leaves one event, hence two below.
  for (const std::u16string word : {u"", u"run"}) {
    std::vector<std::u16string> words;
    if (!word.empty()) words.push_back(word);
    EXPECT_EQ(Command(words), 0);
  }
  const auto events = platform::ReadEventLog();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source, "ZELVANE");
  EXPECT_EQ(events[0].eventId, 0xC0020001u);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::string>{"ZELVANE", "StartServiceCtrlDispatcher failed with 1063"}));
  EXPECT_EQ(LogLines().back(), "E:StartServiceCtrlDispatcher failed with 1063");
}

// A hint of 9,999 gives 999 and is raised to 1,000; 100,000 just reaches the upper limit. The last
// hint is larger than a signed 32-bit number can hold, so it would come out wrong if it were
// narrowed before the limit is applied.
TEST(PollPause, a_tenth_of_the_hint_within_one_and_ten_seconds) {
  struct Case {
    std::uint32_t hint;
    long pause;
  };
  for (const Case c : {Case{0, 1'000}, Case{9'999, 1'000}, Case{30'000, 3'000}, Case{100'000, 10'000},
                       Case{4'000'000'000u, 10'000}})
    EXPECT_EQ(PollPause(c.hint).count(), c.pause) << c.hint;
}

}  // namespace
