/*
 * Runs an update check from the menu action to the final message. StartCheck prepares the controls
 * on the user-interface thread and asks the shell for a check; the shell's worker then enters
 * RunCheck, which talks to the agent and posts an UpdateOutcome back to ShowOutcome. Meanwhile
 * AnimationStep moves the progress bar for as long as running_ is true. Two buttons lead out: OK
 * returns to the main window, and the other one also shows a timed message and then calls
 * endConsole.
 */
#include "console/windows/update_window.h"

#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>

#include "console/client/request_builders.h"
#include "console/windows/console_font.h"
#include "console/windows/product_pictures.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using platform::EqualsNoCase;

QString ToQString(std::u16string_view text) { return QString::fromStdU16String(std::u16string(text)); }

// The window's pictures under its controls: the product logo and picture.
class UpdatePictures final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    PaintProductLogo(painter, QRect(395, 25, 155, 48));
    PaintProductPicture(painter, QRect(20, 15, 65, 65));
  }
};

}  // namespace

UpdateOutcome DecideUpdateOutcome(bool exchanged, std::u16string_view status, std::u16string_view message) {
  // This has to come first, because the caller passes empty views when there was no exchange.
  // Below, a successful status wins whatever the message says, and it alone sets closeNow.
  if (!exchanged)
    return {u"Could not update, service not responding.", u"Please check if service is running and try again."};
  if (EqualsNoCase(status, u"Success"))
    return {u"New updates were successfully downloaded.", u"Zelvane needs to be closed for applying new updates.",
            true};
  // The replies are matched as whole texts, but the agent's own wording is what gets shown, so it
  // is copied out of the view into a string the outcome owns.
  const std::u16string text(message);
  if (EqualsNoCase(message, u"You are already using the latest version of Zelvane.")) return {text, u""};
  if (EqualsNoCase(message, u"Please check your network connection and try again."))
    return {u"Could not update, connection closed.", text};
  if (EqualsNoCase(message, u"Zelvane update failed, please try after some time."))
    return {u"Could not update, connection failed.", text};
  // The window has no other way out: any other reply ends the check too.
  return {u"Could not update.", text};
}

int ProgressPosition(std::chrono::milliseconds elapsed) {
  constexpr int kSteps = kProgressFull / kProgressStep;  // 0, 10, ... 190
  const auto step = elapsed / kProgressStepTime;
  // The remainder makes the bar start over: 1300 ms is step 5 and gives 50, 4750 ms is step 19 and
  // gives 190, and 5000 ms is step 20, which wraps to 0.
  return static_cast<int>(step % kSteps) * kProgressStep;
}

UpdateWindow::UpdateWindow(const UpdateWindowContext& context)
    : context_(context),
      shell_(*context.shell),
      clock_(context.clock != nullptr ? *context.clock : platform::SystemClock()) {
  ConsoleWindow* window = shell_.windows().Window(WindowId::kUpdate);
  QWidget* client = window->client();
  // Created before the other controls, so that these siblings are stacked above it and the
  // pictures stay in the background.
  auto* pictures = new UpdatePictures(client);
  pictures->setGeometry(QRect(QPoint(0, 0), client->size()));

  const QFont font = ArialFont(15, 300);
  progress_ = new QProgressBar(client);
  progress_->setObjectName(QStringLiteral("progress6016"));
  progress_->setGeometry(100, 150, 370, 20);
  progress_->setRange(0, kProgressFull);
  progress_->setTextVisible(false);
  progress_->setStyleSheet(QStringLiteral(
      "QProgressBar { border: 1px solid #808080; background: white; }"
      "QProgressBar::chunk { background-color: rgb(0, 0, 192); }"));
  progress_->hide();
  auto line = [&](int y) {
    auto* edit = new QLineEdit(client);
    edit->setGeometry(80, y, 410, 20);
    edit->setReadOnly(true);
    edit->setAlignment(Qt::AlignCenter);
    edit->setFont(font);
    return edit;
  };
  firstLine_ = line(195);
  secondLine_ = line(220);
  closeNow_ = new QPushButton(QStringLiteral("Close Zelvane now .."), client);
  closeNow_->setGeometry(375, 300, 165, 25);
  closeNow_->setFont(font);
  closeNow_->hide();
  ok_ = new QPushButton(QStringLiteral("OK"), client);
  ok_->setGeometry(460, 300, 80, 25);
  ok_->setFont(font);
  ok_->hide();
  // The connections end with the window, not with this object, which therefore has to stay alive
  // as long as the buttons can be clicked. The same goes for the shell hooks below, which capture
  // it too.
  QObject::connect(ok_, &QPushButton::clicked, window, [this] { CloseUpdateWindow(); });
  QObject::connect(closeNow_, &QPushButton::clicked, window, [this] { CloseNow(); });
  // The frame's close box does nothing: the window is left through its buttons.
  window->onClose = [] {};

  shell_.updateCheckBody = [this](int command, int wakeFd) {
    if (command == kCheckForUpdatesCommand) RunCheck(wakeFd);
  };
  shell_.animationStep = [this] { AnimationStep(); };
  shell_.actions().OnTriggered(action_ids::kUpdate, [this] { StartCheck(); });
}

