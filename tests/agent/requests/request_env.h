// The surroundings of the request service tests: the day-file environment
// (machine, install folder, open logs) with a stepping agent clock, fake system readers
// and inventory, a recorded process exit, and a request server started in
// this process on a free loopback port, with a client that talks to it as
// the console does.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "agent/app/agent_reset.h"
#include "agent/app/agent_seams.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "agent/base/request_parse.h"
#include "agent/machine/machine_identity.h"
#include "agent/requests/operation_table.h"
#include "agent/requests/request_server.h"
#include "agent/requests/served_peers.h"
#include "agent/requests/service_pipe.h"
#include "agent/settings/settings_records.h"
#include "common/machine_sources.h"
#include "common/request_frame.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/deadline.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/loopback.h"
#include "support/replies.h"
#include "support/stepping_clock.h"
#include "support/test_child.h"
#include "support/test_env.h"

namespace testing_support {

inline constexpr std::uint32_t kPeer2 = 0x7F000002;  // 127.0.0.2
inline constexpr std::uint32_t kPeer3 = 0x7F000003;  // 127.0.0.3

// The text of a raw reply frame (empty when the frame is not whole).
inline std::u16string FrameText(const std::string& frame) {
  zlv::FrameReader reader(zlv::kMaxFrameBytes);
  reader.Add(frame);
  return reader.Text();
}

class RequestServiceTest : public DayFilesTest {
 protected:
  RequestServiceTest() {
    // Sleeps of the routines under test step the time on at once.
    zlv::SetAgentClock(&agentClock_);
    ResetRequestState();
    zlv::SetMachineSources(&system_, &wmi_);
    platform::SetExitHook([this](int code) { exitCode_ = code; });
    zlv::Intiliazelogs(1);
  }
  ~RequestServiceTest() override {
    StopServer();
    platform::SetExitHook(nullptr);
    zlv::SetMachineSources(nullptr, nullptr);
    ResetRequestState();
    zlv::SetAgentClock(&clock_);
  }

  static void ResetRequestState() {
    zlv::ResetAgentState();
    zlv::CreateAgentEvents();
  }

  // Starts CheckingSocketRequest on a free port and waits until it listens.
  // A port that another program took before the bind (another test's may
  // be handed the same number) ends the server as a failed bind ends the
  // agent: the port is given up and the server starts again on a new one.
  void StartServer() {
    for (int start = 1;; ++start) {
      StartServerAsync();
      testing_support::Eventually([&] { return zlv::TheRequestServer().BoundPort != 0 || exitCode_ != -1; });
      if (exitCode_ == -1 || start == testing_support::kPortTries) break;
      server_.join();
      log_.Clear();
      exitCode_ = -1;
    }
    WaitListening();
  }
  void StartServerAsync() {
    port_ = FreePort();
    zlv::Hostsettings host;
    host.TCPPort = platform::Utf8ToUtf16(std::to_string(port_));
    zlv::LiveHostsettings().Set(host);
    server_ = std::thread(zlv::CheckingSocketRequest);
  }
  // Waits (in real time, generously) until the listener has bound its port.
  void WaitListening() {
    testing_support::Eventually([] { return zlv::TheRequestServer().BoundPort != 0; });
    ASSERT_EQ(zlv::TheRequestServer().BoundPort, port_);
  }
  std::uint16_t Port() const { return port_; }

  // Sets StopEvent and waits for the listener thread to end.
  void StopServer() {
    if (!server_.joinable()) return;
    zlv::Events().StopEvent.Set();
    server_.join();
  }

