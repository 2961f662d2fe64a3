/*
 * Asks the user about a power action, sends the request to the agent, and turns the reply into
 * boxes, local actions and changes of the shell's state. The free functions decide from ids and
 * texts alone, with no window or link, and the MainCommands methods carry their decisions out.
 * Pause, Resume and Refresh are hooked to menu items and start through the gate's RunWhenFree.
 * QuickPower holds that gate from its request until the reply is settled, because after a refusal
 * for running activities the next request counts as the user's answer.
 */
#include "console/windows/main_commands.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "console/client/request_builders.h"
#include "platform/display.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using namespace main_ids;
using platform::EqualsNoCase;

// Statuses are compared without regard to case. A status that is neither word is possible too, and
// the deciding functions below give it a result of its own.
constexpr std::u16string_view kSuccess = u"Success";
constexpr std::u16string_view kFailure = u"Failure";

// The operation texts go into the request exactly as spelled here. Lock screen may leave its force
// texts empty because DecidePowerReply has no path to kForce for it; such a path would need these
// two fields filled first.
constexpr PowerButton kButtons[] = {
    {.id = kStandby,
     .operation = u"standby",
     .question = u"Are you sure you want to send this system to Standby now?\nPress 'Yes' to continue..",
     .caption = u"Standby now",
     .dialog = false,
     .forceQuestion = u"\n\nAre you sure you want to force the System to Standby now?",
     .forceCaption = u"Force Standby",
     .connectionText = u"Connection Closed !\nPlease check if Zelvane service is Running.",
     .failureText = u"Could not Standby.",
     .failureCaption = u"Failed "},
    {.id = kHibernate,
     .operation = u"hibernate",
     .question = u"Are you sure you want to Hibernate this system now?\nPress 'Yes' to continue..",
     .caption = u"Hibernate now",
     .dialog = false,
     .forceQuestion = u"\n\nAre you sure you want to force the System to Hibernation now?",
     .forceCaption = u"Force Hibernate",
     .connectionText = u"Connection Closed !\nPlease check if Zelvane service is Running.",
     .failureText = u"Failed to Hibernate.",
     .failureCaption = u"Failed "},
    {.id = kShutdown,
     .operation = u"shutdown",
     .question = u"Are you sure you want to Shutdown this system now?\nPress 'Yes' to continue.. ",
     .caption = u"Shutdown now",
     .dialog = false,
     .forceQuestion = u"\n\nAre you sure you want to forcefully Shutdown this System now?",
     .forceCaption = u"Force Shutdown",
     .connectionText = u"Connection Closed !\nPlease check if Zelvane service is Running.",
     .failureText = u"Could not Shutdown.",
     .failureCaption = u"Failed "},
    {.id = kRestart,
     .operation = u"Restart",
     .question = u"Are you sure you want to Restart this System now?\nPress 'Yes' to continue..",
     .caption = u"Restart now",
     .dialog = false,
     .forceQuestion = u"\n\nAre you sure you want to force the System to Restart now?",
     .forceCaption = u"Force Restart",
     .connectionText = u"Connection Closed!\nPlease check if Zelvane service is running.",
     .failureText = u"Could not Restart.",
     .failureCaption = u"Failed "},
    {.id = kLogOff,
     .operation = u"logoff",
     .question = u"Are you sure you want to Log off from this system.\nPress 'Yes' to continue..",
     .caption = u"Logoff now",
     .dialog = true,
     .forceQuestion = u"\n\nAre you sure you want to force the user to Log off now?",
     .forceCaption = u"Force Log off",
     .connectionText = u"Connection closed !\nPlease check if Zelvane service is running.",
     .failureText = u"Could not Log off.",
     .failureCaption = u"Failed "},
    {.id = kLockScreen,
     .operation = u"LockScreen",
     .question = u"Are you sure you want this system's screen to be locked now?\nPress 'Yes' to continue..",
     .caption = u"LockScreen now",
     .dialog = true,
     .forceQuestion = u"",
     .forceCaption = u"",
     .connectionText = u"Connection closed!\nPlease check if Zelvane service is Running.",
     .failureText = u"Could not Lock the Screen.",
     .failureCaption = u"Failed "},
};

