#include "agent/requests/power_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/agent_identity.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/base/time_checker.h"
#include "agent/base/worker_slots.h"
#include "agent/power/idle_policy.h"
#include "agent/power/idle_sensors.h"
#include "agent/power/pause.h"
#include "agent/power/power_actions.h"
#include "agent/power/power_hooks.h"
#include "agent/power/link/user_link.h"
#include "agent/requests/request_env.h"
#include "agent/requests/request_reception.h"
#include "platform/loopback_owners.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "support/deadline.h"
#include "support/fake_agent_seams.h"
#include "support/fake_loopback_peers.h"
#include "support/hibernation_questions.h"
#include "support/replies.h"
#include "support/stepping_clock.h"

namespace {

using namespace zlv;
using testing_support::RequestXml;
using testing_support::ReadReply;

// A machine whose only power call that matters is the shutdown or restart,
// handed to `record`.
class ShutdownRecorder final : public platform::PowerManager {
 public:
  ShutdownRecorder(std::function<void(std::string)> record, testing_support::SteppingClock& clock)
      : record_(std::move(record)), clock_(clock) {}
  // The emulated machine's capabilities, without a hibernation file when told.
  bool GetPwrCapabilities(platform::SystemPowerCapabilities& capabilities, bool& found) override {
    if (onQuestion) onQuestion("capabilities");
    found = true;
    capabilities = platform::ReadOsIdentity().power;
    if (!hibernationFile) capabilities.HiberFilePresent = 0;
    return true;
  }
  // The machine sleeps a minute and wakes.
  bool SetSuspendState(bool hibernate, bool, bool) override {
    record_(hibernate ? "hibernate" : "standby");
    clock_.fake.Advance(std::chrono::seconds(60));
    return true;
  }
  bool ExitWindows(platform::ExitKind kind, bool, std::uint32_t) override {
    record_(kind == platform::ExitKind::kReboot ? "restart" : "shutdown");
    return true;
  }
  int RunCommandLine(std::string_view line) override {
    if (onQuestion) onQuestion("command " + std::string(line));
    return 0;
  }
  bool ShellOpenHidden(const std::filesystem::path&) override { return false; }
  bool SetScreenSaverActive(bool) override { return false; }
  std::uint32_t LastError() const override { return 0; }

  bool hibernationFile = true;
  // Told of each reading of the capabilities and each command line.
  std::function<void(const std::string& call)> onQuestion;

