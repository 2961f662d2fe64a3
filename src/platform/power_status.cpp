/*
 * Turns the attribute files of the machine's power supplies into one status record, and lets a
 * caller sleep until those supplies may have changed. GetSystemPowerStatus copies the configured
 * root under its mutex, ReadPowerSupplies turns the folder into entries of name and texts, and
 * PowerStatusFromSupplies computes the record from these entries alone. The numeric helpers pass
 * an unknown value along as an empty optional until it becomes one of the record's sentinel
 * values. PowerSupplyWatch stands apart from that path: it holds two non-blocking descriptors,
 * which Wait polls beside the caller's stop descriptor and drains before it reports a change.
 */
#include "platform/power_status.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/host_files.h"
#include "platform/text.h"

namespace platform {
namespace {

// The attribute files a supply's status is made from.
constexpr const char* kAttributes[] = {"type",       "online",      "present",     "status",    "capacity",
                                       "scope",      "energy_now",  "energy_full", "power_now", "charge_now",
                                       "charge_full", "current_now"};

// Percent limits of the battery flags.
constexpr double kHighAbove = 66.0;
constexpr double kLowBelow = 33.0;
constexpr double kCriticalBelow = 5.0;
constexpr double kSecondsPerHour = 3600.0;

// Parses the number a text starts with; a missing, empty or non-numeric attribute gives none. What
// follows the number is ignored, so "50 x" gives 50.
std::optional<double> Number(const PowerSupplyEntry& entry, const std::string& attribute) {
  const auto it = entry.attributes.find(attribute);
  if (it == entry.attributes.end() || it->second.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string Text(const PowerSupplyEntry& entry, const std::string& attribute) {
  const auto it = entry.attributes.find(attribute);
  return it == entry.attributes.end() ? std::string() : it->second;
}

// A missing "scope" or "present" reads as empty text and passes, so a battery is left out only
// when it says Device or 0.
bool IsSystemBattery(const PowerSupplyEntry& entry) {
  return EqualsNoCase(Text(entry, "type"), "Battery") && !EqualsNoCase(Text(entry, "scope"), "Device") &&
         Text(entry, "present") != "0";
}

// The sum of `attribute` over the batteries; none when one of them lacks it.
std::optional<double> Sum(const std::vector<const PowerSupplyEntry*>& batteries, const std::string& attribute) {
  // An empty list would give 0 rather than none; PowerStatusFromSupplies returns before it gets
  // here without batteries.
  double sum = 0;
  for (const PowerSupplyEntry* b : batteries) {
    const auto value = Number(*b, attribute);
    if (!value) return std::nullopt;
    sum += *value;
  }
  return sum;
}

// Percent of charge: energy, then charge, then the mean "capacity".
std::optional<double> ChargePercent(const std::vector<const PowerSupplyEntry*>& batteries) {
  // Summing before dividing weights each battery by its size: 20 of 40 and 30 of 160 give 50 * 100
  // / 200 = 25, not the mean of 50 and 18.75. The units cancel out, and a full sum of 0 moves on
  // to the next source.
  for (const auto& [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
    const auto n = Sum(batteries, now);
    const auto f = Sum(batteries, full);
    if (n && f && *f > 0) return *n * 100.0 / *f;
  }
  if (const auto capacity = Sum(batteries, "capacity")) return *capacity / static_cast<double>(batteries.size());
  return std::nullopt;
}

// Seconds that `amount` lasts at `rate` (both summed over the batteries).
std::optional<std::uint32_t> Seconds(const std::vector<const PowerSupplyEntry*>& batteries, const char* amount,
                                     const char* rate) {
  // Amount over rate is a number of hours: 30000000 at 15000000 is 2 hours, so 7200 seconds.
  const auto a = Sum(batteries, amount);
  const auto r = Sum(batteries, rate);
  if (!a || !r || *r <= 0) return std::nullopt;
  const double seconds = std::floor(*a * kSecondsPerHour / *r);
  // Keeps the cast below within range, and keeps a real time from being equal to the value that
  // means unknown.
  if (seconds >= static_cast<double>(kLifeTimeUnknown)) return std::nullopt;
  return static_cast<std::uint32_t>(seconds);
}

// The pairs must not be mixed: energy divides by power and charge by current, or the quotient is
// no time.
std::uint32_t TimeLeft(const std::vector<const PowerSupplyEntry*>& batteries, const char* energy, const char* charge) {
  if (const auto s = Seconds(batteries, energy, "power_now")) return *s;
  if (const auto s = Seconds(batteries, charge, "current_now")) return *s;
  return kLifeTimeUnknown;
}

std::mutex& RootMutex() {
  static std::mutex m;
  return m;
}

// Callers hold RootMutex for as long as they use the reference.
std::filesystem::path& Root() {
  static std::filesystem::path root = "/sys";
  return root;
}

}  // namespace

SystemPowerStatus PowerStatusFromSupplies(const std::vector<PowerSupplyEntry>& supplies) {
  // Points into `supplies`, which outlives this call, so no entry is copied.
  std::vector<const PowerSupplyEntry*> batteries;
  bool anyAdapter = false;
  bool adapterOnline = false;
  for (const PowerSupplyEntry& s : supplies) {
    if (IsSystemBattery(s)) {
      batteries.push_back(&s);
    } else if (!EqualsNoCase(Text(s, "type"), "Battery") && s.attributes.count("online")) {
      // Other supplies count as adapters when they have an "online" text. A device's battery, or
      // one marked absent, reaches neither branch.
      anyAdapter = true;
      adapterOnline = adapterOnline || Text(s, "online") == "1";
    }
  }

  SystemPowerStatus status;
  status.BatteryFullLifeTime = kLifeTimeUnknown;
  status.BatteryLifeTime = kLifeTimeUnknown;
  if (batteries.empty()) {
    // With neither battery nor adapter listed the machine must still be powered by something, so
    // it counts as on mains.
    status.ACLineStatus = anyAdapter && !adapterOnline ? kAcOffline : kAcOnline;
    status.BatteryFlag = kNoSystemBattery;
    status.BatteryLifePercent = kPercentUnknown;
    return status;
  }

  // Collected over the batteries together: one that charges or discharges is enough to set its
  // flag.
  bool charging = false;
  bool discharging = false;
  bool statusKnown = false;
  for (const PowerSupplyEntry* b : batteries) {
    const std::string state = Text(*b, "status");
    charging = charging || EqualsNoCase(state, "Charging");
    discharging = discharging || EqualsNoCase(state, "Discharging");
    statusKnown = statusKnown || (!state.empty() && !EqualsNoCase(state, "Unknown"));
  }
  if (anyAdapter) {
    status.ACLineStatus = adapterOnline ? kAcOnline : kAcOffline;
  } else {
    // Without adapters the batteries decide: "Discharging" gives offline, "Full" gives online, and
    // a missing or "Unknown" state gives unknown.
    status.ACLineStatus = discharging ? kAcOffline : statusKnown ? kAcOnline : kAcUnknown;
  }

  const auto percent = ChargePercent(batteries);
  if (!percent) {
    status.BatteryFlag = charging ? kBatteryCharging : kBatteryUnknown;
    status.BatteryLifePercent = kPercentUnknown;
  } else {
    // A worn or badly calibrated battery can report more than its full value; the clamp also keeps
    // the number inside eight bits.
    const double p = std::clamp(*percent, 0.0, 100.0);
    status.BatteryLifePercent = static_cast<std::uint8_t>(std::lround(p));
    std::uint8_t flag = 0;
    // Flags come from the unrounded percent: 66.4 is stored as 66 and is still high. Critical is
    // tested before low because 3 is below both limits. From 33 to 66 no level bit is set, so
    // charging at 50 gives 8 and charging at 80 gives 1 + 8 = 9.
    if (p > kHighAbove) {
      flag = kBatteryHigh;
    } else if (p < kCriticalBelow) {
      flag = kBatteryCritical;
    } else if (p < kLowBelow) {
      flag = kBatteryLow;
    }
    status.BatteryFlag = static_cast<std::uint8_t>(flag | (charging ? kBatteryCharging : 0));
  }

  // The rates say how long the battery lasts only while it feeds the machine; on mains, or when
  // the line is unknown, both times stay unknown. The second call asks how long a full battery
  // would last at the present rate.
  if (status.ACLineStatus == kAcOffline) {
    status.BatteryLifeTime = TimeLeft(batteries, "energy_now", "charge_now");
    status.BatteryFullLifeTime = TimeLeft(batteries, "energy_full", "charge_full");
  }
  return status;
}

std::optional<std::vector<PowerSupplyEntry>> ReadPowerSupplies(const std::filesystem::path& sysRoot) {
  const std::filesystem::path folder = sysRoot / "class" / "power_supply";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<PowerSupplyEntry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    PowerSupplyEntry entry;
    entry.name = it->path().filename().string();
    for (const char* attribute : kAttributes) {
      // A file that cannot be read leaves its key out of the map, which is how the helpers and the
      // "online" check tell absent from empty.
      if (const auto text = ReadHostFile(it->path() / attribute)) entry.attributes[attribute] = TrimAscii(*text);
    }
    entries.push_back(std::move(entry));
  }
  // The folder's listing order is the file system's; the supplies' own names
  // give a stable one.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

std::filesystem::path PowerSupplySysRoot() {
  // The returned copy is made before the lock is released, so a concurrent SetPowerSupplySysRoot
  // cannot change it.
  std::lock_guard lock(RootMutex());
  return Root();
}

void SetPowerSupplySysRoot(const std::filesystem::path& sysRoot) {
  std::lock_guard lock(RootMutex());
  Root() = sysRoot;
}

std::optional<SystemPowerStatus> GetSystemPowerStatus() {
  const auto supplies = ReadPowerSupplies(PowerSupplySysRoot());
  if (!supplies) return std::nullopt;
  return PowerStatusFromSupplies(*supplies);
}

// ---------------------------------------------------------------------------
// Watching the supplies

namespace {

// The kernel's own uevent group (not udev's re-broadcast).
constexpr unsigned kKernelUeventGroup = 1;
// One uevent is a few hundred bytes of "KEY=value" texts.
constexpr std::size_t kUeventBytes = 8192;
constexpr std::string_view kPowerSupplyEvent = "SUBSYSTEM=power_supply";

constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO;

// Non-blocking mode is what lets DrainUevents read until nothing is left. Binding to the group is
// what subscribes the socket. On failure it gives -1, and the watch goes on with its other source.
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

// One inotify descriptor carries the watches of the folder and of its entries. Without the
// folder's own watch the source counts as unavailable, while a failed watch on one entry is passed
// over.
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
    // Each recv takes one datagram, so one event. An empty queue ends the loop through the error
    // of a non-blocking read.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return power;
    // The texts are separated by NULs; the subsystem is one of them.
    const std::string_view event(buffer.data(), static_cast<std::size_t>(n));
    // Compares whole texts, so a longer value that merely starts the same does not match. In
    // "A=1", NUL, "B=2" the texts start at 0 and 4; the last one may lack its NUL.
    for (std::size_t start = 0; start < event.size();) {
      std::size_t end = event.find('\0', start);
      if (end == std::string_view::npos) end = event.size();
      if (event.substr(start, end - start) == kPowerSupplyEvent) power = true;
      start = end + 1;
    }
  }
}

// What changed does not matter, only that the queue is emptied; otherwise the next poll would
// return at once for the same events.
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
    // Rebuilt on each pass. poll skips a negative descriptor, so a source that could not be opened
    // needs no special case.
    std::array<pollfd, 3> fds{};
    fds[0] = {stopFd, POLLIN, 0};
    fds[1] = {uevents_, POLLIN, 0};
    fds[2] = {files_, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first, so a stop wins over a change that arrives with it. A hang-up or error on the
    // descriptor also counts as a stop.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return false;
    bool changed = false;
    // Events of other subsystems wake the poll too; they are drained, and the loop goes back to
    // sleep.
    if ((fds[1].revents & POLLIN) != 0) changed = DrainUevents(uevents_);
    if ((fds[2].revents & POLLIN) != 0) {
      DrainFiles(files_);
      changed = true;
    }
    if (changed) return true;
  }
}

}  // namespace platform
