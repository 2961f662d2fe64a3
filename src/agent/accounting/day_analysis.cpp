#include "agent/accounting/day_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/accounting/power_model.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "agent/base/power_state.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"
#include "platform/clock.h"

namespace zlv {
namespace {

// The last second of a day: a period still open at the end of its day runs
// to 23:59:59 and one more second is added for that second itself.
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 59;

// The range of dates the platform converts to file times.
constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

bool IsCSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsTag(std::u16string_view tag, std::u16string_view name) {
  return !tag.empty() && platform::EqualsNoCase(tag, name);
}
bool IsAnyTag(std::u16string_view tag, std::initializer_list<std::u16string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::u16string_view n) { return IsTag(tag, n); });
}

// Reads a line as the scan functions of the C library read it: a blank in
// the pattern takes any run of white space, "%Ns" a word of at most N
// characters, "%Nd" a number of at most N characters (sign included).
class LineScanner {
 public:
  explicit LineScanner(std::u16string_view line) : line_(line) {}

  void SkipSpace() {
    while (at_ < line_.size() && IsCSpace(line_[at_])) ++at_;
  }
  bool Word(std::size_t maxChars, std::u16string& word) {
    SkipSpace();
    const std::size_t start = at_;
    while (at_ < line_.size() && !IsCSpace(line_[at_]) && at_ - start < maxChars) ++at_;
    if (at_ == start) return false;
    word.assign(line_.substr(start, at_ - start));
    return true;
  }
  bool Literal(char16_t c) {
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A width of 0 reads any number of digits. Values beyond int32 saturate.
  bool Number(std::size_t width, std::int32_t& value) {
    SkipSpace();
    const std::size_t limit = width == 0 ? line_.size() : width;
    std::size_t used = 0;
    bool negative = false;
    if (at_ < line_.size() && (line_[at_] == u'+' || line_[at_] == u'-')) {
      negative = line_[at_] == u'-';
      ++at_;
      ++used;
    }
    std::int64_t magnitude = 0;
    std::size_t digits = 0;
    constexpr std::int64_t kCap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    while (used < limit && at_ < line_.size() && IsDigit(line_[at_])) {
      magnitude = std::min(kCap, magnitude * 10 + (line_[at_] - u'0'));
      ++at_;
      ++used;
      ++digits;
    }
    if (digits == 0) return false;
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    value = static_cast<std::int32_t>(std::clamp<std::int64_t>(signedValue, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
    return true;
  }
  // " # " of the patterns: any white space, the mark, any white space.
  bool Mark() {
    SkipSpace();
    if (!Literal(u'#')) return false;
    SkipSpace();
    return true;
  }

 private:
  std::u16string_view line_;
  std::size_t at_ = 0;
};

bool IsValidStamp(int year, int month, int day, int hour, int minute, int second) {
  if (year < kFirstYear || year > kLastYear) return false;
  return platform::IsCalendarDate(year, month, day) && hour >= 0 && hour <= kLastHour && minute >= 0 &&
         minute <= kLastMinute && second >= 0 && second <= kLastSecond;
}

std::int64_t Seconds(std::int64_t fileTimeSpan) { return fileTimeSpan / platform::kFileTimePerSecond; }

platform::LocalTime AtTimeOfDay(const platform::LocalTime& t, int hour, int minute, int second) {
  platform::LocalTime at{};
  at.year = t.year;
  at.month = t.month;
  at.day = t.day;
  at.hour = static_cast<std::uint16_t>(hour);
  at.minute = static_cast<std::uint16_t>(minute);
  at.second = static_cast<std::uint16_t>(second);
  return at;
}

// A "Duratn" count in seconds: its low 16 bits as an unsigned number of
// minutes, so a negative count acts as a very long time.
std::int64_t CountSeconds(std::int32_t count) { return std::int64_t{static_cast<std::uint16_t>(count)} * 60; }

// One pass over a table. Every working value starts at 0; nothing carries
// from one pass into the next.
class DayPass {
 public:
  explicit DayPass(const EventLineTable& table)
      : table_(table),
        count_(static_cast<std::size_t>(std::clamp<std::int64_t>(table.LineCount, 0,
                                                                  static_cast<std::int64_t>(table.Lines.size())))) {}

  void Run(EventLineTable& out, const platform::LocalTime& now) {
    for (i_ = 0; i_ < count_; ++i_) {
      ReadTime(i_);
      if (first_) {
        first_ = false;
        FirstLine();
      }
      StartTags();
    }
    const platform::LocalTime start = platform::FromFileTime(periodStart_);
    const bool today = start.year == now.year && start.month == now.month && start.day == now.day;
    const std::int64_t span = today ? std::int64_t{now.hour} * 3600 + now.minute * 60 + now.second : kSecondsPerDay;
    out.PoweredSeconds = span - off_ - hibernate_;
    out.DimSeconds = dim_;
    out.MonitorOffSeconds = monitorOff_;
    out.ShutdownSeconds = shutdown_;
    out.IdleHibernateSeconds = idleHibernate_;
    out.IdleStandbySeconds = idleStandby_;
  }

 private:
  // A read past the last entry finds no line: its tag matches nothing.
  void ReadTime(std::size_t index) {
    EventTimeLine line = index < count_ ? ParseEventTimeLine(table_.Lines[index].view()) : EventTimeLine{};
    tag_ = std::move(line.tag);
    stamp_ = line.stamp;
  }
  EventCountLine ReadCount(std::size_t index) const {
    return index < count_ ? ParseEventCountLine(table_.Lines[index].view()) : EventCountLine{};
  }

  // The first line ends a period that began before midnight.
  void FirstLine() {
    if (!IsAnyTag(tag_, {u"QUptme", u"QAgtme", u"SUptme", u"Detime", u"Metime", u"Hetime", u"QHetme", u"Setime",
                         u"Qetime", u"Istime", u"Ietime"}))
      return;
    const std::int64_t d = SecondsFromMidnight(stamp_, periodStart_);
    if (IsAnyTag(tag_, {u"QUptme", u"QAgtme"})) {
      off_ += d;
    } else if (IsTag(tag_, u"SUptme")) {
      off_ += d;
      shutdown_ += d;
    } else if (IsTag(tag_, u"Detime")) {
      dim_ += d;
    } else if (IsTag(tag_, u"Metime")) {
      monitorOff_ += d;
    } else if (IsTag(tag_, u"Hetime")) {
      hibernate_ += d;
      idleHibernate_ += d;
    } else if (IsTag(tag_, u"QHetme")) {
      hibernate_ += d;
    } else if (IsTag(tag_, u"Setime")) {
      StandbyEndedAfterMidnight(d);
    }
  }

  // A stand-by that began before midnight: the first count is the minutes
  // after which it turns into hibernation, the second the minutes from its
  // start to midnight.
  void StandbyEndedAfterMidnight(std::int64_t d) {
    const EventCountLine first = ReadCount(++i_);
    if (!IsTag(first.tag, u"Duratn")) return;
    const std::int64_t toHibernation = CountSeconds(first.count);
    const EventCountLine second = ReadCount(++i_);
    if (!IsTag(second.tag, u"Duratn")) return;
    const std::int64_t beforeMidnight = CountSeconds(second.count);
    if (toHibernation == 0) {
      idleStandby_ += d;
    } else if (toHibernation < beforeMidnight) {
      hibernate_ += d;
      idleHibernate_ += d;
    } else {
      const std::int64_t standby = std::min(toHibernation - beforeMidnight, d);
      idleStandby_ += standby;
      hibernate_ += d - standby;
      idleHibernate_ += d - standby;
    }
  }

  // The start tags in a fixed order. A block that reads ahead leaves the
  // line read as the current one, for the tests after it.
  void StartTags() {
    if (IsTag(tag_, u"Istime")) periodStart_ = platform::ToFileTime(stamp_);
    Period(u"Dstime", {u"Detime"}, {&dim_});
    Period(u"Mstime", {u"Metime"}, {&monitorOff_});
    Period(u"Qstime", {u"Qetime"}, {});
    IdleStandby();
    Period(u"Hstime", {u"Hetime"}, {&hibernate_, &idleHibernate_});
    Period(u"Qhtime", {u"QHetme"}, {&hibernate_});
    Period(u"Qptime", {u"QUptme", u"QAgtme"}, {&off_});
    Period(u"Sdtime", {u"SUptme"}, {&off_, &shutdown_});
  }

  void Period(std::u16string_view start, std::initializer_list<std::u16string_view> ends,
              std::initializer_list<std::int64_t*> counts) {
    if (!IsTag(tag_, start)) return;
    periodStart_ = platform::ToFileTime(stamp_);
    std::int64_t seconds = 0;
    if (i_ + 1 < count_) {
      ReadTime(++i_);
      if (!IsAnyTag(tag_, ends)) return;
      seconds = Seconds(platform::ToFileTime(stamp_) - periodStart_);
    } else {
      // The last line: the period runs to the end of its day.
      seconds = SecondsToMidnight(periodStart_, stamp_) + 1;
    }
    for (std::int64_t* count : counts) *count += seconds;
  }

  void IdleStandby() {
    if (!IsTag(tag_, u"Sbtime")) return;
    periodStart_ = platform::ToFileTime(stamp_);
    const EventCountLine duration = ReadCount(++i_);
    if (!IsTag(duration.tag, u"Duratn")) return;
    const std::int64_t toHibernation = CountSeconds(duration.count);
    if (i_ + 1 < count_) {
      ReadTime(++i_);
      if (IsTag(tag_, u"Setime")) {
        const std::int64_t dur = Seconds(platform::ToFileTime(stamp_) - periodStart_);
        SplitStandby(dur, toHibernation, dur < toHibernation);
      }
      // The two counts that follow the end are passed over.
      if (IsTag(ReadCount(++i_).tag, u"Duratn")) ++i_;
    } else {
      const std::int64_t d = SecondsToMidnight(periodStart_, stamp_);
      SplitStandby(d + 1, toHibernation, toHibernation > d);
    }
  }

  // `seconds` of stand-by: all of it stand-by when it never turned into
  // hibernation, else stand-by up to the switch and hibernation after it.
  void SplitStandby(std::int64_t seconds, std::int64_t toHibernation, bool endedBeforeSwitch) {
    if (toHibernation == 0 || endedBeforeSwitch) {
      idleStandby_ += seconds;
      return;
    }
    idleStandby_ += toHibernation;
    hibernate_ += seconds - toHibernation;
    idleHibernate_ += seconds - toHibernation;
  }

  const EventLineTable& table_;
  const std::size_t count_;
  std::size_t i_ = 0;
  bool first_ = true;
  std::u16string tag_;
  platform::LocalTime stamp_{};
  std::int64_t periodStart_ = 0;  // 100-ns file time; 0 until a line marks one
  std::int64_t dim_ = 0;
  std::int64_t monitorOff_ = 0;
  std::int64_t shutdown_ = 0;
  std::int64_t idleHibernate_ = 0;
  std::int64_t idleStandby_ = 0;
  std::int64_t off_ = 0;        // off periods, for the powered time
  std::int64_t hibernate_ = 0;  // every hibernated period, for the powered time
};

double KWh(double wattSeconds) { return wattSeconds / 1000.0 / 3600.0; }

// How much of its power an LCD-class monitor still draws dimmed.
std::optional<double> DimmedMonitorShare(std::u16string_view monitorType) {
  if (platform::EqualsNoCase(monitorType, u"CRT")) return 0.95;
  if (platform::EqualsNoCase(monitorType, u"LCD")) return 0.97;
  if (platform::EqualsNoCase(monitorType, u"LED")) return 0.98;
  return std::nullopt;
}

}  // namespace

void EventLineTable::Append(std::u16string_view line) {
  Lines.emplace_back(line);
  LineCount = static_cast<std::int32_t>(Lines.size());
}

void ReadEventText(std::string_view text, EventLineTable& table) {
  // Room for one entry per line at once: a 10,000-line day would otherwise
  // move the table a dozen times while it grows.
  const auto lineEnds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  table.Lines.reserve(std::min(kMaxEventLines, table.Lines.size() + lineEnds + 1));
  std::size_t at = 0;
  std::string piece;
  while (at < text.size() && table.Lines.size() < kMaxEventLines) {
    // One read of a 60-byte line buffer in text mode: up to the line feed,
    // at most 59 characters, a CR before the line feed dropped.
    piece.clear();
    while (at < text.size() && piece.size() < kEventLineWidth - 1) {
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
        ++at;
        continue;
      }
      const char c = text[at++];
      piece.push_back(c);
      if (c == '\n') break;
    }
    // The buffer is C text: it ends at a NUL read from the file.
    const std::string_view kept = std::string_view(piece).substr(0, piece.find('\0'));
    if (kept.find('#') != std::string_view::npos) table.Lines.emplace_back(platform::Utf8ToUtf16(kept));
  }
  table.LineCount = static_cast<std::int32_t>(table.Lines.size());
}

bool ReadEventLines(const std::filesystem::path& file, EventLineTable& table, int* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  std::string text;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = errno;
      ::close(fd);
      return false;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  ReadEventText(text, table);
  return true;
}

std::u16string EventLineTag(std::u16string_view line) {
  std::u16string tag;
  LineScanner(line).Word(6, tag);
  return tag;
}

EventTimeLine ParseEventTimeLine(std::u16string_view line) {
  EventTimeLine result;
  LineScanner scan(line);
  std::u16string tag;
  std::int32_t v[6] = {};
  const bool whole = scan.Word(6, tag) && scan.Mark() && scan.Number(4, v[0]) && scan.Literal(u'/') &&
                     scan.Number(2, v[1]) && scan.Literal(u'/') && scan.Number(2, v[2]) && scan.Number(2, v[3]) &&
                     scan.Literal(u':') && scan.Number(2, v[4]) && scan.Literal(u':') && scan.Number(2, v[5]);
  if (!whole || !IsValidStamp(v[0], v[1], v[2], v[3], v[4], v[5])) return result;
  result.tag = std::move(tag);
  result.stamp.year = static_cast<std::uint16_t>(v[0]);
  result.stamp.month = static_cast<std::uint16_t>(v[1]);
  result.stamp.day = static_cast<std::uint16_t>(v[2]);
  result.stamp.hour = static_cast<std::uint16_t>(v[3]);
  result.stamp.minute = static_cast<std::uint16_t>(v[4]);
  result.stamp.second = static_cast<std::uint16_t>(v[5]);
  return result;
}

EventCountLine ParseEventCountLine(std::u16string_view line) {
  EventCountLine result;
  LineScanner scan(line);
  std::u16string tag;
  std::int32_t count = 0;
  if (scan.Word(6, tag) && scan.Mark() && scan.Number(0, count)) {
    result.tag = std::move(tag);
    result.count = count;
  }
  return result;
}

std::int64_t SecondsFromMidnight(const platform::LocalTime& stamp, std::int64_t& periodStart) {
  periodStart = platform::ToFileTime(AtTimeOfDay(stamp, 0, 0, 0));
  return Seconds(platform::ToFileTime(AtTimeOfDay(stamp, stamp.hour, stamp.minute, stamp.second)) - periodStart);
}

std::int64_t SecondsToMidnight(std::int64_t periodStart, const platform::LocalTime& stamp) {
  return Seconds(platform::ToFileTime(AtTimeOfDay(stamp, kLastHour, kLastMinute, kLastSecond)) - periodStart);
}

void MeasureDay(EventLineTable& table, const platform::LocalTime& now) { DayPass(table).Run(table, now); }

void EvDurGraphParse(EventLineTable& table) {
  Guarded("#E41\tCode:%s", [&] { MeasureDay(table, AgentClock().Now()); });
}

void FillMissingFigures(PowerCalSettings& figures, bool hasBattery) {
  // A user's figures are used as they were entered, a 0 among them included.
  if (HoldsManualFigures(figures)) return;
  if (!CpuFiguresComplete(figures)) GettingPowerConsumptionDetails(figures, hasBattery ? 1 : 0);
  if (!hasBattery) {
    if (figures.MonitorONPower == 0.0f) figures.MonitorONPower = kDefaultMonitorOnWatts;
    if (figures.MonitorOFFPower == 0.0f) figures.MonitorOFFPower = kDefaultMonitorOffWatts;
  }
}

DaySavings ComputeDaySavings(const EventLineTable& table, const PowerCalSettings& figures) {
  const double mon = figures.MonitorONPower;
  const double moff = figures.MonitorOFFPower;
  const double max = figures.CPUMaxPower;
  const double idle = figures.CPUIdlePower;
  const double standby = figures.CPUStandbyPower;
  const double off = figures.CPUOffPower;
  const auto avg = static_cast<double>(static_cast<float>((idle + max) / 2));

  // The baseline: a machine left on is idle 80 % of the time, at average
  // load 15 % and at full load 5 %.
  const auto t = static_cast<double>(table.PoweredSeconds + table.IdleHibernateSeconds + table.ShutdownSeconds);
  const auto baseline =
      static_cast<float>(KWh((idle + mon) * 0.8 * t + (avg + mon) * 0.15 * t + (max + mon) * 0.05 * t));

  const auto d = static_cast<double>(table.DimSeconds);
  const auto m = static_cast<double>(table.MonitorOffSeconds);
  const auto s = static_cast<double>(table.IdleStandbySeconds);
  const auto h = static_cast<double>(table.IdleHibernateSeconds);
  const auto x = static_cast<double>(table.ShutdownSeconds);

  double actual = 0;
  double full = 0;
  double offPeriods = 0;
  if (platform::EqualsNoCase(figures.System_Type.view(), u"Inbuilt")) {
    actual = idle * 0.97 * d + idle * 0.97 * m + standby * s + off * h + off * x;
    // Each period at 5 % full, 15 % average and 80 % idle load; the
    // monitor-off period at full, full and average load.
    const double dimRate = 0.05 * (max + mon * 0.97) + 0.15 * (avg + mon * 0.97) + 0.80 * (idle + mon * 0.97);
    const double monitorOffRate = 0.05 * (max + mon) + 0.15 * (max + mon) + 0.80 * (avg + mon);
    const double offRate = 0.05 * (max + mon) + 0.15 * (avg + mon) + 0.80 * (idle + mon);
    offPeriods = offRate * (s + h + x);
    full = dimRate * d + monitorOffRate * m + offPeriods;
  } else {
    if (const auto dimmed = DimmedMonitorShare(figures.MonitorType.view()))
      actual = (idle + mon * *dimmed) * d + (idle + moff) * m + (standby + moff) * s + (off + moff) * h +
               (off + moff) * x;
    offPeriods = (idle + mon) * (s + h + x);
    full = (idle + mon * 0.97) * d + (idle + mon) * (m + s + h + x);
  }

  DaySavings result;
  result.SavedKWh = static_cast<float>(KWh(full)) - static_cast<float>(KWh(actual));
  result.Co2Grams = static_cast<float>(result.SavedKWh * kCo2GramsPerKWh);
  // No baseline gives no share (rather than a division by zero).
  if (result.SavedKWh != 0.0f && baseline != 0.0f) {
    result.SavedPercent = result.SavedKWh * 100.0f / baseline;
    if (result.SavedPercent > 100.0f) result.SavedPercent = 0.0f;
  }
  result.BaselineKWh = baseline;
  result.OffBaselineKWh = static_cast<float>(KWh(offPeriods));
  return result;
}

void OnDateSelectGraphCalculations(DaySavings& result, const EventLineTable& table, PowerCalSettings& figures) {
  Guarded("#E041\tCode:%s", [&] {
    FillMissingFigures(figures, SystemBatteryPresent());
    result = ComputeDaySavings(table, figures);
  });
}

void CloseOpenPeriod(EventLineTable& table, const platform::LocalTime& now, std::int32_t hibernateAfterMinutes,
                     std::int64_t minutesToMidnight) {
  if (table.LineCount <= 0 || table.Lines.empty()) return;
  const auto lastLine = [&] { return table.Lines.back().view(); };
  for (std::u16string_view closed : {u"QUptme", u"QHetme", u"Ietime", u"Qetime"})
    if (platform::FindNoCase(lastLine(), closed) != std::u16string_view::npos) return;

  const std::u16string stamp = platform::Utf8ToUtf16(EventStamp(now));
  const auto line = [&](std::u16string_view tag) { table.Append(std::u16string(tag) + u" # " + stamp); };
  const auto lastIs = [&](std::u16string_view tag) { return IsTag(EventLineTag(lastLine()), tag); };
  // Each test looks at the last line as the tests before it left it.
  if (lastIs(u"Dstime")) {
    line(u"Detime");
    line(u"Ietime");
  }
  if (lastIs(u"Mstime")) {
    line(u"Metime");
    line(u"Ietime");
  }
  if (lastIs(u"Hstime")) {
    line(u"Hetime");
    line(u"Ietime");
  }
  if (lastIs(u"Qstime")) line(u"Qetime");
  if (lastIs(u"Qhtime")) line(u"QHetme");
  if (lastIs(u"Duratn")) {
    line(u"Setime");
    table.Append(platform::FormatC16("Duratn # %d", static_cast<int>(hibernateAfterMinutes)));
    table.Append(platform::FormatC16("Duratn # %lld", static_cast<long long>(minutesToMidnight)));
    line(u"Ietime");
  }
  if (lastIs(u"Istime")) line(u"Ietime");
}

void ZLVTodaysSaving(DaySavings& result, EventLineTable& lines, const Powersettings& scheme,
                     PowerCalSettings& figures, std::int64_t minutesToMidnight) {
  Guarded("#E0041\tCode:%s", [&] {
    lines.Clear();
    const platform::LocalTime now = AgentClock().Now();
    {
      // No event line is written while the file is read.
      std::lock_guard lock(LogLock());
      ReadEventLines(EventsFilePath(DayFileDate(now)), lines);
    }
    CloseOpenPeriod(lines, now, scheme.Hibernatetime - scheme.StandBytime, minutesToMidnight);
    Guarded("#E41\tCode:%s", [&] { MeasureDay(lines, now); });
    OnDateSelectGraphCalculations(result, lines, figures);
  });
}

DaySavings TodaysSaving() {
  CalculateTimeRemain();
  const auto scheme = Settings().ActiveScheme.Copy();
  PowerCalSettings figures = LivePowerCalSettings().Get();
  auto lines = std::make_unique<EventLineTable>();
  DaySavings result;
  ZLVTodaysSaving(result, *lines, *scheme, figures, ThePowerControlState().MinutesToMidnight.load());
  // The figures the computation filled stay in force, as the day close
  // leaves them; the live record is changed in place so that a console
  // change made meanwhile is kept.
  const bool battery = SystemBatteryPresent();
  LivePowerCalSettings().Update([&](PowerCalSettings& live) { FillMissingFigures(live, battery); });
  return result;
}

}  // namespace zlv
