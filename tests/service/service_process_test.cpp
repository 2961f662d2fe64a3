// The service program and the agent as processes on a machine of their own:
// installed and started by the administration words, the agent restarted by
// the watchdog, and both ended by a stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "common/request_frame.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/machine.h"
#include "service/service_admin.h"
#include "service/service_messages.h"
#include "support/held_time.h"
#include "support/loopback.h"
#include "support/port_holder.h"
#include "support/suite_process.h"
#include "support/test_env.h"


namespace {

using namespace std::chrono_literals;
using testing_support::ReadFileBytes;
using testing_support::HeldTime;
using testing_support::PortHolder;
using testing_support::ProgramPorts;
using testing_support::SpawnSuiteProgram;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

const std::filesystem::path kBuiltBin = std::filesystem::path(ZLV_BINARY_DIR) / "bin";
// More than the agent's 2 seconds of settling after the word "User", less
// than the 5-second pause of its stop.
constexpr std::int64_t kSettleMs = 4'000;

const std::filesystem::path kShippedConf = std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";

// Less than the word "stop" keeps its request's connection open for the
// agent's check of its sender.
constexpr std::int64_t kStopAnswerMs = zlv::service::kServiceStopAnswerWait.count() - 1'000;
// Less than the manager's stop of the word "stop" waits, counted from the
// agent's stop line: the word's pause comes before it.
constexpr std::int64_t kStopWordMs =
    (zlv::service::kAdminPause + zlv::service::kStopTimeout).count() - 1'000;

class InstalledSuite {
 public:
  // On the held clock the test moves.
  InstalledSuite() {
    for (const char* folder : {"install/bin", "install/logs", "install/dat", "machine/C"})
      std::filesystem::create_directories(dir_.path() / folder);
    std::filesystem::copy(kShippedConf, install() / "conf", std::filesystem::copy_options::recursive);
    // Ports of its own: agents of other tests may run at the same time. Free
    // only when picked: AgentUpOnItsPorts makes sure the agent holds them.
    ports_ = testing_support::FreshProgramPorts();
    std::string hconfig = ReadFileBytes(install() / "conf" / "hconfig.xml");
    if (!testing_support::ReplaceHostPorts(hconfig, {.tcp = 47801, .udp = 47802}, ports_))
      ADD_FAILURE() << "the shipped hconfig.xml names other ports";
    WriteFileBytes(install() / "conf" / "hconfig.xml", hconfig);
    for (const char* program : {"ZelvaneService.exe", "ZelvaneAgentSe.exe"})
      std::filesystem::copy_file(kBuiltBin / program, install() / "bin" / program);
    platform::SetMachineFolder(machine());
    // The machine's time moves only while the test waits for something.
    time_.emplace(machine(), testing_support::TodayAtEightMs());
  }
  ~InstalledSuite() {
    // Whatever still runs of this machine is ended.
    for (const auto& p : platform::CreateLinuxProcesses()->List())
      if (platform::ProcessOfThisMachine(p.pid)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    platform::SetMachineFolder({});
  }

  std::filesystem::path install() const { return dir_.path() / "install"; }
  std::filesystem::path machine() const { return dir_.path() / "machine"; }

  HeldTime& time() { return *time_; }
  // The ports the install's hconfig.xml names now.
  const ProgramPorts& ports() const { return ports_; }

  // Lets time run until `ready()` holds; false when it does not within the patience.
  template <class F>
  bool Eventually(F ready) {
    return time_->RunUntil(ready);
  }

  // Runs the service program with an administration word and waits for it,
  // time running meanwhile; its standard output.
  std::string Admin(const std::string& word) { return AdminOutput(SpawnAdmin(word), word); }

  // The word "start". The word waits for the service's report of running in
  // emulated time, by the wait hints of its start reports (3 s for the last
  // step), which a service starting on a busy machine may take longer than
  // in real time: time stands still until the manager's store has the
  // report, then runs until the word ends. Its standard output.
  std::string StartWord() {
    const pid_t pid = SpawnAdmin("start");
    EXPECT_TRUE(HeldTime::WaitFor([&] { return ServiceState() == platform::kServiceRunning; })) << ServiceLog();
    return AdminOutput(pid, "start");
  }

  // Starts the service program with an administration word; its pid.
  pid_t SpawnAdmin(const std::string& word) {
    std::string error;
    const pid_t pid = SpawnSuiteProgram({.program = install() / "bin" / "ZelvaneService.exe",
                                         .arguments = {word},
                                         .machine = machine(),
                                         .install = install(),
                                         .environment = {testing_support::kHeldClockVariable},
                                         .stdoutFile = AdminFile(word)},
                                        &error);
    EXPECT_GT(pid, 0) << error;
    return pid;
  }

  // Waits for the word's program `pid` to end, time running meanwhile (never
  // past `limitMs`); its standard output.
  std::string AdminOutput(pid_t pid, const std::string& word, std::int64_t limitMs = HeldTime::kNoLimit) {
    int status = -1;
    EXPECT_TRUE(pid > 0 && time_->RunUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limitMs))
        << word;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word;
    return ReadFileBytes(AdminFile(word));
  }

