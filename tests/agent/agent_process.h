// An agent process for the tests that start the real binary: an install
// folder (the shipped conf, with a request port of its own) and a machine
// folder of their own, time running fast, and the process watched in real time.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/held_clock.h"
#include "support/folder_snapshot.h"
#include "support/held_time.h"
#include "support/loopback.h"
#include "support/port_holder.h"
#include "support/suite_process.h"
#include "support/test_env.h"


namespace testing_support {

using namespace std::chrono_literals;

inline const std::filesystem::path kAgent = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "ZelvaneAgentSe.exe";
inline const std::filesystem::path kShippedAgentConf =
    std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";
// Ten emulated minutes a real second: the stop's 6 seconds take 10 ms.
inline constexpr const char* kTimeScale = "600";
// How long the test waits in real time for the agent to get somewhere: a
// sanitizer build on two busy cores is slow.
inline constexpr auto kPatience = 3min;

// An install folder and a machine folder of their own, and the agent started
// on them. The machine's console user is the user running the test
// (SeatTestUserAtConsole).
class AgentProcess {
 public:
  AgentProcess() {
    for (const char* folder : {"install/bin", "install/logs", "install/dat", "machine/C"})
      std::filesystem::create_directories(dir_.path() / folder);
    if (!SeatTestUserAtConsole(dir_.path() / "machine")) ADD_FAILURE() << "the console session could not be written";
    std::filesystem::copy(kShippedAgentConf, install() / "conf", std::filesystem::copy_options::recursive);
    // Ports of its own, so that no other agent's listener stands in its way
    // (agents of other tests may run at the same time). Free only when
    // picked: Start makes sure the agent holds them itself.
    std::string text = ReadFileBytes(install() / "conf" / "hconfig.xml");
    ports_ = FreshProgramPorts();
    if (!ReplaceHostPorts(text, kShippedPorts, ports_))
      ADD_FAILURE() << "the shipped hconfig.xml names other ports";
    WriteFileBytes(install() / "conf" / "hconfig.xml", text);
    // The machine's disk and network counters stand still: the builds and
    // tests that share the host are no file transfer of this machine's.
    std::filesystem::create_directories(dir_.path() / "machine" / "sys" / "block" / "vda");
    WriteFileBytes(dir_.path() / "machine" / "proc" / "diskstats", " 252 0 vda 100 0 800 40 50 0 400 30 0 60 70\n");
    WriteFileBytes(dir_.path() / "machine" / "proc" / "net" / "snmp",
                   "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
                   "CurrEstab InSegs OutSegs\nTcp: 1 200 120000 -1 10 10 0 0 2 500 500\n");
  }
  ~AgentProcess() {
    // What the agent said shows why a test of it failed (the end of it: a
    // traced agent writes much).
    if (::testing::Test::HasFailure())
      std::cerr << "--- agent standard output:\n"
                << Tail(Stdout()) << "--- agent standard error:\n"
                << Tail(Stderr()) << "--- agent log:\n"
                << Tail(Log()) << "---\n";
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path install() const { return dir_.path() / "install"; }
  // The request port in the install's hconfig.xml, known once the agent
  // holds it (Start): a start may move it.
  std::uint16_t port() const { return Settled().tcp; }
  // The session link's UDP port in the install's hconfig.xml, known as port().
  std::uint16_t udpPort() const { return Settled().udp; }
  std::filesystem::path machine() const { return sharedMachine_.empty() ? dir_.path() / "machine" : sharedMachine_; }
  // Runs on `folder` (another agent's machine folder) instead of a machine folder of its own.
  void UseMachine(const std::filesystem::path& folder) { sharedMachine_ = folder; }

  // Makes the machine's time a held clock that the test moves, standing at
  // 08:00 of today; the agent started afterwards runs on it.
  HeldTime& HoldTime() {
    held_.emplace(machine(), TodayAtEightMs());
    return *held_;
  }

  // Starts the agent and waits, time standing still, until its own process
  // holds its request port and its session link's port (the kernel names
  // it as their holder). When another program holds one of them, or the
  // agent ended on a failed bind, the start is given up: the agent is ended,
  // its folders go back to how they stood before the start, and it starts
  // again on new ports (at most kPortTries starts). False, with the test
  // failed, when it never holds them.
  bool Start(const std::vector<std::string>& arguments, const char* timeScale = kTimeScale) {
    const FolderSnapshot install(this->install());
    std::optional<FolderSnapshot> machine;
    // The held clock's file stays: the test and the programs map it.
    if (sharedMachine_.empty())
      machine.emplace(this->machine(), std::vector<std::string>{std::string(platform::kHeldClockFileName)});
    for (int start = 1;; ++start) {
      if (!Launch(arguments, timeScale)) return false;
      const Held held = AwaitOwnPorts();
      if (held == Held::kYes) {
        settled_ = true;
        return true;
      }
      if (held == Held::kNever) return false;
      std::cerr << "the agent's ports " << ports_.tcp << "/" << ports_.udp << " were taken (start " << start
                << "): it starts again on new ones\n";
      End();
      if (start == kPortTries) {
        ADD_FAILURE() << "the agent's ports were taken at each of " << kPortTries << " starts";
        return false;
      }
      if (!install.Restore() || (machine && !machine->Restore())) {
        ADD_FAILURE() << "the folders could not be put back for a new start";
        return false;
      }
      if (!MoveToPorts(FreshProgramPorts(ports_))) return false;
    }
  }

  // Starts the agent without waiting for its ports: for one that ends
  // before it listens (a second agent of the same machine). False, with
  // the test failed, when it could not be started.
  bool Launch(const std::vector<std::string>& arguments, const char* timeScale = kTimeScale) {
    std::string error;
    pid_ = SpawnSuiteProgram({.program = kAgent,
                              .arguments = arguments,
                              .machine = machine(),
                              .install = install(),
                              .environment = {held_ ? std::string(kHeldClockVariable)
                                                    : std::string("ZELVANE_TIME_SCALE=") + timeScale},
                              .stdoutFile = dir_.path() / "stdout.txt",
                              .stderrFile = dir_.path() / "stderr.txt"},
                             &error);
    EXPECT_GT(pid_, 0) << error;
    return pid_ > 0;
  }

  // For a test of the folders without the agent: the install names ports
  // that this process holds bound and never listening while the object
  // lives, so that nothing answers there.
  bool KeepPortsClosed() {
    closedTcp_.emplace(SOCK_STREAM);
    closedUdp_.emplace(SOCK_DGRAM);
    if (closedTcp_->port() == 0 || closedUdp_->port() == 0) {
      ADD_FAILURE() << "no port could be held";
      return false;
    }
    settled_ = MoveToPorts({.tcp = closedTcp_->port(), .udp = closedUdp_->port()});
    return settled_;
  }

  // For a test of an agent whose session link's port another program holds:
  // the install names `port` as that port (a Launch then starts the agent on
  // it; a Start would move it to a fresh one).
  bool UseDatagramPort(std::uint16_t port) { return MoveToPorts({.tcp = ports_.tcp, .udp = port}); }

  // Starts the agent on ports of its own (Start) and waits until `ready`
  // holds (a request it answers); false when it never does within the
  // patience.
  template <class F>
  bool StartAndWaitFor(const std::vector<std::string>& arguments, const char* timeScale, F ready) {
    return Start(arguments, timeScale) && Eventually(ready);
  }

  // Waits until `ready` holds, checking every few milliseconds of real time.
  template <class F>
  static bool Eventually(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The process's exit status once it has ended (a held clock runs
  // meanwhile); -1 when it does not end in time.
  int WaitForEnd() {
    int status = -1;
    const auto ended = [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; };
    if (held_ ? !held_->RunUntil(ended) : !Eventually(ended)) return -1;
    pid_ = -1;
    return status;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }
  // The agent's process; -1 when none runs.
  pid_t pid() const { return pid_; }

  std::string Log() const { return ReadFileBytes(install() / "logs" / "ZLVAgentlogs.txt"); }
  std::string Stdout() const { return ReadFileBytes(dir_.path() / "stdout.txt"); }
  std::string Stderr() const { return ReadFileBytes(dir_.path() / "stderr.txt"); }

  // The texts of the log's lines, without kind and time stamp.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    const std::string log = Log();
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find("\r\n", start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (const std::size_t tab = line.find('\t'); tab != std::string::npos) texts.push_back(line.substr(tab + 1));
      start = end + 2;
    }
    return texts;
  }

  // The events day file (its date is the emulated one).
  std::string EventsFile() const {
    for (const auto& entry : std::filesystem::directory_iterator(install() / "dat"))
      if (entry.path().filename().string().starts_with("ZLVEvents")) return ReadFileBytes(entry.path());
    return {};
  }

 private:
  static std::string Tail(std::string text) {
    constexpr std::size_t kShown = 16 * 1024;
    if (text.size() > kShown) text = "[...]" + text.substr(text.size() - kShown);
    return text;
  }

  enum class Held { kYes, kTaken, kNever };

  // Looks, time standing still, until the agent holds its ports (kYes),
  // another program holds one or the agent ended on a failed bind (kTaken),
  // or it ended otherwise or never got there within the patience (kNever,
  // the test failed). A held clock stands still: the agent binds both
  // ports before its first wait on its clock.
  Held AwaitOwnPorts() {
    std::optional<Held> held;
    const auto settled = [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const bool bindFailed = WIFEXITED(status) && WEXITSTATUS(status) == kListenFailureExit;
        if (!bindFailed) ADD_FAILURE() << "the agent ended (status " << status << ") before it held its ports";
        held = bindFailed ? Held::kTaken : Held::kNever;
        return true;
      }
      switch (ProgramPortsHolder(ports_, pid_)) {
        case PortHolder::kOurs: held = Held::kYes; break;
        case PortHolder::kOther: held = Held::kTaken; break;
        case PortHolder::kNobody:
          // A socket that held the session link's port for a moment (a
          // probe of another test's) made the bind fail; the agent tries
          // again only after a pause on its clock.
          if (ListenerHolder(ports_.tcp, pid_) == PortHolder::kOurs && DatagramBindFailed(Log())) held = Held::kTaken;
          break;
      }
      return held.has_value();
    };
    if (Eventually(settled)) return *held;
    ADD_FAILURE() << "the agent did not hold its ports " << ports_.tcp << "/" << ports_.udp << " within the patience";
    return Held::kNever;
  }

