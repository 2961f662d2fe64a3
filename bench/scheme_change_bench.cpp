// The scheduler's scheme change beside the console's ApplyPowerScheme, in
// this process on a machine and install folder of its own, on the real clock.
//
// BM_ApplyPowerSchemeWhileTheSchedulersChangeWaits: the scheduler thread
// changes the active scheme while the console user's session program is
// silent: each of its commands (the working brightness, then the screen
// saver's) is held for kSilence (a silent program is waited on 10 s). While
// each of the two waits, the console's ApplyPowerScheme is handled: the
// slower of the two times from a request to its reply is the figure
// (seconds, as the real time of the iteration; the exchanges' holds are left
// out by manual timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "agent/power/session_sender.h"
#include "agent/requests/settings_requests.h"
#include "agent/schedule/scheduler_actions.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/scheme_files.h"
#include "agent/settings/settings_records.h"
#include "bench_machine.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::chrono::seconds kSilence{3};

// A scheme that turns the screen saver off, so that its change sends both
// commands.
zlv::Powersettings Scheme(std::u16string_view name) {
  zlv::Powersettings s;
  s.PowerScheme = name;
  s.CPUSpeed = u"Adaptive";
  s.Screensaver = u"yes";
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
  for (const char16_t* name : {u"Balanced", u"Evening", u"Night", u"Day"})
    zlv::CreatePowerSchemeXml(Scheme(name), zlv::kModeFile, unused, {});
  zlv::Settings().ActiveScheme.Replace(Scheme(u"Balanced"));
  zlv::Settings().ActiveSchemeName.Replace(platform::WideField<256>(u"Balanced"));

  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;  // the commands of this iteration's change that went out
  // A session program that stays silent: each command waits out its time.
  struct SilentProgram final : zlv::SessionSender {
    std::mutex& mutex;
    std::condition_variable& changed;
    int& started;
    SilentProgram(std::mutex& m, std::condition_variable& c, int& s) : mutex(m), changed(c), started(s) {}
    zlv::SendOutcome Send(int, int, const zlv::SendExtras&) override {
      {
        std::lock_guard lock(mutex);
        ++started;
      }
      changed.notify_all();
      std::this_thread::sleep_for(kSilence);
      return {};  // not acknowledged
    }
  } silent(mutex, changed, started);
  zlv::SetSessionSender(&silent);
  double slowest = 0;
  bool toNight = true;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      started = 0;
    }
    std::thread scheduler([toNight] { zlv::ChangePowerSchemeByScheduler(toNight ? u"Night" : u"Day"); });
    double iteration = 0;
    // One request while the brightness command waits, one (for another
    // scheme, so that it is no repeat) while the screen saver's waits.
    int command = 0;
    for (const char16_t* requested : {u"Balanced", u"Evening"}) {
      ++command;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started >= command; });
      }
      const auto start = Steady::now();
      const std::u16string reply = zlv::HandleApplyPowerScheme(Request(requested), u"");
      iteration = std::max(iteration, std::chrono::duration<double>(Steady::now() - start).count());
      benchmark::DoNotOptimize(reply);
    }
    state.SetIterationTime(iteration);
    slowest = std::max(slowest, iteration);
    scheduler.join();
    toNight = !toNight;
  }
  zlv::SetSessionSender(nullptr);
  state.counters["slowest_reply_ms"] = slowest * 1000;
}

}  // namespace

BENCHMARK(BM_ApplyPowerSchemeWhileTheSchedulersChangeWaits)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
