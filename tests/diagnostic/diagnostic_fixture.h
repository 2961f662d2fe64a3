// The surroundings of the diagnostic program's unit tests: a machine folder
// with the product key, fake system readers, a fake process table, a fake
// clock, a captured standard output, and an agent stand-in on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/install_path.h"
#include "common/machine_sources.h"
#include "common/request_frame.h"
#include "diagnostic/diagnostic_context.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/fake_clock.h"
#include "support/fake_process_list.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/test_env.h"

namespace testing_support {

// An agent stand-in: accepts one connection on a free loopback port, reads
// one request frame, then sends `reply` in pieces of `pieceBytes` (or nothing
// when `silent`) and keeps the connection open until it is dropped.
class FakeAgentServer {
 public:
  FakeAgentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::pipe(stop_);
  }
  ~FakeAgentServer() {
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Serves one connection with `reply` (raw frame bytes).
  void Serve(std::string reply, std::size_t pieceBytes = 1 << 20, bool silent = false) {
    thread_ = std::thread([this, reply = std::move(reply), pieceBytes, silent] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      zlv::FrameReader reader(zlv::kMaxFrameBytes);
      char buffer[4096];
      while (reader.status() == zlv::FrameReader::Status::kNeedMore) {
        const ssize_t n = ::recv(connection, buffer, std::min(sizeof buffer, reader.Wanted()), 0);
        if (n <= 0) break;
        reader.Add(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      if (reader.status() == zlv::FrameReader::Status::kComplete) {
        request_ = reader.Text();
        requestTotal_ = reader.Total();
      }
      received_ = true;
      if (!silent) {
        for (std::size_t at = 0; at < reply.size(); at += pieceBytes) {
          ::send(connection, reply.data() + at, std::min(pieceBytes, reply.size() - at), MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate receives
        }
      }
      pollfd wait[] = {{stop_[0], POLLIN, 0}, {connection, POLLIN, 0}};
      while (::poll(wait, 2, -1) > 0 && (wait[0].revents == 0)) {
        if (wait[1].revents != 0) {
          if (::recv(connection, buffer, sizeof buffer, 0) <= 0) break;
        }
      }
      ::close(connection);
    });
  }

  std::uint16_t port() const { return port_; }
  bool received() const { return received_; }
  // The request that came (after the connection's exchange).
  const std::u16string& request() const { return request_; }
  std::size_t requestTotal() const { return requestTotal_; }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> received_{false};
  std::u16string request_;
  std::size_t requestTotal_ = 0;
};

// A diagnostic run on a test machine with every source faked.
class DiagnosticMachine {
 public:
  DiagnosticMachine() : clock(MakeTime(2026, 3, 2, 8, 5, 9)) {
    zlv::SetMachineSources(&system, &wmi);
    context.clock = &clock;
    context.processes = &processes;
    context.imagePath = [this](std::uint32_t pid) {
      const auto it = paths.find(pid);
      return it == paths.end() ? std::string() : it->second;
    };
    context.out = &out;
    ::setenv("ZELVANE_HOME", (machine.install().string() + "/").c_str(), 1);
  }
  ~DiagnosticMachine() {
    ::unsetenv("ZELVANE_HOME");
    zlv::SetMachineSources(nullptr, nullptr);
  }

  // The product key with its values; "InstallPath" names the test's install folder.
  void SeedProduct(const std::string& agentId = "") const {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    platform::RegSetString(key, "ProductName", u"Zelvane SE");
    platform::RegSetString(key, "ProductVersion", u"4.2.0");
    platform::RegSetString(key, "ProductEdition", u"Standard");
    platform::RegSetString(key, "Productid", u"ZLV-0042");
    platform::RegSetString(key, "InstallDate", u"2026/01/15");
    platform::RegSetString(key, "InstallPath", platform::Utf8ToUtf16(machine.install().string() + "/"));
    if (!agentId.empty()) platform::RegSetString(key, "ZelvaneAgentID", platform::Utf8ToUtf16(agentId));
  }

  // A running process of this machine with its executable's path.
  std::uint32_t Run(const std::string& image, const std::string& path) {
    const std::uint32_t pid = processes.Add(image);
    paths[pid] = path;
    return pid;
  }
  // A running process of another machine folder on the same host.
  std::uint32_t RunElsewhere(const std::string& image, const std::string& path) {
    const std::uint32_t pid = processes.AddOn(image, machine.root() / "other-machine");
    paths[pid] = path;
    return pid;
  }

  // The request port in the install's hconfig.xml.
  void WritePort(std::uint16_t port) const {
    machine.WriteInstallFile("conf/hconfig.xml", "<?xml version=\"1.0\"?>\n<Hostsettings>\n\t<HostName>desk7</HostName>"
                                                 "\n\t<TCPPort>" +
                                                     std::to_string(port) + "</TCPPort>\n</Hostsettings>\n");
  }

  std::filesystem::path ReportPath() const {
    const std::uint32_t major = platform::ReadOsIdentity().version.majorVersion;
    return platform::HostPath((major >= 6 ? "C:\\Users\\" : "C:\\Documents and Settings\\") +
                              platform::ProcessUserName() + "\\Desktop\\ZLVDiagnostic.txt");
  }
  // The report with the install folder written as "<install>/".
  std::string Report() const {
    std::string text = ReadFileBytes(ReportPath());
    const std::string install = machine.install().string() + "/";
    for (std::size_t at = text.find(install); at != std::string::npos; at = text.find(install, at))
      text.replace(at, install.size(), "<install>/");
    return text;
  }

  TestMachine machine;
  FakeSystemInfo system;
  FakeWmi wmi;
  FakeProcessTable processes;
  FakeClock clock;
  std::ostringstream out;
  std::map<std::uint32_t, std::string> paths;
  zlv::diagnostic::DiagnosticContext context;
};

// A whole reply frame around the bytes of a fixture file.
inline std::string FrameOfFixture(const std::string& relative) {
  return *zlv::EncodeFrame(platform::Utf8ToUtf16(ReadFileBytes(FixturePath(relative))));
}

}  // namespace testing_support
