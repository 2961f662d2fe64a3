// Cost of reading the registry from a hive as large as a machine's with the
// host's installed programs in it: 250 programs of 10 text values each under
// HKEY_LOCAL_MACHINE's Uninstall key (2,500 values, about 270 KB of file),
// beside the product's own key.
// - BM_QueryValueOfA2500ValueHive: one value of an open key, read again and
//   again (what the agent and the diagnostic do for each setting).
// - BM_InventoryOfInstalledPrograms: the diagnostic's list of installed
//   programs: each program's key opened and three of its values read.
// - BM_QueryValueAfterEachChange: a value written, then another read, in
//   turn: every read follows a change of the file.
// Reported: time per iteration and values read per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_machine.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kProduct = "SOFTWARE\\Morvath\\ZELVANE";
constexpr int kPrograms = 250;  // of 10 values each

// A machine folder whose HKEY_LOCAL_MACHINE holds the programs and the product key.
class LargeHive {
 public:
  LargeHive() {
    std::vector<platform::RegSeedKey> programs;
    for (int i = 0; i < kPrograms; ++i) {
      const std::u16string n = platform::Utf8ToUtf16(std::to_string(i));
      platform::RegSeedKey program{"package-" + std::to_string(i), {}};
      program.strings = {
          {"DisplayName", u"Package number " + n + u" of the host's installed programs"},
          {"DisplayVersion", u"1." + n + u".0-3+deb12u1"},
          {"Publisher", u"Maintainers of package " + n},
          {"InstallLocation", u"C:\\Program Files\\Package " + n + u"\\"},
          {"InstallDate", u"20240115"},
          {"UninstallString", u"C:\\Program Files\\Package " + n + u"\\uninstall.exe /quiet"},
          {"URLInfoAbout", u"https://packages.example.org/package-" + n},
          {"Comments", u"A package of the host, listed so that an inventory shows it"},
          {"EstimatedSize", u"12345"},
          {"Language", u"1033"},
      };
      programs.push_back(std::move(program));
    }
    bool created = false;
    platform::RegSeedKeyTree(platform::Hive::kLocalMachine, kUninstall, programs, created);
    platform::RegKey product;
    platform::RegCreateKey(platform::Hive::kLocalMachine, kProduct, platform::RegAccess::kAll, product);
    platform::RegSetStringA(product, "InstallPath", "C:\\Program Files\\Zelvane\\");
  }

 private:
  bench::BenchMachine machine_;
};

void BM_QueryValueOfA2500ValueHive(benchmark::State& state) {
  LargeHive hive;
  platform::RegKey product;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProduct, platform::RegAccess::kRead, product) !=
      platform::kErrorSuccess) {
    state.SkipWithError("no product key");
    return;
  }
  std::string text;
  for (auto _ : state) {
    if (platform::RegQueryStringA(product, "InstallPath", text, 256) != platform::kErrorSuccess) {
      state.SkipWithError("the value was not read");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryValueOfA2500ValueHive);

void BM_InventoryOfInstalledPrograms(benchmark::State& state) {
  LargeHive hive;
  std::int64_t read = 0;
  for (auto _ : state) {
    platform::RegKey uninstall;
    platform::RegOpenKey(platform::Hive::kLocalMachine, kUninstall, platform::RegAccess::kRead, uninstall);
    std::string name;
    for (std::uint32_t i = 0; platform::RegEnumKey(uninstall, i, name) == platform::kErrorSuccess; ++i) {
      platform::RegKey program;
      if (platform::RegOpenKey(platform::Hive::kLocalMachine, std::string(kUninstall) + "\\" + name,
                               platform::RegAccess::kRead, program) != platform::kErrorSuccess)
        continue;
      std::string text;
      for (const char* value : {"DisplayName", "DisplayVersion", "Publisher"})
        read += platform::RegQueryStringA(program, value, text, 1024) == platform::kErrorSuccess;
    }
  }
  if (read != state.iterations() * kPrograms * 3) state.SkipWithError("not every value was read");
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_InventoryOfInstalledPrograms)->Unit(benchmark::kMillisecond);

void BM_QueryValueAfterEachChange(benchmark::State& state) {
  LargeHive hive;
  platform::RegKey product;
  platform::RegOpenKey(platform::Hive::kLocalMachine, kProduct, platform::RegAccess::kAll, product);
  std::string text;
  std::uint32_t n = 0;
  for (auto _ : state) {
    platform::RegSetDword(product, "Counter", ++n);
    if (platform::RegQueryStringA(product, "InstallPath", text, 256) != platform::kErrorSuccess) {
      state.SkipWithError("the value was not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryValueAfterEachChange)->Unit(benchmark::kMillisecond);

}  // namespace
