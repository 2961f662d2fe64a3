// The real companion binary against a fake agent on loopback: its login,
// idle reports, a dim command, input, the reset and the shutdown command, as
// the agent and the machine's journal see them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "platform/session.h"
#include "support/held_time.h"
#include "support/other_user.h"
#include "support/suite_process.h"
#include "support/test_env.h"
#include "userinteract/fake_agent.h"


namespace {

using namespace std::chrono_literals;
using testing_support::FakeAgentPeer;
using testing_support::HeldTime;
using testing_support::ReadFileBytes;
using testing_support::ReceivedDatagram;
using testing_support::WriteFileBytes;

const std::filesystem::path kCompanion = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "ZelvaneUserInteract.exe";
class CompanionProcess {
 public:
  explicit CompanionProcess(std::uint16_t agentPort) {
    for (const char* folder : {"install/conf", "install/bin", "machine/C"})
      std::filesystem::create_directories(dir_.path() / folder);
    if (!testing_support::SeatTestUserAtConsole(machine())) ADD_FAILURE() << "the console session could not be written";
    WriteFileBytes(dir_.path() / "install" / "conf" / "hconfig.xml",
                   "<Hostsettings><TCPPort>1</TCPPort><UDPPort>" + std::to_string(agentPort) +
                       "</UDPPort><ConsoleHost>console.corp</ConsoleHost></Hostsettings>");
    // The machine's time moves only as the test lets it, so a command the
    // test answers is as fresh as the event it answers however busy the machine.
    time_.emplace(machine(), testing_support::TodayAtEightMs());
  }
  ~CompanionProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path machine() const { return dir_.path() / "machine"; }
  HeldTime& time() { return *time_; }

  void Start() {
    std::string error;
    pid_ = testing_support::SpawnSuiteProgram({.program = kCompanion,
                                               .machine = machine(),
                                               .install = dir_.path() / "install",
                                               .environment = {testing_support::kHeldClockVariable},
                                               .dropVariables = {"DISPLAY"}},
                                              &error);
    ASSERT_GT(pid_, 0) << error;
  }

  // The exit code once the process has ended; -1 while it runs.
  int Exited() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // The exit code once the process has ended, time running meanwhile; -1
  // when it did not end within the patience.
  int WaitExit() {
    int code = -1;
    time_->RunUntil([&] { return (code = Exited()) != -1; });
    return code;
  }

 private:
  testing_support::TempDir dir_;
  std::optional<HeldTime> time_;
  pid_t pid_ = -1;
};

// The event's kind ("0001") and payload ("1") of a datagram.
std::string Kind(const ReceivedDatagram& d) { return d.text().substr(0, 4); }
std::string Payload(const ReceivedDatagram& d) { return d.text().substr(22); }
std::string Stamp(const ReceivedDatagram& d) { return d.text().substr(8, 14); }

// Looks at the events received so far, answering each with 25; true once
// one of `kind` came (it is then in `found`).
auto EventLook(FakeAgentPeer& agent, const std::string& kind, std::vector<std::string>& seen,
               std::optional<ReceivedDatagram>& found) {
  return [&agent, kind, &seen, &found] {
    while (auto d = agent.Receive(0ms)) {
      seen.push_back(d->text());
      if (Kind(*d) != "0004" && Kind(*d) != "0020") agent.SendNumber(25);
      if (Kind(*d) == kind) {
        found = d;
        return true;
      }
    }
    return false;
  };
}

// Receives events until one of `kind` comes; time runs meanwhile, never
// past `limitMs`, and stands still once it came.
std::optional<ReceivedDatagram> AwaitEvent(FakeAgentPeer& agent, const std::string& kind,
                                           std::vector<std::string>& seen, HeldTime& time,
                                           std::int64_t limitMs = HeldTime::kNoLimit) {
  std::optional<ReceivedDatagram> found;
  time.RunUntil(EventLook(agent, kind, seen, found), limitMs);
  return found;
}

// A limit for the answer to a command: a few of the companion's one-second
// receive turns, well within the minute for which a command stays fresh.
std::int64_t SoonAfter(const HeldTime& time) { return time.NowMs() + 10'000; }

TEST(CompanionProcess, reports_idle_dims_sees_input_and_ends_on_shutdown) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  std::vector<std::string> seen;

  const auto login = AwaitEvent(agent, "0002", seen, companion.time());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->bytes.back(), '\0');

  // The user does nothing: the first idle report carries one minute.
  const auto idle = AwaitEvent(agent, "0001", seen, companion.time());
  ASSERT_TRUE(idle);
  EXPECT_EQ(Payload(*idle), "1");
  agent.SendText("01064128" + Stamp(*idle));
  const auto ack = AwaitEvent(agent, "0004", seen, companion.time(), SoonAfter(companion.time()));
  ASSERT_TRUE(ack);
  EXPECT_EQ(Payload(*ack), "25");

  // Input after the report: the next pass sends Reset and the brightness comes back.
  WriteFileBytes(companion.machine() / "session" / "input.log", "key\n");
  const auto reset = AwaitEvent(agent, "0006", seen, companion.time());
  ASSERT_TRUE(reset);
  EXPECT_EQ(Payload(*reset), "100");