 private:
  std::function<void(std::string)> record_;
  testing_support::SteppingClock& clock_;
};

// What the session program answers to a power command; kFails: the send
// fails inside the agent (an exception).
enum class Peer { kAcknowledges, kRefusesWithReason, kRefusesSilently, kSilent, kFails };

class PowerRequests : public testing_support::RequestServiceTest {
 protected:
  PowerRequests() {
    testing_support::InstallFakeSessionSender().send = [this](int command, int, const SendExtras& extras) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      flags_.emplace_back(extras.checkActivities, extras.adminNotice);
      switch (peer_) {
        case Peer::kAcknowledges:
          return testing_support::Answered(1);
        case Peer::kRefusesWithReason:
          // The confirmed second command (no activity check) goes through.
          if (extras.checkActivities == 0) return testing_support::Answered(1);
          return testing_support::RefusedFor("Copy in progress");
        case Peer::kRefusesSilently:
          return testing_support::RefusedFor("");
        case Peer::kSilent:
          return testing_support::Answered(0);
        case Peer::kFails:
          throw std::runtime_error("the send failed");
      }
      return testing_support::Answered(0);
    };
    SetAgentPowerManager(&shutdowns_);
  }
  ~PowerRequests() override {
    StopServer();
    ResetPowerHooks();
  }
  void Record(std::string action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }
  // The action follows the reply and the close: wait for it (real time, generously).
  std::vector<std::string> ActionsAfterReply() {
    testing_support::Eventually([&] { return !Actions().empty(); });
    return Actions();
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  std::vector<int> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Each command's flags (CheckActivitiesFlag, AdminNoticeFlag), in the order sent.
  std::vector<std::pair<int, int>> Flags() {
    std::lock_guard lock(mutex_);
    return flags_;
  }

  Peer peer_ = Peer::kAcknowledges;
  ShutdownRecorder shutdowns_{[this](std::string action) { Record(std::move(action)); }, agentClock_};
  std::mutex mutex_;
  std::vector<std::string> actions_;
  std::vector<int> commands_;
  std::vector<std::pair<int, int>> flags_;
};

TEST_F(PowerRequests, guarded_actions_follow_the_session_programs_answer) {
  struct Case {
    const char* operation;
    Peer peer;
    const char* status;
    const char* reason;
    const char* action;  // what was carried out; "" for nothing
  };
  const std::vector<Case> cases = {
      {.operation = "Shutdown", .peer = Peer::kAcknowledges, .status = "Success", .reason = "", .action = "shutdown"},
      {.operation = "ReStart", .peer = Peer::kAcknowledges, .status = "Success", .reason = "", .action = "restart"},
      {.operation = "Hibernate", .peer = Peer::kAcknowledges, .status = "Success", .reason = "", .action = "hibernate"},
      {.operation = "standby", .peer = Peer::kAcknowledges, .status = "Success", .reason = "", .action = "standby"},
      // No session program answers: the machine's power is the console's to use.
      {.operation = "Shutdown", .peer = Peer::kSilent, .status = "Success", .reason = "", .action = "shutdown"},
      // A refusal without a reason: a failure whose reason is empty, nothing done.
      {.operation = "Shutdown", .peer = Peer::kRefusesSilently, .status = "Failure", .reason = "", .action = ""},
      {.operation = "Hibernate", .peer = Peer::kRefusesSilently, .status = "Failure", .reason = "", .action = ""},
      // A logoff needs the program's acknowledgement.
      {.operation = "Logoff", .peer = Peer::kSilent, .status = "Failure", .reason = "Log off Failed", .action = ""},
      {.operation = "Logoff", .peer = Peer::kRefusesSilently, .status = "Failure", .reason = "Log off Failed", .action = ""},
      {.operation = "Logoff", .peer = Peer::kAcknowledges, .status = "Success", .reason = "", .action = ""},
  };
  for (const Case& c : cases) {
    actions_.clear();
    peer_ = c.peer;
    // Each case starts on an awake machine, as the service's resume word leaves
    // it after a suspend.
    ThePowerControlState().SystemAwake = 1;
    ThePowerControlState().PowerState = kPowerStateNormal;
    const auto reply = Run(RequestXml(c.operation));
    ASSERT_TRUE(reply) << c.operation;
    const auto view = ReadReply(*reply);
    EXPECT_EQ(view.status, c.status) << c.operation;
    EXPECT_EQ(view.reason, c.reason) << c.operation;
    EXPECT_EQ(Actions(), std::string(c.action).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.action})
        << c.operation;
    // The audit line is written before anything else, whatever the answer.
    EXPECT_NE(Audit().find(c.operation), std::string::npos) << c.operation;
  }
}

TEST_F(PowerRequests, a_hibernate_without_hibernation_file_is_refused_before_asking_the_user) {
  shutdowns_.hibernationFile = false;
  const auto reply = Run(RequestXml("Hibernate"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).reason, "Hibernation Not Support");
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kHibernate);
}

