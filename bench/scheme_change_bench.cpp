// The scheduler's scheme change beside the console's ApplyPowerScheme, in
// this process on a machine and install folder of its own, on the real clock.
//
// BM_ApplyPowerSchemeWhileTheSchedulersChangeWaits: the scheduler thread
// changes the active scheme while the console user's session program is
// silent: its brightness command is held for kSilence (a silent program is
// waited on up to three times 10 s). Once that command is waiting, the
// console's ApplyPowerScheme is handled: the time from the request to its
// reply is the figure (seconds, as the real time of the iteration; the
// exchange's hold is left out by manual timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "agent/base/agent_neighbours.h"
#include "agent/requests/settings_requests.h"
#include "agent/schedule/scheduler_actions.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/scheme_files.h"
#include "agent/settings/settings_records.h"
#include "bench_machine.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::chrono::seconds kSilence{3};

zlv::Powersettings Scheme(std::u16string_view name) {
  zlv::Powersettings s;
  s.PowerScheme = name;
  s.CPUSpeed = u"Adaptive";
  s.Appsensorname = u"(None)";
  return s;
}

zlv::ConsoleRequest Request(std::u16string_view scheme) {
  zlv::ConsoleRequest r;
  r.MessageId = u"m-1";
  r.Parameter = scheme;
  return r;
}

void BM_ApplyPowerSchemeWhileTheSchedulersChangeWaits(benchmark::State& state) {
  bench::BenchMachine machine;
  std::u16string unused;
  for (const char16_t* name : {u"Balanced", u"Night", u"Day"})
    zlv::CreatePowerSchemeXml(Scheme(name), zlv::kModeFile, unused, {});
  zlv::Settings().ActiveScheme.Replace(Scheme(u"Balanced"));
  zlv::Settings().ActiveSchemeName.Replace(platform::WideField<256>(u"Balanced"));

  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  zlv::Neighbours().sendtouser = [&](int, int) {
    {
      std::lock_guard lock(mutex);
      waiting = true;
    }
    changed.notify_all();
    std::this_thread::sleep_for(kSilence);
    return 0;
  };
  double slowest = 0;
  bool toNight = true;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      waiting = false;
    }
    std::thread scheduler([toNight] { zlv::ChangePowerSchemeByScheduler(toNight ? u"Night" : u"Day"); });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return waiting; });
    }
    const auto start = Steady::now();
    const std::u16string reply = zlv::HandleApplyPowerScheme(Request(u"Balanced"), u"");
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    state.SetIterationTime(seconds);
    slowest = std::max(slowest, seconds);
    benchmark::DoNotOptimize(reply);
    scheduler.join();
    toNight = !toNight;
  }
  zlv::Neighbours().sendtouser = nullptr;
  state.counters["slowest_reply_ms"] = slowest * 1000;
}

}  // namespace

BENCHMARK(BM_ApplyPowerSchemeWhileTheSchedulersChangeWaits)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
