#include "agent/base/agent_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/audit_file.h"
#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "agent/base/peer_lines.h"
#include "agent/base/repeated_lines.h"
#include "agent/base/request_parse.h"
#include "agent/base/worker_slots.h"
#include "common/agent_end.h"
#include "platform/session.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DayFilesTest;
using testing_support::MakeTime;

// ---------------------------------------------------------------------------
// Agent log

using AgentLog = DayFilesTest;

TEST_F(AgentLog, writes_error_and_information_lines_with_the_local_time_and_crlf) {
  zlv::Intiliazelogs(1);
  zlv::LogError("ErrorN0:5\tCode:%d", 2);
  clock_.Advance(61s);
  zlv::LogInfo("InfoS:Main");
  zlv::WriteLogLine("not a kind", 3);
  EXPECT_EQ(AgentLogText(),
            "Error 2026/03/02  08:00:00\tErrorN0:5\tCode:2\r\n"
            "Infor 2026/03/02  08:01:01\tInfoS:Main\r\n");
}

TEST_F(AgentLog, text_mode_puts_a_carriage_return_before_every_line_end) {
  struct Case {
    std::string_view text;
    std::string_view stored;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no line end", "no line end"},
      {"one\n", "one\r\n"},
      {"\n", "\r\n"},
      {"a\nb\r\nc\n\n", "a\r\nb\r\r\nc\r\n\r\n"},
      {"\n\nlast", "\r\n\r\nlast"},
  };
  const std::filesystem::path file = machine_.install() / "logs" / "text_mode.txt";
  for (const Case& c : cases) {
    std::filesystem::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(zlv::WriteTextMode(fd, c.text));
    ::close(fd);
    EXPECT_EQ(testing_support::ReadFileBytes(file), c.stored) << c.text;
  }
}

TEST_F(AgentLog, writes_nothing_before_it_is_opened) {
  zlv::LogInfo("InfoS:Main");
  EXPECT_FALSE(machine_.InstallFileExists("logs/ZLVAgentlogs.txt"));
}

TEST_F(AgentLog, late_writers_after_the_close_write_and_open_nothing) {
  zlv::Intiliazelogs(1);
  zlv::LogInfo("InfoSs:Main");
  zlv::CloseLogFiles();
  const std::string log = AgentLogText();

  clock_.Advance(24h);  // a new date would otherwise switch the day files
  zlv::LogError("ErrorN0:37\tCode:%d", 1);
  zlv::settime(zlv::kSettimeActivity);
  zlv::WriteAuditEntry(u"GetSystemstatus", 1);
  zlv::Intiliazelogs(0);

  EXPECT_EQ(AgentLogText(), log);
  EXPECT_FALSE(machine_.InstallFileExists("dat/ZLVEvents03032026.txt"));
  EXPECT_FALSE(machine_.InstallFileExists("logs/ZLVAuditlogs03032026.txt"));
  EXPECT_FALSE(machine_.InstallFileExists("dat/FileTracker.txt"));
}

TEST_F(AgentLog, a_worker_the_stop_let_go_writes_no_more_lines_while_the_main_thread_does) {
  zlv::Intiliazelogs(1);
  std::promise<void> letGo;
  std::shared_future<void> goOn = letGo.get_future().share();
  std::promise<void> wrote;
  ASSERT_EQ(zlv::StartWorker(zlv::kSlotRequestServer,
                             [goOn, &wrote] {
                               zlv::LogInfo("InfoS:SocReq");
                               wrote.set_value();
                               goOn.wait();
                               zlv::LogInfo("InfoSs:SocReq");
                             }),
            0);
  wrote.get_future().wait();
  zlv::LogInfo("Out of Main Wait-Sleep");
  EXPECT_TRUE(zlv::ReleaseWorker(zlv::kSlotRequestServer));
  letGo.set_value();
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(std::chrono::minutes(2)));
  zlv::LogInfo("InfoSs:Main");
  EXPECT_EQ(AgentLogText(),
            "Infor 2026/03/02  08:00:00\tInfoS:SocReq\r\n"
            "Infor 2026/03/02  08:00:00\tOut of Main Wait-Sleep\r\n"
            "Infor 2026/03/02  08:00:00\tInfoSs:Main\r\n");
}

struct RotationCase {
  std::size_t size;
  bool rotated;
};

class AgentLogRotation : public DayFilesTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(AgentLogRotation, copies_the_log_aside_only_above_500000_bytes) {
  const std::string old(GetParam().size, 'x');
  machine_.WriteInstallFile("logs/ZLVAgentlogs.txt", old);
  machine_.WriteInstallFile("logs/copy_ZLVAgentlogs.txt", "an older copy");

  zlv::Intiliazelogs(1);
  zlv::LogInfo("InfoS:Main");