// The agent's fixed reasons: none of them describes activities in progress.
constexpr std::u16string_view kFixedReasons[] = {
    u"Standby Not Support", u"Hibernation Not Support", u"No Disk Space",         u"Log off Failed",
    u"No Active User",      u"LockScreen Failed",       u"Authentication Failed", u"Query Message Mismatch",
    u"XML is not full filled", u"Please try after some time.",
};

// The decision holds views, not copies, so text and caption must outlive it. The callers pass
// literals or fields of kButtons, which last as long as the program.
PowerReplyDecision Box(std::u16string_view text, std::u16string_view caption, BoxIcon icon) {
  return {.outcome = PowerOutcome::kBox, .text = text, .caption = caption, .icon = icon};
}

PowerReplyDecision FailureBox(const PowerButton& button) {
  return Box(button.failureText, button.failureCaption, BoxIcon::kInformation);
}

// Carries no text: the force question depends on the agent's reason, so ForceQuestionText builds
// it when the box is shown.
constexpr PowerReplyDecision kForce{.outcome = PowerOutcome::kForce};
constexpr PowerReplyDecision kNothing{};

}  // namespace

// The pointer leads into the constant table, so it stays valid and must not be deleted. Callers
// test for null before using it.
const PowerButton* PowerButtonOf(int id) {
  for (const PowerButton& button : kButtons)
    if (button.id == id) return &button;
  return nullptr;
}

// Works by exclusion: a text that is neither empty nor in kFixedReasons counts as an activity.
// "Backup running" gives true, "no disk space" gives false. A new fixed reason on the agent's side
// has to be added to the list, or the user is asked to force an action over it.
bool NamesActivity(std::u16string_view reason) {
  if (reason.empty()) return false;
  for (const std::u16string_view fixed : kFixedReasons)
    if (EqualsNoCase(reason, fixed)) return false;
  return true;
}

// Looks at the button's own special reasons first and at the general classes, activity or refused,
// after them. The order matters because the special reasons are also in kFixedReasons and would
// otherwise end in the plain failure box.
PowerReplyDecision DecidePowerReply(int id, std::u16string_view status, std::u16string_view reason) {
  const PowerButton* button = PowerButtonOf(id);
  if (button == nullptr) return kNothing;
  const bool success = EqualsNoCase(status, kSuccess);
  const bool failure = EqualsNoCase(status, kFailure);
  const bool activity = NamesActivity(reason);
  // A refusal with one of the agent's fixed reasons that the button does not
  // handle itself: the request was refused, not the action asked about.
  const bool refused = failure && !reason.empty() && !activity;
  switch (id) {
    case kStandby: {
      // Tested before the status, so this reason leads to the box and the cleared flag whatever
      // status came with it.
      if (EqualsNoCase(reason, u"Standby Not Support")) {
        PowerReplyDecision decision =
            Box(u"Standby is disabled on this System .", u"Standby disabled ", BoxIcon::kExclamation);
        // The flag only reports what should change; QuickPower writes it to the battery table,
        // which keeps this function free of shared state.
        decision.clearStandbyAvailable = true;
        return decision;
      }
      if (success) return kNothing;
      // Standby asks to force only when the status is Failure. With an unknown status and the
      // reason "Backup running" it falls through to the failure box.
      if (failure && activity) return kForce;
      return FailureBox(*button);
    }
    case kHibernate: {
      if (EqualsNoCase(reason, u"Hibernation Not Support")) {
        PowerReplyDecision decision =
            Box(u"Hibernation is disabled on this system.", u"Hibernation disabled ", BoxIcon::kExclamation);
        decision.clearHibernateAvailable = true;
        return decision;
      }
      if (success) return kNothing;
      // A fixed reason, so the activity test below would not catch it; without this line the user
      // would get the general failure box with no word about disk space.
      if (EqualsNoCase(reason, u"No Disk Space"))
        return Box(u"Failed to Hibernate.\nInsufficient disk space to Hibernate", u"Failed", BoxIcon::kInformation);
      // Success has already returned, and the status is not looked at again: here an unknown
      // status with "Backup running" does lead to the force question.
      if (activity) return kForce;
      return FailureBox(*button);
    }
    case kShutdown:
    case kRestart:
      // These two stay silent unless the status is Failure and a reason is given. Failure with
      // "Backup running" asks to force, Failure with "Authentication Failed" shows the box, and
      // Failure with an empty reason does nothing.
      if (failure && activity) return kForce;
      if (refused) return FailureBox(*button);
      return kNothing;
    case kLogOff:
      if (success) return kNothing;
      if (EqualsNoCase(reason, u"No Active User"))
        return Box(u"Could not Log off as there is nobody active in the system.", u"Nobody Active ",
                   BoxIcon::kInformation);
      // Must come before the refused test: this text is a fixed reason, and the failure box would
      // take the place of the console's own log off.
      if (EqualsNoCase(reason, u"Log off Failed")) return {.outcome = PowerOutcome::kLocalLogOff};
      if (failure && activity) return kForce;
      if (refused) return FailureBox(*button);
      return kNothing;
    case kLockScreen:
      if (success) return kNothing;
      // The console locks the workstation itself in this case. A reason that names an activity
      // matches neither this line nor the next and ends in kNothing, as Lock screen has no force
      // question.
      if (EqualsNoCase(reason, u"LockScreen Failed")) return {.outcome = PowerOutcome::kLocalLock};
      if (refused) return FailureBox(*button);
      return kNothing;
  }
  // Each of the six ids returns inside the switch, so this line gives a result only if kButtons
  // gains an id without a case.
  return kNothing;
}