  // Connects (from `from`) and sends one framed request.
  platform::Socket Send(std::u16string_view xml, std::uint32_t from = platform::kLoopbackAddress) {
    platform::Socket client;
    EXPECT_EQ(platform::ConnectTcp({platform::kLoopbackAddress, port_}, client, from), platform::kErrorSuccess);
    std::size_t sent = 0;
    EXPECT_EQ(platform::SendAll(client, *zlv::EncodeFrame(xml), sent), platform::kErrorSuccess);
    return client;
  }
  // Sends `xml` and reads the reply, then waits for the server to close the
  // connection. The operation's audit line is written after the close: see
  // AuditGets.
  std::optional<std::u16string> Exchange(std::u16string_view xml, std::uint32_t from = platform::kLoopbackAddress) {
    platform::Socket client = Send(xml, from);
    auto reply = ReadReplyFrame(client);
    char rest[256];
    std::size_t n = 0;
    while (platform::Receive(client, rest, n) == platform::kErrorSuccess && n > 0) {
    }
    return reply;
  }
  // A request sent by a child process running as another user.
  struct ChildRequest {
    pid_t pid = -1;
    int replyFd = -1;  // what the server sends back, until it closes
  };
  // Forks a child that becomes `uid`, connects, sends `xml` and passes on
  // every byte of the reply; returns once the whole frame has been sent.
  ChildRequest SendAs(std::uint32_t uid, std::u16string_view xml) {
    const std::string frame = *zlv::EncodeFrame(xml);
    int out[2], sent[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(sent), 0);
    const pid_t test = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      testing_support::EndWithTest(test);
      testing_support::KeepOnlyDescriptors({out[1], sent[1]});
      testing_support::BecomeUser(uid);
      platform::Socket socket;
      if (platform::ConnectTcp({platform::kLoopbackAddress, port_}, socket) != platform::kErrorSuccess) ::_exit(3);
      std::size_t n = 0;
      platform::SendAll(socket, frame, n);
      ::close(sent[1]);
      char buffer[4096];
      for (;;) {
        if (platform::Receive(socket, buffer, n) != platform::kErrorSuccess || n == 0) break;
        if (::write(out[1], buffer, n) != static_cast<ssize_t>(n)) break;
      }
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(sent[1]);
    char none = 0;
    while (::read(sent[0], &none, 1) < 0 && errno == EINTR) {
    }
    ::close(sent[0]);
    return {child, out[0]};
  }
  // The reply frame of a child's request (empty when none came); waits for the child.
  std::string ReplyOf(ChildRequest request) {
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(request.replyFd, buffer, sizeof buffer)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
    ::close(request.replyFd);
    int status = 0;
    ::waitpid(request.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return reply;
  }
  // Sends `xml` from a child process running as `uid`; the raw reply frame.
  std::string ExchangeAs(std::uint32_t uid, std::u16string_view xml) { return ReplyOf(SendAs(uid, xml)); }

  // Waits (in real time, generously) until today's audit file holds `text`.
  bool AuditGets(std::string_view text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (Audit().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits (in real time, generously) until no operation runs.
  static bool OperationsDone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (zlv::TheRequestServer().OperationRunning.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Parses `xml` as the server does and runs it through the operation table
  // on a loopback pair whose peer reads as `peerText`; the reply sent, if any.
  std::optional<std::u16string> Run(std::u16string_view xml, std::string_view peerText = "127.0.0.1") {
    LoopbackPair pair;
    zlv::RequestConnection connection;
    connection.socket = std::move(pair.served);
    connection.peer = pair.peer;
    connection.local = pair.local;
    connection.peerText = std::string(peerText);
    zlv::ConsoleRequest request;
    zlv::xmlparse(xml, request, zlv::kParseRequest);
    // The peer's user as the server looks it up for each request, and its address.
    const zlv::RequestPeer peer(zlv::PeerUserOf(connection), connection.peerText);
    zlv::OperationCall call{request, xml, connection, pair.listener, zlv::connectsocket, peer};
    zlv::RunRequest(call);
    connection.socket.Close();
    return ReadReplyFrame(pair.client);
  }

  // Today's audit file.
  std::string Audit() const { return AuditFile("03022026"); }

  // The agent's clock in these tests: its timed waits block on `agentClock_.fake`.
  SteppingClock agentClock_;
  FakeSystemInfo system_;
  FakeWmi wmi_;
  CapturingLog log_;
  std::atomic<int> exitCode_{-1};
  std::thread server_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
