// The surroundings of the service's unit tests: a machine and an install
// folder of their own, a clock whose sleeps step it at once (and may run a
// test's hook), the service's state cleared, its log open under the install,
// and its messages captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services.h"
#include "service/service_admin.h"
#include "service/service_clock.h"
#include "service/service_log.h"
#include "service/service_output.h"
#include "service/service_run.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace testing_support {

class HookedClock final : public platform::Clock {
 public:
  platform::LocalTime Now() const override { return fake.Now(); }
  std::uint64_t TickCount64() const override { return fake.TickCount64(); }
  void Sleep(std::chrono::milliseconds duration) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      hook = onSleep_;
    }
    fake.Advance(duration);
    if (hook) hook();
  }
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
    return fake.WaitFor(timeout, ready);
  }
  void Wake() override { fake.Wake(); }

  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onSleep_ = std::move(hook);
  }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  FakeClock fake;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> onSleep_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    zlv::service::SetServiceClock(&clock_);
    zlv::service::ResetServiceState();
    zlv::service::TheServiceState().ServiceInstallPath = machine_.install().string() + "/";
    zlv::service::OpenServiceLog(zlv::service::TheServiceState().ServiceInstallPath);
    zlv::service::SetServiceOutput([this](std::string_view text) {
      std::lock_guard lock(outputMutex_);
      output_ += text;
    });
  }
  ~ServiceTest() override {
    zlv::service::ResetServiceState();
    zlv::service::CloseServiceLog();
    zlv::service::SetServiceOutput(nullptr);
    zlv::service::SetAgentMatcher(nullptr);
    zlv::service::SetServiceClock(nullptr);
    zlv::service::ServiceRunFaultSwitches().Clear();
    platform::ServiceFaultSwitches().Clear();
  }

  std::string Output() {
    std::lock_guard lock(outputMutex_);
    return output_;
  }
  void ClearOutput() {
    std::lock_guard lock(outputMutex_);
    output_.clear();
  }

  // The texts of the service log's lines, without kind and time stamp; an
  // error line is marked "E:", an information line "I:".
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string log = machine_.ReadInstallFile("logs/ZLVServicelogs.txt");
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find("\r\n", start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) lines.push_back((line.starts_with("Error") ? "E:" : "I:") + line.substr(tab + 1));
      start = end + 2;
    }
    return lines;
  }

  TestMachine machine_;
  HookedClock clock_;

 private:
  std::mutex outputMutex_;
  std::string output_;
};

}  // namespace testing_support
