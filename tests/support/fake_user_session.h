// Fakes of the user-session facilities: they replay what a test scripts and
// record what the program did. Their waits run on the fake clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/user_session.h"

namespace testing_support {

class FakeInputSource final : public platform::InputSource {
 public:
  explicit FakeInputSource(platform::Clock& clock) : clock_(clock) {}
  // The last input was at tick `tick` (32 bits, as the platform counts).
  void SetLastInputTick(std::uint32_t tick);
  // Input now: the last input tick becomes the clock's.
  void InputNow();
  // The source cannot tell the last input.
  void Unknown();

  bool LastInputTick(std::uint32_t& tick) override;
  bool RunHooks(const std::function<void()>& onInput) override;
  void Stop() override;

 private:
  platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t last_ = 0;
  bool known_ = true;
  bool stopped_ = false;
};

class FakeSessionInfo final : public platform::SessionInfo {
 public:
  std::mutex mutex;
  long sessionIdError = 0;
  std::uint32_t sessionId = 1;
  long stateError = 0;
  std::uint32_t state = platform::kSessionActive;
  std::uint32_t stateBytes = 4;
  std::u16string sessionUser = u"alice";
  int remote = 0;
  bool consoleKnown = true;
  std::u16string consoleUser = u"alice";
  std::u16string processUser = u"alice";

  long ProcessSessionId(std::uint32_t& id) override;
  long ConnectState(std::uint32_t id, std::uint32_t& s, std::uint32_t& bytes) override;
  long SessionUserName(std::uint32_t id, std::u16string& name) override;
  int RemoteSessionMetric() override;
  bool ConsoleUserName(std::u16string& name) override;
  bool ProcessUserName(std::u16string& name) override;
};

class FakeWindowList final : public platform::WindowList {
 public:
  std::vector<std::string> titles;
  std::vector<std::string> Titles() override { return titles; }
};

class FakeGammaSink final : public platform::GammaSink {
 public:
  long SetGammaRamp(const platform::GammaRamp& ramp) override;
  std::vector<platform::GammaRamp> Ramps();
  void FailWith(long error);

 private:
  std::mutex mutex_;
  std::vector<platform::GammaRamp> ramps_;
  long error_ = 0;
};

// A notice box on the fake clock: each box takes the next scripted answer
// (kNoticeOk, kNoticeYes, kNoticeNo) at once, or, with kNoticeTimedOut or no
// answer left, waits its time on the clock and times out.
class FakeNotices final : public platform::Notices {
 public:
  explicit FakeNotices(platform::Clock& clock) : clock_(clock) {}
  struct Shown {
    std::string caption;
    std::string text;
    std::chrono::milliseconds timeout;
    bool question;
    int result;
  };
  void Answer(int result);
  std::vector<Shown> Boxes();

  int Show(const std::string& caption, const std::string& text, std::chrono::milliseconds timeout,
           bool question) override;

 private:
  platform::Clock& clock_;
  std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<Shown> shown_;
};

class FakeSessionActions final : public platform::SessionActions {
 public:
  long LockWorkstation() override;
  void MonitorOff() override;
  void Logoff(bool force) override;
  void Suspend(bool hibernate) override;
  std::vector<std::string> Calls();
  long lockError = 0;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace testing_support
