// Cost of the day-file analysis: one day file of 10,000 lines (the table's
// limit) read, measured and turned into savings, and a year of ordinary
// day files analysed one after another as a console's date view does.
// Reported: lines per second, and the bytes the line table holds and the
// peak resident size of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/accounting/day_analysis.h"
#include "agent/base/agent_log.h"
#include "agent/base/day_files.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// One event line as the day-file writer writes it ("\r\n" before each).
std::string Line(const char* tag, const platform::LocalTime& t) {
  return "\r\n" + std::string(tag) + " # " + zlv::EventStamp(t);
}

// A plausible day: the agent starts, then idle phases with dim, monitor off
// and now and then an idle stand-by, until `lines` lines are written.
std::string MakeDay(int year, int month, int day, std::size_t lines, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  std::int64_t at = platform::ToFileTime({static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month), 0,
                                          static_cast<std::uint16_t>(day), 7, 30, 0, 0});
  const auto step = [&](int maxSeconds) {
    at += static_cast<std::int64_t>(1 + random() % static_cast<std::uint32_t>(maxSeconds)) *
          platform::kFileTimePerSecond;
    return platform::FromFileTime(at);
  };
  text += Line("QAgtme", platform::FromFileTime(at));
  std::size_t count = 1;
  // Each cycle takes at most about 3 minutes so that 10,000 lines fit a day.
  while (count + 8 <= lines) {
    text += Line("Istime", step(20));
    text += Line("Dstime", step(10));
    text += Line("Detime", step(30));
    text += Line("Mstime", step(10));
    if (random() % 4 == 0) {
      text += Line("Metime", step(30));
      text += Line("Sbtime", step(10));
      text += "\r\nDuratn # 30";
      text += Line("Setime", step(30));
      text += "\r\nDuratn # 30\r\nDuratn # 600";
      count += 10;
    } else {
      text += Line("Metime", step(30));
      count += 6;
    }
    text += Line("Ietime", step(5));
  }
  return text;
}

zlv::PowerCalSettings Figures() {
  zlv::PowerCalSettings f;
  f.ManualSetFlag = u"No";
  f.MonitorType = u"LCD";
  f.System_Type = u"Branded";
  f.CPUMaxPower = 70.56f;
  f.CPUIdlePower = 38.3f;
  f.CPUStandbyPower = 3.08f;
  f.CPUOffPower = 1.81f;
  f.MonitorONPower = 21.23f;
  f.MonitorOFFPower = 0.49f;
  return f;
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Read, measured and computed, as the day close does with a day's file.
zlv::DaySavings AnalyseFile(const fs::path& file, zlv::EventLineTable& table) {
  table.Clear();
  zlv::ReadEventLines(file, table);
  zlv::MeasureDay(table, {2027, 1, 0, 1, 0, 0, 0, 0});
  return zlv::ComputeDaySavings(table, Figures());
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "zlvbench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_AnalyseDayOfTenThousandLines(benchmark::State& state) {
  TempFolder folder;
  const fs::path file = folder.path() / "ZLVEvents03022026.txt";
  std::ofstream(file, std::ios::binary) << MakeDay(2026, 3, 2, zlv::kMaxEventLines, 1);
  auto table = std::make_unique<zlv::EventLineTable>();
  for (auto _ : state) benchmark::DoNotOptimize(AnalyseFile(file, *table));
  state.counters["lines"] = static_cast<double>(table->LineCount);
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(table->LineCount) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["table_bytes"] = static_cast<double>(table->Lines.capacity() * sizeof(zlv::EventLine));
  state.counters["peak_rss_kib"] = static_cast<double>(PeakResidentKiB());
}
BENCHMARK(BM_AnalyseDayOfTenThousandLines)->Unit(benchmark::kMillisecond);

// A year of days of about 200 lines each (an office machine with a few dozen
// idle phases a day).
void BM_AnalyseYearOfDays(benchmark::State& state) {
  TempFolder folder;
  std::vector<fs::path> files;
  std::int64_t day = platform::ToFileTime({2026, 1, 0, 1, 0, 0, 0, 0});
  for (int i = 0; i < 365; ++i, day += platform::kFileTimePerDay) {
    const platform::LocalTime t = platform::FromFileTime(day);
    files.push_back(folder.path() / ("ZLVEvents" + zlv::DayFileDate(t) + ".txt"));
    std::ofstream(files.back(), std::ios::binary)
        << MakeDay(t.year, t.month, t.day, static_cast<std::size_t>(state.range(0)), static_cast<std::uint32_t>(i));
  }
  auto table = std::make_unique<zlv::EventLineTable>();
  std::int64_t lines = 0;
  for (auto _ : state) {
    float saved = 0;
    for (const fs::path& file : files) {
      saved += AnalyseFile(file, *table).SavedKWh;
      lines += table->LineCount;
    }
    benchmark::DoNotOptimize(saved);
  }
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["table_bytes"] = static_cast<double>(table->Lines.capacity() * sizeof(zlv::EventLine));
  state.counters["peak_rss_kib"] = static_cast<double>(PeakResidentKiB());
}
BENCHMARK(BM_AnalyseYearOfDays)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