void UpdateWindow::StartCheck() {
  closeNow_->hide();
  ok_->hide();
  progress_->setValue(0);
  progress_->show();
  firstLine_->setText(ToQString(kCheckingText));
  secondLine_->clear();
  // The start time and running_ are set before the animation is switched on, because AnimationStep
  // reads both: with running_ still false, a step would fill the bar and switch the animation off
  // again.
  startTick_ = clock_.TickCount64();
  running_ = true;
  shell_.SetAnimation(1);
  shell_.RequestUpdateCheck(kCheckForUpdatesCommand);
  ConsoleWindow* window = shell_.windows().Window(WindowId::kUpdate);
  window->show();
  window->update();
  shell_.CoverMainWindow();
  progress_->show();
}

// Runs on the shell's worker, so it must not touch the widgets; what it learns goes through
// PostToGui.
void UpdateWindow::RunCheck(int wakeFd) {
  std::u16string request;
  BuildOperationRequest(request, u"CheckForUpdates");
  const ExchangeResult result = context_.link->Exchange(channels::SendCheckForUpdates, request, wakeFd);
  // A cancelled exchange posts no outcome, unlike the other failures, which are shown as a service
  // that does not respond.
  if (result.status == ExchangeStatus::kCancelled) return;
  UpdateOutcome outcome;
  if (!result.ok()) {
    outcome = DecideUpdateOutcome(false, {}, {});
  } else {
    // An unreadable reply is judged as a default-constructed table, not as a failed exchange.
    const UpdateStatusTable reply = ParseUpdateReply(result.reply).value_or(UpdateStatusTable{});
    outcome = DecideUpdateOutcome(true, reply.status(), reply.third());
  }
  // The outcome is captured by value, since the local one is gone by the time the posted call
  // runs.
  shell_.PostToGui([this, outcome] { ShowOutcome(outcome); });
}

void UpdateWindow::ShowOutcome(const UpdateOutcome& outcome) {
  // Cleared before the AnimationStep call below, which then takes its finished branch: bar full,
  // animation off.
  running_ = false;
  closeNow_->setVisible(outcome.closeNow);
  ok_->setVisible(!outcome.closeNow);
  firstLine_->setText(ToQString(outcome.firstLine));
  secondLine_->setText(ToQString(outcome.secondLine));
  AnimationStep();
  progress_->hide();
  shell_.windows().Window(WindowId::kUpdate)->update();
}

void UpdateWindow::AnimationStep() {
  if (!running_) {
    progress_->setValue(kProgressFull);
    shell_.SetAnimation(0);
    return;
  }
  const auto elapsed = std::chrono::milliseconds(clock_.TickCount64() - startTick_);
  progress_->setValue(ProgressPosition(elapsed));
}

void UpdateWindow::CloseUpdateWindow() {
  ConsoleWindow* window = shell_.windows().Window(WindowId::kUpdate);
  window->hide();
  window->update();
  firstLine_->clear();
  secondLine_->clear();
  closeNow_->hide();
  ok_->hide();
  progress_->show();
  shell_.ReturnToMainWindow();
  if (shell_.main.repaint) shell_.main.repaint();
}

void UpdateWindow::CloseNow() {
  CloseUpdateWindow();
  // The tray's close action stays disabled while the message is up and is enabled again before the
  // console ends. The message's answer is not used.
  shell_.actions().SetEnabled(action_ids::kTrayClose, false);
  const MessageBox box{.owner = shell_.windows().Main(),
                       .text = std::u16string(kCloseForUpdateText),
                       .caption = std::u16string(kCloseForUpdateCaption),
                       .icon = BoxIcon::kInformation};
  if (context_.timedBox) {
    context_.timedBox(box, kCloseForUpdateTime);
  } else {
    // The time-out is set on a copy because `box` is const; the timedBox path takes the time as a
    // separate argument instead.
    MessageBox timed = box;
    timed.timeout = kCloseForUpdateTime;
    context_.prompter->Message(timed);
  }
  // Answered or timed out, the console ends: the update waits for it.
  shell_.actions().SetEnabled(action_ids::kTrayClose, true);
  if (endConsole) endConsole();
}

}  // namespace zlv::console
