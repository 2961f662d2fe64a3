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

#include "support/held_time.h"
#include "support/loopback.h"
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
    // A port of its own, so that no other agent's listener stands in its way.
    const std::string hconfig = ReadFileBytes(install() / "conf" / "hconfig.xml");
    const std::string shipped = "<TCPPort>47801</TCPPort>";
    port_ = FreePort();
    std::string text = hconfig;
    text.replace(text.find(shipped), shipped.size(), "<TCPPort>" + std::to_string(port_) + "</TCPPort>");
    // The session link's port too: agents of other tests may run at the same time.
    const std::string shippedUdp = "<UDPPort>47802</UDPPort>";
    udpPort_ = FreeUdpPort();
    text.replace(text.find(shippedUdp), shippedUdp.size(), "<UDPPort>" + std::to_string(udpPort_) + "</UDPPort>");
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
  // The request port in the install's hconfig.xml.
  std::uint16_t port() const { return port_; }
  // The session link's UDP port in the install's hconfig.xml.
  std::uint16_t udpPort() const { return udpPort_; }
  std::filesystem::path machine() const { return sharedMachine_.empty() ? dir_.path() / "machine" : sharedMachine_; }
  // Runs on `folder` (another agent's machine folder) instead of a machine folder of its own.
  void UseMachine(const std::filesystem::path& folder) { sharedMachine_ = folder; }

  // Makes the machine's time a held clock that the test moves, standing at
  // 08:00 of today; the agent started afterwards runs on it.
  HeldTime& HoldTime() {
    held_.emplace(machine(), TodayAtEightMs());
    return *held_;
  }

  void Start(const std::vector<std::string>& arguments, const char* timeScale = kTimeScale) {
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
    ASSERT_GT(pid_, 0) << error;
  }

  // Starts the agent and waits until `ready` holds (a request it answers, a
  // port it listens on); false when it never does within the patience.
  template <class F>
  bool StartAndWaitFor(const std::vector<std::string>& arguments, const char* timeScale, F ready) {
    Start(arguments, timeScale);
    return !::testing::Test::HasFatalFailure() && Eventually(ready);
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

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t udpPort_ = 0;
  std::uint16_t port_ = 0;
  std::filesystem::path sharedMachine_;
  // Ended before the folders go.
  std::optional<HeldTime> held_;
};

}  // namespace testing_support