// The console's Hibernate reads the capabilities first and asks drive C: for
// room only when they show a hibernation file: the machine's fakes hear the
// questions in that order, and without a file the room check writes nothing.
TEST_F(PowerRequests, a_hibernate_asks_for_room_only_of_a_machine_with_a_hibernation_file) {
  using testing_support::Asked;
  using Questions = testing_support::HibernationQuestions;
  Questions questions(system_);
  shutdowns_.onQuestion = [&](const std::string& call) { questions.PowerCall(call); };
  struct Case {
    const char* name;
    bool hibernationFile;
    std::uint64_t freeGiB;  // on C:, beside 8 GiB of memory
    int memoryError;
    const char* reason;  // of the failure; "" for the hibernate carried out
    std::vector<std::string> questions;
    bool errorLine;  // "ErrorNo:83" of the room check
  };
  const std::vector<Case> cases = {
      {"room and a hibernation file", true, 100, 0, "", Questions::Calls({Asked::kCapabilities, Asked::kRoom}),
       false},
      {"no room", true, 4, 0, "No Disk Space", Questions::Calls({Asked::kCapabilities, Asked::kRoom}), false},
      {"no hibernation file", false, 100, 0, "Hibernation Not Support", Questions::Calls({Asked::kCapabilities}),
       false},
      {"no hibernation file, memory unreadable", false, 100, 8, "Hibernation Not Support",
       Questions::Calls({Asked::kCapabilities}), false},
      {"a hibernation file, memory unreadable", true, 100, 8, "No Disk Space",
       Questions::Calls({Asked::kCapabilities, Asked::kRoom}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.clear();
    log_.Clear();
    ThePowerControlState().SystemAwake = 1;
    ThePowerControlState().PowerState = kPowerStateNormal;
    shutdowns_.hibernationFile = c.hibernationFile;
    system_.disk.totalFreeBytes = c.freeGiB << 30;
    system_.memoryError = c.memoryError;
    questions.Take();
    const auto reply = Run(RequestXml("Hibernate"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadReply(*reply).reason, c.reason);
    if (std::string_view(c.reason).empty()) {
      EXPECT_EQ(ActionsAfterReply(), std::vector<std::string>{"hibernate"});
    }
    EXPECT_EQ(questions.Take(), c.questions);
    EXPECT_EQ(log_.HasPart("ErrorNo:83\tCode:8"), c.errorLine);
    EXPECT_EQ(log_.HasPart("InsufficientSpace for hibenation"), std::string_view(c.reason) == "No Disk Space");
  }
  shutdowns_.onQuestion = nullptr;
}

// The round trip: a refused action, then the console's answer on a second
// connection of the same user.
class RoundTrip : public PowerRequests {
 protected:
  RoundTrip() {
    peer_ = Peer::kRefusesWithReason;
    StartServer();
  }
  // Sends `operation`, reads the refusal, then sends `answer` and returns its reply.
  std::optional<std::u16string> RefuseThenAnswer(const char* operation, const char* answer) {
    const auto refusal = Exchange(RequestXml(operation));
    EXPECT_TRUE(refusal);
    if (!refusal) return std::nullopt;
    const auto view = ReadReply(*refusal);
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, "Copy in progress");
    EXPECT_TRUE(Actions().empty());
    return Exchange(RequestXml(answer));
  }
};

TEST_F(RoundTrip, success_carries_the_refused_action_out) {
  const auto reply = RefuseThenAnswer("Hibernate", "success");
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(ActionsAfterReply(), std::vector<std::string>{"hibernate"});
  // Asked with the transfer check, then confirmed without it; both show the console's notice.
  EXPECT_EQ(Commands(), (std::vector<int>{HibernateCommand, HibernateCommand}));
  EXPECT_EQ(Flags(), (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
}

TEST_F(RoundTrip, any_other_answer_cancels_and_resets_idle_reporting) {
  const auto reply = RefuseThenAnswer("Shutdown", "GetSystemstatus");
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).reason, "Canceled by user");
  EXPECT_TRUE(Actions().empty());
  const auto commands = Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), ResetIdleCommand);
}

TEST_F(RoundTrip, an_answer_after_the_wait_is_dropped_and_nothing_is_done) {
  const auto refusal = Exchange(RequestXml("ReStart"));
  ASSERT_TRUE(refusal);
  // The console's person never answers within the wait. The wait may begin
  // only after the reply went out, so time moves on until it has ended.
  EXPECT_TRUE(testing_support::Eventually([&] {
    agentClock_.fake.Advance(kConfirmationWait + std::chrono::seconds(1));
    return log_.HasPart("No confirmation");
  }));
  EXPECT_FALSE(Exchange(RequestXml("success")));
  EXPECT_TRUE(Actions().empty());
  // The server serves again as always.
  const auto status = Exchange(RequestXml("GetSystemstatus"));
  ASSERT_TRUE(status);
  EXPECT_EQ(ReadReply(*status).status, "Success");
}

TEST_F(RoundTrip, a_service_stop_meanwhile_is_served_as_the_stop_and_the_action_dropped) {
  const auto refusal = Exchange(RequestXml("Shutdown"));
  ASSERT_TRUE(refusal);
  ASSERT_EQ(ReadReply(*refusal).reason, "Copy in progress");
  // From root (this test's own user): the stop needs no reply.
  EXPECT_FALSE(Exchange(RequestXml("ServiceStop")));
  EXPECT_EQ(exitCode_, 0);
  EXPECT_TRUE(Events().StopEvent.IsSet());
  EXPECT_TRUE(Actions().empty());
}