// No separator is added, because the prefix ends with a blank line and the force question starts
// with one. For Restart and the reason "Backup", the text is the prefix, "Backup", a blank line
// and the question.
std::u16string ForceQuestionText(const PowerButton& button, std::u16string_view reason) {
  std::u16string text(button.id == kLogOff ? kLogOffActivitiesPrefix : kActivitiesPrefix);
  text += reason;
  text += button.forceQuestion;
  return text;
}

// Only an explicit Failure counts as not paused. A status that is neither word still marks the
// pause in the menu and the tray, but hides no window.
PauseOutcome DecidePauseReply(std::u16string_view status) {
  if (EqualsNoCase(status, kFailure)) return PauseOutcome::kFailureBox;
  if (EqualsNoCase(status, kSuccess)) return PauseOutcome::kPausedAndHide;
  return PauseOutcome::kPausedOnly;
}

// ---------------------------------------------------------------------------
// MainCommands

MainCommands::MainCommands(const CommandsContext& context)
    : context_(context),
      shell_(*context.shell),
      clock_(context.clock != nullptr ? *context.clock : platform::SystemClock()) {
  // A display from the caller is borrowed. Otherwise ownDisplay_ keeps the new one alive as long
  // as this object, and the other methods can read context_.display without caring which it is.
  if (context_.display == nullptr) {
    ownDisplay_ = platform::CreateDisplay();
    context_.display = ownDisplay_.get();
  }
  // A command asked for while a force question is open waits for its answer:
  // the agent would take the command's request as the answer.
  ActionRegistry& actions = shell_.actions();
  // The handlers keep references to this object and to the gate, so both must live as long as the
  // registry can trigger them.
  ExchangeGate& gate = *context_.gate;
  // The five pause ids are consecutive: hours 1 maps to kPause1Hour and hours 5 to kPause1Hour +
  // 4. Pause uses the same sum to set the check marks.
  for (int hours = 1; hours <= 5; ++hours)
    actions.OnTriggered(action_ids::kPause1Hour + hours - 1,
                        [this, &gate, hours] { gate.RunWhenFree([this, hours] { Pause(hours); }); });
  actions.OnTriggered(action_ids::kResume, [this, &gate] { gate.RunWhenFree([this] { Resume(); }); });
  actions.OnTriggered(action_ids::kRefresh, [this, &gate] { gate.RunWhenFree([this] { Refresh(); }); });
}

