// The message box with a time-out, on the fake clock: it closes when the time
// has passed on the clock (not before), answers -1 then, and gives the
// answer when the user is quicker.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>

#include "console/windows/timed_box.h"
#include "shell_fixture.h"
#include "support/fake_clock.h"

namespace zlv::console {
namespace {

// A box that stays open until it is closed or `onOpen` answers.
class WaitingPrompter final : public Prompter {
 public:
  std::function<std::optional<int>(const MessageBox&)> onOpen;
  bool closed = false;

  int Message(const MessageBox& box) override {
    closed = false;
    if (onOpen)
      if (const std::optional<int> answer = onOpen(box)) return *answer;
    QElapsedTimer limit;
    limit.start();
    while (!closed && limit.elapsed() < 20'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return kIdOk;  // what a box closed from outside gives back
  }
  void CloseOpenBox() override { closed = true; }
  std::optional<std::u16string> OpenFile(const OpenFileDialog&) override { return std::nullopt; }
  void ShowHelp(const std::filesystem::path&, std::u16string_view) override {}
};

TEST(TimedBox, closes_when_the_time_has_passed_on_the_clock) {
  testing::App();
  testing_support::FakeClock clock;
  WaitingPrompter prompter;
  bool earlyClose = true;
  prompter.onOpen = [&](const MessageBox&) -> std::optional<int> {
    EXPECT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(std::chrono::milliseconds(4999));
    // The timer waits again instead of closing the box.
    EXPECT_TRUE(clock.WaitForBlocked(1));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    earlyClose = prompter.closed;
    clock.Advance(std::chrono::milliseconds(1));
    return std::nullopt;
  };
  const int answer = MessageBoxWithTimeout(prompter, clock, {.text = u"q", .buttons = BoxButtons::kYesNo},
                                           std::chrono::milliseconds(5000));
  EXPECT_FALSE(earlyClose);
  EXPECT_TRUE(prompter.closed);
  EXPECT_EQ(answer, kIdTimedOut);
}

TEST(TimedBox, gives_the_answer_given_in_time_and_closes_nothing_later) {
  testing::App();
  testing_support::FakeClock clock;
  WaitingPrompter prompter;
  prompter.onOpen = [&](const MessageBox&) -> std::optional<int> { return kIdNo; };
  EXPECT_EQ(MessageBoxWithTimeout(prompter, clock, {.text = u"q", .buttons = BoxButtons::kYesNo},
                                  std::chrono::milliseconds(5000)),
            kIdNo);
  clock.Advance(std::chrono::milliseconds(10'000));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(prompter.closed);
}

TEST(TimedBox, enables_an_owner_that_was_enabled_again_at_the_time_out) {
  testing::App();
  for (const bool enabledAtStart : {true, false}) {
    SCOPED_TRACE(enabledAtStart);
    testing_support::FakeClock clock;
    WaitingPrompter prompter;
    QWidget owner;
    owner.setEnabled(enabledAtStart);
    prompter.onOpen = [&](const MessageBox&) -> std::optional<int> {
      owner.setEnabled(false);  // as a modal box leaves its owner
      EXPECT_TRUE(clock.WaitForBlocked(1));
      clock.Advance(std::chrono::milliseconds(5000));
      return std::nullopt;
    };
    EXPECT_EQ(MessageBoxWithTimeout(prompter, clock, {.owner = &owner, .text = u"q"}, std::chrono::milliseconds(5000)),
              kIdTimedOut);
    EXPECT_EQ(owner.isEnabled(), enabledAtStart);
  }
}

}  // namespace
}  // namespace zlv::console
