/*
 * Creates the clock file at its full size, maps it shared and sets both times to the start; later
 * reads and advances work on that mapping, which the destructor gives up while the file stays.
 */
#include "support/held_clock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace testing_support {

HeldClockFile::HeldClockFile(const std::filesystem::path& machineFolder, std::int64_t startEpochMs) {
  const std::filesystem::path path = machineFolder / platform::kHeldClockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  void* at = MAP_FAILED;
  // Sized before mapping, as touching a mapped page past the file's end raises SIGBUS.
  if (::ftruncate(fd, sizeof(platform::HeldClockShared)) == 0)
    at = ::mmap(nullptr, sizeof(platform::HeldClockShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close, which may overwrite errno; a failed ftruncate leaves `at` at MAP_FAILED,
  // so either failure throws below.
  const int error = errno;
  ::close(fd);
  if (at == MAP_FAILED) throw std::system_error(error, std::generic_category(), path.string());
  shared_ = static_cast<platform::HeldClockShared*>(at);
  shared_->startMs = startEpochMs;
  shared_->nowMs = startEpochMs;
}

HeldClockFile::~HeldClockFile() { ::munmap(shared_, sizeof(platform::HeldClockShared)); }

std::int64_t HeldClockFile::NowMs() const { return shared_->nowMs.load(); }

void HeldClockFile::Advance(std::chrono::milliseconds by) {
  if (by.count() > 0) shared_->nowMs.fetch_add(by.count());
}

}  // namespace testing_support
