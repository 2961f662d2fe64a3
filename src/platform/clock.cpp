/*
 * Turns real time into the suite's time and converts between calendar fields and file time.
 * ScaledClock measures how far the system clock has moved from an origin and stretches that span
 * by the scale; waits are divided by it instead. SystemClock builds the process's one clock from
 * environment variables on first use, taking the origin from the machine folder so that processes
 * sharing it agree on the time. Origin and start records are small text files. The calendar
 * functions at the end hold no state and do not use a clock.
 */
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/file_replace.h"
#include "platform/held_clock.h"
#include "platform/text.h"
#include "platform/waiting_clock.h"

namespace platform {

LocalTime LocalFromEpochMs(std::int64_t ms) {
  // 1700000000123 splits into 1700000000 seconds and 123 milliseconds. tm counts years from 1900
  // and months from 0, hence the additions below.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  LocalTime t;
  t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  t.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  t.dayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
  t.day = static_cast<std::uint16_t>(tm.tm_mday);
  t.hour = static_cast<std::uint16_t>(tm.tm_hour);
  t.minute = static_cast<std::uint16_t>(tm.tm_min);
  t.second = static_cast<std::uint16_t>(tm.tm_sec);
  t.milliseconds = static_cast<std::uint16_t>(ms % 1000);
  return t;
}

namespace {

std::int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t BootMs() {
  timespec ts{};
  // CLOCK_BOOTTIME also counts time the machine spent suspended, unlike CLOCK_MONOTONIC.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}


// Real time, optionally running `scale` times faster from an origin. With a
// scale of 1 it is the machine's own clock.
class ScaledClock final : public WaitingClock {
 public:
  ScaledClock(double scale, std::int64_t originEpochMs, std::int64_t emulatedStartMs,
              std::optional<std::int64_t> machineStartMs = std::nullopt)
      : scale_(scale), origin_(originEpochMs), emulatedStart_(emulatedStartMs), machineStart_(machineStartMs) {}

  LocalTime Now() const override { return LocalFromEpochMs(EmulatedEpochMs()); }

  std::uint64_t TickCount64() const override {
    const std::int64_t now = EpochMs();
    if (machineStart_) {
      // Powered on again at that moment: real speed before the origin, scaled after it.
      const std::int64_t start = *machineStart_;
      // With scale 60, start 940000, origin 1000000 and now 1002000, `before` is 60000 and `after`
      // is 2000, so the count is 60000 + 120000 = 180000. If the start lies after the origin,
      // `before` is 0 and the whole uptime is scaled.
      const std::int64_t before = std::max<std::int64_t>(0, std::min(now, origin_) - start);
      const std::int64_t after = std::max<std::int64_t>(0, now - std::max(start, origin_));
      return static_cast<std::uint64_t>(before + static_cast<std::int64_t>(static_cast<double>(after) * scale_));
    }
    // The emulated machine started as long before the origin as the real one did.
    const double extra = static_cast<double>(now - origin_) * (scale_ - 1.0);
    // Boot time already moves at real speed, so only scale - 1 is added: at scale 60, 2000 ms past
    // the origin add 118000. At scale 1 nothing is added, whatever the origin.
    return static_cast<std::uint64_t>(BootMs() + static_cast<std::int64_t>(extra));
  }

  bool WaitTimed(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                 const std::function<bool()>& ready) override {
    // Clamped so that the deadline cannot overflow the steady clock.
    constexpr double kLongestWaitMs = 100.0 * 365 * 24 * 3600 * 1000;
    // A timeout of 60000 at scale 60 lasts 1000 real milliseconds.
    const auto real = std::chrono::duration<double, std::milli>(
        std::min(static_cast<double>(timeout.count()) / scale_, kLongestWaitMs));
    // The steady clock keeps the deadline in place when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(real);
    return wake().wait_until(lock, deadline, ready);
  }

  std::optional<std::chrono::milliseconds> RealDuration(std::chrono::milliseconds duration) const override {
    // Tested before the division, which would turn the endless wait into a finite one.
    if (duration == kInfinite) return kInfinite;
    if (duration.count() <= 0) return std::chrono::milliseconds(0);
    // Rounded up: a wait never ends before its emulated deadline.
    const double real = std::ceil(static_cast<double>(duration.count()) / scale_);
    // Half the range, because the maximum itself rounds up to 2^63 as a double and would not fit
    // back into the integer.
    constexpr double kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(real, kLongest)));
  }

