// The update check: "&Update Zelvane" asks the agent to look for an update
// (the agent fetches and starts it), on the shell's update-check worker so
// that the user-interface thread stays free while the agent downloads. The
// update window ("Zelvane Update") shows a moving progress bar meanwhile and
// then the outcome in two lines, with "Close Zelvane now .." after a
// download or "OK" otherwise. Its frame's close box does nothing: the window
// is left only through its buttons.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <QWidget>

#include "console/windows/console_shell.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

namespace update_ids {
inline constexpr int kProgress = 6016;
inline constexpr int kFirstLine = 8501;
inline constexpr int kSecondLine = 8502;
inline constexpr int kCloseNow = 8504;
inline constexpr int kOk = 8505;
}  // namespace update_ids

// The update-check worker's command word.
inline constexpr int kCheckForUpdatesCommand = 3;
inline constexpr std::u16string_view kCheckingText = u" Please wait, Zelvane is checking for updates...";
inline constexpr std::u16string_view kCloseForUpdateText =
    u"Zelvane Console needs to be closed for applying update\n\nZelvane will automatically close in 5 Seconds.";
inline constexpr std::u16string_view kCloseForUpdateCaption = u"Close Zelvane Console";
// Unanswered, the close message ends the console after this time.
inline constexpr std::chrono::milliseconds kCloseForUpdateTime{5000};

// The progress bar runs 0 to 200; while the check runs it steps by 10 every
// 250 ms from 0 to 190 and starts again (a sweep of five seconds).
inline constexpr int kProgressFull = 200;
inline constexpr int kProgressStep = 10;
inline constexpr std::chrono::milliseconds kProgressStepTime{250};

// ---------------------------------------------------------------------------
// Records

struct UpdateOutcome {
  std::u16string firstLine;
  std::u16string secondLine;
  bool closeNow = false;  // "Close Zelvane now .." instead of "OK"
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// The outcome of a check: `exchanged` false when the agent could not be
// reached or did not answer in time; else the reply's status and message,
// compared without regard to case. A message the console does not know still
// ends the check ("Could not update." with the message, and "OK").
UpdateOutcome DecideUpdateOutcome(bool exchanged, std::u16string_view status, std::u16string_view message);

// The progress bar's position `elapsed` after the check started.
int ProgressPosition(std::chrono::milliseconds elapsed);

// What the update window is given.
struct UpdateWindowContext {
  ConsoleShell* shell = nullptr;
  ExchangeLink* link = nullptr;      // used from the update-check worker
  Prompter* prompter = nullptr;
  platform::Clock* clock = nullptr;  // the animation's time; the process's clock when null
  // The timed close message; unset: the prompter's box with a time-out.
  std::function<int(const MessageBox& box, std::chrono::milliseconds time)> timedBox;
};

// ---------------------------------------------------------------------------
// The update window

class UpdateWindow {
 public:
  // Builds the controls into the shell's "Zelvane Update" window and takes
  // the shell's update-check body, its animation step and "&Update Zelvane".
  explicit UpdateWindow(const UpdateWindowContext& context);

  // "&Update Zelvane": starts the check and shows the window over the main window.
  void StartCheck();
  // The worker's body for command 3: asks the agent and posts the outcome.
  void RunCheck(int wakeFd);
  // Shows `outcome` (user-interface thread).
  void ShowOutcome(const UpdateOutcome& outcome);
  // "OK": back to the main window.
  void CloseUpdateWindow();
  // "Close Zelvane now ..": back to the main window, then the timed close message, then the end.
  void CloseNow();

  // The end of the console (after "Close Zelvane now ..").
  std::function<void()> endConsole;

  bool running() const { return running_.load(); }
  QProgressBar* progress() const { return progress_; }
  QLineEdit* firstLine() const { return firstLine_; }
  QLineEdit* secondLine() const { return secondLine_; }
  QPushButton* closeNowButton() const { return closeNow_; }
  QPushButton* okButton() const { return ok_; }

 private:
  void AnimationStep();

  UpdateWindowContext context_;
  ConsoleShell& shell_;
  platform::Clock& clock_;
  std::atomic<bool> running_{false};
  std::uint64_t startTick_ = 0;
  QProgressBar* progress_ = nullptr;
  QLineEdit* firstLine_ = nullptr;
  QLineEdit* secondLine_ = nullptr;
  QPushButton* closeNow_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace zlv::console
