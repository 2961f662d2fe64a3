/*
 * Implements a clock whose time is read from a small file mapped into the process, so it moves
 * only when the mapped value does. Opening checks and maps the file, and the clock then owns the
 * mapping until it is destroyed.
 */
#include "platform/held_clock.h"

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/waiting_clock.h"

namespace platform {

namespace {

// How often a waiter looks at the shared time in real time: short enough that
// a test's step is seen at once, long enough that idle threads cost nothing.
constexpr std::chrono::milliseconds kLookSlice{5};

HeldClockShared* Map(int fd) {
  void* at = ::mmap(nullptr, sizeof(HeldClockShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<HeldClockShared*>(at);
}

class HeldClock final : public WaitingClock {
 public:
  explicit HeldClock(HeldClockShared* shared) : shared_(shared) {}
  ~HeldClock() override { ::munmap(shared_, sizeof(HeldClockShared)); }

  LocalTime Now() const override { return LocalFromEpochMs(shared_->nowMs.load()); }

  std::uint64_t TickCount64() const override {
    return kHeldClockBootTicks + static_cast<std::uint64_t>(shared_->nowMs.load() - shared_->startMs.load());
  }

  // The timeout counts in held time: while that stands still, only `ready` ends the wait. It is
  // asked before the deadline is checked, so a timeout of zero still looks once.
  bool WaitTimed(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                 const std::function<bool()>& ready) override {
    const std::int64_t deadline = shared_->nowMs.load() + timeout.count();
    for (;;) {
      if (ready()) return true;
      if (shared_->nowMs.load() >= deadline) return false;
      // The result is not needed, as both conditions are checked again after a notification or a
      // slice. The lock is released while waiting.
      wake().wait_for(lock, kLookSlice);
    }
  }

 private:
  HeldClockShared* const shared_;
};

}  // namespace

std::unique_ptr<Clock> OpenHeldClock(const std::filesystem::path& machineFolder) {
  const int fd = ::open((machineFolder / kHeldClockFileName).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  HeldClockShared* shared = nullptr;
  // A shorter file is refused, because touching a mapped page beyond the file's end raises SIGBUS.
  // The mapping outlives the descriptor closed below.
  if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(HeldClockShared))) shared = Map(fd);
  ::close(fd);
  if (shared == nullptr) return nullptr;
  return std::make_unique<HeldClock>(shared);
}

}  // namespace platform
