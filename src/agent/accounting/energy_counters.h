// The running day's processor energy: two power samples five minutes apart,
// booked as ten minutes of energy into the day's counters, and the file
// conf\ZLVSaving.txt that keeps what was already saved of the day across
// restarts. Today's total is always the counters plus the file.
//
// ZLVSaving.txt, 8-bit text written as on Windows:
//   "<consumed kWh, %f>\r\n<saved kWh, %f>"   (no line end after the second)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agent/settings/power_cal_settings.h"
#include "common/live_record.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kSavingFile = "conf\\ZLVSaving.txt";

// Two samples five minutes apart stand for ten minutes (0.1667 h); one
// pending sample at a system shutdown stands for five (0.0834 h).
inline constexpr double kSamplePairHours = 0.1667;
inline constexpr double kPendingSampleHours = 0.0834;
inline constexpr double kWattsPerKilowatt = 1000.0;

// The reader of ZLVSaving.txt looks at this many lines of at most 59 bytes
// (a 60-byte line buffer: a longer line counts as several).
inline constexpr std::size_t kSavingFileLines = 3;
inline constexpr std::size_t kSavingLineBuffer = 60;

// ---------------------------------------------------------------------------
// Records

struct EnergyCounters {
  // [0] and [1]: power drawn at the last two samples (W); [2] and [3]: power
  // saved at the same samples.
  std::array<float, 4> Samples{};
  float DayConsumed = 0;  // kWh since the last save to ZLVSaving.txt
  float DaySaved = 0;     // kWh since the last save
};

// An amount of processor energy, kWh.
struct DayEnergy {
  float consumed = 0;
  float saved = 0;
};

struct EnergyState {
  // Samples are written only by the main loop; the day's counters also by
  // the day close and the save, which take them whole (Update).
  LiveRecord<EnergyCounters> Counters;
  // The index the next sampling cycle writes: 0 or 1, in turn.
  std::atomic<std::int32_t> NextSampleIndex{0};
  // Set when a day was closed; the savings report clears it once it has
  // been delivered.
  std::atomic<std::int32_t> SavingsReportDue{0};
};

EnergyState& TheEnergyState();
// Back to the values of a fresh process (tests, and a simulated restart).
void ResetEnergyState();

// ---------------------------------------------------------------------------
// Pure functions

// A sample worth counting: a finite number of 0 or more.
bool IsCountableSample(float watts);

// Books a sample pair: consumed and saved kWh = the mean of the two samples
// x 0.1667 h; added to the day's counters only when both are finite and
// greater than 0 (when either is not, neither is added: a pair at the
// maximum clock or at 0 % load saved nothing and books nothing). The four
// samples become 0 either way. True when the pair was added.
bool BookSamplePair(EnergyCounters& counters);

// Books the pending samples at a system shutdown: each sample x 0.0834 h,
// only the countable ones. The four samples become 0.
void BookPendingSamples(EnergyCounters& counters);

// The two values of a ZLVSaving.txt text: the numbers that start its first
// and second line; a missing line, or one that holds no finite number, gives
// 0. CR LF and LF line ends alike.
DayEnergy ParseSavingText(std::string_view text);
// The text written to ZLVSaving.txt for `energy`.
std::string FormatSavingText(const DayEnergy& energy);

// ---------------------------------------------------------------------------
// Routines

std::filesystem::path SavingFilePath();
// The two values of ZLVSaving.txt; 0 and 0 when there is no file.
DayEnergy ReadSavingFile();
// Writes ZLVSaving.txt whole. False when it cannot; the old file then stays.
bool WriteSavingFile(const DayEnergy& energy);

// Adds the values of ZLVSaving.txt to the given counters' DayConsumed and
// DaySaved. Readers of the day's total pass a copy of the shared counters.
void GettingPowerdetailsFromFile(EnergyCounters& counters);

// The power now into Samples[index] (drawn) and Samples[index + 2] (saved).
// `index` is 0 or 1; any other value writes nothing.
void CalculatePowerConsumed(const PowerCalSettings& figures, EnergyCounters& counters, int index);

// The sampling cycle of the main loop, every fifth pass: samples the power
// into the next index with the live figures (CalculatePowerConsumed), and
// after the second sample of a pair books the pair into the day's counters.
void RunEnergySampling();

// At a system shutdown, before GettingEstimatedPowerInformation(1): books the
// pending samples into the day's counters.
void AddPendingSamplesAtShutdown();

// Today's processor energy so far: the shared counters plus ZLVSaving.txt,
// taken together under LogLock. Nothing shared is changed.
DayEnergy TodaysProcessorEnergy();

// Clears all six fields of the shared counters (start-up).
void ClearEnergyCounters();

}  // namespace zlv
