#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_env.h"

namespace {

TEST(TraceScopeStyles, print_the_entry_and_exit_lines_of_each_style) {
  struct Case {
    zlv::TraceScope::Style style;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {zlv::TraceScope::Style::kColon, "\n ES: Routine\n EE: Routine"},
      {zlv::TraceScope::Style::kSpacedColon, "\n ES : Routine\n EE : Routine"},
      {zlv::TraceScope::Style::kSpacedEntry, "\n ES : Routine\n EE: Routine"},
      {zlv::TraceScope::Style::kExecutionStart, "\n Execution Start: Routine\n EE: Routine"},
  };
  zlv::SetTracing(true);
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    { zlv::TraceScope trace("Routine", c.style); }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
  zlv::SetTracing(false);
  testing::internal::CaptureStdout();
  { zlv::TraceScope trace("Routine", zlv::TraceScope::Style::kExecutionStart); }
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CatchAll, a_null_format_swallows_without_a_line) {
  testing_support::CapturingLog log;
  zlv::Guarded(nullptr, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(log.size(), 0u);
  zlv::Guarded("#41\tCode:%s", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(log.Has("#41\tCode:catch"));
}

// A gate that lets every other line through, and writes a line of its own
// for each one it holds back.
class EveryOtherLine final : public zlv::LineGate {
 public:
  bool Pass(std::string_view text, int kind) override {
    if (++seen_ % 2 == 1) return true;
    zlv::WriteLogLine("held: " + std::string(text), kind);
    return false;
  }

 private:
  int seen_ = 0;
};

// A thread's gate sees every line of that thread, whichever writer it goes
// through, and no other thread's; what it writes itself goes straight to the
// log; the gate it replaced comes back when its scope ends.
TEST(LineGates, hold_back_the_lines_of_their_own_thread_until_their_scope_ends) {
  testing_support::CapturingLog log;
  EveryOtherLine outer, inner;
  {
    const zlv::ScopedLineGate outerScope(&outer);
    zlv::LogError("a %d", 1);
    zlv::LogInfo("b %d", 2);
    {
      const zlv::ScopedLineGate none(nullptr);
      zlv::WriteLogLine("c", zlv::kLogError);
    }
    zlv::WriteLogLine("d", zlv::kLogError);
    std::thread([] { zlv::WriteLogLine("another thread's", zlv::kLogError); }).join();
    {
      const zlv::ScopedLineGate innerScope(&inner);
      zlv::WriteLogLine("e", zlv::kLogError);
      zlv::WriteLogLine("f", zlv::kLogError);
    }
    zlv::WriteLogLine("g", zlv::kLogError);
  }
  zlv::WriteLogLine("h", zlv::kLogError);
  const std::vector<std::pair<int, std::string>> expected = {
      {zlv::kLogError, "a 1"},  {zlv::kLogInfo, "held: b 2"},        {zlv::kLogError, "c"},
      {zlv::kLogError, "d"},    {zlv::kLogError, "another thread's"}, {zlv::kLogError, "e"},
      {zlv::kLogError, "held: f"}, {zlv::kLogError, "held: g"},       {zlv::kLogError, "h"}};
  EXPECT_EQ(log.Lines(), expected);
}

}  // namespace