  // Ends the agent that gave its start up.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Names `ports` in the install's hconfig.xml in place of the ports it names.
  bool MoveToPorts(const ProgramPorts& ports) {
    const std::filesystem::path file = install() / "conf" / "hconfig.xml";
    std::string text = ReadFileBytes(file);
    if (!ReplaceHostPorts(text, ports_, ports)) {
      ADD_FAILURE() << "hconfig.xml no longer names the ports " << ports_.tcp << "/" << ports_.udp;
      return false;
    }
    WriteFileBytes(file, text);
    ports_ = ports;
    return true;
  }

  const ProgramPorts& Settled() const {
    if (!settled_) ADD_FAILURE() << "the agent's ports are known once it holds them: ask after Start";
    return ports_;
  }

  // The ports of the shipped hconfig.xml, replaced by ports of the agent's own.
  static constexpr ProgramPorts kShippedPorts{.tcp = 47801, .udp = 47802};
  // The agent's exit when its request port cannot be bound.
  static constexpr int kListenFailureExit = 1;

  TempDir dir_;
  pid_t pid_ = -1;
  ProgramPorts ports_;
  bool settled_ = false;  // a start has seen the agent hold ports_, or they are kept closed
  std::optional<ClosedLoopbackPort> closedTcp_, closedUdp_;
  std::filesystem::path sharedMachine_;
  // Ended before the folders go.
  std::optional<HeldTime> held_;
};

}  // namespace testing_support

