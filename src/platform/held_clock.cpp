#include "platform/held_clock.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

// The mapped file: where the held time began and where it stands now. Both
// are lock-free 64-bit atomics, which work across processes in shared memory.
struct HeldClockShared {
  std::atomic<std::int64_t> startMs;
  std::atomic<std::int64_t> nowMs;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

namespace {

// How often a waiter looks at the shared time in real time: short enough that
// a test's step is seen at once, long enough that idle threads cost nothing.
constexpr std::chrono::milliseconds kLookSlice{5};

const char* const kFileName = "held-clock";

HeldClockShared* Map(int fd) {
  void* at = ::mmap(nullptr, sizeof(HeldClockShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<HeldClockShared*>(at);
}


class HeldClock final : public Clock {
 public:
  explicit HeldClock(HeldClockShared* shared) : shared_(shared) {}
  ~HeldClock() override { ::munmap(shared_, sizeof(HeldClockShared)); }

  LocalTime Now() const override { return LocalFromEpochMs(shared_->nowMs.load()); }

  std::uint64_t TickCount64() const override {
    return kHeldClockBootTicks + static_cast<std::uint64_t>(shared_->nowMs.load() - shared_->startMs.load());
  }

  void Sleep(std::chrono::milliseconds duration) override {
    WaitFor(duration, [] { return false; });
  }

  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
    std::unique_lock lock(mutex_);
    if (timeout == kInfinite) {
      wake_.wait(lock, ready);
      return true;
    }
    const std::int64_t deadline = shared_->nowMs.load() + timeout.count();
    for (;;) {
      if (ready()) return true;
      if (shared_->nowMs.load() >= deadline) return false;
      wake_.wait_for(lock, kLookSlice);
    }
  }

  void Wake() override {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
  HeldClockShared* const shared_;
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace

HeldClockFile::HeldClockFile(const std::filesystem::path& machineFolder, std::int64_t startEpochMs) {
  const std::filesystem::path path = machineFolder / kFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  const bool sized = ::ftruncate(fd, sizeof(HeldClockShared)) == 0;
  shared_ = sized ? Map(fd) : nullptr;
  const int error = errno;
  ::close(fd);
  if (shared_ == nullptr) throw std::system_error(error, std::generic_category(), path.string());
  shared_->startMs = startEpochMs;
  shared_->nowMs = startEpochMs;
}

HeldClockFile::~HeldClockFile() { ::munmap(shared_, sizeof(HeldClockShared)); }

std::int64_t HeldClockFile::NowMs() const { return shared_->nowMs.load(); }

void HeldClockFile::Advance(std::chrono::milliseconds by) {
  if (by.count() > 0) shared_->nowMs.fetch_add(by.count());
}

std::unique_ptr<Clock> OpenHeldClock(const std::filesystem::path& machineFolder) {
  const int fd = ::open((machineFolder / kFileName).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  HeldClockShared* shared = nullptr;
  if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(HeldClockShared))) shared = Map(fd);
  ::close(fd);
  if (shared == nullptr) return nullptr;
  return std::make_unique<HeldClock>(shared);
}

}  // namespace platform