TEST_F(RoundTrip, another_users_refused_service_stop_leaves_the_action_to_its_answer) {
  const auto refusal = Exchange(RequestXml("Shutdown"));
  ASSERT_TRUE(refusal);
  ASSERT_EQ(ReadReply(*refusal).reason, "Copy in progress");
  // Another user asks the agent to stop while the answer is awaited; the
  // refusal reaches it once the waiting action has its answer.
  const ChildRequest stop = SendAs(65534, RequestXml("ServiceStop"));
  const auto reply = Exchange(RequestXml("success"));
  const std::string stopReply = ReplyOf(stop);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(ActionsAfterReply(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(ReadReply(testing_support::FrameText(stopReply)).reason, "Authentication Failed");
  EXPECT_EQ(exitCode_, -1);
  EXPECT_FALSE(Events().StopEvent.IsSet());
  EXPECT_FALSE(log_.HasPart("Confirmation answer dropped"));
}

// The console's confirmed shutdown (no transfer check, the console's notice)
// and an idle logoff (the transfer check, no console notice) at once: each
// datagram is built only once both commands are in, so flags left in a
// record shared by all commands would send the logoff without its transfer
// check, or the confirmed shutdown with one.
TEST_F(RoundTrip, a_confirmed_shutdown_beside_an_idle_logoff_each_goes_with_its_own_flags) {
  Settings().ActiveScheme.Update([](Powersettings& s) {
    s.Logofftime = 20;
    s.IdleCPULoadFlag = u"NO";
    s.DownloadsFlag = u"NO";
    s.Ibrightvalue = 30;
    s.Wbrightvalue = 80;
  });
  ResetIdleSensors();
  TheIdleSensors().RunningApplications = [](Appctrlsettings& policy) { policy.AppRunning.fill(0); };
  Logout().LogoutThreadRunning = 0;
  SetLastIdleDecision({});
  testing_support::DatagramsAtOnce commands(2);
  int shutdowns = 0;
  testing_support::InstallFakeSessionSender().send = [&](int command, int, const SendExtras& extras) {
    // The console's first shutdown is refused; the confirmed one and the
    // logoff meet where their datagrams are built.
    if (command == ShutdownCommand && ++shutdowns == 1) return testing_support::RefusedFor("Copy in progress");
    if (command == ShutdownCommand || command == LogoffCommand) commands.Build(command, extras);
    return testing_support::Answered(1);
  };

  std::thread idle([] { processmain(20); });
  const auto reply = RefuseThenAnswer("Shutdown", "success");
  idle.join();
  ResetIdleSensors();

  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(ActionsAfterReply(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(Logout().LogoutThreadRunning.load(), 1);  // the logoff went through
  // Each command's number, levels and flags (the stamp left out).
  EXPECT_EQ(commands.Built(), (std::vector<std::string>{"06030080" "10", "07030080" "01"}));
}

// Which requests end a waiting confirmation: the owner of each peer's socket
// is scripted, the rule is the claim's own.
TEST_F(PowerRequests, a_waiting_confirmation_is_ended_only_by_its_user_or_a_stop_the_server_carries_out) {
  constexpr std::uint32_t kConsoleUser = 2, kOther = 65534;
  testing_support::FakeLoopbackPeers peers;
  peers.OwnedBy(kConsoleUser);
  peers.AddressOwnedBy(testing_support::kPeer2, kOther);
  peers.AddressOwnedBy(testing_support::kPeer3, 0);
  struct Case {
    const char* name;
    std::uint32_t from;
    const char* operation;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {"the waiting user's answer", platform::kLoopbackAddress, "success", true},
      {"another user's answer", testing_support::kPeer2, "success", false},
      {"another user's ServiceStop", testing_support::kPeer2, "ServiceStop", false},
      {"the waiting user's own ServiceStop", platform::kLoopbackAddress, "ServiceStop", false},
      {"root's ServiceStop", testing_support::kPeer3, "ServiceStop", true},
  };
  ConfirmationClaim& claim = TheConfirmationClaim();
  for (const Case& c : cases) {
    testing_support::LoopbackPair pair(c.from);
    ReceivedRequest request{RequestConnection{std::move(pair.served), pair.peer, pair.local, "127.0.0.1"},
                            RequestXml(c.operation)};
    claim.Open(kConsoleUser);
    EXPECT_EQ(claim.Offer(request), c.claimed) << c.name;
    claim.Cancel();
    EXPECT_EQ(claim.Wait(kConfirmationWait).has_value(), c.claimed) << c.name;
  }
}

class Pausing : public PowerRequests {
 protected:
  std::string Ask(const char* operation, std::string_view body = {}) {
    const auto reply = Run(RequestXml(operation, body));
    if (!reply) return "(none)";
    const auto view = ReadReply(*reply);
    if (view.status != "Success") return view.reason;
    const std::string text = platform::Utf16ToUtf8(*reply);
    const auto at = text.find("<Pausestatus>");
    if (at == std::string::npos) return "Success";
    return text.substr(at + 13, text.find("</Pausestatus>") - at - 13);
  }
};

TEST_F(Pausing, an_expiry_thread_that_cannot_start_is_logged_once_with_its_error) {
  ThePowerHooks().StartPause = StartPause;
  WorkerFaultSwitches().create[kSlotPauseExpiry] = 1;
  EXPECT_EQ(Ask("Pause", "<duration>2</duration>"), "Success");
  std::vector<std::string> failures;
  for (const auto& [kind, line] : log_.Lines())
    if (line.find("ErrorN0:8\t") != std::string::npos) failures.push_back(line);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].find("Code:0"), std::string::npos) << failures[0];
  WorkerFaultSwitches().Clear();
  ResumePause();
}

TEST_F(Pausing, pause_resume_and_status_move_through_their_states_on_the_clock) {
  EXPECT_EQ(Ask("PauseStatus"), "Resumed");
  EXPECT_EQ(Ask("Resume"), "Already Resumed");
  EXPECT_EQ(Ask("Pause", "<duration>2</duration>"), "Success");
  EXPECT_EQ(ThePowerControlState().NotPaused, 0);
  EXPECT_EQ(Ask("Pause", "<duration>3</duration>"), "Already Paused");
  EXPECT_EQ(Ask("PauseStatus"), "2");
  agentClock_.fake.Advance(std::chrono::hours(2) - std::chrono::seconds(5));
  EXPECT_EQ(Ask("PauseStatus"), "2");
  agentClock_.fake.Advance(std::chrono::seconds(6));
  log_.Clear();
  EXPECT_EQ(Ask("PauseStatus"), "Resumed");
  EXPECT_EQ(Ask("PauseStatus"), "Resumed");
  std::size_t resumed = 0;
  for (const auto& [kind, line] : log_.Lines()) resumed += line.find("ZelvaneResumed") != std::string::npos;
  EXPECT_EQ(resumed, 1u);
  EXPECT_EQ(Ask("Pause", "<duration>1</duration>"), "Success");
  EXPECT_EQ(Ask("Resume"), "Success");
  EXPECT_EQ(ThePowerControlState().NotPaused, 1);
  EXPECT_EQ(Ask("Resume"), "Already Resumed");
  EXPECT_EQ(Ask("PauseStatus"), "Resumed");
}

// The lock's answer is the session program's acknowledgement. Asked with
// the monitor off ("Yes", without regard to case), the monitor-off idle
// action is disarmed afterwards whether or not the lock was acknowledged
// (the console locks and turns the monitor off itself on a failure); asked
// without, it stays armed. The lock's own idle action is disarmed only by an
// acknowledged lock.
TEST_F(PowerRequests, lock_screen_answers_the_acknowledgement_and_yes_disarms_the_monitor_off_either_way) {
  struct Case {
    const char* name;
    std::string monitorOff;
    Peer peer;
    std::int32_t logoutRunning;
    const char* status;         // "Success", or the failure's reason
    std::vector<int> commands;  // sent by this request
    std::int32_t lockArmed, monitorOffArmed;
  };
  const std::vector<Case> cases = {
      {"acknowledged, monitor off", "yes", Peer::kAcknowledges, 0, "Success", {LockAndMonitorOffCommand}, 0, 0},
      {"acknowledged, monitor left on", "No", Peer::kAcknowledges, 0, "Success", {LockCommand}, 0, 1},
      {"silent, monitor off", "Yes", Peer::kSilent, 0, "LockScreen Failed", {LockAndMonitorOffCommand}, 1, 0},
      {"silent, monitor left on", "No", Peer::kSilent, 0, "LockScreen Failed", {LockCommand}, 1, 1},
      {"nobody logged on, monitor off", "Yes", Peer::kAcknowledges, 1, "LockScreen Failed", {}, 1, 0},
      {"the send fails inside, monitor off", "YES", Peer::kFails, 0, "LockScreen Failed", {LockAndMonitorOffCommand},
       1, 0},
  };
  auto& armed = ThePowerControlState().IdleActionArmed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    armed[kIdleLock] = 1;
    armed[kIdleMonitorOff] = 1;
    peer_ = c.peer;
    Logout().LogoutThreadRunning = c.logoutRunning;
    const std::size_t before = Commands().size();
    const auto reply = Run(RequestXml("LockScreen", "<monitoroff>" + c.monitorOff + "</monitoroff>"));
    ASSERT_TRUE(reply);
    const auto view = ReadReply(*reply);
    EXPECT_EQ(view.status == "Success" ? view.status : view.reason, c.status);
    const std::vector<int> all = Commands();
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.commands);
    EXPECT_EQ(armed[kIdleLock], c.lockArmed);
    EXPECT_EQ(armed[kIdleMonitorOff], c.monitorOffArmed);
  }
}

}  // namespace