  const std::string line = "Infor 2026/03/02  08:00:00\tInfoS:Main\r\n";
  if (GetParam().rotated) {
    EXPECT_EQ(AgentLogText(), line);
    EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt"), old);
  } else {
    EXPECT_EQ(AgentLogText(), old + line);
    EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt"), "an older copy");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AgentLogRotation,
                         ::testing::Values(RotationCase{.size = 500'000, .rotated = false},
                                           RotationCase{.size = 500'001, .rotated = true}),
                         [](const auto& info) { return std::to_string(info.param.size) + "_bytes"; });

TEST_F(AgentLog, a_copy_that_fails_leaves_the_log_in_place) {
  const std::string old(500'001, 'x');
  machine_.WriteInstallFile("logs/ZLVAgentlogs.txt", old);
  // A folder that cannot be removed stands where the copy should go.
  machine_.WriteInstallFile("logs/copy_ZLVAgentlogs.txt/keep", "");

  zlv::Intiliazelogs(1);
  zlv::LogInfo("InfoS:Main");

  EXPECT_EQ(AgentLogText(), old + "Infor 2026/03/02  08:00:00\tInfoS:Main\r\n");
}

// Lines of exactly 100 bytes as stored: the stamp, "line" and its number,
// padding, CR LF.
std::string HundredByteText(int n) {
  std::string text = "line " + std::to_string(n) + " ";
  text.resize(100 - std::string("Infor 2026/03/02  08:00:00\t").size() - 2, '.');
  return text;
}

std::string HundredByteLines(int from, int to) {
  std::string lines;
  for (int n = from; n < to; ++n) lines += "Infor 2026/03/02  08:00:00\t" + HundredByteText(n) + "\r\n";
  return lines;
}

// While the agent runs, the log is moved aside under the start-up's rule and
// name: a log of exactly 500,000 bytes takes one more line; before the line
// after that it becomes the copy (replacing an older one) and a new log
// begins. Every line is in one file or the other, whole and in order.
TEST_F(AgentLog, a_running_log_above_500000_bytes_is_moved_aside_and_begun_anew_losing_no_line) {
  machine_.WriteInstallFile("logs/copy_ZLVAgentlogs.txt", "an older copy");
  zlv::Intiliazelogs(1);
  int next = 0;
  const auto write = [&](int count) {
    for (int i = 0; i < count; ++i) zlv::LogInfo("%s", HundredByteText(next++).c_str());
  };

  write(5'000);  // 500,000 bytes: kept
  EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt"), "an older copy");
  write(1);  // 500,100 bytes: written into it all the same
  EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt"), "an older copy");
  write(1);  // moved aside before this one
  EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt"), HundredByteLines(0, 5'001));
  EXPECT_EQ(AgentLogText(), HundredByteLines(5'001, 5'002));

  // And again: the copy now holds the second log.
  write(5'001);
  EXPECT_EQ(machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt"), HundredByteLines(5'001, 10'002));
  EXPECT_EQ(AgentLogText(), HundredByteLines(10'002, 10'003));
}

TEST_F(AgentLog, a_running_log_that_cannot_be_moved_aside_keeps_every_line) {
  machine_.WriteInstallFile("logs/copy_ZLVAgentlogs.txt/keep", "");
  zlv::Intiliazelogs(1);
  for (int n = 0; n < 5'100; ++n) zlv::LogInfo("%s", HundredByteText(n).c_str());
  EXPECT_EQ(AgentLogText(), HundredByteLines(0, 5'100));
}

// Another user's requests flood the log for 30 s (on the clock): each fails
// to parse, and each writes a line of its own text besides. The agent's own
// lines before it, its start line and an error, are still in the log or its
// copy, and the flood wrote one line a window for each text up to the
// record's bound; once the window has ended, the counts of what it held back.
TEST_F(AgentLog, the_agents_own_lines_survive_another_users_flood) {
  constexpr std::uint32_t kNobody = 65534;
  constexpr int kRequests = 15'000;  // one every 2 ms
  zlv::Intiliazelogs(1);
  zlv::LogInfo("InfoS:Main");
  zlv::LogError("ErrorN0:5\tCode:%d", 2);
  const zlv::RequestPeer nobody(kNobody);
  for (int i = 0; i < kRequests; ++i) {
    const zlv::PeerLinesScope lines(nobody);
    zlv::ConsoleRequest request;
    zlv::xmlparse(u"<zlvp><request><operation>GetSystemstatus", request, zlv::kParseRequest);
    zlv::LogError("recvdata\tCode:%d", i);
    clock_.Advance(2ms);
  }
  const auto logs = [&] { return machine_.ReadInstallFile("logs/copy_ZLVAgentlogs.txt") + AgentLogText(); };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  std::string text = logs();
  EXPECT_NE(text.find("Infor 2026/03/02  08:00:00\tInfoS:Main\r\n"), std::string::npos);
  EXPECT_NE(text.find("Error 2026/03/02  08:00:00\tErrorN0:5\tCode:2\r\n"), std::string::npos);
  // The parse failure's line and 31 texts of the others fill the 32 windows.
  EXPECT_EQ(count(text, "\tErrorNo:123\tCode:failed to load QueryXml\r\n"), 1u);
  EXPECT_EQ(count(text, "\trecvdata\tCode:"), zlv::kMaxRepeatSenders - 1);
  EXPECT_EQ(count(text, "Repeated"), 0u);

  // Past the end of the last window (the tally of further texts began at
  // the 32nd request).
  clock_.Advance(31s);
  zlv::PrunePeerLines();
  text = logs();
  EXPECT_NE(text.find("\tRepeated\tCount:14999\tSince:2026/03/02 08:00:00\t"
                      "Line:ErrorNo:123 Code:failed to load QueryXml User:65534\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\tRepeated\tCount:14969\tSince:2026/03/02 08:00:00\tLine:further senders\r\n"),
            std::string::npos);
  EXPECT_EQ(count(text, "Repeated"), 2u);
  EXPECT_NE(text.find("\tInfoS:Main\r\n"), std::string::npos);
}

TEST_F(AgentLog, lines_of_many_threads_stay_whole) {
  zlv::Intiliazelogs(1);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        zlv::LogInfo("thread %d line %03d", t, i);
        zlv::settime(zlv::kSettimeIdleStart);
      }
    });
  for (auto& thread : threads) thread.join();

  const std::string log = AgentLogText();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(at, end - at);
    EXPECT_EQ(line.size(), std::string("Infor 2026/03/02  08:00:00\tthread 0 line 000").size()) << line;
    EXPECT_EQ(line.rfind("Infor 2026/03/02  08:00:00\tthread ", 0), 0u) << line;
    ++lines;
    at = end + 2;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
  std::string events = EventsFile("03022026");
  std::size_t eventLines = 0;
  for (std::size_t at = 0; (at = events.find("\r\nIstime # 2026/03/02 07:59:00", at)) != std::string::npos; ++at)
    ++eventLines;
  EXPECT_EQ(eventLines, std::size_t{kThreads * kLines});
  EXPECT_EQ(events.size(), eventLines * std::string("\r\nIstime # 2026/03/02 07:59:00").size());
}

// ---------------------------------------------------------------------------
// Day files

using DayFileOpening = DayFilesTest;

TEST_F(DayFileOpening, opens_the_audit_and_events_files_of_today) {
  zlv::Intiliazelogs(1);
  zlv::settime(zlv::kSettimeIdleStart);
  zlv::WriteAuditEntry(u"GetSystemstatus", 1);
  EXPECT_EQ(EventsFile("03022026"), "\r\nIstime # 2026/03/02 07:59:00");
  EXPECT_FALSE(AuditFile("03022026").empty());
  std::lock_guard lock(zlv::LogLock());
  EXPECT_EQ(zlv::TheLogFiles().DayStamp, std::u16string_view(u"03022026"));
}

TEST_F(DayFileOpening, an_unwritable_dat_folder_is_logged_and_leaves_no_event_line_or_code) {
  std::filesystem::remove_all(machine_.install() / "dat");
  machine_.WriteInstallFile("dat", "a file where the folder should be");
  zlv::Intiliazelogs(1);
  zlv::TheEventSlot().SetCode(zlv::AgentEventCode::kPaused);

  zlv::settime(zlv::kSettimeStandby);
  zlv::DelFile();

  EXPECT_NE(AgentLogText().find("Error 2026/03/02  08:00:00\tOpenFiles\tCode:"), std::string::npos);
  EXPECT_EQ(zlv::TheEventSlot().Get().EventCode, zlv::AgentEventCode::kPaused);
  EXPECT_EQ(zlv::TheCoreState().EventsFrozen, 0);
  // The audit file lives elsewhere and still works.
  zlv::WriteAuditEntry(u"GetSystemstatus", 1);
  EXPECT_FALSE(AuditFile("03022026").empty());
}

// ---------------------------------------------------------------------------
// Audit file

struct CommandCase {
  const char* name;
  std::u16string text;
  std::string peer;  // the address of root's request
  std::string expected;
  bool own = false;  // the agent's own command, of no request
};

class AuditCommand : public DayFilesTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(AuditCommand, writes_the_command_line) {
  zlv::Intiliazelogs(1);
  if (GetParam().own) {
    zlv::WriteAuditEntry(GetParam().text, 1);
  } else {
    zlv::WriteAuditCommand(GetParam().text, zlv::RequestPeer(0, GetParam().peer));
  }
  EXPECT_EQ(AuditFile("03022026"), GetParam().expected);
}

const std::string kLongCommand = "Command:" + std::string(91, 'a');  // 99 bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditCommand,
    ::testing::Values(
        CommandCase{.name = "right_aligned_in_40_columns",
                    .text = u"GetSystemstatus",
                    .peer = "127.0.0.1",
                    .expected = "2026/03/02 08:00:00                   Command:GetSystemstatus  Client:127.0.0.1\r\n"},
        CommandCase{.name = "one_character_writes_nothing", .text = u"x", .peer = "127.0.0.1", .expected = ""},
        CommandCase{.name = "two_characters_are_written",
                    .text = u"xy",
                    .peer = "",
                    .expected = "2026/03/02 08:00:00                                Command:xy  Client:\r\n"},
        CommandCase{.name = "cut_to_99_bytes",
                    .text = std::u16string(200, u'a'),
                    .peer = "10.0.0.7",
                    .expected = "2026/03/02 08:00:00  " + kLongCommand + "  Client:10.0.0.7\r\n"},
        CommandCase{.name = "control_characters_become_blanks",
                    .text = u"Pause\r\n2026/03/02 08:00:00  forged\t",
                    .peer = "127.0.0.1",
                    .expected = "2026/03/02 08:00:00  Command:Pause  2026/03/02 08:00:00  forged   Client:127.0.0.1\r\n"},
        CommandCase{.name = "the_agents_own_command_names_no_client",
                    .text = u"ApplyPowerScheme:Night",
                    .peer = "",
                    .expected = "2026/03/02 08:00:00            Command:ApplyPowerScheme:Night  Client:\r\n",
                    .own = true},
        CommandCase{.name = "the_agents_own_one_character_writes_nothing",
                    .text = u"x",
                    .peer = "",
                    .expected = "",
                    .own = true},
        CommandCase{.name = "wide_text_is_written_as_utf8",
                    .text = u"Sch\u00e9ma",
                    .peer = "127.0.0.1",
                    .expected = "2026/03/02 08:00:00                           Command:Sch\xc3\xa9ma  Client:127.0.0.1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DayStamps, dates_and_stamps_are_written_as_their_printf_formats) {
  const std::vector<platform::LocalTime> times = {
      {.year = 2026, .month = 3, .day = 2, .hour = 8, .minute = 0, .second = 0},
      {.year = 1999, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59},
      {.year = 7, .month = 0, .day = 0, .hour = 0, .minute = 0, .second = 0},
      {.year = 65535, .month = 100, .day = 1234, .hour = 999, .minute = 60, .second = 61},
  };
  for (const platform::LocalTime& t : times) {
    EXPECT_EQ(zlv::DayFileDate(t), platform::FormatC("%02d%02d%04d", t.month, t.day, t.year));
    EXPECT_EQ(zlv::EventStamp(t), platform::FormatC("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                                                    t.minute, t.second));
  }
}

using Audit = DayFilesTest;

TEST_F(Audit, login_line_names_the_user_at_user_count_and_needs_two_characters) {
  zlv::Intiliazelogs(1);
  auto& users = zlv::ThePowerControlState().Users;
  users.SetUserAt(0, u"a");
  users.SetUserAt(1, u"alice\nInfor");
  users.UserCount = 0;
  zlv::WriteAuditEntry(u"", 2);
  users.UserCount = 1;
  zlv::WriteAuditEntry(u"", 2);
  users.UserCount = 100;  // outside the table
  zlv::WriteAuditEntry(u"", 2);
  EXPECT_EQ(AuditFile("03022026"), "2026/03/02 08:00:00\t LoginUserName:alice Infor\r\n");
}

TEST_F(Audit, logoff_line_names_the_current_user_and_clears_it) {
  zlv::Intiliazelogs(1);
  auto& users = zlv::ThePowerControlState().Users;
  users.SetCurrentUser(u"bob");
  zlv::WriteAuditEntry(u"ignored", 3);
  zlv::WriteAuditEntry(u"ignored", 3);
  zlv::WriteAuditEntry(u"ignored", 4);
  EXPECT_EQ(AuditFile("03022026"),
            "2026/03/02 08:00:00\t LogOffUserName:bob\r\n"
            "2026/03/02 08:00:00\t LogOffUserName:\r\n");
  EXPECT_EQ(users.CurrentUser(), u"");
}

TEST_F(Audit, logoff_clears_the_current_user_even_when_the_audit_file_cannot_be_opened) {
  std::filesystem::remove_all(machine_.install() / "logs");
  machine_.WriteInstallFile("logs", "a file where the folder should be");
  zlv::Intiliazelogs(1);
  auto& users = zlv::ThePowerControlState().Users;
  users.SetCurrentUser(u"bob");
  zlv::WriteAuditEntry(u"", 3);
  EXPECT_EQ(users.CurrentUser(), u"");
}

// Four clients loop for 30 s (on the clock): three of another user and one
// whose owner is unknown (each a sender of its own). Each sender's first
// command of the window is written and the rest counted; the count lines
// come with the first command after the window. Root's and the console
// user's commands are each written meanwhile.
TEST_F(Audit, another_users_commands_take_one_line_a_window_and_the_count_of_the_rest) {
  constexpr std::uint32_t kNobody = 65534;
  constexpr std::uint32_t kConsoleUser = 1000;
  ASSERT_TRUE(platform::WriteActiveConsoleSession(
      {.sessionId = 1, .userName = "console", .uid = kConsoleUser}, machine_.machine()));
  zlv::Intiliazelogs(1);
  const auto command = [](const zlv::PeerUser& user, std::u16string_view text) {
    // As the server serves a request: one peer for it, its lines in its scope.
    const zlv::RequestPeer peer(user, "127.0.0.1");
    const zlv::PeerLinesScope lines(peer);
    zlv::WriteAuditCommand(text, peer);
  };
  for (int step = 0; step < 10'000; ++step) {  // one command of each client every 3 ms
    if (step % 2'500 == 0) {
      command(0, u"GetPolicies");
      command(kConsoleUser, u"PauseStatus");
    }
    for (int client = 0; client < 3; ++client) command(kNobody, u"GetSystemstatus");
    command(std::nullopt, u"GetBatteryInfo");
    clock_.Advance(3ms);
  }
  const std::string kOwn =
      "2026/03/02 08:00:00                       Command:GetPolicies  Client:127.0.0.1\r\n"
      "2026/03/02 08:00:00                       Command:PauseStatus  Client:127.0.0.1\r\n";
  const std::string kTheirs =
      "2026/03/02 08:00:00                   Command:GetSystemstatus  Client:127.0.0.1\r\n"
      "2026/03/02 08:00:00                    Command:GetBatteryInfo  Client:127.0.0.1\r\n";
  const auto own = [](const char* stamp) {
    return std::string(stamp) + "                       Command:GetPolicies  Client:127.0.0.1\r\n" + stamp +
           "                       Command:PauseStatus  Client:127.0.0.1\r\n";
  };
  std::string expected = kOwn + kTheirs + own("2026/03/02 08:00:07") + own("2026/03/02 08:00:15") +
                         own("2026/03/02 08:00:22");
  EXPECT_EQ(AuditFile("03022026"), expected);

  // A minute after their first commands, root's next one brings their counts.
  clock_.Advance(30s);
  command(0, u"GetPolicies");
  expected += "2026/03/02 08:01:00\t RepeatedCommands:29999 Command:GetSystemstatus Since:2026/03/02 08:00:00 User:" +
              zlv::DescribeUser(kNobody) + "\r\n" +
              "2026/03/02 08:01:00\t RepeatedCommands:9999 Command:GetBatteryInfo Since:2026/03/02 08:00:00 "
              "User:unknown\r\n" +
              "2026/03/02 08:01:00                       Command:GetPolicies  Client:127.0.0.1\r\n";
  EXPECT_EQ(AuditFile("03022026"), expected);
  // A new window: their next command is written again.
  command(kNobody, u"GetSystemstatus");
  EXPECT_NE(AuditFile("03022026").find("08:01:00                   Command:GetSystemstatus"), std::string::npos);
}

// The audit file's lines with each stamp given as the seconds since `start`
// ("+61") and every run of blanks and tabs as one blank.
std::vector<std::string> AuditLinesSince(const std::string& text, const platform::LocalTime& start) {
  const std::int64_t origin = platform::ToFileTime(start);
  const auto relative = [&](std::string_view stamp) {
    const platform::LocalTime t = testing_support::MakeTime(
        std::stoi(std::string(stamp.substr(0, 4))), std::stoi(std::string(stamp.substr(5, 2))),
        std::stoi(std::string(stamp.substr(8, 2))), std::stoi(std::string(stamp.substr(11, 2))),
        std::stoi(std::string(stamp.substr(14, 2))), std::stoi(std::string(stamp.substr(17, 2))));
    return "+" + std::to_string((platform::ToFileTime(t) - origin) / (platform::kFileTimePerMs * 1000));
  };
  const auto isStamp = [](std::string_view s) {
    if (s.size() < 19) return false;
    for (std::size_t i = 0; i < 19; ++i) {
      const char c = s[i];
      const bool digit = c >= '0' && c <= '9';
      if ((i == 4 || i == 7) ? c != '/' : i == 10 ? c != ' ' : (i == 13 || i == 16) ? c != ':' : !digit) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string_view line(text.data() + at, end - at);
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
      if (isStamp(line.substr(i))) {
        out += relative(line.substr(i, 19));
        i += 19;
      } else if (line[i] == ' ' || line[i] == '\t') {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
        ++i;
      } else {
        out.push_back(line[i++]);
      }
    }
    lines.push_back(out);
  }
  return lines;
}

// Who asks, times what it asks within a minute, on the clock: every command
// of root, the console user and an administrator has its own line; another
// user's (or an unknown peer's) first command of each operation has its
// line, the rest of that operation counted, and the counts come after the
// window with the next command of anyone's.
TEST_F(Audit, each_command_of_a_user_with_a_right_has_its_line_and_another_users_operations_each_theirs) {
  constexpr std::uint32_t kConsoleUser = 1000, kAdministrator = 1, kOther = 65534;
  ASSERT_TRUE(platform::WriteActiveConsoleSession(
      {.sessionId = 1, .userName = "console", .uid = kConsoleUser}, machine_.machine()));
  // "daemon" is uid 1 on every Debian host.
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "daemon\n");
  zlv::Intiliazelogs(1);
  const std::vector<std::u16string> repeated(5, u"GetSystemstatus");
  // The issue of an administrator's: a look, a change, a shutdown; then
  // the same operations again in other spellings and with their parameters.
  const std::vector<std::u16string> several = {u"GetSystemstatus", u"ApplyHostSettings",    u"Shutdown",
                                               u"getsystemstatus", u"QueryPowerScheme:Night", u"Shutdown",
                                               u"QUERYPOWERSCHEME:Day"};
  const auto each = [](const std::vector<std::u16string>& commands) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < commands.size(); ++i)
      lines.push_back("+" + std::to_string(i) + " Command:" + platform::Utf16ToUtf8(commands[i]) +
                      " Client:127.0.0.1");
    return lines;
  };
  const std::string other = zlv::DescribeUser(kOther);
  struct Case {
    const char* who;
    zlv::PeerUser user;
    const std::vector<std::u16string>& commands;
    std::vector<std::string> lines;  // within the minute, then after it (root's GetPolicies at +70)
  };
  const auto withRootAfter = [](std::vector<std::string> lines) {
    lines.push_back("+70 Command:GetPolicies Client:127.0.0.1");
    return lines;
  };
  const std::vector<Case> cases = {
      {"root", 0, repeated, withRootAfter(each(repeated))},
      {"root", 0, several, withRootAfter(each(several))},
      {"the console user", kConsoleUser, repeated, withRootAfter(each(repeated))},
      {"the console user", kConsoleUser, several, withRootAfter(each(several))},
      {"an administrator", kAdministrator, repeated, withRootAfter(each(repeated))},
      {"an administrator", kAdministrator, several, withRootAfter(each(several))},
      {"another user",
       kOther,
       repeated,
       {"+0 Command:GetSystemstatus Client:127.0.0.1",
        "+70 RepeatedCommands:4 Command:GetSystemstatus Since:+0 User:" + other,
        "+70 Command:GetPolicies Client:127.0.0.1"}},
      {"another user",
       kOther,
       several,
       {"+0 Command:GetSystemstatus Client:127.0.0.1", "+1 Command:ApplyHostSettings Client:127.0.0.1",
        "+2 Command:Shutdown Client:127.0.0.1", "+4 Command:QueryPowerScheme:Night Client:127.0.0.1",
        "+70 RepeatedCommands:1 Command:GetSystemstatus Since:+0 User:" + other,
        "+70 RepeatedCommands:1 Command:Shutdown Since:+2 User:" + other,
        "+70 RepeatedCommands:1 Command:QueryPowerScheme Since:+4 User:" + other,
        "+70 Command:GetPolicies Client:127.0.0.1"}},
      {"an unknown peer",
       std::nullopt,
       several,
       {"+0 Command:GetSystemstatus Client:127.0.0.1", "+1 Command:ApplyHostSettings Client:127.0.0.1",
        "+2 Command:Shutdown Client:127.0.0.1", "+4 Command:QueryPowerScheme:Night Client:127.0.0.1",
        "+70 RepeatedCommands:1 Command:GetSystemstatus Since:+0 User:unknown",
        "+70 RepeatedCommands:1 Command:Shutdown Since:+2 User:unknown",
        "+70 RepeatedCommands:1 Command:QueryPowerScheme Since:+4 User:unknown",
        "+70 Command:GetPolicies Client:127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ", " + std::to_string(c.commands.size()) + " commands");
    // Each case in a minute of its own, with nothing held from the one before.
    clock_.Advance(2min);
    zlv::ResetHeldAuditCommands();
    const std::size_t before = AuditFile("03022026").size();
    const platform::LocalTime start = clock_.Now();
    for (const std::u16string& text : c.commands) {
      const zlv::RequestPeer peer(c.user, "127.0.0.1");
      zlv::WriteAuditCommand(text, peer);
      clock_.Advance(1s);
    }
    clock_.Advance(70s - std::chrono::seconds(c.commands.size()));
    zlv::WriteAuditCommand(u"GetPolicies", zlv::RequestPeer(0, "127.0.0.1"));
    EXPECT_EQ(AuditLinesSince(AuditFile("03022026").substr(before), start), c.lines);
  }
}

// Who logs in, times how often within a minute, on the clock: every login
// of root and the console user has its line; of any other user (an
// administrator too: a login asks no right of the machine's), the first of
// the user's window has its line, whatever name each login gives, and the
// rest are counted in one line of the audit file that comes after the
// window with the next line of anyone's.
TEST_F(Audit, each_login_of_root_and_the_console_user_has_its_line_and_another_users_one_a_window) {
  constexpr std::uint32_t kConsoleUser = 1000, kAdministrator = 1, kOther = 65534, kThird = 65533;
  ASSERT_TRUE(platform::WriteActiveConsoleSession(
      {.sessionId = 1, .userName = "console", .uid = kConsoleUser}, machine_.machine()));
  // "daemon" is uid 1 on every Debian host.
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "daemon\n");
  zlv::Intiliazelogs(1);
  struct Login {
    std::uint32_t uid;
    std::u16string name;
  };
  struct Case {
    const char* who;
    std::vector<Login> logins;       // one a second from +0
    std::vector<std::string> lines;  // within the minute, then after it (root's GetPolicies at +70)
  };
  const std::string other = zlv::DescribeUser(kOther), third = zlv::DescribeUser(kThird);
  const std::vector<Case> cases = {
      {"root",
       {{0, u"root"}, {0, u"root"}, {0, u"alice"}},
       {"+0 LoginUserName:root", "+1 LoginUserName:root", "+2 LoginUserName:alice",
        "+70 Command:GetPolicies Client:"}},
      {"the console user",
       {{kConsoleUser, u"console"}, {kConsoleUser, u"console"}, {kConsoleUser, u"console"}},
       {"+0 LoginUserName:console", "+1 LoginUserName:console", "+2 LoginUserName:console",
        "+70 Command:GetPolicies Client:"}},
      {"an administrator",
       {{kAdministrator, u"daemon"}, {kAdministrator, u"daemon"}},
       {"+0 LoginUserName:daemon", "+70 RepeatedLogins:1 Since:+0 User:" + zlv::DescribeUser(kAdministrator),
        "+70 Command:GetPolicies Client:"}},
      {"another user, the same name",
       {{kOther, u"bob"}, {kOther, u"bob"}, {kOther, u"bob"}, {kOther, u"bob"}},
       {"+0 LoginUserName:bob", "+70 RepeatedLogins:3 Since:+0 User:" + other, "+70 Command:GetPolicies Client:"}},
      {"another user, another name each time",
       {{kOther, u"bob"}, {kOther, u"robert"}, {kOther, u"console"}},
       {"+0 LoginUserName:bob", "+70 RepeatedLogins:2 Since:+0 User:" + other, "+70 Command:GetPolicies Client:"}},
      {"another user once",
       {{kOther, u"bob"}},
       {"+0 LoginUserName:bob", "+70 Command:GetPolicies Client:"}},
      {"two other users in turn",
       {{kOther, u"bob"}, {kThird, u"carol"}, {kOther, u"bob"}, {kThird, u"carol"}, {kThird, u"carol"},
        {kConsoleUser, u"console"}},
       {"+0 LoginUserName:bob", "+1 LoginUserName:carol", "+5 LoginUserName:console",
        "+70 RepeatedLogins:1 Since:+0 User:" + other, "+70 RepeatedLogins:2 Since:+1 User:" + third,
        "+70 Command:GetPolicies Client:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ", " + std::to_string(c.logins.size()) + " logins");
    // Each case in a minute of its own, with nothing held from the one before.
    clock_.Advance(2min);
    zlv::ResetHeldAuditCommands();
    const std::size_t before = AuditFile("03022026").size();
    const platform::LocalTime start = clock_.Now();
    for (const Login& login : c.logins) {
      zlv::WriteAuditLogin(login.name, login.uid);
      clock_.Advance(1s);
    }
    clock_.Advance(70s - std::chrono::seconds(c.logins.size()));
    zlv::WriteAuditEntry(u"GetPolicies", 1);
    EXPECT_EQ(AuditLinesSince(AuditFile("03022026").substr(before), start), c.lines);
  }
  EXPECT_EQ(AgentLogText().find("LoginUserName"), std::string::npos) << "nothing of them in the agent's log";
}

// Three users without a right each ask for 25 operations within the minute:
// the record names the first kHeldCommandWindows of them, and the commands
// beyond it are counted in one line of further users.
TEST_F(Audit, commands_beyond_the_records_windows_are_counted_together_as_further_users) {
  zlv::Intiliazelogs(1);
  constexpr int kUsers = 3, kOperations = 25;
  for (int user = 0; user < kUsers; ++user) {
    const zlv::RequestPeer peer(static_cast<std::uint32_t>(2000 + user));
    for (int op = 0; op < kOperations; ++op)
      zlv::WriteAuditCommand(u"Operation" + platform::Utf8ToUtf16(std::to_string(op)), peer);
  }
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(AuditFile("03022026"), "Command:Operation"), zlv::kHeldCommandWindows);
  clock_.Advance(61s);
  zlv::WriteAuditEntry(u"GetPolicies", 1);
  const std::string audit = AuditFile("03022026");
  EXPECT_EQ(count(audit, "RepeatedCommands:"), 1u) << audit;
  EXPECT_NE(audit.find("2026/03/02 08:01:01\t RepeatedCommands:" +
                       std::to_string(kUsers * kOperations - zlv::kHeldCommandWindows) +
                       " Since:2026/03/02 08:00:00 User:further users\r\n"),
            std::string::npos)
      << audit;
}

TEST_F(Audit, a_new_date_switches_to_the_new_audit_file_first) {
  clock_.SetLocalTime(MakeTime(2026, 3, 2, 23, 59, 50));
  zlv::TheCoreState().ShutdownEventFlag = 2;
  zlv::Intiliazelogs(1);
  zlv::WriteAuditEntry(u"GetSystemstatus", 1);
  clock_.Advance(20s);
  zlv::WriteAuditEntry(u"PauseStatus", 1);

  EXPECT_EQ(AuditFile("03022026"), "2026/03/02 23:59:50                   Command:GetSystemstatus  Client:\r\n");
  EXPECT_EQ(AuditFile("03032026"), "2026/03/03 00:00:10                       Command:PauseStatus  Client:\r\n");
  EXPECT_EQ(EventsFile("03032026"), "\r\nQetime # 2026/03/03 00:00:10");
  EXPECT_EQ(Tracker(), "03032026");
}

// ---------------------------------------------------------------------------
// Retention list

// `count` consecutive dates ending with 1 March 2026, the day before the test's today.
std::vector<std::string> DatesBefore(int count) {
  std::vector<std::string> dates;
  const std::int64_t last = platform::ToFileTime(MakeTime(2026, 3, 1));
  for (int i = count - 1; i >= 0; --i)
    dates.push_back(zlv::DayFileDate(platform::FromFileTime(last - i * platform::kFileTimePerDay)));
  return dates;
}

std::string Join(const std::vector<std::string>& dates) {
  std::string text;
  for (const std::string& date : dates) text += (text.empty() ? "" : "\r\n") + date;
  return text;
}

struct TrackerCase {
  const char* name;
  int datesBefore;
  bool endsWithToday;
  std::size_t keepFrom;  // the old dates kept: [keepFrom, keepFrom + keepCount)
  std::size_t keepCount;
  bool todayAdded;
  bool oldestDeleted;
};

class RetentionList : public DayFilesTest, public ::testing::WithParamInterface<TrackerCase> {};

TEST_P(RetentionList, keeps_at_most_32_dates_and_deletes_the_day_files_of_the_dropped_one) {
  const TrackerCase& c = GetParam();
  std::vector<std::string> old = DatesBefore(c.datesBefore);
  if (c.endsWithToday) old.push_back("03022026");
  if (!old.empty()) machine_.WriteInstallFile("dat/FileTracker.txt", Join(old));
  for (std::size_t i = 0; i < old.size() && i < 2; ++i) {
    machine_.WriteInstallFile("dat/ZLVEvents" + old[i] + ".txt", "events");
    machine_.WriteInstallFile("logs/ZLVAuditlogs" + old[i] + ".txt", "audit");
    machine_.WriteInstallFile("dat/ZLVMonitoring" + old[i] + ".txt", "monitoring");
  }

  zlv::DelFile();

  std::vector<std::string> expected(old.begin() + static_cast<std::ptrdiff_t>(c.keepFrom),
                                    old.begin() + static_cast<std::ptrdiff_t>(c.keepFrom + c.keepCount));
  if (c.todayAdded) expected.push_back("03022026");
  EXPECT_EQ(Tracker(), Join(expected));
  if (old.size() >= 2) {
    for (const char* file : {"dat/ZLVEvents", "logs/ZLVAuditlogs", "dat/ZLVMonitoring"}) {
      EXPECT_EQ(machine_.InstallFileExists(std::string(file) + old[0] + ".txt"), !c.oldestDeleted) << file;
      EXPECT_TRUE(machine_.InstallFileExists(std::string(file) + old[1] + ".txt")) << file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RetentionList,
    ::testing::Values(
        TrackerCase{.name = "none", .datesBefore = 0, .keepFrom = 0, .keepCount = 0, .todayAdded = true},
        TrackerCase{.name = "thirty_one_gain_today", .datesBefore = 31, .keepCount = 31, .todayAdded = true},
        TrackerCase{.name = "thirty_two_drop_the_oldest_and_gain_today",
                    .datesBefore = 32,
                    .keepFrom = 1,
                    .keepCount = 31,
                    .todayAdded = true,
                    .oldestDeleted = true},
        // A longer list counts as 32 dates: lines 2 to 32 stay, the 33rd is not read.
        TrackerCase{.name = "thirty_three_count_as_thirty_two",
                    .datesBefore = 33,
                    .keepFrom = 1,
                    .keepCount = 31,
                    .todayAdded = true,
                    .oldestDeleted = true},
        TrackerCase{.name = "today_already_last_is_not_repeated",
                    .datesBefore = 20,
                    .endsWithToday = true,
                    .keepCount = 21},
        TrackerCase{.name = "full_with_today_last_stays_as_it_is",
                    .datesBefore = 31,
                    .endsWithToday = true,
                    .keepCount = 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayFilesTest, retention_list_that_cannot_be_written_is_skipped) {
  std::filesystem::create_directories(machine_.install() / "dat" / "FileTracker.txt");
  zlv::Intiliazelogs(1);
  zlv::DelFile();
  EXPECT_TRUE(std::filesystem::is_directory(machine_.install() / "dat" / "FileTracker.txt"));
  EXPECT_EQ(AgentLogText().find("#19"), std::string::npos);
}

TEST_F(DayFilesTest, removing_old_data_files_deletes_the_three_files_of_the_date_only) {
  machine_.WriteInstallFile("dat/ZLVEvents02282026.txt", "e");
  machine_.WriteInstallFile("logs/ZLVAuditlogs02282026.txt", "a");
  machine_.WriteInstallFile("dat/ZLVEvents03012026.txt", "e");
  zlv::RemovingOldDataFiles("02282026");  // its monitoring file is missing
  EXPECT_FALSE(machine_.InstallFileExists("dat/ZLVEvents02282026.txt"));
  EXPECT_FALSE(machine_.InstallFileExists("logs/ZLVAuditlogs02282026.txt"));
  EXPECT_TRUE(machine_.InstallFileExists("dat/ZLVEvents03012026.txt"));
}

TEST_F(DayFilesTest, a_tracker_line_that_is_no_date_deletes_nothing) {
  // "/../../a" would name <install>/a.txt through dat/ZLVEvents/.
  std::filesystem::create_directories(machine_.install() / "dat" / "ZLVEvents");
  machine_.WriteInstallFile("a.txt", "not a day file");
  std::vector<std::string> dates = DatesBefore(32);
  dates[0] = "/../../a";
  machine_.WriteInstallFile("dat/FileTracker.txt", Join(dates));

  zlv::DelFile();

  EXPECT_TRUE(machine_.InstallFileExists("a.txt"));
  EXPECT_EQ(Tracker().substr(0, 8), dates[1]);
}

}  // namespace