  // The manager's state of the service; none when it has no entry.
  std::optional<std::uint32_t> ServiceState() const {
    platform::ServiceStatus status;
    if (platform::QueryServiceStatus("ZELVANE", status) != platform::kErrorSuccess) return std::nullopt;
    return status.currentState;
  }

  // The pid of this machine's program `image` from the install, if one runs.
  std::optional<std::uint32_t> Running(const std::string& image) const {
    for (const auto& p : platform::CreateLinuxProcesses()->List()) {
      if (p.imageName != image || !platform::ProcessOfThisMachine(p.pid)) continue;
      std::error_code ec;
      if (std::filesystem::equivalent(platform::ProcessImagePath(p.pid), install() / "bin" / image, ec)) return p.pid;
    }
    return std::nullopt;
  }

  // Lets time run until this install's agent holds its request port and its
  // session link's port itself (the kernel names its process as their
  // holder) and answers there. When another program holds one of them, or
  // the agent's bind of the link's port failed, the ports are given up: the
  // install's hconfig.xml names new ones and the agent is ended, so that the
  // service's watchdog starts it again on them (at most kPortTries moves).
  // False when it never gets there within the patience.
  bool AgentUpOnItsPorts() {
    int moves = 0;
    return Eventually([&] {
      const std::optional<std::uint32_t> agent = Running("ZelvaneAgentSe.exe");
      const pid_t pid = agent ? static_cast<pid_t>(*agent) : 0;
      const PortHolder holder = testing_support::ProgramPortsHolder(ports_, pid);
      if (holder == PortHolder::kOurs) return AgentAnswers();
      const bool taken =
          holder == PortHolder::kOther ||
          (pid > 0 && testing_support::ListenerHolder(ports_.tcp, pid) == PortHolder::kOurs &&
           testing_support::DatagramBindFailed(AgentLog()));
      if (!taken || moves == testing_support::kPortTries) return false;
      ++moves;
      MoveToNewPorts();
      if (pid > 0) ::kill(pid, SIGKILL);
      return false;
    });
  }

  bool AgentAnswers() {
    auto socket = std::make_shared<platform::Socket>();
    if (platform::ConnectTcp({platform::kLoopbackAddress, ports_.tcp}, *socket) != platform::kErrorSuccess)
      return false;
    const std::u16string xml =
        u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>e2e</MessageId>"
        u"<operation>GetSystemstatus</operation></request></zlvp>";
    std::size_t sent = 0;
    if (platform::SendAll(*socket, *zlv::EncodeFrame(xml), sent) != platform::kErrorSuccess) return false;
    // The agent's answer may need time to pass: time runs while it is awaited.
    auto reply = std::async(std::launch::async, [socket] { return testing_support::ReadReplyFrame(*socket); });
    if (!Eventually([&] { return reply.wait_for(0s) == std::future_status::ready; }))
      platform::ShutdownBoth(*socket);
    const auto text = reply.get();
    return text && text->find(u"Success") != std::u16string::npos;
  }

  std::string ServiceLog() const { return ReadFileBytes(install() / "logs" / "ZLVServicelogs.txt"); }
  std::string AgentLog() const { return ReadFileBytes(install() / "logs" / "ZLVAgentlogs.txt"); }

 private:
  std::filesystem::path AdminFile(const std::string& word) const { return dir_.path() / ("admin-" + word + ".txt"); }

