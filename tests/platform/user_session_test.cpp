/*
 * Checks the platform services for input, session state, windows, gamma, notices and console
 * events against a test machine whose state is a folder of files. A test typically writes a file
 * such as console.xml or input.log, calls the object made by a Create function, and compares the
 * result, the files left behind or the journal lines. RunHooks and Show block their caller, so
 * those tests pair them with a second thread that is joined before the test ends. Where time
 * matters, a FakeClock is passed in and moves only when a test advances it.
 */
#include "platform/user_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/errors.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/session.h"
#include "platform/text.h"
#include "support/deadline.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// Append mode keeps the earlier lines, so a call adds exactly one. The stream is a temporary that
// closes at the end of its statement, so the line is in the file before the function returns.
void AppendLine(const std::filesystem::path& file, const std::string& line) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::app) << line << "\n";
}

// googletest builds a new fixture for each test. The exact journal sizes asserted below rely on
// that: lines left over from another test would break them.
class UserSession : public ::testing::Test {
 protected:
  UserSession() {
    // The machine's own input, never the X server's, whatever DISPLAY says.
    WriteFileBytes(machine_.machine() / "os.xml", "<os><companion><realIdle>0</realIdle></companion></os>");
  }
  std::filesystem::path Session() const { return machine_.machine() / "session"; }
  testing_support::TestMachine machine_;
};

