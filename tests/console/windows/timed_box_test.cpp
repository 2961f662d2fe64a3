// The message box with a time-out, on the fake clock: it closes when the time
// has passed on the clock (not before), answers -1 then, and gives the
// answer when the user is quicker.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <algorithm>
#include <vector>

#include "console/windows/timed_box.h"
#include "shell_fixture.h"
#include "support/fake_clock.h"

namespace zlv::console {
namespace {

// Boxes that stay open until they are closed or `onOpen` answers; `onOpen`
// may open another box over the first.
class WaitingPrompter final : public Prompter {
 public:
  std::function<std::optional<int>(const MessageBox&)> onOpen;
  bool closed = false;                  // the last box closed from outside
  std::vector<std::u16string> closedTexts;  // the texts of the boxes closed from outside

  int Message(const MessageBox& box) override {
    closed = false;
    open_.push_back(&box);
    std::optional<int> answer;
    if (onOpen) answer = onOpen(box);
    QElapsedTimer limit;
    limit.start();
    while (!answer && !IsClosed(box) && limit.elapsed() < 20'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    open_.erase(std::find(open_.begin(), open_.end(), &box));
    return answer.value_or(kIdOk);  // what a box closed from outside gives back
  }
  bool CloseBox(const MessageBox& box) override {
    if (std::find(open_.begin(), open_.end(), &box) == open_.end()) return false;
    closed = true;
    closedTexts.push_back(box.text);
    return true;
  }
  bool IsClosed(const MessageBox& box) const {
    return std::find(closedTexts.begin(), closedTexts.end(), box.text) != closedTexts.end();
  }

 private:
  std::vector<const MessageBox*> open_;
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

// A worker's connection message opened over the question stays for the user;
// the time-out closes the question itself, which then answers as timed out.
TEST(TimedBox, the_time_out_closes_its_own_box_not_one_opened_over_it) {
  testing::App();
  testing_support::FakeClock clock;
  WaitingPrompter prompter;
  bool innerClosed = true;
  prompter.onOpen = [&](const MessageBox& box) -> std::optional<int> {
    if (box.text != u"q") {
      clock.Advance(std::chrono::milliseconds(5000));
      QElapsedTimer limit;
      limit.start();
      while (prompter.closedTexts.empty() && limit.elapsed() < 60'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      innerClosed = prompter.IsClosed(box);
      return kIdOk;  // the user answers the message
    }
    EXPECT_TRUE(clock.WaitForBlocked(1));
    prompter.Message({.text = u"Connection Issue"});
    return std::nullopt;
  };
  const int answer = MessageBoxWithTimeout(prompter, clock, {.text = u"q", .buttons = BoxButtons::kYesNo},
                                           std::chrono::milliseconds(5000));
  EXPECT_FALSE(innerClosed);
  EXPECT_EQ(prompter.closedTexts, std::vector<std::u16string>{u"q"});
  EXPECT_EQ(answer, kIdTimedOut);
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
