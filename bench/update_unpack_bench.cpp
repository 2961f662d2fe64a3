// Memory and speed of unpacking a downloaded update: a signed archive whose
// payload unpacks to hundreds of MB is checked and unpacked whole, and a
// compressed bomb (a few MB that unpack to 1 GiB of zeros) is refused,
// once by the size it states and once while its lying size is counted.
// Each unpack runs in a fresh process (this program started again), so that
// its peak resident size is its own, apart from the work of making the
// archives. Reported: that process's peak resident size (getrusage), its
// resident size before the unpack, the bytes written and the rate. The
// update of 0 MiB is the baseline: what the process takes without a payload.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/reports/archive_unpack.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "support/signing_key.h"
#include "support/zip_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

// A file's content made piece by piece as libzip reads it, never held whole:
// `size` bytes of `fill`.
struct Generated {
  std::uint64_t size = 0;
  char fill = 0;
  std::uint64_t at = 0;
};

zip_int64_t Generate(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* file = static_cast<Generated*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      file->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t n = std::min<std::uint64_t>(length, file->size - file->at);
      std::memset(data, file->fill, n);
      file->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = file->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return 0;
  }
}

// SHA-256 of `size` bytes of `fill`, hashed a piece at a time.
std::string DigestOf(std::uint64_t size, char fill) {
  const std::string piece(kMiB, fill);
  platform::Sha256Stream hash;
  for (std::uint64_t at = 0; at < size; at += piece.size())
    hash.Update(std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), size - at)));
  return platform::HexLower(*hash.Final());
}

class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "zlvupdate-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    std::ofstream(key()) << publisher_.PublicPem();
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path key() const { return root_ / "UpdatePublisherKey.pem"; }
  fs::path staging() const { return root_ / "UpdateStaging"; }

  // A signed archive of a small setup and a payload of `size` bytes of
  // `fill`, made once per name; `stated` replaces the size the archive
  // states for the payload (a lie), when given.
  fs::path Archive(const std::string& name, std::uint64_t size, char fill, std::uint32_t stated = 0) {
    const fs::path path = root_ / (name + ".zip");
    if (fs::exists(path)) return path;
    const std::string setup = "#!/bin/sh\nexit 0\n";
    platform::Sha256Stream setupHash;
    setupHash.Update(setup);
    const std::string manifest = platform::HexLower(*setupHash.Final()) + "  Setup1/ZelvaneSetup.exe\n" +
                                 DigestOf(size, fill) + "  Setup1/payload.bin\n";
    const std::string signature = publisher_.Sign(manifest);
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    Generated payload{.size = size, .fill = fill};
    zip_file_add(zip, "UpdateManifest.sha256", zip_source_buffer(zip, manifest.data(), manifest.size(), 0), 0);
    zip_file_add(zip, "UpdateManifest.sha256.sig", zip_source_buffer(zip, signature.data(), signature.size(), 0), 0);
    zip_file_add(zip, "Setup1/ZelvaneSetup.exe", zip_source_buffer(zip, setup.data(), setup.size(), 0), 0);
    zip_file_add(zip, "Setup1/payload.bin", zip_source_function(zip, Generate, &payload), 0);
    if (zip_close(zip) != 0) std::abort();
    if (stated != 0) testing_support::StateEntrySize(path, "Setup1/payload.bin", stated);
    return path;
  }

 private:
  fs::path root_;
  testing_support::SigningKey publisher_;
};

Workspace& TheWorkspace() {
  static Workspace workspace;
  return workspace;
}

long ResidentKiB() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the child reports through its pipe.
struct ChildFigures {
  std::uint64_t written = 0;
  long startKiB = 0;  // resident on entering the child
  long peakKiB = 0;   // the child's peak resident size once unpacked
  bool ok = false;
};

// The child: this program started again with the unpack's arguments in its
// environment. It unpacks before main, reports and ends, so that its peak
// resident size is its own start and the unpack alone.
constexpr const char* kChildVariable = "ZLV_UPDATE_UNPACK_CHILD";  // "<pipe fd>\n<archive>\n<staging>\n<key>"
const bool kIsChild = [] {
  const char* arguments = std::getenv(kChildVariable);
  if (arguments == nullptr) return false;
  ChildFigures figures;
  figures.startKiB = ResidentKiB();
  std::istringstream in(arguments);
  int fd = -1;
  std::string archive;
  std::string staging;
  std::string key;
  in >> fd;
  in.ignore();
  std::getline(in, archive);
  std::getline(in, staging);
  std::getline(in, key);
  const zlv::UpdateUnpack result = zlv::Unzip2Folder(platform::Utf8ToUtf16(archive), platform::Utf8ToUtf16(staging),
                                                     key, zlv::UpdateUnpackBound(staging));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  figures.written = result.bytes;
  figures.peakKiB = usage.ru_maxrss;
  figures.ok = result.ok;
  _exit(write(fd, &figures, sizeof figures) == sizeof figures ? 0 : 3);
}();

// Unpacks `archive` in a child process and sets the counters from what the
// child measured of itself. Fails the run when the outcome is not `shouldPass`.
void UnpackInChild(benchmark::State& state, const fs::path& archive, bool shouldPass) {
  Workspace& workspace = TheWorkspace();
  ChildFigures figures;
  long peakKiB = 0;
  for (auto _ : state) {
    fs::remove_all(workspace.staging());
    fs::create_directories(workspace.staging());
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) std::abort();
    const std::string arguments = std::to_string(pipeEnds[1]) + "\n" + archive.string() + "\n" +
                                  workspace.staging().string() + "\n" + workspace.key().string();
    const pid_t child = fork();
    if (child == 0) {
      close(pipeEnds[0]);
      setenv(kChildVariable, arguments.c_str(), 1);
      char name[] = "update_unpack_bench";
      char* argv[] = {name, nullptr};
      execv("/proc/self/exe", argv);
      _exit(4);
    }
    close(pipeEnds[1]);
    if (read(pipeEnds[0], &figures, sizeof figures) != sizeof figures) figures = {};
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.ok != shouldPass) {
      state.SkipWithError("the unpack did not end as it should");
      break;
    }
    peakKiB = std::max(peakKiB, figures.peakKiB);
  }
  fs::remove_all(workspace.staging());
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
  state.counters["start_MiB"] = static_cast<double>(figures.startKiB) / 1024;
  state.counters["written_MiB"] = static_cast<double>(figures.written) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * figures.written));
}

// A signed update of `range(0)` MiB (a payload of one repeated letter),
// checked and unpacked whole.
void BM_UnpackSignedUpdate(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  UnpackInChild(state, TheWorkspace().Archive("signed-" + std::to_string(state.range(0)), size, 'z'), true);
}
BENCHMARK(BM_UnpackSignedUpdate)->Arg(0)->Arg(16)->Arg(240)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1 GiB of zeros stated honestly: refused before anything is written.
void BM_RefuseBombByStatedSize(benchmark::State& state) {
  UnpackInChild(state, TheWorkspace().Archive("bomb-honest", 1024 * kMiB, '\0'), false);
}
BENCHMARK(BM_RefuseBombByStatedSize)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1 GiB of zeros stated as 1 MiB: refused once the payload yields more.
void BM_RefuseBombByCountedBytes(benchmark::State& state) {
  UnpackInChild(state, TheWorkspace().Archive("bomb-lying", 1024 * kMiB, '\0', kMiB), false);
}
BENCHMARK(BM_RefuseBombByCountedBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