 private:
  std::int64_t EmulatedEpochMs() const {
    const std::int64_t now = EpochMs();
    // With origin 1000000, emulated start 5000000 and scale 60, real time 1002000 gives 5000000 +
    // 2000 * 60 = 5120000.
    return emulatedStart_ + static_cast<std::int64_t>(static_cast<double>(now - origin_) * scale_);
  }

  const double scale_;
  const std::int64_t origin_;
  const std::int64_t emulatedStart_;
  const std::optional<std::int64_t> machineStart_;
};

std::optional<ClockOrigin> ParseOrigin(const std::string& text) {
  std::istringstream in(text);
  std::string real, emulated;
  in >> real >> emulated;
  const double realMs = ParseDouble(real);
  // Written as a negation so that NaN is refused too.
  if (!(realMs > 0)) return std::nullopt;
  const double emulatedMs = emulated.empty() ? realMs : ParseDouble(emulated);
  return ClockOrigin{static_cast<std::int64_t>(realMs),
                     static_cast<std::int64_t>(emulatedMs > 0 ? emulatedMs : realMs)};
}

// The origin of scaled time, shared by every process of the machine folder:
// the first process writes it, the others read it. link() publishes the file
// whole or not at all, so a reader never sees a half-written origin.
ClockOrigin SharedOrigin(const char* machineFolder) {
  const std::int64_t now = EpochMs();
  if (machineFolder == nullptr || *machineFolder == '\0') return {now, now};
  // Writing comes before reading: of two processes starting together one wins the link, and the
  // other then reads the winner's origin.
  if (WriteClockOrigin(machineFolder, {now, now})) return {now, now};
  if (auto origin = ReadClockOrigin(machineFolder)) return *origin;
  return {now, now};
}

}  // namespace

std::optional<std::chrono::milliseconds> Clock::RealDuration(std::chrono::milliseconds) const { return std::nullopt; }

std::unique_ptr<Clock> CreateRealClock() { return std::make_unique<ScaledClock>(1.0, 0, 0); }

std::unique_ptr<Clock> CreateScaledClock(double scale, std::int64_t originEpochMs) {
  return CreateScaledClock(scale, ClockOrigin{originEpochMs, originEpochMs});
}

std::unique_ptr<Clock> CreateScaledClock(double scale, const ClockOrigin& origin) {
  // A scale of 0, below 0 or NaN becomes 1, since waits divide by it.
  return std::make_unique<ScaledClock>(scale > 0 ? scale : 1.0, origin.realMs, origin.emulatedMs);
}

std::optional<ClockOrigin> ReadClockOrigin(const std::filesystem::path& machineFolder) {
  std::ifstream in(machineFolder / "clock-origin");
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return ParseOrigin(text);
}

bool WriteClockOrigin(const std::filesystem::path& machineFolder, const ClockOrigin& origin) {
  const std::filesystem::path path = machineFolder / "clock-origin";
  // The process id keeps two processes from using the same temporary file.
  const std::string temp = path.string() + "." + std::to_string(getpid());
  std::string text = std::to_string(origin.realMs);
  if (origin.emulatedMs != origin.realMs) text += ' ' + std::to_string(origin.emulatedMs);
  text += '\n';
  // Made afresh, never through a link left at the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure, so that a cut-off number is never published.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    unlink(temp.c_str());
    return false;
  }
  // link fails when the name exists, so a later process cannot move the origin; a rename would
  // replace it.
  const bool created = link(temp.c_str(), path.c_str()) == 0;
  unlink(temp.c_str());
  return created;
}

std::unique_ptr<Clock> CreateScaledClock(double scale, const ClockOrigin& origin,
                                         std::optional<std::int64_t> machineStartRealMs) {
  return std::make_unique<ScaledClock>(scale > 0 ? scale : 1.0, origin.realMs, origin.emulatedMs, machineStartRealMs);
}

