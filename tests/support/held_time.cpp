#include "support/held_time.h"

#include <algorithm>

namespace testing_support {

HeldTime::HeldTime(const std::filesystem::path& machine, std::int64_t startMs)
    : file_((std::filesystem::create_directories(machine), machine), startMs),
      view_(platform::OpenHeldClock(machine)),
      target_(startMs) {
  pump_ = std::thread([this] { Pump(); });
}

HeldTime::~HeldTime() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  pump_.join();
}

platform::LocalTime HeldTime::Now() const { return view_->Now(); }

void HeldTime::RunTo(std::int64_t epochMs) {
  {
    std::lock_guard lock(mutex_);
    target_ = epochMs;
  }
  changed_.notify_all();
}

void HeldTime::Pump() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    const std::int64_t now = file_.NowMs();
    if (now >= target_) {
      changed_.wait(lock);
      continue;
    }
    file_.Advance(std::chrono::milliseconds(std::min<std::int64_t>(kStep.count(), target_ - now)));
    changed_.wait_for(lock, kStepPause);
  }
}

}  // namespace testing_support
