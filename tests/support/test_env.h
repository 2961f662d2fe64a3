// The surroundings a unit test runs in: a temporary folder, a machine folder
// and an install folder of its own, and a log that records every line.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records the lines written to the process's log while it lives.
class CapturingLog final : public zlv::LogSink {
 public:
  CapturingLog();
  ~CapturingLog() override;
  void WriteLogLine(std::string_view text, int kind) override;

  std::vector<std::pair<int, std::string>> Lines() const;
  // True when some line of `kind` equals `text` exactly.
  bool Has(std::string_view text, int kind = zlv::kLogError) const;
  // True when some line contains `part`.
  bool HasPart(std::string_view part) const;
  std::size_t size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
  zlv::LogSink* previous_;
};

// A machine folder and an install folder ("<tmp>/install/" with conf, bin,
// logs, dat) for one test; the process's machine folder and install path
// point at them while it lives. Its console user is the user running the
// test (SeatTestUserAtConsole).
class TestMachine {
 public:
  TestMachine();
  ~TestMachine();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path machine() const { return dir_.path() / "machine"; }
  std::filesystem::path install() const { return dir_.path() / "install"; }

  // Writes a file under the install folder ("conf/hconfig.xml"), creating folders.
  void WriteInstallFile(const std::string& relative, std::string_view content) const;
  // The bytes of a file under the install folder; empty when it is missing.
  std::string ReadInstallFile(const std::string& relative) const;
  bool InstallFileExists(const std::string& relative) const;

 private:
  TempDir dir_;
};

// Names the user running the test as the console user of `machine`
// (session/console.xml, session 1), as scripts/run stages a machine folder.
// Every machine folder of the tests starts so; a test of another console
// user, or of nobody, writes its own afterwards. False when it cannot be written.
bool SeatTestUserAtConsole(const std::filesystem::path& machine);

// Sets (a value) or clears (none) an environment variable for one test and
// puts back what it was afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The bytes of a file; empty when it is missing.
std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, std::string_view content);
// A fixture file under tests/fixtures.
std::filesystem::path FixturePath(const std::string& relative);

}  // namespace testing_support