// Defined here and not in the header, where platform::Display is only declared: the unique_ptr
// needs the complete type to delete it.
MainCommands::~MainCommands() = default;

// The class's requests to the agent all pass here and so through the gate, including the answer
// that ForceRoundTrip sends while QuickPower still has its hold.
ExchangeResult MainCommands::Send(const AgentChannel& channel, const std::u16string& request) {
  return context_.gate->Exchange(channel, request, -1);
}

// Copies both texts into the message, so callers may pass views of temporaries. The owner may be
// null, as in SetScheme's connection box.
int MainCommands::Box(std::u16string_view text, std::u16string_view caption, BoxIcon icon, QWidget* owner) {
  return context_.prompter->Message(
      {.owner = owner, .text = std::u16string(text), .caption = std::u16string(caption), .icon = icon});
}

// The hook is an optional function: while it is unset, the call does nothing. The same holds for
// the two methods below.
void MainCommands::ResetSelector() {
  if (shell_.main.resetSchemeSelector) shell_.main.resetSchemeSelector();
}

void MainCommands::LockSelector() {
  if (shell_.main.lockSchemeSelector) shell_.main.lockSchemeSelector();
}

void MainCommands::Repaint() {
  if (shell_.main.repaint) shell_.main.repaint();
}

// Runs question, request, decision and action in that order. Once the id is known to be a button,
// each way out passes ResetSelector, so a half-made scheme change does not stay open.
void MainCommands::QuickPower(int id) {
  const PowerButton* button = PowerButtonOf(id);
  if (button == nullptr) return;
  QWidget* mainWindow = shell_.windows().Main();
  int answer = kIdNo;
  if (button->dialog) {
    QApplication::beep();
    const CheckedAnswer checked = context_.confirm ? context_.confirm(*button, button->question)
                                                   : RunConfirmDialog(mainWindow, *button, button->question);
    answer = checked.answer;
    // Stored on Yes alone: a dismissed dialog leaves the earlier choice in place. LockLocally
    // reads it after the reply.
    if (answer == kIdYes) monitorOff_ = checked.monitorOff;
  } else {
    answer = context_.prompter->Message({.owner = mainWindow,
                                         .text = std::u16string(button->question),
                                         .caption = std::u16string(button->caption),
                                         .icon = BoxIcon::kQuestion,
                                         .buttons = BoxButtons::kYesNo});
  }
  // Cancel counts as No here, so closing the dialog sends nothing.
  if (answer != kIdYes) {
    ResetSelector();
    return;
  }

  std::u16string request;
  // For the dialog buttons monitorOff_ was set by the Yes just given, so the parameter is the
  // current choice and not an older one.
  if (button->dialog)
    BuildOperationRequestWithParam(request, button->operation, monitorOff_ ? u"Yes" : u"No", "operation",
                                   "monitoroff");
  else
    BuildOperationRequest(request, button->operation);
  // From the request on, until the round trip is answered, the agent hears
  // nothing else from this console: it would take it as the answer.
  std::optional<GateHold> hold(std::in_place, *context_.gate);
  const ExchangeResult result = Send(channels::SendPowerAction, request);
  if (!result.ok()) {
    // Released before the box opens, because the box waits for the user and no answer to the agent
    // is pending that other requests could be mistaken for.
    hold.reset();
    Box(std::u16string(button->connectionText) + std::u16string(kServicesHint), kClosedConnectionCaption,
        BoxIcon::kInformation, mainWindow);
    ResetSelector();
    return;
  }
  // An unreadable reply becomes an empty table and takes the same path. With status and reason
  // empty, Standby and Hibernate show their failure box and the other four buttons do nothing.
  const ResponseTable reply = ParseResponse(result.reply).value_or(ResponseTable{});
  const PowerReplyDecision decision = DecidePowerReply(id, reply.status(), reply.third());
  // The flags are cleared here but not set again; a later battery reply, as in Refresh, replaces
  // the whole table.
  if (decision.clearStandbyAvailable) shell_.tables().battery.standbyAvailable = false;
  if (decision.clearHibernateAvailable) shell_.tables().battery.hibernateAvailable = false;
  // Only a refusal for activities waits for an answer; the agent is free again otherwise.
  if (decision.outcome != PowerOutcome::kForce) hold.reset();
  switch (decision.outcome) {
    case PowerOutcome::kNothing: break;
    case PowerOutcome::kBox: Box(decision.text, decision.caption, decision.icon, mainWindow); break;
    // The hold is still in place and ends with this function, after the user's answer has gone
    // out. The reason is a view into reply, which lives that long too.
    case PowerOutcome::kForce: ForceRoundTrip(*button, reply.third()); break;
    case PowerOutcome::kLocalLogOff: platform::LogOffUser(true); break;
    case PowerOutcome::kLocalLock: LockLocally(); break;
  }
  ResetSelector();
}

