// Time as the suite sees it: local calendar time, the millisecond tick count,
// sleeps and timed waits. All of it goes through one Clock so that tests can
// step time (FakeClock in tests/support) and an end-to-end run can make a day
// pass in minutes (ZELVANE_TIME_SCALE).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A local date and time, field by field (the layout of the platform's
// SYSTEMTIME). dayOfWeek: 0 Sunday .. 6 Saturday.
struct LocalTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t dayOfWeek = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Waits without a deadline.
inline constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

class Clock {
 public:
  virtual ~Clock() = default;

  virtual LocalTime Now() const = 0;
  // Milliseconds since the machine started; the 32-bit form wraps after 49.7 days.
  virtual std::uint64_t TickCount64() const = 0;
  std::uint32_t TickCount() const { return static_cast<std::uint32_t>(TickCount64()); }

  virtual void Sleep(std::chrono::milliseconds duration) = 0;

  // Blocks until `ready()` holds or `timeout` has passed on this clock.
  // `ready` is evaluated under the clock's wait lock; whoever makes it true
  // calls Wake() afterwards. Returns the last value of `ready()`.
  virtual bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) = 0;
  // Re-evaluates the conditions of every waiter of this clock.
  virtual void Wake() = 0;

  // How much real time a wait of `duration` on this clock lasts (kInfinite
  // stays kInfinite), so that a wait on a descriptor sleeps the whole of it.
  // None by default: the clock is moved by hand (a test clock), and a waiter
  // that cannot be woken by it looks at it every kHandClockSlice instead.
  virtual std::optional<std::chrono::milliseconds> RealDuration(std::chrono::milliseconds duration) const;
};

// How often a wait on a descriptor looks at a clock moved by hand: short
// enough for a test that steps it, and only ever used in tests.
inline constexpr std::chrono::milliseconds kHandClockSlice{20};

// The local date and time of a moment in milliseconds since 1970, UTC.
LocalTime LocalFromEpochMs(std::int64_t ms);

// The machine's own clock.
std::unique_ptr<Clock> CreateRealClock();
// Real time running `scale` times faster from `originEpochMs` (milliseconds
// since 1970, UTC): the emulated time at real time t is origin + (t - origin) * scale.
std::unique_ptr<Clock> CreateScaledClock(double scale, std::int64_t originEpochMs);

// The origin of a machine folder's scaled time: the real moment it began and
// the emulated moment it stood at then (the same unless a test or a script
// chose where the emulated day starts), both milliseconds since 1970, UTC.
struct ClockOrigin {
  std::int64_t realMs = 0;
  std::int64_t emulatedMs = 0;
};
// The emulated time at real time t is emulatedMs + (t - realMs) * scale.
std::unique_ptr<Clock> CreateScaledClock(double scale, const ClockOrigin& origin);
// The origin in <machine>/clock-origin ("<real> [<emulated>]"); none when the
// file is missing or unreadable.
std::optional<ClockOrigin> ReadClockOrigin(const std::filesystem::path& machineFolder);
// Writes the origin unless one exists; false when it could not be written.
bool WriteClockOrigin(const std::filesystem::path& machineFolder, const ClockOrigin& origin);

// The emulated machine's last start under fast time: the real moment (ms
// since 1970, UTC) a script powered it on again, in <machine>/machine-start.
// A scaled clock with a start counts its tick count from that moment, so a
// program started after the power-on sees a machine that has just booted;
// without one the emulated machine started when the real one did.
std::optional<std::int64_t> ReadMachineStart(const std::filesystem::path& machineFolder);
// Replaces the record (tests); false when it could not be written.
bool WriteMachineStart(const std::filesystem::path& machineFolder, std::int64_t realMs);
std::unique_ptr<Clock> CreateScaledClock(double scale, const ClockOrigin& origin,
                                         std::optional<std::int64_t> machineStartRealMs);

// The process's clock: scaled when ZELVANE_TIME_SCALE holds a number above 1,
// with the origin shared by every process of the machine folder (the file
// "clock-origin" in ZELVANE_MACHINE, written by the first process) and the
// machine's last start read when the clock is made, else real. With
// ZELVANE_HELD_CLOCK=1 it is the held clock of the machine folder that a test
// moves (held_clock.h).
Clock& SystemClock();

// ---------------------------------------------------------------------------
// Calendar arithmetic, field by field: no time zone or daylight-saving shift
// enters, as with the platform's conversion of a local SYSTEMTIME.

// Days since 1970-01-01 of a proleptic Gregorian date (std::chrono's calendar;
// a day past its month's end counts on into the next month).
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day);
// True when the date exists in the proleptic Gregorian calendar (month 1-12,
// day within its month, 29 February only in a leap year).
bool IsCalendarDate(int year, int month, int day);
// 100-ns units since 1601-01-01 00:00:00 (the platform's file time) of a local time.
std::int64_t ToFileTime(const LocalTime& t);
// The inverse of ToFileTime, day of week included.
LocalTime FromFileTime(std::int64_t fileTime);

inline constexpr std::int64_t kFileTimePerMs = 10'000;
inline constexpr std::int64_t kFileTimePerSecond = 10'000'000;
inline constexpr std::int64_t kFileTimePerDay = 86'400 * kFileTimePerSecond;

}  // namespace platform
