// Tells when the machine's power supplies may have changed (mains plugged in
// or pulled, a battery starting or ending a charge), so that a program reads
// the power status again at once instead of at its next poll.
//
// On Linux two sources wake the watch: the kernel's device events of the
// power supply class (a netlink socket of kernel uevents), and a change of a
// file under <sys root>/class/power_supply (the folder a test builds in place
// of sysfs, whose files give no such notice of their own).
#pragma once

#include <filesystem>

namespace platform {

class PowerSupplyWatch {
 public:
  // Watches the supplies under `sysRoot` (PowerSupplySysRoot() normally).
  explicit PowerSupplyWatch(const std::filesystem::path& sysRoot);
  ~PowerSupplyWatch();
  PowerSupplyWatch(const PowerSupplyWatch&) = delete;
  PowerSupplyWatch& operator=(const PowerSupplyWatch&) = delete;

  // False when neither source could be set up: Wait would never wake.
  bool watching() const { return uevents_ >= 0 || files_ >= 0; }
  // Waits until the supplies may have changed (true), or until `stopFd`
  // becomes readable or nothing can be watched (false). Several changes
  // close together wake it once.
  bool Wait(int stopFd);

 private:
  int uevents_ = -1;  // kernel device events; -1 when unavailable
  int files_ = -1;    // inotify on the power supply folder and its entries
};

}  // namespace platform