// The answer goes out for No as well, since the agent waits for one. It travels as the operation
// of an ordinary request: "success" to force, and "failure" for anything but Yes.
void MainCommands::ForceRoundTrip(const PowerButton& button, std::u16string_view reason) {
  const int answer = context_.prompter->Message({.owner = shell_.windows().Main(),
                                                 .text = ForceQuestionText(button, reason),
                                                 .caption = std::u16string(button.forceCaption),
                                                 .icon = BoxIcon::kQuestion,
                                                 .buttons = BoxButtons::kYesNo});
  std::u16string request;
  BuildOperationRequest(request, answer == kIdYes ? u"success" : u"failure");
  // The answer's reply and result are not looked at.
  Send(channels::SendPowerAction, request);
}

void MainCommands::LockLocally() {
  platform::LockWorkStation();
  if (!monitorOff_) return;
  // Sleeps on the user-interface thread, so the console does not repaint or react for these three
  // seconds. Without the monitor choice the method has already returned.
  clock_.Sleep(kMonitorOffDelay);
  context_.display->BroadcastMonitorOff(kMonitorOffSendTimeout);
}

// Expects 1 to 5 hours, the range the menu offers. A failed exchange returns without a box and
// leaves check marks, tray and selector as they were.
void MainCommands::Pause(int hours) {
  std::u16string request;
  BuildPauseRequest(request, platform::Utf8ToUtf16(std::to_string(hours)));
  const ExchangeResult result = Send(channels::SendPause, request);
  if (!result.ok()) return;
  const ResponseTable reply = ParseResponse(result.reply).value_or(ResponseTable{});
  const PauseOutcome outcome = DecidePauseReply(reply.status());
  if (outcome == PauseOutcome::kFailureBox) {
    Box(u"Could not Pause", u"Pause Failed", BoxIcon::kExclamation, shell_.windows().Main());
    return;
  }
  if (outcome == PauseOutcome::kPausedAndHide) {
    // Set before enableControls, because the main window works out the state of "Change" from this
    // flag and not from the value passed.
    shell_.connection().resumed = false;
    if (shell_.main.enableControls) shell_.main.enableControls(kChangeButton, false);
    if (shell_.connection().mainWindowActive)
      shell_.windows().Main()->hide();
    else
      shell_.HideAllWindows();
  }
  // Makes the five items act as one choice: for hours 3 the third item is checked and the other
  // four are cleared.
  for (int item = 1; item <= 5; ++item) shell_.actions().SetChecked(action_ids::kPause1Hour + item - 1, item == hours);
  shell_.SetTrayPaused();
  ResetSelector();
}

