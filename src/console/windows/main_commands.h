// The main window's commands that act on the agent's power state: the six
// quick power actions with their questions and the console's half of the
// confirmation round trip, pause for one to five hours, resume, the change
// of the active scheme ("Set") and "&Refresh".
//
// What each reply means is decided by the pure functions below; the
// MainCommands object asks the agent, shows the boxes through the prompter
// and switches the shell's state. Everything runs on the user-interface
// thread; every exchange blocks it until the reply or the channel's time-out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/windows/console_shell.h"
#include "console/windows/exchange_gate.h"
#include "console/windows/main_window.h"
#include "console/windows/prompter.h"
#include "platform/clock.h"

namespace platform {
class Display;
}

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// The quick power buttons are the main window's (main_ids::kStandby to
// main_ids::kLockScreen, main_window.h).

inline constexpr std::u16string_view kActivitiesPrefix =
    u"Following activity/activities is/are in progress on this System:\n\n";
inline constexpr std::u16string_view kLogOffActivitiesPrefix =
    u"Following activity/activities is/are in progress on this system\n\n";
inline constexpr std::u16string_view kServicesHint =
    u"\n\nHint :To check for services (in Windows) go to Start->Run.. type 'services.msc' press Enter.";
inline constexpr std::u16string_view kClosedConnectionCaption = u"Closed Connection";
inline constexpr std::u16string_view kMonitorOffText = u"Turn OFF Monitor";

// The local lock's monitor-off follows the lock after this pause, so that the
// lock screen is up before the monitors go dark; each window's send of the
// monitor command gives up after the second time.
inline constexpr std::chrono::milliseconds kMonitorOffDelay{3000};
inline constexpr std::chrono::milliseconds kMonitorOffSendTimeout{1000};

// "Set" could not reach the agent.
inline constexpr std::u16string_view kSetNotRespondingText =
    u"Zelvane service on 'localhost' is not Responding!\nPlease Check if Zelvane service is Started and Try to "
    u"Reconnect .\n\nHint :To check for services (in Windows) go to Start->Run.. type 'services.msc' press "
    u"Enter.\n         To reconnect (in Zelvane Console Menu) click on Zelvane->Reinitialize .";

// ---------------------------------------------------------------------------
// Records

// What stays the same for one quick power button.
struct PowerButton {
  int id;
  std::u16string_view operation;     // the request's operation
  std::u16string_view question;      // the first question (a box, or the text of a confirmation dialog)
  std::u16string_view caption;       // the box's caption, or the dialog's title
  bool dialog;                       // Log off and Lock screen ask with a dialog that has "Turn OFF Monitor"
  std::u16string_view forceQuestion; // empty: the button has no round trip
  std::u16string_view forceCaption;
  std::u16string_view connectionText;  // without the services hint
  // The box for a refusal that is not an activity (a failed check of the
  // request, an operation the agent cannot run).
  std::u16string_view failureText;
  std::u16string_view failureCaption;
};

// The six buttons; null for any other id.
const PowerButton* PowerButtonOf(int id);

enum class PowerOutcome {
  kNothing,
  kBox,          // show `box`
  kForce,        // ask whether to force the action, then answer the agent
  kLocalLogOff,  // log the user off from the console, forced
  kLocalLock,    // lock the workstation from the console (and the monitors off when chosen)
};

struct PowerReplyDecision {
  PowerOutcome outcome = PowerOutcome::kNothing;
  std::u16string_view text;  // the box of kBox
  std::u16string_view caption;
  BoxIcon icon = BoxIcon::kNone;
  bool clearStandbyAvailable = false;
  bool clearHibernateAvailable = false;
  friend bool operator==(const PowerReplyDecision&, const PowerReplyDecision&) = default;
};

// The reasons the agent gives that are not a description of activities in
// progress: capabilities, fall-backs, and the refusals of its request checks.
bool NamesActivity(std::u16string_view reason);

// What the reply (status and reason, compared without regard to case) to the
// power action of `button` leads to.
PowerReplyDecision DecidePowerReply(int button, std::u16string_view status, std::u16string_view reason);

// The force question's text: the activities prefix, the agent's reason and
// the button's force question.
std::u16string ForceQuestionText(const PowerButton& button, std::u16string_view reason);

// What a Pause reply leads to.
enum class PauseOutcome {
  kFailureBox,     // "Could not Pause"
  kPausedAndHide,  // "Success": paused, "Change" disabled, the console's windows hidden, the tray paused
  kPausedOnly,     // any other status: the duration checked and the tray paused, nothing hidden
};
PauseOutcome DecidePauseReply(std::u16string_view status);

// What a confirmation dialog (Lock screen, Log off) gave back.
struct CheckedAnswer {
  int answer = kIdNo;       // kIdYes, kIdNo or kIdCancel
  bool monitorOff = false;  // the state of "Turn OFF Monitor" at the answer
};

// What the commands are given.
struct CommandsContext {
  ConsoleShell* shell = nullptr;
  ExchangeGate* gate = nullptr;      // the console's link, behind its gate
  Prompter* prompter = nullptr;
  platform::Clock* clock = nullptr;  // the process's clock when null
  platform::Display* display = nullptr;  // the monitor-off of the local lock; the machine's display when null
  // The confirmation dialogs of Lock screen and Log off: a Yes/No question with
  // "Turn OFF Monitor", checked each time it opens. Unset: a real dialog.
  std::function<CheckedAnswer(const PowerButton& button, std::u16string_view text)> confirm;
};

// ---------------------------------------------------------------------------
// The commands

class MainCommands {
 public:
  // Takes the shell's Pause (3006 to 3010), Resume (3004) and "&Refresh"
  // (9017) items.
  explicit MainCommands(const CommandsContext& context);
  ~MainCommands();

  // The quick power button `id` (8001 to 8006).
  void QuickPower(int id);
  void Pause(int hours);
  void Resume();
  // "Set": `selected` is the name the selector shows, `keptAtChange` the one
  // it showed at "Change".
  void SetScheme(std::u16string_view selected, std::u16string_view keptAtChange);
  void Refresh();

  // The monitor-off choice of the last confirmation dialog.
  bool monitorOff() const { return monitorOff_; }

 private:
  ExchangeResult Send(const AgentChannel& channel, const std::u16string& request);
  void ForceRoundTrip(const PowerButton& button, std::u16string_view reason);
  void LockLocally();
  void ResetSelector();
  void LockSelector();
  void Repaint();
  int Box(std::u16string_view text, std::u16string_view caption, BoxIcon icon, QWidget* owner);

  CommandsContext context_;
  ConsoleShell& shell_;
  platform::Clock& clock_;
  std::unique_ptr<platform::Display> ownDisplay_;
  bool monitorOff_ = false;
};

// The real confirmation dialog of Lock screen and Log off, owned by `owner`.
CheckedAnswer RunConfirmDialog(QWidget* owner, const PowerButton& button, std::u16string_view text);

}  // namespace zlv::console
