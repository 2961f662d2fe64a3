/*
 * Gives a unit test surroundings of its own and puts the process back when they end. The
 * constructors change state that the whole process shares (the log sink, the machine folder, the
 * install path, environment variables) and the destructors undo it, so objects that overlap must
 * end in the reverse order of their making. A TestMachine builds its folders inside a TempDir,
 * points the process at them, and then seats the test's user at the console. The file helpers at
 * the end work on plain bytes and carry the install folder's reads and writes.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/install_path.h"
#include "platform/machine.h"
#include "platform/session.h"

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in this buffer with the name it chose, so path_ can be taken from
  // the string only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "zlvtest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a folder that cannot be removed does not make the destructor throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The old sink is noted before this one replaces it. Lines are not passed on to it, so an outer
// CapturingLog misses what is written while an inner one lives.
CapturingLog::CapturingLog() : previous_(zlv::CurrentLogSink()) { zlv::SetLogSink(this); }
CapturingLog::~CapturingLog() { zlv::SetLogSink(previous_); }

void CapturingLog::WriteLogLine(std::string_view text, int kind) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(kind, std::string(text));
}

// The copy is made under the lock, so a test can walk it while other threads still log.
std::vector<std::pair<int, std::string>> CapturingLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturingLog::Has(std::string_view text, int kind) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, line] : lines_)
    if (k == kind && line == text) return true;
  return false;
}

// An empty part is found in any line, so it asks only whether something was logged.
bool CapturingLog::HasPart(std::string_view part) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : lines_)
    if (entry.second.find(part) != std::string::npos) return true;
  return false;
}

std::size_t CapturingLog::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

void CapturingLog::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

TestMachine::TestMachine() {
  std::filesystem::create_directories(machine() / "C");
  for (const char* folder : {"conf/schemes", "conf/policies", "conf/PowerCalculations", "bin", "logs", "dat"})
    std::filesystem::create_directories(install() / folder);
  platform::SetMachineFolder(machine());
  zlv::SetInstallPath(install().string() + "/");
  if (!SeatTestUserAtConsole(machine())) throw std::runtime_error("the console session could not be written");
}

bool SeatTestUserAtConsole(const std::filesystem::path& machine) {
  return platform::WriteActiveConsoleSession(platform::ProcessUserConsoleSession(), machine);
}

TestMachine::~TestMachine() {
  // Both settings go back to empty, not to earlier values, so two TestMachines must not overlap.
  // The folders go later, when dir_ is destroyed after this body, and by then the process no
  // longer points at them.
  zlv::SetInstallPath("");
  platform::SetMachineFolder({});
}

void TestMachine::WriteInstallFile(const std::string& relative, std::string_view content) const {
  WriteFileBytes(install() / relative, content);
}

std::string TestMachine::ReadInstallFile(const std::string& relative) const {
  return ReadFileBytes(install() / relative);
}

bool TestMachine::InstallFileExists(const std::string& relative) const {
  return std::filesystem::exists(install() / relative);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old text is copied before setenv can make getenv's pointer stale. A variable that was not
  // set leaves old_ empty, which the destructor tells apart from one set to an empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file gives no characters to insert, so the result is an empty string rather than an
  // error.
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path FixturePath(const std::string& relative) {
  return std::filesystem::path(ZLV_FIXTURES_DIR) / relative;
}

}  // namespace testing_support