// Switches the tray first and corrects it afterwards: unless the agent confirms with Success, its
// pause status is asked for and applied.
void MainCommands::Resume() {
  shell_.SetTrayResumed();
  std::u16string request;
  BuildOperationRequest(request, u"Resume");
  const ExchangeResult result = Send(channels::SendPowerAction, request);
  bool resumed = false;
  if (result.ok()) {
    const ResponseTable reply = ParseResponse(result.reply).value_or(ResponseTable{});
    if (EqualsNoCase(reply.status(), kFailure)) {
      Box(u"Could not Resume", u"Resume Failed", BoxIcon::kExclamation, shell_.windows().Main());
    } else if (EqualsNoCase(reply.status(), kSuccess)) {
      resumed = true;
      shell_.connection().resumed = true;
      if (shell_.main.enableControls) shell_.main.enableControls(kChangeButton, true);
      // Comes after the flag, since the window's look is derived from it.
      Repaint();
    }
  }
  if (!resumed) {
    // The tray was switched before the request: show what the agent says now.
    std::u16string status;
    BuildOperationRequest(status, u"PauseStatus");
    const ExchangeResult pause = Send(channels::SendPauseStatus, status);
    if (pause.ok()) {
      shell_.tables().pause = ParsedOrEmpty(ParsePauseStatus(pause.reply));
      shell_.ApplyPauseStatus();
    }
  }
  ResetSelector();
  // Done whatever the reply was, because Pause may have hidden the window.
  shell_.windows().Main()->showNormal();
}

void MainCommands::SetScheme(std::u16string_view selected, std::u16string_view keptAtChange) {
  // Choosing the same name again needs no request; the selector is just locked.
  if (EqualsNoCase(selected, keptAtChange)) {
    LockSelector();
    return;
  }
  std::u16string request;
  BuildApplySchemeRequest(request, selected);
  const ExchangeResult result = Send(channels::SendApplyPowerScheme, request);
  if (!result.ok()) {
    Box(kSetNotRespondingText, kConnectionIssueCaption, BoxIcon::kExclamation, nullptr);
    ResetSelector();
    return;
  }
  const ResponseTable reply = ParseResponse(result.reply).value_or(ResponseTable{});
  if (EqualsNoCase(reply.status(), kFailure)) {
    // After a refusal the selector goes back to the name it showed at "Change", before the box
    // opens over it.
    if (shell_.fill.selectActiveScheme) shell_.fill.selectActiveScheme(keptAtChange);
    Box(u"Unable to Set Scheme.", u"Set Scheme Failed", BoxIcon::kExclamation, shell_.windows().Main());
    LockSelector();
    return;
  }
  // Asks which settings are in force now instead of assuming that the selected name was taken.
  std::u16string current;
  BuildOperationRequest(current, u"GetCurrentpowersettings");
  const ExchangeResult settings = Send(channels::SendGetCurrentPowerSettings, current);
  if (settings.ok()) {
    shell_.tables().current = ParsedOrEmpty(ParseCurrentPowerSettings(settings.reply));
    if (shell_.fill.schemeWindow) shell_.fill.schemeWindow(shell_.tables().current);
  }
  // Slot 0 holds the active scheme's name. If the settings exchange failed, the table is unchanged
  // and the selector shows the scheme it had before.
  if (shell_.fill.selectActiveScheme) shell_.fill.selectActiveScheme(shell_.tables().current.scheme.slots[0]);
  LockSelector();
}

