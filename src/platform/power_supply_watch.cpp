#include "platform/power_supply_watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <system_error>

namespace platform {
namespace {

// The kernel's own uevent group (not udev's re-broadcast).
constexpr unsigned kKernelUeventGroup = 1;
// One uevent is a few hundred bytes of "KEY=value" texts.
constexpr std::size_t kUeventBytes = 8192;
constexpr std::string_view kPowerSupplyEvent = "SUBSYSTEM=power_supply";

constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO;

int OpenUevents() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelUeventGroup;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int OpenFileWatch(const std::filesystem::path& sysRoot) {
  const std::filesystem::path folder = sysRoot / "class" / "power_supply";
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, folder.c_str(), kFileEvents) < 0) {
    ::close(fd);
    return -1;
  }
  // Each supply's attribute files live in its own folder (on sysfs a link to
  // the device's folder).
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ::inotify_add_watch(fd, it->path().c_str(), kFileEvents);
  return fd;
}

// Reads what is waiting on `fd`; true when a power supply event was among it.
bool DrainUevents(int fd) {
  bool power = false;
  std::array<char, kUeventBytes> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return power;
    // The texts are separated by NULs; the subsystem is one of them.
    const std::string_view event(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t start = 0; start < event.size();) {
      std::size_t end = event.find('\0', start);
      if (end == std::string_view::npos) end = event.size();
      if (event.substr(start, end - start) == kPowerSupplyEvent) power = true;
      start = end + 1;
    }
  }
}

void DrainFiles(int fd) {
  std::array<char, 4096> buffer{};
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace

PowerSupplyWatch::PowerSupplyWatch(const std::filesystem::path& sysRoot)
    : uevents_(OpenUevents()), files_(OpenFileWatch(sysRoot)) {}

PowerSupplyWatch::~PowerSupplyWatch() {
  if (uevents_ >= 0) ::close(uevents_);
  if (files_ >= 0) ::close(files_);
}

bool PowerSupplyWatch::Wait(int stopFd) {
  if (!watching()) return false;
  for (;;) {
    std::array<pollfd, 3> fds{};
    fds[0] = {stopFd, POLLIN, 0};
    fds[1] = {uevents_, POLLIN, 0};
    fds[2] = {files_, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return false;
    bool changed = false;
    if ((fds[1].revents & POLLIN) != 0) changed = DrainUevents(uevents_);
    if ((fds[2].revents & POLLIN) != 0) {
      DrainFiles(files_);
      changed = true;
    }
    if (changed) return true;
  }
}

}  // namespace platform
