/*
 * Replays session facts that a test scripts and records the actions the program asks for. Each
 * class locks its own mutex in its methods, and lists are handed out as copies, so the test's
 * thread can look on while the program runs. Most calls return at once; RunHooks blocks until
 * Stop, and Show may wait on the clock.
 */
#include "support/fake_user_session.h"

namespace testing_support {

void FakeInputSource::SetLastInputTick(std::uint32_t tick) {
  std::lock_guard lock(mutex_);
  last_ = tick;
  known_ = true;
}

void FakeInputSource::InputNow() { SetLastInputTick(clock_.TickCount()); }

void FakeInputSource::Unknown() {
  std::lock_guard lock(mutex_);
  known_ = false;
}

bool FakeInputSource::LastInputTick(std::uint32_t& tick) {
  std::lock_guard lock(mutex_);
  // Written even when the answer is false, so the caller has to go by the return value and not by
  // the tick.
  tick = last_;
  return known_;
}

bool FakeInputSource::RunHooks(const std::function<void()>&) {
  // Tests call the hook procedures themselves; this thread only waits.
  std::unique_lock lock(mutex_);
  // Stop may come before this wait: the flag is already set then and the call returns at once.
  // Nothing resets it, so a stopped source stays stopped.
  cv_.wait(lock, [&] { return stopped_; });
  return true;
}

void FakeInputSource::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

long FakeSessionInfo::ProcessSessionId(std::uint32_t& id) {
  std::lock_guard lock(mutex);
  if (sessionIdError != 0) return sessionIdError;
  id = sessionId;
  return 0;
}

// The session id is ignored. The size is scripted apart from the state, so a test can report
// something other than the usual 4 bytes; on an error neither output is touched.
long FakeSessionInfo::ConnectState(std::uint32_t, std::uint32_t& s, std::uint32_t& bytes) {
  std::lock_guard lock(mutex);
  if (stateError != 0) return stateError;
  s = state;
  bytes = stateBytes;
  return 0;
}

long FakeSessionInfo::SessionUserName(std::uint32_t, std::u16string& name) {
  std::lock_guard lock(mutex);
  name = sessionUser;
  return 0;
}

int FakeSessionInfo::RemoteSessionMetric() {
  std::lock_guard lock(mutex);
  return remote;
}

bool FakeSessionInfo::ConsoleUserName(std::u16string& name) {
  std::lock_guard lock(mutex);
  if (!consoleKnown) return false;
  name = consoleUser;
  return true;
}

bool FakeSessionInfo::ProcessUserName(std::u16string& name) {
  std::lock_guard lock(mutex);
  name = processUser;
  return true;
}

long FakeGammaSink::SetGammaRamp(const platform::GammaRamp& ramp) {
  std::lock_guard lock(mutex_);
  // A refused ramp is not recorded, so Ramps lists only those that were accepted.
  if (error_ != 0) return error_;
  ramps_.push_back(ramp);
  return 0;
}

std::vector<platform::GammaRamp> FakeGammaSink::Ramps() {
  std::lock_guard lock(mutex_);
  return ramps_;
}

void FakeGammaSink::FailWith(long error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}

void FakeNotices::Answer(int result) {
  std::lock_guard lock(mutex_);
  answers_.push_back(result);
}

std::vector<FakeNotices::Shown> FakeNotices::Boxes() {
  std::lock_guard lock(mutex_);
  return shown_;
}

int FakeNotices::Show(const std::string& caption, const std::string& text, std::chrono::milliseconds timeout,
                      bool question) {
  int result = platform::kNoticeTimedOut;
  {
    // The lock covers only taking the answer, not the wait below, so Answer and Boxes can be
    // called while a box is up.
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      result = answers_.front();
      answers_.pop_front();
    }
  }
  // The condition is never true, so only the end of the timeout ends the wait. A timeout of 0 or
  // less returns without waiting.
  if (result == platform::kNoticeTimedOut && timeout.count() > 0) clock_.WaitFor(timeout, [] { return false; });
  std::lock_guard lock(mutex_);
  // Recorded after the wait, since the result belongs to the entry; a box still waiting is not yet
  // in Boxes.
  shown_.push_back(Shown{caption, text, timeout, question, result});
  return result;
}

long FakeSessionActions::LockWorkstation() {
  std::lock_guard lock(mutex_);
  // Recorded whether or not `lockError` is set, so Calls shows attempts, not successes.
  calls_.push_back("lock");
  return lockError;
}

void FakeSessionActions::MonitorOff() {
  std::lock_guard lock(mutex_);
  calls_.push_back("monitor off");
}

void FakeSessionActions::Logoff(bool force) {
  std::lock_guard lock(mutex_);
  calls_.push_back(force ? "logoff forced" : "logoff");
}

void FakeSessionActions::Suspend(bool hibernate) {
  std::lock_guard lock(mutex_);
  calls_.push_back(hibernate ? "hibernate" : "standby");
}

std::vector<std::string> FakeSessionActions::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace testing_support
