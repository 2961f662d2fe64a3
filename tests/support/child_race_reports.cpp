// Under ThreadSanitizer, a race found in any program a test starts fails that
// test. The programs a test starts end with _Exit or by a signal, and what
// they write on standard error goes to /dev/null or to a file the test keeps
// only when it fails, so neither their exit code nor their standard error
// carries a report back. Before the first test, this program's environment
// (which every program a test starts inherits) gets a `log_path` in a folder
// of its own: each child writes its reports there, to "report.<pid>", as it
// finds them. After each test the folder is looked at and every new report
// fails that test with its text; reports written after the last test fail the
// program. The test program's own reports go to its standard error as usual,
// and its exit code tells of them.
//
// Linked into every test program (an object library, so that nothing needs to
// refer to it); without ThreadSanitizer it does nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define ZLV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZLV_THREAD_SANITIZER 1
#endif
#endif

namespace testing_support {
namespace {

#ifdef ZLV_THREAD_SANITIZER

// The most of one report file that goes into the failure message; the file
// itself is kept whole.
constexpr std::streamsize kReportTextShown = 64 * 1024;

std::string ReportText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(kReportTextShown), '\0');
  in.read(text.data(), kReportTextShown);
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

class ChildRaceReports final : public ::testing::Environment, public ::testing::EmptyTestEventListener {
 public:
  // Runs once, before the first test and after the flags are read, while no
  // thread of the tests runs yet: the environment is changed here, and the
  // listener comes after the result printer, so that a failure it adds is
  // printed with its test.
  // (Once more for each repetition of the tests, with the same folder.)
  void SetUp() override {
    if (folder_.empty()) {
      char folder[] = "/tmp/zelvane-tsan-XXXXXX";
      if (::mkdtemp(folder) == nullptr) {
        ADD_FAILURE() << "no folder for the ThreadSanitizer reports of the programs the tests start";
        return;
      }
      // Programs started as another user write their reports here too.
      ::chmod(folder, 01777);
      folder_ = folder;
      const char* options = std::getenv("TSAN_OPTIONS");
      std::string value = options != nullptr ? options : "";
      value += (value.empty() ? "" : " ") + std::string("log_path=") + (folder_ / "report").string();
      ::setenv("TSAN_OPTIONS", value.c_str(), 1);
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(this);
  }

  // Reports of programs that ended after the last test.
  void TearDown() override {
    if (folder_.empty()) return;
    FailOnNewReports("after the last test");
    // The listener belongs to gtest's list; it must not delete this object,
    // which gtest deletes as an environment.
    ::testing::UnitTest::GetInstance()->listeners().Release(this);
  }

  // At the program's end: a folder without a report goes.
  ~ChildRaceReports() override {
    std::error_code ec;
    if (!folder_.empty() && seen_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    FailOnNewReports(std::string("in ") + test.test_suite_name() + "." + test.name());
  }

 private:
  void FailOnNewReports(const std::string& when) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
      const std::filesystem::path file = entry.path();
      if (!seen_.insert(file.filename().string()).second) continue;
      ADD_FAILURE() << "ThreadSanitizer report of a program started " << when << ", kept in " << file.string()
                    << ":\n"
                    << ReportText(file);
    }
  }

  std::filesystem::path folder_;
  std::set<std::string> seen_;
};

// gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const kInstalled =
    ::testing::AddGlobalTestEnvironment(new ChildRaceReports);

#endif  // ZLV_THREAD_SANITIZER

}  // namespace
}  // namespace testing_support
