// The parts of the soak run that judge what the suite left behind: the
// scripted working day, the day files' summary, the process figures read
// from /proc, and the figures of the answered requests. Kept apart from the
// driver so that they can be tested on small texts.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// ---------------------------------------------------------------------------
// The scripted working day (minutes after local midnight)

inline constexpr int kLogonMinute = 8 * 60;
inline constexpr int kLogoffMinute = 17 * 60 + 30;
inline constexpr int kSavingsReportMinute = 9 * 60;

// The weekly shutdown: the console sets the job up on the first morning; it
// shuts the machine down after the user has logged off, before the evening's
// stand-by (30 idle minutes after the log-off). The machine is powered on
// again the next morning before the user comes in, or after the run's last
// day shortly after midnight.
inline constexpr int kJobSetupMinute = 8 * 60 + 30;
inline constexpr int kPowerOffMinute = 17 * 60 + 50;
inline constexpr int kPowerOnMinute = 7 * 60;
inline constexpr int kLastPowerOnMinute = 30;

// An idle spell: no input from `begin` up to `end`.
struct IdleSpell {
  int begin;
  int end;
};

// Long enough to reach dim (5 minutes) and monitor off (10 minutes) of the
// shipped scheme, and short of its stand-by (30 minutes).
inline constexpr IdleSpell kIdleSpells[] = {{10 * 60 + 30, 10 * 60 + 50}, {12 * 60, 12 * 60 + 25}, {15 * 60, 15 * 60 + 15}};

// Where the machine has power actions the lunch break runs on to this minute,
// past the scheme's stand-by (30 minutes).
inline constexpr int kLongLunchEnd = 12 * 60 + 45;

enum class SessionPhase { kLoggedOff, kActive, kIdle };

// What the scripted user does at `minute` of a day (`longLunch`: the lunch
// break reaches stand-by).
SessionPhase PhaseAt(int minute, bool longLunch = false);

// ---------------------------------------------------------------------------
// Day files

struct DaySummary {
  int pwrconLines = 0;
  int pwrsavLines = 0;
  double consumed = 0;  // of the last "Pwrcon" line
  double saved = 0;     // of the last "Pwrsav" line
  std::map<std::string, int> tags;  // every other "<tag> # ..." line, counted
};

// Reads an events file's text ("\r\n" or "\n" line ends).
DaySummary SummariseDayFile(std::string_view text);

// What the scripted session must have left in the day file of one date.
struct DayExpectation {
  bool closed = true;     // the day ended within the run: exactly one Pwrcon and one Pwrsav line
  int idleSpells = 0;     // spells of the session that reached dim and monitor off
  // The machine has power actions: the long lunch break suspends it at least
  // once, and after a resume the phases may open again.
  bool powerActions = false;
  int shutdowns = 0;       // the scheduled shutdowns of the day: each one "Qptime"
  bool poweredOn = false;  // the machine was started this day: it came up ("QUptme")
};

// The failures of one day file, each a line of text; none when it matches.
std::vector<std::string> CheckDay(const DaySummary& day, const DayExpectation& expected);

// The power levels of the run's day files, their texts in date order: each
// start tag ("Dstime", "Mstime", "Sbtime", "Hstime", "Qstime", "Qhtime") is
// closed by its own end tag ("Detime", "Metime", "Setime", "Hetime",
// "Qetime", "QHetme") before another level starts, and an end tag that
// closes nothing is a failure; but for the "Qetime" that a day file opens
// with when the agent ran into the day (after the ends of what was still in
// effect at midnight). The last level may still be open when the run stops.
std::vector<std::string> CheckPowerLevelPairs(const std::vector<std::string>& dayFiles);

// ---------------------------------------------------------------------------
// Lifetime totals (conf\PersistedTotals.xml)

struct Totals {
  double saved = 0;
  double consumed = 0;
};

// Reads LifetimeSaved and LifetimeConsumed; none when the text holds neither.
std::optional<Totals> ParseTotals(std::string_view xml);

// What a closed day brings to the totals, kWh: its processor energy as its
// file's energy lines give it, and what its power states saved against a
// machine left on, with the energy of its stand-by, hibernate and shutdown
// periods on such a machine (the day's analysis).
struct ClosedDay {
  double consumed = 0;     // "Pwrcon", to 3 places
  double saved = 0;        // "Pwrsav", to 3 places
  double statesSaved = 0;  // saved by the power states
  double offBaseline = 0;  // the stand-by, hibernate and shutdown periods, left on
};

// The totals after `day`'s close:
//   saved    += Pwrsav + states' saving
//   consumed += (Pwrsav + (off baseline + Pwrcon)) - states' saving
// where a day's term below 0 adds nothing and a total below 0 starts from 0.
Totals TotalsAfterClose(const Totals& before, const ClosedDay& day);

// A day's close grew the totals from `before` to `after` by exactly what
// TotalsAfterClose says: within the rounding of the day's energy lines (3
// places; "Pwrsav" counts in both totals, "Pwrcon" in the consumed one) and a
// few units in the float totals' last place. A day counted twice, one left
// out and one counted with a term too many or too few all fail.
std::vector<std::string> CheckDayIncrement(const Totals& before, const Totals& after, const ClosedDay& day);

// ---------------------------------------------------------------------------
// Processes

struct ProcessFigures {
  long rssKb = 0;
  int threads = 0;
  int descriptors = 0;
};

// VmRSS and Threads of a /proc/<pid>/status text; none when either is missing.
std::optional<ProcessFigures> ParseStatus(std::string_view status);

// Failures when `end` has grown against `start`: more threads or
// descriptors, or (when `rssTolerance` is set) an RSS above start by more
// than that fraction.
std::vector<std::string> CheckGrowth(std::string_view program, const ProcessFigures& start,
                                     const ProcessFigures& end, std::optional<double> rssTolerance);

// ---------------------------------------------------------------------------
// Logs and requests

// The lines of a log text that hold "Error" and match none of `allowed`
// (substrings).
std::vector<std::string> UnexpectedErrorLines(std::string_view text, const std::vector<std::string>& allowed);

// The p-th quantile (0..1) of `values` by the nearest-rank rule; 0 for none.
double Quantile(std::vector<double> values, double p);

}  // namespace soak
