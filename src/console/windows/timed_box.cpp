#include "console/windows/timed_box.h"

#include <atomic>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace zlv::console {
namespace {

// Shared by the box's caller and the posted close, which may run after the
// box was answered (it then does nothing).
struct BoxTimerState {
  std::atomic<bool> finished{false};  // the box returned
  bool timedOut = false;              // user-interface thread only
};

}  // namespace

int MessageBoxWithTimeout(Prompter& prompter, platform::Clock& clock, MessageBox box, std::chrono::milliseconds time) {
  QPointer<QWidget> owner;
  if (box.owner != nullptr && box.owner->isEnabled()) owner = box.owner;
  auto state = std::make_shared<BoxTimerState>();
  // The box closes on the clock, not by a real-time timer of the toolkit, so
  // that a test's fake clock decides when the time is up.
  box.timeout.reset();
  // The close names this box: a box opened over it (a connection message of
  // a worker) stays for the user to answer.
  const MessageBox* const shown = &box;
  std::thread timer([state, &clock, &prompter, owner, time, shown] {
    if (clock.WaitFor(time, [&] { return state->finished.load(); })) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state, &prompter, owner, shown] {
          // Run on the user-interface thread: while `finished` is false, the
          // box's Message call below is still under way and `shown` alive.
          if (state->finished) return;
          if (!prompter.CloseBox(*shown)) return;
          state->timedOut = true;
          if (owner != nullptr) owner->setEnabled(true);
        },
        Qt::QueuedConnection);
  });
  const int answer = prompter.Message(box);
  state->finished = true;
  clock.Wake();
  timer.join();
  return state->timedOut ? kIdTimedOut : answer;
}

}  // namespace zlv::console