TEST_F(UserSession, injected_input_moves_the_last_input_tick_which_wraps_at_32_bits) {
  testing_support::FakeClock clock;
  clock.SetTickCount(0xFFFF'FF00);
  const auto input = CreateInputSource(clock);
  std::uint32_t tick = 0;
  ASSERT_TRUE(input->LastInputTick(tick));
  EXPECT_EQ(tick, 0xFFFF'FF00u);  // the start counts as input
  // Time passing alone must not count as input: the tick stays at its start value until a line is
  // appended to input.log.
  clock.Advance(1000ms);
  ASSERT_TRUE(input->LastInputTick(tick));
  EXPECT_EQ(tick, 0xFFFF'FF00u);
  AppendLine(Session() / "input.log", "mouse");
  ASSERT_TRUE(input->LastInputTick(tick));
  EXPECT_EQ(tick, 0x2E8u);  // 0x1'0000'02E8 seen through 32 bits
}

TEST_F(UserSession, each_injected_line_is_one_hook_event) {
  testing_support::FakeClock clock;
  const auto input = CreateInputSource(clock);
  std::atomic<int> events{0};
  // RunHooks holds its thread until Stop, so the join must come after Stop. The appends below race
  // with the start of this thread, so a line written before the hooks are running has to count as
  // well. The counter is atomic because two threads use it.
  std::thread hooks([&] { input->RunHooks([&] { ++events; }); });
  AppendLine(Session() / "input.log", "key");
  AppendLine(Session() / "input.log", "mouse");
  EXPECT_TRUE(Eventually([&] { return events == 2; }));
  input->Stop();
  hooks.join();
  // Checked again after the join, when no more events can arrive, to catch a line that was
  // reported twice.
  EXPECT_EQ(events, 2);
}

TEST_F(UserSession, the_console_file_tells_state_and_remote_of_this_session) {
  // Created once, before console.xml exists, so the answers must follow the file as the loop
  // rewrites it.
  const auto info = CreateSessionInfo();
  struct Case {
    std::string user;
    std::string extra;
    std::uint32_t ownSession;
    std::uint32_t state;
    int remote;
  };
  // With the process's own user in the file, this session takes the file's id 3 and is active
  // unless a state element says otherwise. With another user there, the same file must yield id 2
  // and a disconnected state.
  const std::vector<Case> cases = {
      {ProcessUserName(), "", 3, kSessionActive, 0},
      {ProcessUserName(), "<state>Disconnected</state><remote>1</remote>", 3, kSessionDisconnected, 1},
      // Another user holds the console: this session is not it.
      {"someone-else", "", 2, kSessionDisconnected, 0},
  };
  for (const Case& c : cases) {
    WriteFileBytes(Session() / "console.xml",
                   "<console><sessionId>3</sessionId><user>" + c.user + "</user><uid>4242</uid>" + c.extra +
                       "</console>");
    std::uint32_t id = 0;
    ASSERT_EQ(info->ProcessSessionId(id), kErrorSuccess);
    EXPECT_EQ(id, c.ownSession) << c.user;
    // 99 is none of the expected states, so a call that reports success without filling it in
    // fails the test.
    std::uint32_t state = 99;
    std::uint32_t bytes = 0;
    ASSERT_EQ(info->ConnectState(id, state, bytes), kErrorSuccess);
    EXPECT_EQ(state, c.state) << c.extra;
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(info->RemoteSessionMetric(), c.remote) << c.extra;
    std::u16string console;
    ASSERT_TRUE(info->ConsoleUserName(console));
    EXPECT_EQ(console, Utf8ToUtf16(c.user));
  }
}

TEST_F(UserSession, window_titles_are_the_lines_of_the_window_file) {
  // The three lines end in CR LF, in LF and in nothing; none of the endings may show up in a title
  // or lose the last one.
  WriteFileBytes(Session() / "windows.txt", "Inbox\r\nCopying 3 items\nlast without end");
  EXPECT_EQ(CreateWindowList()->Titles(), (std::vector<std::string>{"Inbox", "Copying 3 items", "last without end"}));
}

TEST_F(UserSession, the_gamma_ramp_goes_to_the_journal_and_the_display_folder) {
  GammaRamp ramp{};
  // The largest entry is 192 * 255 = 48960, which fits in 16 bits, so the cast loses nothing.
  for (std::size_t i = 0; i < 256; ++i) ramp[0][i] = ramp[1][i] = ramp[2][i] = static_cast<std::uint16_t>(192 * i);
  EXPECT_EQ(CreateGammaSink()->SetGammaRamp(ramp), kErrorSuccess);
  const auto journal = ReadJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0], "display: gamma ramp set (entry 1 = 192, entry 128 = 24576, entry 255 = 48960)");
  EXPECT_TRUE(ReadFileBytes(machine_.machine() / "display" / "gamma").starts_with("0 192 384 "));
}

TEST_F(UserSession, the_real_gamma_is_changed_only_when_opted_in_and_fails_without_a_display) {
  if (std::getenv("DISPLAY") != nullptr) GTEST_SKIP() << "a display is reachable";
  WriteFileBytes(machine_.machine() / "os.xml", "<os><companion><realGamma>1</realGamma></companion></os>");
  EXPECT_NE(CreateGammaSink()->SetGammaRamp(GammaRamp{}), kErrorSuccess);
  EXPECT_EQ(ReadJournal().size(), 1u);  // the journal still tells what was asked
}

TEST_F(UserSession, a_notice_file_is_answered_by_its_answer_file) {
  struct Case {
    const char* name;
    bool question;
    std::string answer;
    bool renamed;  // put in place by a rename, as an editor saves it, instead of written there
    int result;
  };
  // The order matters: the journal checks at the end take entry 0 to be a question and entry 3 a
  // plain notice.
  const Case cases[] = {
      {.name = "yes written", .question = true, .answer = "yes\n", .renamed = false, .result = kNoticeYes},
      {.name = "no renamed", .question = true, .answer = "No\n", .renamed = true, .result = kNoticeNo},
      {.name = "another word", .question = true, .answer = "later\n", .renamed = false, .result = kNoticeNo},
      {.name = "a notice's ok", .question = false, .answer = "ok\n", .renamed = true, .result = kNoticeOk},
  };
  // The clock stands still: only the answer ends the wait.
  testing_support::FakeClock clock;
  const auto notices = CreateNotices(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread answerer([&] {
      Eventually([&] {
        // The notice makes its folder; until then there is nothing to answer.
        std::error_code missing;
        // With the error code, a missing folder gives an empty range instead of an exception, so
        // Eventually simply tries again.
        for (const auto& entry : std::filesystem::directory_iterator(Session() / "notices", missing)) {
          if (entry.path().extension() != ".txt") continue;
          // A file beside it changes first: it does not end the wait.
          WriteFileBytes(Session() / "notices" / "other.txt.tmp", "x");
          auto answer = entry.path();
          answer.replace_extension(".answer");
          if (c.renamed) {
            // The text is complete under the .tmp name first, so the answer file appears in one
            // step by rename and not by a write.
            WriteFileBytes(answer.string() + ".tmp", c.answer);
            std::filesystem::rename(answer.string() + ".tmp", answer);
          } else {
            WriteFileBytes(answer, c.answer);
          }
          return true;
        }
        return false;
      });
    });
    EXPECT_EQ(notices->Show("Zelvane UserNotification", "Snooze?", 60s, c.question), c.result);
    answerer.join();
    // Removed so that the final check for an empty folder covers only what the notices themselves
    // leave behind.
    std::filesystem::remove(Session() / "notices" / "other.txt.tmp");
  }
  const auto journal = ReadJournal();
  ASSERT_EQ(journal.size(), std::size(cases));
  EXPECT_TRUE(journal[0].starts_with("notice: question ")) << journal[0];
  EXPECT_TRUE(journal[3].starts_with("notice: notice ")) << journal[3];
  EXPECT_TRUE(std::filesystem::is_empty(Session() / "notices"));
}

TEST_F(UserSession, an_unanswered_notice_times_out_on_the_clock) {
  testing_support::FakeClock clock;
  const auto notices = CreateNotices(clock);
  // A zero timeout has run out at once, so this returns although nobody steps the clock.
  EXPECT_EQ(notices->Show("c", "now", 0ms, true), kNoticeTimedOut);
  const std::uint64_t start = clock.TickCount64();
  // Turns true when Show has returned, not when the notice appears; it ends both loops of the
  // stepper.
  std::atomic<bool> shown{false};
  // The notice takes its deadline from the clock once it is on screen; a step
  // made before that would only move its deadline with it. So the stepper
  // waits for the notice's file, then steps the clock 20 s at a time until
  // the notice has returned, however late its wait began.
  std::thread stepper([&] {
    const auto folder = Session() / "notices";
    // exists is asked first because is_empty throws on a missing folder.
    while (!shown && (!std::filesystem::exists(folder) || std::filesystem::is_empty(folder)))
      std::this_thread::sleep_for(1ms);
    while (!shown) {
      clock.Advance(20s);
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(notices->Show("c", "later", 20s, false), kNoticeTimedOut);
  shown = true;
  stepper.join();
  // It ended on the clock, not before 20 s of it had passed.
  EXPECT_GE(clock.TickCount64() - start, 20'000u);
}

TEST_F(UserSession, session_actions_are_journal_lines) {
  const auto actions = CreateSessionActions();
  EXPECT_EQ(actions->LockWorkstation(), kErrorSuccess);
  actions->MonitorOff();
  actions->Logoff(true);
  actions->Suspend(false);
  actions->Suspend(true);
  EXPECT_EQ(ReadJournal(), (std::vector<std::string>{"session: lock workstation", "session: monitor off",
                                                     "session: log off (forced)", "session: stand-by",
                                                     "session: hibernate"}));
}

TEST_F(UserSession, console_events_of_the_machine_reach_the_handler) {
  SendConsoleEvent(kCtrlShutdownEvent);  // before the handler: not seen
  std::mutex mutex;
  std::vector<int> seen;
  // The mutex guards the list, since the handler may run on another thread than the test.
  ASSERT_TRUE(SetConsoleCtrlHandler([&](int event) {
    std::lock_guard lock(mutex);
    seen.push_back(event);
    return true;  // handled: the process lives on
  }));
  SendConsoleEvent(kCtrlLogoffEvent);
  SendConsoleEvent(kCtrlShutdownEvent);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 2;
  }));
  // The handler refers to the local mutex and list, so it has to be gone before they are. The wait
  // above uses EXPECT, not ASSERT, so this line is reached even if it fails.
  ClearConsoleCtrlHandler();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<int>{kCtrlLogoffEvent, kCtrlShutdownEvent}));
}

}  // namespace
}  // namespace platform