  void MoveToNewPorts() {
    const ProgramPorts fresh = testing_support::FreshProgramPorts(ports_);
    std::cerr << "the agent's ports " << ports_.tcp << "/" << ports_.udp << " were taken: it moves to " << fresh.tcp
              << "/" << fresh.udp << "\n";
    std::string hconfig = ReadFileBytes(install() / "conf" / "hconfig.xml");
    ASSERT_TRUE(testing_support::ReplaceHostPorts(hconfig, ports_, fresh)) << hconfig;
    WriteFileBytes(install() / "conf" / "hconfig.xml", hconfig);
    ports_ = fresh;
  }

  TempDir dir_;
  ProgramPorts ports_;
  std::optional<HeldTime> time_;
};

TEST(ServiceProcess, starts_the_agent_restarts_it_when_killed_and_stops_with_it) {
  ASSERT_TRUE(std::filesystem::exists(kBuiltBin / "ZelvaneService.exe"));
  InstalledSuite suite;
  EXPECT_EQ(suite.Admin("install"), "Service description updated successfully.\n");
  EXPECT_EQ(suite.StartWord(), "Service started successfully.\n");
  const auto service = suite.Running("ZelvaneService.exe");
  ASSERT_TRUE(service) << suite.ServiceLog();

  ASSERT_TRUE(suite.AgentUpOnItsPorts()) << suite.ServiceLog() << suite.AgentLog();
  const auto first = suite.Running("ZelvaneAgentSe.exe");
  ASSERT_TRUE(first);

  ::kill(static_cast<pid_t>(*first), SIGKILL);
  std::optional<std::uint32_t> second;
  ASSERT_TRUE(suite.Eventually([&] {
    second = suite.Running("ZelvaneAgentSe.exe");
    return second && *second != *first;
  })) << suite.ServiceLog();
  EXPECT_NE(suite.ServiceLog().find("Info:Process Recall"), std::string::npos);
  ASSERT_TRUE(suite.AgentUpOnItsPorts()) << suite.AgentLog();

  // The manager's stop (what Ctrl-C of scripts/run sends): the agent is told
  // "User" and stops in order, and the service ends. Once the agent has set
  // its stop (its request server ends at once then), time runs no further
  // than its settling before its line, short of the pause of its own stop,
  // however long the agent takes in real time.
  ::kill(static_cast<pid_t>(*service), SIGINT);
  ASSERT_TRUE(suite.Eventually([&] { return suite.AgentLog().find("InfoSs:SocReq") != std::string::npos; }))
      << suite.ServiceLog() << suite.AgentLog();
  EXPECT_TRUE(suite.time().RunUntil([&] { return suite.AgentLog().find("InfoSs:SerStop") != std::string::npos; },
                                    suite.time().NowMs() + kSettleMs))
      << suite.ServiceLog() << suite.AgentLog();
  EXPECT_TRUE(suite.Eventually([&] {
    return !suite.Running("ZelvaneAgentSe.exe") && !suite.Running("ZelvaneService.exe");
  })) << suite.ServiceLog() << suite.AgentLog();
  EXPECT_NE(suite.ServiceLog().find("Info:ServiceStop"), std::string::npos) << suite.ServiceLog();
  EXPECT_NE(suite.AgentLog().find("InfoSs:SerStop"), std::string::npos) << suite.AgentLog();
  platform::ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus("ZELVANE", status), platform::kErrorSuccess);
  EXPECT_EQ(status.currentState, platform::kServiceStopped);

  EXPECT_EQ(suite.Admin("uninstall"), "");
  EXPECT_EQ(platform::QueryServiceStatus("ZELVANE", status), platform::kErrorServiceDoesNotExist);
}

// Another program listens on the request port the install names before the
// agent starts: the kernel names another process as its holder, so the
// harness moves the agent to new ports (an agent already started on the old
// one is ended, and the service's watchdog starts it again on the new one).
// No request reaches the other program.
TEST(ServiceProcess, an_agent_whose_request_port_another_program_holds_starts_again_on_new_ports) {
  ASSERT_TRUE(std::filesystem::exists(kBuiltBin / "ZelvaneService.exe"));
  InstalledSuite suite;
  const ProgramPorts planned = suite.ports();
  std::uint16_t port = 0;
  // (Should another program have taken the port first, it is the squatter.)
  const int squatter = testing_support::LoopbackListenerFd(port, planned.tcp);
  suite.Admin("install");
  ASSERT_EQ(suite.StartWord(), "Service started successfully.\n");
  ASSERT_TRUE(suite.AgentUpOnItsPorts()) << suite.ServiceLog() << suite.AgentLog();
  EXPECT_NE(suite.ports().tcp, planned.tcp);
  if (squatter >= 0) {
    EXPECT_FALSE(testing_support::ConnectionWaiting(squatter)) << "a request went to the other program";
    ::close(squatter);
  }
}

