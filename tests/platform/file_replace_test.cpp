/*
 * Tests replacing a file or a folder whole, so that a reader sees the old content or the new, and
 * a failure keeps the old. New content goes to a temporary file in the target's folder, which is
 * then renamed over the target. The result tells which step failed and carries an errno value.
 * Fault switches shared by the whole process make a chosen step fail, and folder listings reveal
 * any temporary file left behind.
 */
#include "platform/file_replace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// The names in a folder, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order; sorting allows comparison with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// The content thread `writer` saves: its own letter, a length of its own.
std::string Version(int writer) { return std::string(4096 * static_cast<std::size_t>(writer + 1), char('A' + writer)); }

// True when `text` is one writer's content whole.
bool IsWholeVersion(const std::string& text) {
  // No writer's version is empty, the shortest being 4096 bytes, and front() must not be called on
  // an empty string.
  if (text.empty()) return false;
  const int writer = text.front() - 'A';
  // The first letter names the writer, and the full comparison then catches a wrong length or a
  // mixture: text that starts with C must be exactly 12288 letters C.
  return writer >= 0 && writer < 26 && text == Version(writer);
}

class FileReplace : public ::testing::Test {
 protected:
  void TearDown() override {
    // The switches outlive a test; one left armed would fail a save in the next.
    FileReplaceFaultSwitches& faults = FileReplaceFaults();
    faults.create = faults.write = faults.sync = faults.rename = 0;
  }
  std::filesystem::path target() const { return dir_.path() / "hive.xml"; }
  TempDir dir_;
};

TEST_F(FileReplace, writes_a_new_file_and_replaces_an_old_one_leaving_nothing_else) {
  EXPECT_TRUE(ReplaceFileWhole(target(), "first"));
  EXPECT_EQ(ReadFileBytes(target()), "first");
  EXPECT_TRUE(ReplaceFileWhole(target(), "second, longer"));
  EXPECT_EQ(ReadFileBytes(target()), "second, longer");
  // Empty content must leave a file of length zero, neither removing the target nor keeping a tail
  // of the longer text before it.
  EXPECT_TRUE(ReplaceFileWhole(target(), ""));
  EXPECT_TRUE(std::filesystem::exists(target()));
  EXPECT_EQ(ReadFileBytes(target()), "");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"hive.xml"});
}

TEST_F(FileReplace, concurrent_saves_of_one_file_all_succeed_and_readers_see_whole_versions) {
  constexpr int kWriters = 6;
  constexpr int kSaves = 15;
  // The file must exist before the reader starts, or an early read could find no content and count
  // as partial.
  ASSERT_TRUE(ReplaceFileWhole(target(), Version(0)));
  std::atomic<bool> writing{true};
  std::atomic<int> failedSaves{0};
  std::atomic<int> partialReads{0};
  std::thread reader([&] {
    while (writing) {
      if (!IsWholeVersion(ReadFileBytes(target()))) ++partialReads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop variable goes on changing while
    // the threads run; the counter they share by reference is atomic.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i)
        if (!ReplaceFileWhole(target(), Version(w))) ++failedSaves;
    });
  }
  // The writers are joined first, so that the reader keeps reading during the saves. Only clearing
  // the flag ends its loop, so joining the reader before that would wait forever.
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(partialReads, 0);
  EXPECT_TRUE(IsWholeVersion(ReadFileBytes(target())));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"hive.xml"});
}

TEST_F(FileReplace, the_temporary_file_lies_in_the_target_folder_under_a_recognisable_name) {
  std::vector<std::string> during;
  // The folder is listed inside the fill, while the temporary file exists and the target does not
  // yet, so the single entry must be the temporary file.
  const ReplaceResult result = ReplaceFileStreamed(target(), [&](const ReplaceWriter& write) {
    during = Names(dir_.path());
    return write("content");
  });
  EXPECT_TRUE(result);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with("hive.xml.tmp.")) << during[0];
  // The fixed part has 13 characters, so the whole name has 19.
  EXPECT_EQ(during[0].size(), std::string("hive.xml.tmp.").size() + 6) << during[0];
  EXPECT_TRUE(IsReplaceTempName(during[0])) << during[0];
  EXPECT_EQ(ReadFileBytes(target()), "content");
}

TEST_F(FileReplace, a_failed_step_keeps_the_old_file_and_removes_the_temporary_one) {
  struct Case {
    const char* what;
    // A pointer to member lets one loop arm a different switch for each case.
    std::atomic<int> FileReplaceFaultSwitches::*fault;
    ReplaceStep step;
  };
  const Case cases[] = {
      {"create", &FileReplaceFaultSwitches::create, ReplaceStep::kCreate},
      {"write", &FileReplaceFaultSwitches::write, ReplaceStep::kWrite},
      {"sync", &FileReplaceFaultSwitches::sync, ReplaceStep::kSync},
      {"rename", &FileReplaceFaultSwitches::rename, ReplaceStep::kRename},
  };
  WriteFileBytes(target(), "old");
  for (const Case& c : cases) {
    // One armed failure must be used up by this save; if it stayed armed, a later case would fail
    // at the wrong step.
    FileReplaceFaults().*c.fault = 1;
    const ReplaceResult result = ReplaceFileWhole(target(), "new");
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(result.error, EIO) << c.what;
    EXPECT_EQ(result.failedStep, c.step) << c.what;
    EXPECT_EQ(ReadFileBytes(target()), "old") << c.what;
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"hive.xml"}) << c.what;
  }
  EXPECT_TRUE(ReplaceFileWhole(target(), "new"));  // every switch was used up once
  EXPECT_EQ(ReadFileBytes(target()), "new");
}

