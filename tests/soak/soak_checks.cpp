#include "soak/soak_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace soak {
namespace {

// One line of a day file is at most 3 decimals away from the amount booked.
constexpr double kLineRounding = 0.0005;

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string Format(const char* format, double a, double b) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

// The number after "<key>" in a /proc status text.
std::optional<long> StatusValue(std::string_view status, std::string_view key) {
  for (std::string_view line : Lines(status)) {
    if (line.substr(0, key.size()) != key) continue;
    const std::string rest(line.substr(key.size()));
    char* end = nullptr;
    const long value = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string XmlValue(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return {};
  const std::size_t from = begin + open.size();
  const std::size_t end = xml.find('<', from);
  if (end == std::string_view::npos) return {};
  return std::string(xml.substr(from, end - from));
}

}  // namespace

SessionPhase PhaseAt(int minute, bool longLunch) {
  if (minute < kLogonMinute || minute >= kLogoffMinute) return SessionPhase::kLoggedOff;
  for (const IdleSpell& spell : kIdleSpells) {
    const int end = longLunch && spell.begin == 12 * 60 ? kLongLunchEnd : spell.end;
    if (minute >= spell.begin && minute < end) return SessionPhase::kIdle;
  }
  return SessionPhase::kActive;
}

DaySummary SummariseDayFile(std::string_view text) {
  DaySummary day;
  for (std::string_view line : Lines(text)) {
    const std::size_t mark = line.find(" # ");
    if (mark == std::string_view::npos || mark == 0) continue;
    const std::string tag(line.substr(0, mark));
    const std::string value(line.substr(mark + 3));
    if (tag == "Pwrcon") {
      ++day.pwrconLines;
      day.consumed = std::strtod(value.c_str(), nullptr);
    } else if (tag == "Pwrsav") {
      ++day.pwrsavLines;
      day.saved = std::strtod(value.c_str(), nullptr);
    } else {
      ++day.tags[tag];
    }
  }
  return day;
}

std::vector<std::string> CheckDay(const DaySummary& day, const DayExpectation& expected) {
  std::vector<std::string> failures;
  const int closes = expected.closed ? 1 : 0;
  if (day.pwrconLines != closes || day.pwrsavLines != closes) {
    failures.push_back("closed " + std::to_string(day.pwrconLines) + " times (Pwrcon), " +
                       std::to_string(day.pwrsavLines) + " (Pwrsav); expected " + std::to_string(closes));
  }
  const auto count = [&](const char* tag) {
    const auto found = day.tags.find(tag);
    return found == day.tags.end() ? 0 : found->second;
  };
  // Each idle spell opens an idle phase, dims the display, turns the monitor
  // off, and ends with the user's input; nothing else opens a phase.
  for (const char* tag : {"Istime", "Dstime", "Detime", "Mstime", "Metime", "Ietime"}) {
    const bool wrong = expected.powerActions ? count(tag) < expected.idleSpells : count(tag) != expected.idleSpells;
    if (wrong) {
      failures.push_back(std::string(tag) + " " + std::to_string(count(tag)) + " times; the session had " +
                         std::to_string(expected.idleSpells) + " idle spells");
    }
  }
  if (expected.powerActions) {
    // A stand-by of the evening ends after midnight: the ends are counted over the run.
    if (expected.idleSpells > 0 && count("Sbtime") < 1) failures.push_back("no stand-by in the long lunch break");
  }
  // Each scheduled shutdown is booked once, and a day the machine was started
  // on records that it came up.
  if (count("Qptime") != expected.shutdowns) {
    failures.push_back("Qptime " + std::to_string(count("Qptime")) + " times; the machine was shut down " +
                       std::to_string(expected.shutdowns) + " times");
  }
  if (expected.poweredOn && count("QUptme") < 1) failures.push_back("no QUptme on the day the machine was started");
  // Nothing the scripted session never does: no hibernate, no idle shutdown
  // (and without power actions no stand-by).
  std::vector<const char*> never = {"Qhtime", "Sdtime"};
  if (!expected.powerActions) never.insert(never.end(), {"Sbtime", "Qstime"});
  for (const char* tag : never) {
    if (count(tag) != 0) failures.push_back(std::string(tag) + " " + std::to_string(count(tag)) + " times, expected none");
  }
  return failures;
}

std::vector<std::string> CheckPowerLevelPairs(const std::vector<std::string>& dayFiles) {
  static const std::map<std::string, std::string> kEndOf = {{"Dstime", "Detime"}, {"Mstime", "Metime"},
                                                            {"Sbtime", "Setime"}, {"Hstime", "Hetime"},
                                                            {"Qstime", "Qetime"}, {"Qhtime", "QHetme"}};
  // The lines a day file opens with: the ends of the levels and of the idle
  // phase still in effect at midnight, closed in the new file, then one mark
  // of how the day began. "QUptme", "QAgtme" and "SUptme" mark a start; a
  // "Qetime" that closes nothing marks a day the agent ran into (the machine
  // up, or asleep, across midnight), and the day analysis counts it nowhere.
  constexpr std::string_view kRanIntoDay = "Qetime";
  std::vector<std::string> failures;
  std::string open;  // the start tag of the level in effect; empty: none
  for (std::size_t file = 0; file < dayFiles.size(); ++file) {
    bool opening = true;  // still among the lines the day opens with
    for (std::string_view line : Lines(dayFiles[file])) {
      const std::size_t mark = line.find(" # ");
      if (mark == std::string_view::npos || mark == 0) continue;
      const std::string tag(line.substr(0, mark));
      const std::string where = "day file " + std::to_string(file + 1) + ": ";
      if (kEndOf.count(tag) != 0) {
        opening = false;
        if (!open.empty()) failures.push_back(where + tag + " while " + open + " was not closed");
        open = tag;
        continue;
      }
      bool endTag = false;
      for (const auto& [start, end] : kEndOf) {
        if (tag != end) continue;
        endTag = true;
        if (open == start) {
          open.clear();
        } else if (opening && open.empty() && tag == kRanIntoDay) {
          opening = false;  // the day's mark
        } else {
          failures.push_back(where + tag + " closes " + (open.empty() ? "no level" : open));
          open.clear();
        }
      }
      // The idle phase's end and the stand-by's two counts belong to the
      // opening's level ends; anything else ends the opening.
      if (!endTag && tag != "Ietime" && tag != "Duratn") opening = false;
    }
  }
  return failures;
}

std::optional<Totals> ParseTotals(std::string_view xml) {
  const std::string saved = XmlValue(xml, "LifetimeSaved");
  const std::string consumed = XmlValue(xml, "LifetimeConsumed");
  if (saved.empty() || consumed.empty()) return std::nullopt;
  return Totals{std::strtod(saved.c_str(), nullptr), std::strtod(consumed.c_str(), nullptr)};
}

Totals TotalsAfterClose(const Totals& before, const ClosedDay& day) {
  const double savedTerm = day.saved + day.statesSaved;
  const double consumedTerm = (day.saved + (day.offBaseline + day.consumed)) - day.statesSaved;
  return {std::max(0.0, savedTerm) + std::max(0.0, before.saved),
          std::max(0.0, consumedTerm) + std::max(0.0, before.consumed)};
}

std::vector<std::string> CheckDayIncrement(const Totals& before, const Totals& after, const ClosedDay& day) {
  std::vector<std::string> failures;
  const Totals expected = TotalsAfterClose(before, day);
  // The totals are floats: a few units in their last place besides the
  // rounding of the lines each total holds.
  const double floats = 1e-6 * std::max({std::fabs(after.saved), std::fabs(after.consumed), 1.0});
  const auto check = [&](const char* total, double was, double is, double expect, int lines) {
    if (std::fabs(is - expect) <= lines * kLineRounding + floats) return;
    failures.push_back(std::string(total) + Format(" total grew by %.4f, the day brings %.4f", is - was, expect - was));
  };
  check("saved", before.saved, after.saved, expected.saved, 1);
  check("consumed", before.consumed, after.consumed, expected.consumed, 2);
  return failures;
}

std::optional<ProcessFigures> ParseStatus(std::string_view status) {
  const auto rss = StatusValue(status, "VmRSS:");
  const auto threads = StatusValue(status, "Threads:");
  if (!rss || !threads) return std::nullopt;
  ProcessFigures figures;
  figures.rssKb = *rss;
  figures.threads = static_cast<int>(*threads);
  return figures;
}

std::vector<std::string> CheckGrowth(std::string_view program, const ProcessFigures& start,
                                     const ProcessFigures& end, std::optional<double> rssTolerance) {
  std::vector<std::string> failures;
  const std::string name(program);
  if (end.threads > start.threads)
    failures.push_back(name + ": threads grew from " + std::to_string(start.threads) + " to " +
                       std::to_string(end.threads));
  if (end.descriptors > start.descriptors)
    failures.push_back(name + ": descriptors grew from " + std::to_string(start.descriptors) + " to " +
                       std::to_string(end.descriptors));
  if (rssTolerance && static_cast<double>(end.rssKb) > static_cast<double>(start.rssKb) * (1.0 + *rssTolerance))
    failures.push_back(name + ": RSS grew from " + std::to_string(start.rssKb) + " kB to " +
                       std::to_string(end.rssKb) + " kB");
  return failures;
}

std::vector<std::string> UnexpectedErrorLines(std::string_view text, const std::vector<std::string>& allowed) {
  std::vector<std::string> found;
  for (std::string_view line : Lines(text)) {
    if (line.find("Error") == std::string_view::npos) continue;
    const bool known = std::any_of(allowed.begin(), allowed.end(),
                                   [&](const std::string& a) { return line.find(a) != std::string_view::npos; });
    if (!known) found.emplace_back(line);
  }
  return found;
}

double Quantile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(p * static_cast<double>(values.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace soak
