#include "platform/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

// "test: action <n> xxx...": 1000 bytes with its line end.
std::string Action(std::size_t n) {
  std::string action = "action " + std::to_string(n) + " ";
  action.resize(1000 - std::string("test: ").size() - 1, 'x');
  return action;
}

std::vector<std::string> Lines(std::size_t from, std::size_t to) {
  std::vector<std::string> lines;
  for (std::size_t n = from; n < to; ++n) lines.push_back("test: " + Action(n));
  return lines;
}

// A flood of journalled actions: the journal is moved aside before the line
// that would take it past its bound, so it never holds more than the bound
// and the two files keep the newest lines, in order, with nothing lost at a
// move.
TEST(Journal, a_flood_is_kept_in_two_bounded_files_with_the_newest_lines_in_order) {
  testing_support::TestMachine machine;
  const std::filesystem::path current = machine.machine() / "journal.log";
  const std::filesystem::path older = machine.machine() / "journal.log.1";
  constexpr std::size_t kPerFile = platform::kJournalRotateBytes / 1000;

  std::size_t next = 0;
  const auto journal = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) platform::Journal("test", Action(next++));
  };
  journal(kPerFile);  // as much as the bound holds
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(std::filesystem::file_size(current), kPerFile * 1000);
  journal(1);  // moved aside first
  EXPECT_EQ(std::filesystem::file_size(older), kPerFile * 1000);
  EXPECT_EQ(platform::ReadJournal(), Lines(0, kPerFile + 1));

  journal(2 * kPerFile + 4);
  EXPECT_LE(std::filesystem::file_size(current), platform::kJournalRotateBytes);
  EXPECT_LE(std::filesystem::file_size(older), platform::kJournalRotateBytes);
  EXPECT_EQ(platform::ReadJournal(), Lines(2 * kPerFile, 3 * kPerFile + 5));
}

}  // namespace