std::optional<std::int64_t> ReadMachineStart(const std::filesystem::path& machineFolder) {
  std::ifstream in(machineFolder / "machine-start");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  const double realMs = ParseDouble(text);
  if (!(realMs > 0)) return std::nullopt;
  return static_cast<std::int64_t>(realMs);
}

bool WriteMachineStart(const std::filesystem::path& machineFolder, std::int64_t realMs) {
  return ReplaceFileWhole(machineFolder / "machine-start", std::to_string(realMs) + "\n", 0644).ok();
}

Clock& SystemClock() {
  // Runs once, on the first call, even with several threads; later changes to the environment have
  // no effect.
  static const std::unique_ptr<Clock> clock = []() -> std::unique_ptr<Clock> {
    // A test that moves the machine's time itself.
    const char* held = std::getenv("ZELVANE_HELD_CLOCK");
    const char* machineFolder = std::getenv("ZELVANE_MACHINE");
    if (held != nullptr && *held == '1' && machineFolder != nullptr && *machineFolder != '\0')
      if (auto clock = OpenHeldClock(machineFolder)) return clock;
    const char* scaleText = std::getenv("ZELVANE_TIME_SCALE");
    const double scale = scaleText ? ParseDouble(scaleText) : 1.0;
    if (scale <= 1.0) return CreateRealClock();
    const char* machine = std::getenv("ZELVANE_MACHINE");
    const bool folder = machine != nullptr && *machine != '\0';
    // ReadMachineStart is called only with a folder, as a path cannot be built from a null
    // pointer.
    return CreateScaledClock(scale, SharedOrigin(machine),
                             folder ? ReadMachineStart(machine) : std::nullopt);
  }();
  return *clock;
}

std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // Months and days past their ends count on into the next month or year:
  // month 13 is the next January, January 32 is February 1.
  const year_month ym = std::chrono::year{year} / January + months{static_cast<int>(month) - 1};
  const sys_days first{ym / 1};
  // Day 1 adds nothing: February 1970 starts at 31, so its day 1 gives 31 and its day 29 gives 59,
  // the same as March 1.
  return (first + days{day} - days{1}).time_since_epoch().count();
}

bool IsCalendarDate(int year, int month, int day) {
  // Checked before the casts: chrono's month and day need not keep a value over 255, so 257 could
  // pass as another month.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  return date.ok();
}

namespace {
// Days between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kDays1601To1970 = 134774;
}  // namespace

std::int64_t ToFileTime(const LocalTime& t) {
  // 1970-01-01 00:00 gives 134774 days, or 11644473600 seconds, or 116444736000000000 units.
  // dayOfWeek is not read.
  const std::int64_t days = DaysFromCivil(t.year, t.month, t.day) + kDays1601To1970;
  const std::int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return seconds * kFileTimePerSecond + std::int64_t{t.milliseconds} * kFileTimePerMs;
}

LocalTime FromFileTime(std::int64_t fileTime) {
  std::int64_t days = fileTime / kFileTimePerDay;
  std::int64_t rest = fileTime % kFileTimePerDay;
  // Division rounds toward zero, so times before 1601 need a borrowed day: -1 gives day -1 and a
  // rest of 863999999999, the last millisecond of 1600.
  if (rest < 0) {
    rest += kFileTimePerDay;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days - kDays1601To1970}}};
  const int y = static_cast<int>(date.year());
  const unsigned m = static_cast<unsigned>(date.month());
  const unsigned d = static_cast<unsigned>(date.day());

  LocalTime t;
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint16_t>(m);
  t.day = static_cast<std::uint16_t>(d);
  // 1601-01-01 was a Monday.
  t.dayOfWeek = static_cast<std::uint16_t>(((days % 7) + 7 + 1) % 7);
  // Units below a millisecond are dropped. A rest of 3723004 ms becomes 1 hour, 62 % 60 = 2
  // minutes, 3 seconds and 4 ms.
  const std::int64_t ms = rest / kFileTimePerMs;
  t.hour = static_cast<std::uint16_t>(ms / 3'600'000);
  t.minute = static_cast<std::uint16_t>(ms / 60'000 % 60);
  t.second = static_cast<std::uint16_t>(ms / 1000 % 60);
  t.milliseconds = static_cast<std::uint16_t>(ms % 1000);
  return t;
}

}  // namespace platform
