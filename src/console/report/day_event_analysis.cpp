#include "console/report/day_event_analysis.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "common/xmlutils.h"
#include "console/client/console_xml.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// ---------------------------------------------------------------------------
// Line scanning, field by field as the C scanner reads "%6s # %4d/...": each
// field that matches is stored, the first that does not ends the line.

constexpr std::size_t kTagChars = 6;
constexpr int kYearDigits = 4;
constexpr int kFieldDigits = 2;
constexpr int kMinuteDigits = 4;

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

class Scanner {
 public:
  explicit Scanner(std::u16string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // "%6s": up to six characters that are not white space, after white space.
  std::optional<std::u16string> Word() {
    SkipSpace();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && pos_ - start < kTagChars && !IsSpace(text_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::u16string(text_.substr(start, pos_ - start));
  }
  // A literal character; a space in the pattern is SkipSpace.
  bool Literal(char16_t c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // "%Nd": white space, a sign, then digits; the width counts the sign.
  std::optional<int> Int(int width) {
    SkipSpace();
    std::size_t p = pos_;
    int used = 0;
    bool negative = false;
    if (p < text_.size() && (text_[p] == u'-' || text_[p] == u'+')) {
      negative = text_[p] == u'-';
      ++p;
      ++used;
    }
    int value = 0;
    int digits = 0;
    while (p < text_.size() && used < width && text_[p] >= u'0' && text_[p] <= u'9') {
      value = value * 10 + (text_[p] - u'0');
      ++p;
      ++used;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    pos_ = p;
    return negative ? -value : value;
  }
  // "%f": white space, then the longest decimal number in the C locale.
  std::optional<float> Float() {
    SkipSpace();
    std::string ascii;
    for (std::size_t p = pos_; p < text_.size() && text_[p] < 0x80 && !IsSpace(text_[p]); ++p)
      ascii.push_back(static_cast<char>(text_[p]));
    const char* begin = ascii.data();
    if (!ascii.empty() && ascii[0] == '+') ++begin;
    float value = 0;
    const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
    if (error != std::errc() || end == begin) return std::nullopt;
    pos_ += static_cast<std::size_t>(end - ascii.data());
    return value;
  }

 private:
  std::u16string_view text_;
  std::size_t pos_ = 0;
};

// The tag, " # ", and what follows: the start of every line pattern.
bool ScanTagAndMark(Scanner& in, std::u16string& tag) {
  auto word = in.Word();
  if (!word) return false;
  tag = std::move(*word);
  in.SkipSpace();
  if (!in.Literal(u'#')) return false;
  return true;
}

// The fields of the last time line parsed.
struct LineTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970-01-01 00:00:00 of a local time, field by field (the
// platform's file time divided down: differences are whole seconds).
std::int64_t ToSeconds(int year, int month, int day, int hour, int minute, int second) {
  return platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
         std::int64_t{hour} * 3'600 + std::int64_t{minute} * 60 + second;
}

// "%6s # %f" on an energy line.
float EnergyOf(std::u16string_view line, std::u16string_view tag) {
  if (line.find(tag) == std::u16string_view::npos) return 0;
  Scanner in(line);
  std::u16string word;
  if (!ScanTagAndMark(in, word)) return 0;
  return in.Float().value_or(0.0f);
}

bool Is(std::u16string_view tag, std::u16string_view name) { return platform::EqualsNoCase(tag, name); }

// ---------------------------------------------------------------------------
// The pass over one day's lines.

class DayPass {
 public:
  DayPass(const ConsoleEventLines& table, const platform::LocalTime& now)
      : lines_(table.Lines), last_(table.LastLineIndex()), now_(now) {}

  DayEventSummary Run(const ConsoleEventLines& table) {
    // Preparation: the day of the first line decides whether this is today.
    if (last_ >= 0) ParseTime(lines_[0]);
    startTime_ = Now();
    isToday_ = time_.year == now_.year && time_.month == now_.month && time_.day == now_.day;
    DayEventSummary summary;
    summary.PwrconValue = EnergyOf(table.PwrconLine, u"Pwrcon");
    summary.PwrsavValue = EnergyOf(table.PwrsavLine, u"Pwrsav");

    bool firstLine = true;
    for (index_ = 0; index_ <= last_; ++index_) {
      ParseTime(lines_[static_cast<std::size_t>(index_)]);
      if (firstLine) {
        FirstLineRule();
        firstLine = false;
      }
      Checks();
    }
    Totals(summary);
    return summary;
  }

 private:
  // -- lines -----------------------------------------------------------------

  void ParseTime(std::u16string_view line) {
    Scanner in(line);
    if (!ScanTagAndMark(in, tag_)) return;
    int* const fields[] = {&time_.year, &time_.month, &time_.day, &time_.hour, &time_.minute, &time_.second};
    const int widths[] = {kYearDigits, kFieldDigits, kFieldDigits, kFieldDigits, kFieldDigits, kFieldDigits};
    const char16_t before[] = {0, u'/', u'/', 0, u':', u':'};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (before[i] != 0 && !in.Literal(before[i])) return;
      const auto value = in.Int(widths[i]);
      if (!value) return;
      *fields[i] = *value;
    }
  }

  struct DurationLine {
    std::u16string tag;
    int minutes = 0;
  };
  static DurationLine ParseDuration(std::u16string_view line) {
    DurationLine result;
    Scanner in(line);
    if (!ScanTagAndMark(in, result.tag)) return result;
    result.minutes = in.Int(kMinuteDigits).value_or(0);
    return result;
  }

  bool OnLastLine() const { return index_ >= last_; }
  // Moves to the next line and reads it as a time line; false (nothing read,
  // the index unmoved) past the last line.
  bool LookAheadTime() {
    if (index_ >= last_) return false;
    ++index_;
    ParseTime(lines_[static_cast<std::size_t>(index_)]);
    return true;
  }
  // Moves to the next line and gives its minutes when it is "Duratn"; past the
  // last line, or on another tag, none (the index stays on the line read).
  std::optional<std::int64_t> LookAheadDuration() {
    if (index_ >= last_) return std::nullopt;
    ++index_;
    const DurationLine line = ParseDuration(lines_[static_cast<std::size_t>(index_)]);
    if (!Is(line.tag, u"Duratn")) return std::nullopt;
    return std::int64_t{line.minutes} * 60;
  }

  // -- time ------------------------------------------------------------------

  std::int64_t Now() const { return ToSeconds(time_.year, time_.month, time_.day, time_.hour, time_.minute, time_.second); }
  std::int64_t DayStart() const { return ToSeconds(time_.year, time_.month, time_.day, 0, 0, 0); }
  std::int64_t DayEnd() const { return ToSeconds(time_.year, time_.month, time_.day, 23, 59, 59); }
  std::int64_t NowOnLineDay() const {
    return ToSeconds(time_.year, time_.month, time_.day, now_.hour, now_.minute, now_.second);
  }
  std::int64_t SecondsSinceDayStart() {
    startTime_ = DayStart();
    return Now() - startTime_;
  }
  std::int64_t SecondsToDayEnd() const { return DayEnd() - startTime_; }
  std::int64_t SecondsToNow() const { return std::max<std::int64_t>(0, NowOnLineDay() - startTime_); }
  // From StartTime to the end of the day, or to now when the day is today.
  std::int64_t ToTheEnd() const { return isToday_ ? SecondsToNow() : SecondsToDayEnd(); }

  // -- the states' seconds ---------------------------------------------------

  // One power state's seconds: all of them; those of the state entered upon
  // idle (the totals read them for stand-by, hibernation and power-off); and
  // those that ended inside the idle period still open, which the period's
  // own idle seconds leave out.
  struct StateSeconds {
    std::int64_t total = 0;
    std::int64_t uponIdle = 0;
    std::int64_t inIdle = 0;
  };

  // `d` seconds of a state entered upon idle; `inIdle` when it ended inside
  // the open idle period.
  static void AddUponIdle(StateSeconds& state, std::int64_t d, bool inIdle = false) {
    state.total += d;
    state.uponIdle += d;
    if (inIdle) state.inIdle += d;
  }

  // The state of the idle ladder that `tag` ends; none for any other tag.
  StateSeconds* IdleStateEndedBy(std::u16string_view tag) {
    if (Is(tag, u"SUptme")) return &off_;
    if (Is(tag, u"Detime")) return &dim_;
    if (Is(tag, u"Metime")) return &monitorOff_;
    if (Is(tag, u"Hetime")) return &hibernate_;
    return nullptr;
  }

  // -- idle periods ----------------------------------------------------------

  std::int64_t InIdle() const {
    return dim_.inIdle + monitorOff_.inIdle + standby_.inIdle + hibernate_.inIdle + off_.inIdle;
  }
  void ClearInIdle() {
    for (StateSeconds* state : {&dim_, &monitorOff_, &standby_, &hibernate_, &off_}) state->inIdle = 0;
    idleOpen_ = false;
  }
  void CloseIdlePeriod() {
    if (!idleOpen_) return;
    const std::int64_t p = Now() - idleStart_;
    histogram_.Add(p);
    idle_ += p - InIdle();
    ClearInIdle();
  }
  void CloseIdleAtDayEnd() {
    if (!idleOpen_) return;
    idle_ += DayEnd() - idleStart_ - InIdle();
    ClearInIdle();
  }
  void CloseIdleAtNow() {
    if (!idleOpen_) return;
    const std::int64_t p = NowOnLineDay() - idleStart_;
    if (p > 0) idle_ += p - InIdle();
    ClearInIdle();
  }

  // -- the rules -------------------------------------------------------------

  // The state that ran since midnight, ended by the first line.
  void FirstLineRule() {
    if (Is(tag_, u"QUptme") || Is(tag_, u"QAgtme")) {
      off_.total += SecondsSinceDayStart();
    } else if (StateSeconds* state = IdleStateEndedBy(tag_)) {
      const std::int64_t s = SecondsSinceDayStart();
      AddUponIdle(*state, s);
      histogram_.Add(s);
    } else if (Is(tag_, u"QHetme")) {
      hibernate_.total += SecondsSinceDayStart();
    } else if (Is(tag_, u"Qetime")) {
      standby_.total += SecondsSinceDayStart();
    } else if (Is(tag_, u"Ietime")) {
      const std::int64_t s = SecondsSinceDayStart();
      idle_ += s;
      histogram_.Add(s);
    } else if (Is(tag_, u"Setime")) {
      // A stand-by that began yesterday: its planned stand-by time, then the
      // minutes from its start to yesterday's end.
      const std::int64_t s = SecondsSinceDayStart();
      const auto dur1 = LookAheadDuration();
      if (!dur1) return;
      const auto dur2 = LookAheadDuration();
      if (!dur2) return;
      if (*dur1 <= 0) {
        AddUponIdle(standby_, s);
      } else if (*dur1 < *dur2) {
        AddUponIdle(hibernate_, s);
      } else {
        const std::int64_t p = std::min(*dur1 - *dur2, s);
        AddUponIdle(standby_, p);
        AddUponIdle(hibernate_, s - p);
      }
      histogram_.Add(s);
    }
  }

  void Checks() {
    if (Is(tag_, u"Istime")) {
      startTime_ = Now();
      idleStart_ = startTime_;
      idleOpen_ = true;
      if (OnLastLine()) {
        const std::int64_t d = ToTheEnd();
        if (isToday_)
          CloseIdleAtNow();
        else
          CloseIdleAtDayEnd();
        histogram_.Add(d + 1);
      }
    }
    if (Is(tag_, u"Ietime")) CloseIdlePeriod();
    // One line may pass several rules: a rule that reads ahead leaves the
    // next line's tag for the rules after it.
    if (Is(tag_, u"Dstime")) IdleLadderState(u"Detime", dim_);
    if (Is(tag_, u"Mstime")) IdleLadderState(u"Metime", monitorOff_);
    if (Is(tag_, u"Qstime")) RequestedState({u"Qetime"}, standby_);
    if (Is(tag_, u"Sbtime")) StandbyRule();
    if (Is(tag_, u"Hstime")) IdleLadderState(u"Hetime", hibernate_);
    if (Is(tag_, u"Qhtime")) RequestedState({u"QHetme"}, hibernate_);
    if (Is(tag_, u"Qptime")) RequestedState({u"QUptme", u"QAgtme"}, off_);
    if (Is(tag_, u"Sdtime")) IdleLadderState(u"SUptme", off_);
  }

  // Dim, monitor off, hibernation and shut-down upon idle: inside an idle
  // period, which the last line closes.
  void IdleLadderState(std::u16string_view endTag, StateSeconds& state) {
    startTime_ = Now();
    if (OnLastLine()) {
      CloseIdlePeriod();
      const std::int64_t d = ToTheEnd();
      AddUponIdle(state, d + 1);
      histogram_.Add(d + 1);
      return;
    }
    LookAheadTime();
    if (Is(tag_, endTag)) AddUponIdle(state, Now() - startTime_, true);
  }

  // Stand-by, hibernation and power-off for other causes.
  void RequestedState(std::initializer_list<std::u16string_view> endTags, StateSeconds& state) {
    startTime_ = Now();
    if (OnLastLine()) {
      state.total += ToTheEnd() + 1;
      return;
    }
    LookAheadTime();
    if (std::any_of(endTags.begin(), endTags.end(), [&](std::u16string_view end) { return Is(tag_, end); }))
      state.total += Now() - startTime_;
  }

  // Stand-by upon idle, which turns into hibernation after its planned time.
  void StandbyRule() {
    startTime_ = Now();
    const auto dur1 = LookAheadDuration();
    if (!dur1) return;
    if (!OnLastLine()) {
      LookAheadTime();
      if (Is(tag_, u"Setime")) {
        const std::int64_t d = Now() - startTime_;
        if (0 < *dur1 && *dur1 <= d) {
          AddUponIdle(standby_, *dur1, true);
          AddUponIdle(hibernate_, d - *dur1, true);
        } else {
          AddUponIdle(standby_, d, true);
        }
      }
      // The end's two "Duratn" lines are skipped whatever the line was.
      if (LookAheadDuration()) LookAheadDuration();
      return;
    }
    // The stand-by runs to the end of the day.
    CloseIdlePeriod();
    histogram_.Add(dim_.inIdle + monitorOff_.inIdle);
    const std::int64_t d = ToTheEnd();
    if (0 < *dur1 && *dur1 <= d) {
      AddUponIdle(standby_, *dur1);
      AddUponIdle(hibernate_, d - *dur1 + 1);
    } else {
      AddUponIdle(standby_, d + 1);
    }
    histogram_.Add(d + 1);
  }

  // -- totals ----------------------------------------------------------------

  void Totals(DayEventSummary& summary) const {
    // The seconds of the day covered: up to now when StartTime lies today.
    const std::int64_t startDay = startTime_ >= 0 ? startTime_ / kSecondsPerDay
                                                  : (startTime_ - kSecondsPerDay + 1) / kSecondsPerDay;
    const bool today = startDay == platform::DaysFromCivil(now_.year, now_.month, now_.day);
    const std::int64_t e =
        today ? std::int64_t{now_.hour} * 3'600 + std::int64_t{now_.minute} * 60 + now_.second : kSecondsPerDay;
    const std::int64_t dim = dim_.total, monitorOff = monitorOff_.total, standby = standby_.total;
    const std::int64_t hibernate = hibernate_.total, off = off_.total;
    const std::int64_t active = e - idle_ - standby - hibernate - monitorOff - dim - off;
    auto& v = summary.durations;
    v[kPoweredOn] = e - hibernate - off;
    v[kOffAndHibernate] = hibernate + off;
    v[kActive] = active;
    v[kInactive] = idle_ + standby + monitorOff + dim;
    v[kIdle] = idle_;
    v[kActiveAgain] = active;
    v[kDim] = dim;
    v[kMonitorOff] = monitorOff;
    v[kStandby] = standby;
    v[kHibernate] = hibernate;
    v[kOff] = off;
    v[kOffUponIdle] = off_.uponIdle;
    v[kHibernateUponIdle] = hibernate_.uponIdle;
    v[kStandbyUponIdle] = standby_.uponIdle;
    summary.histogram = histogram_;
  }

  const std::vector<std::u16string>& lines_;
  const std::ptrdiff_t last_;
  const platform::LocalTime now_;
  std::ptrdiff_t index_ = 0;

  std::u16string tag_;
  LineTime time_;
  std::int64_t startTime_ = 0;
  std::int64_t idleStart_ = 0;
  bool idleOpen_ = false;
  bool isToday_ = false;

  std::int64_t idle_ = 0;
  StateSeconds dim_, monitorOff_, standby_, hibernate_, off_;
  IdleHistogram histogram_;
};

}  // namespace

std::size_t IdleBucketOf(std::int64_t seconds) {
  std::size_t bucket = 0;
  while (bucket < kIdleBucketBounds.size() && seconds > kIdleBucketBounds[bucket]) ++bucket;
  return bucket;
}

void IdleHistogram::Add(std::int64_t value) {
  if (value <= 0) return;
  const std::size_t bucket = IdleBucketOf(value);
  ++counts[bucket];
  seconds[bucket] += value;
  total += value;
}

EventLinesLoad LoadEventLines(std::u16string_view reply, ConsoleEventLines& table) {
  table.Clear();
  const auto doc = LoadReply(reply);
  if (!doc) return EventLinesLoad::kUnreadable;
  const bool failure = reply.find(u"Failure") != std::u16string_view::npos;
  // A success reply without its record of lines is not an empty day.
  if (!failure && Selected(*doc, "//details").empty()) return EventLinesLoad::kUnreadable;
  const auto nodes = Selected(*doc, failure ? "//response/*" : "//details/*");
  table.Lines.reserve(nodes.size());
  for (const XmlNode& node : nodes) table.Lines.push_back(Cut(NodeText16(node), kEventLineChars));
  // The energy lines are the reply's last two nodes, whatever the table keeps.
  const std::size_t n = table.Lines.size();
  if (n >= 2) table.PwrconLine = table.Lines[n - 2];
  if (n >= 1) table.PwrsavLine = table.Lines[n - 1];
  if (table.PwrsavLine.find(u"Pwrsav") != std::u16string::npos) table.Lines.resize(n >= 2 ? n - 2 : 0);
  if (failure) {
    const bool failed = table.Lines.size() > 1 && platform::EqualsNoCase(table.Lines[1], u"Failure");
    return failed ? EventLinesLoad::kFailureReply : EventLinesLoad::kUnreadable;
  }
  return EventLinesLoad::kLoaded;
}

DayEventSummary AnalyseEventLines(const ConsoleEventLines& table, const platform::LocalTime& now) {
  return DayPass(table, now).Run(table);
}

DayParseStatus EvDurGraphParse(std::u16string_view reply, const platform::LocalTime& now, ConsoleEventLines& table,
                               DayEventSummary& summary) {
  switch (LoadEventLines(reply, table)) {
    case EventLinesLoad::kFailureReply:
      return DayParseStatus::kFailureReply;
    case EventLinesLoad::kUnreadable:
      return DayParseStatus::kUnreadable;
    case EventLinesLoad::kLoaded:
      break;
  }
  summary = AnalyseEventLines(table, now);
  return DayParseStatus::kAnalysed;
}

}  // namespace zlv::console
