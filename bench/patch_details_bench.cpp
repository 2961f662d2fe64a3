// Cost of the patch details request, which any local user may send as often
// as it likes: "bin" listed and each program's version record read, as
// GetPatchDetails does, and a request answered from the last listing.
//
// "bin" holds stand-ins of the suite's programs as the default preset builds
// them (with their debug information), each with its version record where
// the linker puts it (3.5 % of the way in, among the read-only data before
// the code); a second "bin" holds the same files without a record, which are
// read to their ends. The request runs in this process on a temporary
// machine and install folder, on the real clock. Reported: the time per
// request and the peak resident size the request adds (the high-water mark,
// reset before each request, less the resident size before it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/requests/maintenance_requests.h"
#include "agent/requests/request_connection.h"
#include "agent/requests/request_server.h"
#include "bench_machine.h"
#include "common/reply_envelope.h"
#include "platform/fileversion.h"
#include "platform/net.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

struct StandIn {
  const char* name;
  std::uint64_t bytes;
};
// The programs of the default preset's build, rounded.
constexpr StandIn kPrograms[] = {
    {"ZelvaneAgentSe.exe", 48 * kMiB},     {"Zelvane Console", 34 * kMiB},
    {"ZelvaneDiagnostic.exe", 14 * kMiB},  {"ZelvaneService.exe", 13 * kMiB},
    {"ZelvaneUserInteract.exe", 11 * kMiB}, {"HwSwitch64.exe", 9 * kMiB},
};
// Where the version record stands in a program, as a share of its size.
constexpr double kRecordShare = 0.035;

// The resource's head as a program embeds it (lengths and type, the key,
// padding, the fixed record of version 4.2.0.17).
std::string VersionRecord() {
  std::string bytes("\x5C\x00\x34\x00\x00\x00", 6);
  for (const char c : std::string_view("VS_VERSION_INFO", 16)) bytes += std::string{c, '\0'};
  bytes += std::string(2, '\0');
  const std::uint32_t ms = 4u << 16 | 2u;
  const std::uint32_t ls = 0u << 16 | 17u;
  const std::uint32_t words[] = {platform::kFixedFileInfoSignature, platform::kFixedFileInfoStrucVersion, ms, ls, ms,
                                 ls};
  return bytes + std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// Writes a stand-in of `bytes` bytes of noise, with the record at
// kRecordShare of the way in when `withRecord`; one megabyte at a time.
void WriteStandIn(const fs::path& path, std::uint64_t bytes, bool withRecord) {
  std::mt19937_64 noise(bytes);
  std::string piece(kMiB, '\0');
  const std::string record = VersionRecord();
  const auto recordAt = static_cast<std::uint64_t>(static_cast<double>(bytes) * kRecordShare);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t at = 0; at < bytes; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t word = noise();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, piece.data() + i);
    }
    if (withRecord && recordAt >= at && recordAt < at + piece.size() - record.size())
      std::copy(record.begin(), record.end(), piece.begin() + static_cast<std::ptrdiff_t>(recordAt - at));
    out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), bytes - at)));
  }
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

// Resets the process's resident high-water mark to its size now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class PatchDetailsBench {
 public:
  static PatchDetailsBench& Get() {
    static PatchDetailsBench bench;
    return bench;
  }

  // Fills "bin" with the stand-ins, with or without their records.
  void Stage(bool withRecords) {
    if (staged_ && *staged_ == withRecords) return;
    const fs::path bin = machine_.install() / "bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const StandIn& program : kPrograms) WriteStandIn(bin / program.name, program.bytes, withRecords);
    staged_ = withRecords;
  }

  // One GetPatchDetails; the bytes of its reply.
  std::size_t Request() {
    const zlv::RequestPeer root(0);
    zlv::OperationCall call{request_, kRequestXml, connection_, listener_, zlv::connectsocket, root};
    return zlv::HandleGetPatchDetails(call).size();
  }

 private:
  static constexpr std::u16string_view kRequestXml =
      u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>m-1</MessageId>"
      u"<operation>GetPatchDetails</operation></request></zlvp>";

  PatchDetailsBench() { request_.MessageId = u"m-1"; }

  bench::BenchMachine machine_;
  std::optional<bool> staged_;
  zlv::ConsoleRequest request_;
  zlv::RequestConnection connection_;
  platform::Socket listener_;
};

// Each request lists "bin" and reads the versions: `range(0)` 1 for programs
// with their records, 0 for files without one.
void BM_PatchDetailsListed(benchmark::State& state) {
  PatchDetailsBench& bench = PatchDetailsBench::Get();
  bench.Stage(state.range(0) == 1);
  long peakKiB = 0;
  std::size_t replyBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zlv::ForgetPatchDetailsListing();
    ResetPeak();
    const long before = StatusKiB("VmRSS");
    state.ResumeTiming();
    replyBytes = bench.Request();
    state.PauseTiming();
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM") - before);
    state.ResumeTiming();
  }
  state.counters["peak_added_MiB"] = static_cast<double>(peakKiB) / 1024;
  state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}
BENCHMARK(BM_PatchDetailsListed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Requests within kPatchDetailsReuse of the last listing.
void BM_PatchDetailsReused(benchmark::State& state) {
  PatchDetailsBench& bench = PatchDetailsBench::Get();
  bench.Stage(true);
  bench.Request();
  ResetPeak();
  const long before = StatusKiB("VmRSS");
  for (auto _ : state) benchmark::DoNotOptimize(bench.Request());
  state.counters["peak_added_MiB"] = static_cast<double>(StatusKiB("VmHWM") - before) / 1024;
}
BENCHMARK(BM_PatchDetailsReused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
