#include "common/log.h"

#include <gtest/gtest.h>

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

}  // namespace
