// Surroundings of the report tests: HTTP receivers on 127.0.0.1 that record
// what they were sent, a TCP listener that takes monitor frames, and a
// machine whose identity, host settings and clock are fixed.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "common/host_settings.h"
#include "common/install_path.h"
#include "common/machine_sources.h"
#include "platform/net.h"
#include "platform/outside_servers.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/fake_clock.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/test_env.h"

namespace reports_test {

// One part of a multipart form.
struct Part {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

// One request as a receiver saw it.
struct Received {
  std::string path;
  std::string body;  // empty for a multipart form: see parts
  httplib::Headers headers;
  std::vector<Part> parts;
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// An HTTP (or, with a certificate, HTTPS) server on a port of its own that
// records every POST and answers with `answer` (status 200 unless set).
class Receiver {
 public:
  Receiver() : server_(std::make_unique<httplib::Server>()) { Start(); }
  Receiver(const std::string& certFile, const std::string& keyFile)
      : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    Start();
  }
  ~Receiver() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::u16string Host16() const { return platform::Utf8ToUtf16(Host()); }

  std::vector<Received> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  void Answer(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
    status_ = status;
  }

 private:
  void Start() {
    server_->set_payload_max_length(64u * 1024 * 1024);
    // The body is read raw, also that of a multipart form.
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
      std::string body;
      std::vector<Part> parts;
      if (request.is_multipart_form_data()) {
        reader(
            [&parts](const httplib::MultipartFormData& header) {
              parts.push_back({header.name, header.filename, header.content_type, {}});
              return true;
            },
            [&parts](const char* data, std::size_t length) {
              parts.back().content.append(data, length);
              return true;
            });
      } else {
        reader([&body](const char* data, std::size_t length) {
          body.append(data, length);
          return true;
        });
      }
      std::lock_guard lock(mutex_);
      posts_.push_back({request.path, std::move(body), request.headers, std::move(parts)});
      response.status = status_;
      response.set_content(answer_, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> posts_;
  std::string answer_ = "ok";
  int status_ = 200;
};

// Accepts TCP connections on 127.0.0.1 and keeps the bytes of each.
class FrameListener {
 public:
  FrameListener() {
    EXPECT_EQ(platform::CreateTcpSocket(listener_), platform::kErrorSuccess);
    EXPECT_EQ(platform::Bind(listener_, {0x7F000001, 0}), platform::kErrorSuccess);
    EXPECT_EQ(platform::Listen(listener_, 8), platform::kErrorSuccess);
    platform::Endpoint local;
    platform::LocalEndpoint(listener_, local);
    port_ = local.port;
    thread_ = std::thread([this] { Run(); });
  }
  ~FrameListener() {
    stop_ = true;
    platform::Socket poke;
    platform::ConnectTcp({0x7F000001, port_}, poke);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits until `count` connections were closed by the sender.
  std::vector<std::string> Frames(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
    return frames_;
  }

 private:
  void Run() {
    for (;;) {
      platform::Socket connection;
      platform::Endpoint peer;
      if (platform::Accept(listener_, connection, peer) != platform::kErrorSuccess || stop_) return;
      std::string bytes;
      char buffer[4096];
      for (;;) {
        std::size_t n = 0;
        if (platform::Receive(connection, buffer, n) != platform::kErrorSuccess || n == 0) break;
        bytes.append(buffer, n);
      }
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(bytes));
      cv_.notify_all();
    }
  }
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

// A machine named WorkPC-07 at 192.168.1.20 with the agent id "agent-1",
// a user at the console, the fake clock at 2026-03-02 08:00:00.
class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() {
    zlv::ResetAgentState();
    zlv::SetAgentClock(&clock);
    system.hostName = "WorkPC-07";
    system.hostAddress = "192.168.1.20";
    system.consoleUser = "alice";
    zlv::SetMachineSources(&system, &wmi);
    zlv::SetInstallPath(machine.install().string() + "/");
    platform::RegKey key;
    EXPECT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    platform::RegSetStringA(key, "ZelvaneAgentID", "agent-1");
    platform::RegSetStringA(key, "ProductVersion", "3.1");
    platform::RegSetStringA(key, "CustomerID", "C-42");
    platform::RegSetStringA(key, "Orderno", "O-7");
    platform::RegSetStringA(key, "EmailID", "it@example.org");
    zlv::LoadAgentState();
  }
  ~ReportsTest() override {
    zlv::ResetAgentState();
    zlv::SetMachineSources(nullptr, nullptr);
    zlv::SetAgentClock(nullptr);
  }

  // The console at `host`, enabled; the monitoring server unset.
  static void UseConsole(const std::u16string& host, std::u16string_view enable = u"Yes") {
    zlv::LiveHostsettings().Update([&](zlv::Hostsettings& h) {
      h.ConsoleHost = host;
      h.ConsoleHostEnable = enable;
      h.MonitoringIP = u"0.0.0.0";
      h.MonitoringTCPPort = u"0";
      h.MonitoringIPEnable = u"No";
    });
  }
  static void UseMonitor(std::uint16_t port) {
    zlv::LiveHostsettings().Update([&](zlv::Hostsettings& h) {
      h.ConsoleHostEnable = u"No";
      h.MonitoringIP = u"127.0.0.1";
      h.MonitoringTCPPort = platform::Utf8ToUtf16(std::to_string(port));
      h.MonitoringIPEnable = u"Yes";
    });
  }

  testing_support::TestMachine machine;
  testing_support::CapturingLog log;
  testing_support::FakeClock clock;
  testing_support::FakeSystemInfo system;
  testing_support::FakeWmi wmi;
};

// A form value decoded: "+" a blank, "%XX" its byte.
inline std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The form values of a body, decoded, by key.
inline std::map<std::string, std::string> FormValues(std::string_view body) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (!pair.empty())
      values[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return values;
}

// The keys of a body in their order.
inline std::vector<std::string> FormKeys(std::string_view body) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    keys.emplace_back(body.substr(start, body.substr(start, end - start).find('=')));
    start = end + 1;
  }
  return keys;
}

}  // namespace reports_test