TEST_F(FileReplace, real_failures_report_their_step_and_leave_no_temporary_file) {
  // A folder in the target's place cannot be renamed over.
  std::filesystem::create_directories(target() / "inner");
  ReplaceResult result = ReplaceFileWhole(target(), "new");
  EXPECT_FALSE(result);
  EXPECT_EQ(result.failedStep, ReplaceStep::kRename);
  // The exact errno is left open here, unlike the missing folder below, where creating the
  // temporary file must give ENOENT.
  EXPECT_NE(result.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(target() / "inner"));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"hive.xml"});

  // No folder to write in.
  result = ReplaceFileWhole(dir_.path() / "missing" / "file.txt", "new");
  EXPECT_FALSE(result);
  EXPECT_EQ(result.failedStep, ReplaceStep::kCreate);
  EXPECT_EQ(result.error, ENOENT);
}

TEST_F(FileReplace, a_fill_that_gives_up_keeps_the_old_file) {
  WriteFileBytes(target(), "old");
  const ReplaceResult result = ReplaceFileStreamed(target(), [](const ReplaceWriter& write) {
    // Part of the content is already in the temporary file when the fill returns false. ECANCELED
    // then tells the fill's own refusal from an I/O error, though both are reported at the write
    // step.
    write("half of the new");
    return false;
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, ECANCELED);
  EXPECT_EQ(result.failedStep, ReplaceStep::kWrite);
  EXPECT_EQ(ReadFileBytes(target()), "old");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"hive.xml"});
}

TEST_F(FileReplace, a_streamed_content_arrives_in_order) {
  EXPECT_TRUE(ReplaceFileStreamed(target(), [](const ReplaceWriter& write) {
    // Writing an empty piece must count as success, or the && chain would stop there and lose the
    // rest.
    return write("one ") && write("") && write("two ") && write("three");
  }));
  EXPECT_EQ(ReadFileBytes(target()), "one two three");
}

TEST_F(FileReplace, the_new_file_gets_the_mode_asked_for_less_the_umask) {
  // 0700 grants nothing to group or others, so a usual umask such as 022 takes nothing from it and
  // the mode can be compared exactly.
  ASSERT_TRUE(ReplaceFileWhole(target(), "#!/bin/sh\n", 0700));
  struct stat info {};
  ASSERT_EQ(::stat(target().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(ReplaceTempName, tells_leftovers_from_other_files) {
  struct Case {
    const char* name;
    bool temp;
  };
  // A leftover has something before ".tmp." and exactly six letters or digits after it. Three or
  // seven characters fail, as does a hyphen among six, or a name that starts with ".tmp.".
  const Case cases[] = {
      {"hive.xml.tmp.a1B2c3", true},  {"ZLVSaving.txt.tmp.ZZZZZZ", true}, {"hive.xml", false},
      {"hive.xml.tmp", false},        {"hive.xml.tmp.", false},           {"hive.xml.tmp.abc", false},
      {"hive.xml.tmp.abcdefg", false}, {"hive.xml.tmp.ab-def", false},    {".tmp.abcdef", false},
      {"hive.xml.tmp12345", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReplaceTempName(c.name), c.temp) << c.name;
}

}  // namespace

namespace {

TEST(FolderReplace, the_new_folder_takes_the_place_of_the_old_and_a_failure_keeps_the_old) {
  TempDir dir;
  const auto target = dir.path() / "bin";
  const auto next = dir.path() / "next";
  WriteFileBytes(target / "a.exe", "old a");
  // Exists only in the old folder; its absence after the swap shows that the folders are not
  // merged.
  WriteFileBytes(target / "old-only.txt", "old");
  WriteFileBytes(next / "a.exe", "new a");
  WriteFileBytes(next / "sub" / "b.exe", "new b");

  // No fixture clears the switch here, so the failing call must use it up, or the second
  // replacement would fail as well.
  FileReplaceFaults().rename = 1;
  const ReplaceResult failed = ReplaceFolderWhole(target, next);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.failedStep, ReplaceStep::kRename);
  EXPECT_EQ(ReadFileBytes(target / "a.exe"), "old a");
  // After a failure the new folder must still be complete in its own place, because the next call
  // uses it again.
  EXPECT_TRUE(std::filesystem::exists(next / "sub" / "b.exe"));

  // The new folder is moved, not copied, which is why the listing below no longer holds "next".
  ASSERT_TRUE(ReplaceFolderWhole(target, next).ok());
  EXPECT_EQ(ReadFileBytes(target / "a.exe"), "new a");
  EXPECT_EQ(ReadFileBytes(target / "sub" / "b.exe"), "new b");
  EXPECT_FALSE(std::filesystem::exists(target / "old-only.txt"));
  // Nothing of the old folder is left beside it.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"bin"});

  // A replacement that does not exist changes nothing.
  EXPECT_FALSE(ReplaceFolderWhole(target, dir.path() / "missing").ok());
  EXPECT_EQ(ReadFileBytes(target / "a.exe"), "new a");
}

}  // namespace
