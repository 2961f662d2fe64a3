// Cost of asking who is at the console (platform::ConsoleSessionUser), which
// the session link asks for each datagram whose sender is neither root nor
// already known, and the request rights for each request:
// - BM_ConsoleSessionUser/0: the machine folder's console.xml names the user
//   and the uid (as scripts/run writes it);
// - /1: console.xml names the user only (the uid from the password database);
// - /2: no console.xml; logind's folder with three sessions (the greeter, a
//   remote login and the active local user);
// - /3: no console.xml, no logind; utmp with five records, the console line
//   last (the uid from the password database).
// - BM_IsRootOrConsoleUserOfAnotherUser: the link's question for a sender of
//   another user, the machine folder's console.xml naming the console user,
//   on 1 and 4 threads at once.
// Reported: time per question.
#include <benchmark/benchmark.h>

#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/base/console_user.h"
#include "bench_machine.h"
#include "platform/session.h"

namespace {

void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// One utmp record.
std::string UtmpRecord(short type, const char* line, const char* user) {
  utmp record{};
  record.ut_type = type;
  std::strncpy(record.ut_line, line, sizeof record.ut_line - 1);
  std::strncpy(record.ut_user, user, sizeof record.ut_user - 1);
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// A machine folder and a host run folder laid out as case `layout` says.
class ConsoleLayout {
 public:
  explicit ConsoleLayout(int layout) : run_(machine_.install().parent_path() / "run") {
    std::filesystem::create_directories(run_);
    const std::filesystem::path console = platform::MachineFolder() / "session" / "console.xml";
    switch (layout) {
      case 0:
        WriteText(console, "<console><sessionId>1</sessionId><user>erin</user><uid>1234</uid></console>");
        break;
      case 1:
        WriteText(console, "<console><sessionId>1</sessionId><user>root</user></console>");
        break;
      case 2: {
        const std::filesystem::path sessions = run_ / "systemd" / "sessions";
        WriteText(sessions / "3", "UID=112\nUSER=lightdm\nACTIVE=0\nSEAT=seat0\nCLASS=greeter\nREMOTE=0\n");
        WriteText(sessions / "4", "UID=0\nUSER=root\nREMOTE=1\nCLASS=user\nTYPE=tty\n");
        WriteText(sessions / "5", "UID=1234\nUSER=erin\nACTIVE=1\nSEAT=seat0\nCLASS=user\nREMOTE=0\n");
        break;
      }
      default:
        WriteText(run_ / "utmp", UtmpRecord(BOOT_TIME, "~", "reboot") + UtmpRecord(LOGIN_PROCESS, "tty1", "LOGIN") +
                                     UtmpRecord(USER_PROCESS, "pts/0", "root") +
                                     UtmpRecord(DEAD_PROCESS, "pts/1", "") + UtmpRecord(USER_PROCESS, "tty2", "root"));
        break;
    }
  }
  const std::filesystem::path& run() const { return run_; }

 private:
  bench::BenchMachine machine_;
  std::filesystem::path run_;
};

void BM_ConsoleSessionUser(benchmark::State& state) {
  const ConsoleLayout layout(static_cast<int>(state.range(0)));
  const char* const labels[] = {"console.xml with the uid", "console.xml without the uid", "logind", "utmp"};
  state.SetLabel(labels[state.range(0)]);
  for (auto _ : state) {
    platform::ConsoleUser user = platform::ConsoleSessionUser(layout.run());
    if (user.name.empty()) {
      state.SkipWithError("nobody at the console");
      break;
    }
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(BM_ConsoleSessionUser)->DenseRange(0, 3);

// The layout of the threads' case, made before its threads start and
// removed after they end.
const ConsoleLayout* sharedLayout = nullptr;

void BM_IsRootOrConsoleUserOfAnotherUser(benchmark::State& state) {
  for (auto _ : state) {
    const bool console = zlv::IsRootOrConsoleUser(65534);
    benchmark::DoNotOptimize(console);
  }
}
BENCHMARK(BM_IsRootOrConsoleUserOfAnotherUser)
    ->Setup([](const benchmark::State&) { sharedLayout = new ConsoleLayout(0); })
    ->Teardown([](const benchmark::State&) {
      delete sharedLayout;
      sharedLayout = nullptr;
    })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
