#include "agent/accounting/energy_counters.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

#include "agent/accounting/power_model.h"
#include "agent/base/agent_log.h"
#include "common/install_path.h"
#include "platform/file_replace.h"

namespace zlv {
namespace {

float HoursOfEnergy(float watts, double hours) {
  return static_cast<float>(static_cast<double>(watts) / kWattsPerKilowatt * hours);
}

float CountableOrZero(double value) {
  const auto f = static_cast<float>(value);
  return std::isfinite(value) && std::isfinite(f) ? f : 0.0f;
}

}  // namespace

EnergyState& TheEnergyState() {
  static EnergyState state;
  return state;
}

void ResetEnergyState() {
  EnergyState& s = TheEnergyState();
  s.Counters.Clear();
  s.NextSampleIndex = 0;
  s.SavingsReportDue = 0;
}

bool IsCountableSample(float watts) { return std::isfinite(watts) && watts >= 0.0f; }

bool BookSamplePair(EnergyCounters& counters) {
  auto& s = counters.Samples;
  const auto consumed = static_cast<float>((static_cast<double>(s[0]) + s[1]) / 2.0 / kWattsPerKilowatt *
                                           kSamplePairHours);
  const auto saved = static_cast<float>((static_cast<double>(s[2]) + s[3]) / 2.0 / kWattsPerKilowatt *
                                        kSamplePairHours);
  s.fill(0.0f);
  // The day's counters hold only pairs that saved: a pair books both amounts
  // or neither. A processor at its maximum clock, or at 0 % load, saves
  // nothing and so books nothing; an unreadable clock gives no number and an
  // unreadable load 0 %, so a sample nobody measured books nothing either.
  if (!(std::isfinite(consumed) && std::isfinite(saved) && consumed > 0.0f && saved > 0.0f)) return false;
  counters.DayConsumed += consumed;
  counters.DaySaved += saved;
  return true;
}

void BookPendingSamples(EnergyCounters& counters) {
  auto& s = counters.Samples;
  for (int i = 0; i < 2; ++i) {
    if (IsCountableSample(s[i])) counters.DayConsumed += HoursOfEnergy(s[i], kPendingSampleHours);
    if (IsCountableSample(s[i + 2])) counters.DaySaved += HoursOfEnergy(s[i + 2], kPendingSampleHours);
  }
  s.fill(0.0f);
}

DayEnergy ParseSavingText(std::string_view text) {
  // Text mode: a CR before a line feed is not part of the line.
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain.push_back(text[i]);

  // Lines as a 60-byte line buffer reads them: at most 59 bytes each.
  std::array<std::string, kSavingFileLines> lines;
  std::size_t at = 0;
  for (std::string& line : lines) {
    if (at >= plain.size()) break;
    const std::size_t end = plain.find('\n', at);
    const std::size_t length = std::min(end == std::string::npos ? plain.size() - at : end - at + 1,
                                        kSavingLineBuffer - 1);
    line = plain.substr(at, length);
    at += length;
  }
  return {CountableOrZero(platform::ParseDouble(lines[0])), CountableOrZero(platform::ParseDouble(lines[1]))};
}

std::string FormatSavingText(const DayEnergy& energy) {
  return platform::FormatC("%f\r\n%f", static_cast<double>(energy.consumed), static_cast<double>(energy.saved));
}

std::filesystem::path SavingFilePath() { return InstallFile(kSavingFile); }

DayEnergy ReadSavingFile() {
  // Only the first lines matter: a read of a few hundred bytes holds them.
  // Anything that is not a readable file (a folder in its place) counts as
  // no file.
  const int fd = ::open(SavingFilePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, kSavingFileLines * kSavingLineBuffer> buffer{};
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  return ParseSavingText(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

bool WriteSavingFile(const DayEnergy& energy) {
  return platform::ReplaceFileWhole(SavingFilePath(), FormatSavingText(energy)).ok();
}

void GettingPowerdetailsFromFile(EnergyCounters& counters) {
  const DayEnergy file = ReadSavingFile();
  counters.DayConsumed += file.consumed;
  counters.DaySaved += file.saved;
}

void CalculatePowerConsumed(const PowerCalSettings& figures, EnergyCounters& counters, int index) {
  if (index != 0 && index != 1) return;
  const PowerSample sample = MeasurePowerNow(figures);
  counters.Samples[static_cast<std::size_t>(index)] = sample.consumed;
  counters.Samples[static_cast<std::size_t>(index) + 2] = sample.saved;
}

void RunEnergySampling() {
  EnergyState& state = TheEnergyState();
  const int index = state.NextSampleIndex.load() == 0 ? 0 : 1;
  const PowerCalSettings figures = LivePowerCalSettings().Get();
  // Measured into a record of its own before the counters are locked: reading
  // the clock speed takes seconds, and the day close must not wait for it.
  EnergyCounters measured;
  CalculatePowerConsumed(figures, measured, index);
  const auto drawn = static_cast<std::size_t>(index);
  state.Counters.Update([&](EnergyCounters& counters) {
    counters.Samples[drawn] = measured.Samples[drawn];
    counters.Samples[drawn + 2] = measured.Samples[drawn + 2];
    if (index == 1) BookSamplePair(counters);
  });
  state.NextSampleIndex = 1 - index;
}

void AddPendingSamplesAtShutdown() {
  TheEnergyState().Counters.Update([](EnergyCounters& counters) { BookPendingSamples(counters); });
}

DayEnergy TodaysProcessorEnergy() {
  // The save moves the counters into the file under LogLock; holding it
  // here sees either both before or both after, never one amount twice.
  std::lock_guard lock(LogLock());
  EnergyCounters counters = TheEnergyState().Counters.Get();
  GettingPowerdetailsFromFile(counters);
  return {counters.DayConsumed, counters.DaySaved};
}

void ClearEnergyCounters() { TheEnergyState().Counters.Clear(); }

}  // namespace zlv