  // Shutdown without notice: the report, then the program ends with code 0.
  agent.SendText("07064128" + Stamp(*reset) + "00");
  const auto report = AwaitEvent(agent, "0000", seen, companion.time(), SoonAfter(companion.time()));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text().substr(4), "0001" + Stamp(*report) + "0");
  EXPECT_EQ(companion.WaitExit(), 0);

  const std::string journal = ReadFileBytes(companion.machine() / "journal.log");
  const auto dimmed = journal.find("display: gamma ramp set (entry 1 = 192");
  const auto restored = journal.find("display: gamma ramp set (entry 1 = 256", dimmed);
  EXPECT_NE(dimmed, std::string::npos) << journal;
  EXPECT_NE(restored, std::string::npos) << journal;

  // The user log in the public documents folder tells the same story.
  std::string log;
  for (const auto& entry :
       std::filesystem::directory_iterator(companion.machine() / "C" / "Users" / "Public" / "Documents"))
    if (entry.path().filename().string().ends_with("ZLVUserLog.txt")) log = ReadFileBytes(entry.path());
  EXPECT_NE(log.find("\tLoginUser event\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tRecived Command : 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tReset event\r\n"), std::string::npos) << log;
}

// Another user planted a FIFO at the console user's log name in the shared
// public documents folder: the companion still starts and logs in, and logs
// under a name of its own beside it.
TEST(CompanionProcess, a_fifo_planted_at_the_log_name_keeps_it_neither_from_starting_nor_from_logging_in) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  const std::filesystem::path docs = companion.machine() / "C" / "Users" / "Public" / "Documents";
  std::filesystem::create_directories(docs);
  ASSERT_EQ(::chmod(docs.c_str(), 01777), 0);
  const std::filesystem::path planted = docs / (platform::ProcessUserName() + "ZLVUserLog.txt");
  ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
  ASSERT_EQ(::chown(planted.c_str(), testing_support::kOtherUser, testing_support::kOtherUser), 0);
  companion.Start();
  std::vector<std::string> seen;
  ASSERT_TRUE(AwaitEvent(agent, "0002", seen, companion.time()));

  const std::filesystem::path own =
      docs / (platform::ProcessUserName() + "ZLVUserLog-" + std::to_string(::geteuid()) + ".txt");
  std::string log;
  ASSERT_TRUE(companion.time().WaitFor([&] {
    log = ReadFileBytes(own);
    return log.find("\tLoginUser event\r\n") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("\tUser log " + planted.string() + " is not used (it is a FIFO): logging to " + own.string() +
                     "\r\n"),
            std::string::npos)
      << log;
  struct stat info {};
  ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(CompanionProcess, commands_from_another_port_are_ignored) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  std::vector<std::string> seen;
  const auto login = AwaitEvent(agent, "0002", seen, companion.time());
  ASSERT_TRUE(login);
  // The stranger learns the companion's port and orders a shutdown.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::string command = "07064128" + Stamp(*login) + "00";
  ::sendto(fd, command.c_str(), command.size() + 1, 0, reinterpret_cast<const sockaddr*>(&login->from),
           sizeof login->from);
  ::close(fd);
  // The agent's own command after it: once the companion has answered that,
  // it has taken the stranger's too. A minute of its passes later it still runs.
  agent.SendText("01064128" + Stamp(*login));
  ASSERT_TRUE(AwaitEvent(agent, "0004", seen, companion.time(), SoonAfter(companion.time())));
  const std::int64_t later = companion.time().NowMs() + 60'000;
  std::optional<ReceivedDatagram> report;
  const auto look = EventLook(agent, "0000", seen, report);
  companion.time().RunUntil([&] { return look() || companion.time().NowMs() >= later; }, later);
  EXPECT_EQ(companion.Exited(), -1);
  for (const std::string& text : seen) EXPECT_NE(text.substr(0, 4), "0000");
}

TEST(CompanionProcess, a_logoff_console_event_while_dimmed_restores_brightness_and_ends_it) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  std::vector<std::string> seen;
  ASSERT_TRUE(AwaitEvent(agent, "0002", seen, companion.time()));
  const auto idle = AwaitEvent(agent, "0001", seen, companion.time());
  ASSERT_TRUE(idle);
  agent.SendText("01064128" + Stamp(*idle));
  ASSERT_TRUE(AwaitEvent(agent, "0004", seen, companion.time(), SoonAfter(companion.time())));
  // The dim is answered before it is applied: the log-off comes once the display is dimmed.
  ASSERT_TRUE(companion.time().WaitFor([&] {
    return ReadFileBytes(companion.machine() / "journal.log").find("display: gamma ramp set (entry 1 = 192") !=
           std::string::npos;
  }));

  WriteFileBytes(companion.machine() / "session" / "control-events.log", "logoff\n");
  EXPECT_EQ(companion.WaitExit(), 0);
  const std::string journal = ReadFileBytes(companion.machine() / "journal.log");
  const auto dimmed = journal.find("display: gamma ramp set (entry 1 = 192");
  ASSERT_NE(dimmed, std::string::npos) << journal;
  EXPECT_NE(journal.find("display: gamma ramp set (entry 1 = 256", dimmed), std::string::npos) << journal;
}

}  // namespace

namespace {

TEST(CompanionProcess, a_logoff_while_the_agent_has_not_answered_the_login_ends_it) {
  FakeAgentPeer agent;
  CompanionProcess companion(agent.port());
  companion.Start();
  // The agent stays silent: the companion waits for the login's answer.
  const auto login = agent.Receive(60s);
  ASSERT_TRUE(login);
  ASSERT_EQ(Kind(*login), "0002");
  // The session ends meanwhile: the event is taken, with the default handling.
  WriteFileBytes(companion.machine() / "session" / "control-events.log", "logoff\n");
  EXPECT_EQ(companion.WaitExit(), 0);
}

}  // namespace