// Policies and current settings are asked for only after the schemes arrived, so a dead link gives
// one box and not three. Battery and pause status are asked for in either case, and their failures
// stay silent.
void MainCommands::Refresh() {
  ConsoleTables& tables = shell_.tables();
  const auto ask = [this](const AgentChannel& channel, std::u16string_view operation) {
    std::u16string request;
    BuildOperationRequest(request, operation);
    return Send(channel, request);
  };
  const ExchangeResult schemes = ask(channels::SendGetPowerSchemes, u"GetPowerSchemes");
  if (schemes.ok()) {
    // A reply that cannot be read keeps the old names, and the lists are filled from whatever the
    // table then holds. Policies and battery keep their old tables in the same way.
    if (auto parsed = ParsePowerSchemes(schemes.reply)) tables.schemes = *parsed;
    if (shell_.fill.schemeCombos) shell_.fill.schemeCombos(tables.schemes);
    const ExchangeResult policies = ask(channels::SendGetPolicies, u"GetPolicies");
    if (policies.ok()) {
      if (auto parsed = ParsePolicies(policies.reply)) tables.policies = *parsed;
      if (shell_.fill.policyCombo) shell_.fill.policyCombo(tables.policies);
    }
    const ExchangeResult current = ask(channels::SendGetCurrentPowerSettings, u"GetCurrentpowersettings");
    if (current.ok()) {
      tables.current = ParsedOrEmpty(ParseCurrentPowerSettings(current.reply));
      if (shell_.fill.schemeWindow) shell_.fill.schemeWindow(tables.current);
    }
  } else {
    Box(u"Zelvane Agent not responding ", u"Failed to communicate with Zelvane Agent", BoxIcon::kExclamation,
        shell_.windows().Main());
  }
  if (shell_.fill.selectActiveScheme) shell_.fill.selectActiveScheme(tables.current.scheme.slots[0]);

  const ExchangeResult battery = ask(channels::SendGetBatteryInfo, u"GetBatteryInfo");
  if (battery.ok())
    if (auto parsed = ParseBatteryInfo(battery.reply)) {
      tables.battery = *parsed;
      // Derived from the battery table, so it changes only together with it.
      shell_.connection().noBattery = IsNoBattery(tables.battery);
    }

  const ExchangeResult pause = ask(channels::SendPauseStatus, u"PauseStatus");
  if (pause.ok()) {
    tables.pause = ParsedOrEmpty(ParsePauseStatus(pause.reply));
    shell_.ApplyPauseStatus();
  }
  LockSelector();
  Repaint();
}

// ---------------------------------------------------------------------------
// The confirmation dialog

CheckedAnswer RunConfirmDialog(QWidget* owner, const PowerButton& button, std::u16string_view text) {
  // A local object: exec below keeps it alive while it is open, and the widgets made with it as
  // parent are deleted with it.
  QDialog dialog(owner);
  dialog.setWindowTitle(QString::fromStdU16String(std::u16string(button.caption)));
  // 280 by 95 dialog units of an 8-point font: about 420 by 155 pixels.
  dialog.setFixedSize(420, 155);
  auto* picture = new QLabel(&dialog);
  picture->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(35, 35));
  picture->setGeometry(15, 20, 40, 35);
  auto* label = new QLabel(QString::fromStdU16String(std::u16string(text)), &dialog);
  label->setWordWrap(true);
  label->setGeometry(75, 15, 337, 44);
  auto* check = new QCheckBox(QString::fromStdU16String(std::u16string(kMonitorOffText)), &dialog);
  check->setGeometry(75, 73, 150, 26);
  // Checked each time the dialog opens, whatever was chosen the last time.
  check->setChecked(true);
  auto* yes = new QPushButton(QStringLiteral("&Yes"), &dialog);
  yes->setGeometry(75, 114, 75, 23);
  yes->setDefault(true);
  auto* no = new QPushButton(QStringLiteral("&No"), &dialog);
  no->setGeometry(165, 114, 75, 23);
  QObject::connect(yes, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(kIdYes); });
  QObject::connect(no, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(kIdNo); });
  // Focus starts on No although Yes is the default button, so pressing Space straight after
  // opening declines.
  no->setFocus();
  const int result = dialog.exec();
  // A result other than the two button codes becomes kIdCancel, which covers a dialog closed
  // without a button.
  const int answer = result == kIdYes ? kIdYes : result == kIdNo ? kIdNo : kIdCancel;
  // The check box can still be read because the dialog outlives exec. Without Yes the choice is
  // reported as false.
  return {.answer = answer, .monitorOff = answer == kIdYes && check->isChecked()};
}

}  // namespace zlv::console