TEST(ServiceProcess, a_machine_shutdown_sends_machine_and_the_agent_books_its_day) {
  ASSERT_TRUE(std::filesystem::exists(kBuiltBin / "ZelvaneService.exe"));
  InstalledSuite suite;
  suite.Admin("install");
  ASSERT_EQ(suite.StartWord(), "Service started successfully.\n");
  ASSERT_TRUE(suite.AgentUpOnItsPorts()) << suite.ServiceLog() << suite.AgentLog();
  // A power event of the machine reaches the agent as a word once the
  // service has its pipe open (a word is logged only when it was written).
  ASSERT_TRUE(suite.Eventually([&] {
    return platform::PostPowerEvent(platform::kPowerResumeSuspend) == 1 &&
           suite.ServiceLog().find("\tResume\r\n") != std::string::npos;
  })) << suite.ServiceLog();

  const auto service = suite.Running("ZelvaneService.exe");
  ASSERT_TRUE(service);
  ::kill(static_cast<pid_t>(*service), SIGTERM);
  EXPECT_TRUE(suite.Eventually([&] {
    return !suite.Running("ZelvaneAgentSe.exe") && !suite.Running("ZelvaneService.exe");
  })) << suite.ServiceLog() << suite.AgentLog();
  EXPECT_NE(suite.ServiceLog().find("Info:ServicePowerOff"), std::string::npos);
  EXPECT_NE(suite.ServiceLog().find("\tMachine\r\n"), std::string::npos) << suite.ServiceLog();
  EXPECT_NE(suite.ServiceLog().find("Info:Exit"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(suite.install() / "conf" / "ZLVSaving.txt"));
}

TEST(ServiceProcess, stop_asks_the_agent_to_end_the_service_and_itself) {
  ASSERT_TRUE(std::filesystem::exists(kBuiltBin / "ZelvaneService.exe"));
  if (::geteuid() != 0) GTEST_SKIP() << "the agent takes ServiceStop from root or the service's process only";
  InstalledSuite suite;
  // The product key, where the service leaves its process id for the agent.
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, "SOFTWARE\\Morvath\\ZELVANE",
                                   platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  suite.Admin("install");
  ASSERT_EQ(suite.StartWord(), "Service started successfully.\n");
  ASSERT_TRUE(suite.AgentUpOnItsPorts()) << suite.ServiceLog() << suite.AgentLog();
  const auto service = suite.Running("ZelvaneService.exe");
  ASSERT_TRUE(service);
  std::uint32_t pid = 0;
  ASSERT_EQ(platform::RegQueryDword(key, "PID", pid), platform::kErrorSuccess);
  EXPECT_EQ(pid, *service);

  // The agent takes the word's request only while the word still waits for
  // it: time runs no further than that wait until the agent has logged its
  // stop, and then no further than the manager's stop that follows waits.
  const std::int64_t asked = suite.time().NowMs();
  const pid_t word = suite.SpawnAdmin("stop");
  EXPECT_TRUE(suite.time().RunUntil(
      [&] { return suite.AgentLog().find("InfoSs:SerStop") != std::string::npos; }, asked + kStopAnswerMs))
      << suite.AgentLog();
  // The agent ends the service at once; whether the manager's stop that
  // follows still finds it running is a race of the two processes, so either
  // answer is right: nothing (found stopped) or its own success line.
  const std::string printed = suite.AdminOutput(word, "stop", suite.time().NowMs() + kStopWordMs);
  EXPECT_TRUE(printed.empty() || printed == "Service stopped successfully\n") << printed;
  EXPECT_TRUE(suite.Eventually([&] {
    return !suite.Running("ZelvaneAgentSe.exe") && !suite.Running("ZelvaneService.exe");
  })) << suite.ServiceLog() << suite.AgentLog();
  EXPECT_NE(suite.AgentLog().find("InfoSs:SerStop"), std::string::npos) << suite.AgentLog();
  EXPECT_EQ(suite.ServiceState(), platform::kServiceStopped);
}

}  // namespace
