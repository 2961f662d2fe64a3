/*
 * Watches the user's input and the state of the session and reports both to the agent as link
 * events. The hook thread only sets shared flags such as InputSeen, IdleReported and LongIdle; the
 * monitor thread turns them into Reset, IdleTime, heartbeat and remote desktop events, one pass
 * per kMonitorPass. RunProgram registers the console watch before Start, so a log-off is noticed
 * early. A log-off or shutdown goes through CloseDown, which sets the main event; RunProgram then
 * calls StopAndJoin to collect the threads.
 */
#include "userinteract/useriohandler.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "platform/errors.h"
#include "platform/fault_switch.h"
#include "platform/text.h"

namespace zlv::userinteract {
namespace {

// The process's one handler, reached by the hook procedures and the console
// control handler.
std::atomic<Useriohandler*> g_handler{nullptr};

// The session id that stands for "the current session".
constexpr std::uint32_t kCurrentSession = 0xFFFFFFFF;

// The error a thread that cannot be made reports (not enough memory).
constexpr long kErrorNotEnoughMemory = 8;

}  // namespace

// One set of switches for the whole process, made at the first call.
HandlerFaults& HandlerFaultSwitches() {
  static HandlerFaults faults;
  return faults;
}

bool Useriohandler::StartThread(std::thread& thread, std::function<void()> body, int errorNumber,
                                std::atomic<int>& fault) {
  try {
    // The simulated failure throws the same exception type a real one does, so both take the path
    // through the catch below.
    if (platform::TakeFault(fault))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    // The line carries code 8 whatever the exception held, and the thread object stays unjoinable,
    // so StopAndJoin passes over it.
    LogError("ErrorNo:%d\tCode:%d", errorNumber, static_cast<int>(kErrorNotEnoughMemory));
    return false;
  }
}

Useriohandler::Useriohandler(AgentLink& link, SessionPlatform platform)
    : link_(link),
      platform_(std::move(platform)),
      handlerStopEvent_(platform_.clock),
      wakeInputEvent_(platform_.clock) {
  g_handler = this;
}

Useriohandler::~Useriohandler() {
  StopAndJoin();
  FreeModules();
  Useriohandler* self = this;
  // Clears the entry only while it still names this object; a handler made later keeps its own.
  g_handler.compare_exchange_strong(self, nullptr);
}

Useriohandler* Useriohandler::Instance() { return g_handler.load(); }

void Useriohandler::Start(platform::ManualResetEvent& mainWaitEvent) {
  // Set before any thread starts, because CloseDown signals this event to let RunProgram go on.
  mainWaitEvent_ = &mainWaitEvent;
  HookEvents = 0;
  HookEventsSeen = 0;
  // The modules and the display context stand for what the session offers:
  // input and idle time (user32), the gamma ramp (gdi32). Both are there.
  User32Loaded = true;
  Gdi32Loaded = true;
  HandlerFaults& faults = HandlerFaultSwitches();
  // The results are not looked at: a thread that fails to start leaves its error line and the
  // others run without it.
  StartThread(hookThread_, [this] { HookThread(); }, 16, faults.hookThread);
  StartThread(monitorThread_, [this] { MonitorThread(); }, 17, faults.monitorThread);
  StartThread(receiveThread_, [this] { ReceiveThread(); }, 17, faults.receiveThread);
}

// Wakes every kind of wait first and joins afterwards; a join placed earlier could wait on a
// thread that nobody has told to stop. A second call, as from the destructor, finds nothing left
// to join.
void Useriohandler::StopAndJoin() {
  handlerStopEvent_.Set();
  link_.StopWaits();
  platform_.input.Stop();
  platform_.clock.Wake();
  for (std::thread* t : {&hookThread_, &monitorThread_, &receiveThread_}) {
    // A thread cannot join itself, so a call from one of these three skips its own entry.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  JoinNotices();
}

void Useriohandler::JoinNotices() {
  std::vector<NoticeThreadEntry> threads;
  {
    std::lock_guard lock(noticeMutex_);
    // The list is taken out under the lock and joined outside it, so a thread that needs
    // noticeMutex_ to finish is not blocked by this one.
    threads.swap(noticeThreads_);
  }
  for (NoticeThreadEntry& entry : threads) {
    std::thread& t = entry.thread;
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

void Useriohandler::ReapNotices() {
  std::vector<NoticeThreadEntry> finished;
  {
    std::lock_guard lock(noticeMutex_);
    // Running threads keep their order at the front and finished ones move to the back: running A,
    // finished B, running C becomes A, C, B, and only B is taken out.
    auto done = std::stable_partition(noticeThreads_.begin(), noticeThreads_.end(),
                                      [](const NoticeThreadEntry& e) { return !e.finished->load(); });
    std::move(done, noticeThreads_.end(), std::back_inserter(finished));
    noticeThreads_.erase(done, noticeThreads_.end());
  }
  // A finished thread only has its last steps left: the join is short.
  for (NoticeThreadEntry& entry : finished)
    if (entry.thread.joinable()) entry.thread.join();
}

std::size_t Useriohandler::NoticeThreadsHeld() {
  // Reaping first keeps threads that have already finished out of the count.
  ReapNotices();
  std::lock_guard lock(noticeMutex_);
  return noticeThreads_.size();
}

void Useriohandler::FreeModules() {
  // Whichever stop path comes first frees them; later paths find nothing to
  // free, and every user of a module looks at its flag first.
  User32Loaded = false;
  Gdi32Loaded = false;
}

// ---------------------------------------------------------------------------
// Hooks

void Useriohandler::HookThread() {
  const bool running = platform_.input.RunHooks([] { MouseEvent(kHcAction); });
  if (!running) {
    LogError("ErrorNo:19\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
    LogError("ErrorNo:20\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
  }
}

// A static entry for the hook, which has no object to call and finds it through g_handler; without
// a handler the event just passes. The two numbers show in the log which caller's session check
// failed: 23 and 24 here, 25 and 26 for the keyboard, 27 and 28 for the monitor.
long Useriohandler::MouseEvent(int code) {
  Useriohandler* handler = Instance();
  return handler == nullptr ? 0 : handler->HookEvent(code, 23, 24);
}

long Useriohandler::KeyboardEvent(int code) {
  Useriohandler* handler = Instance();
  return handler == nullptr ? 0 : handler->HookEvent(code, 25, 26);
}

long Useriohandler::HookEvent(int code, int sessionIdError, int queryError) {
  if (code != kHcAction) return 0;  // passed on untouched
  if (++HookEvents > kHookEventsWrap) {
    // Starting again at 1 against a seen count of 0 keeps the two different, so MeasureIdleSeconds
    // still notices this event.
    HookEvents = 1;
    HookEventsSeen = 0;
  }
  // Any input puts the first idle report back to its full delay, even when the checks below ignore
  // the event.
  IdleThreshold = kFirstIdleThreshold;
  // Input matters only after idle was reported or during a long spell;
  // otherwise every keystroke would end in a Reset at the next pass.
  if (IdleReported == 1 || LongIdle == 1) {
    const bool active = platform_.windows2000 || SessionIsActive(sessionIdError, queryError);
    if (active && platform_.session.RemoteSessionMetric() == 0) {
      // Nothing is sent from the hook; the monitor thread picks this flag up and sends the Reset.
      InputSeen = 1;
      IdleReported = 0;
      if (Dimmed == 1 && Wbrightvalue != 0) SetBrightness(Wbrightvalue);
      if (LongIdle == 1) {
        wakeInputEvent_.Set();
        LongIdle = 0;
      }
    }
  }
  return 0;
}

bool Useriohandler::SessionIsActive(int sessionIdError, int queryError) {
  std::uint32_t id = kCurrentSession;
  if (const long error = platform_.session.ProcessSessionId(id); error != platform::kErrorSuccess) {
    LogError("ErrorNo:%d\tCode:%d", sessionIdError, static_cast<int>(error));
    // Whatever the failed call left in id, the query below asks about the current session.
    id = kCurrentSession;
  }
  std::uint32_t state = 0;
  std::uint32_t bytes = 0;
  const long error = platform_.session.ConnectState(id, state, bytes);
  // Success alone is not enough: the state counts only when exactly four bytes came back. A
  // success of another size is logged as a general failure and falls through to the name
  // comparison.
  if (error == platform::kErrorSuccess && bytes == 4) return state == platform::kSessionActive;
  LogError("ErrorNo:%d\tCode:%d", queryError, static_cast<int>(error != 0 ? error : platform::kErrorGenFailure));
  // The fall-back compares the two names whole: a user whose name is part of
  // another's must not count as the console's.
  std::u16string own;
  std::u16string console;
  platform_.session.ProcessUserName(own);
  if (!link_.GettingWMIUserName(console)) return false;
  // An empty own name never matches, so two unknown names do not make the session active.
  return !own.empty() && NormalisedUserName(own) == NormalisedUserName(console);
}

void Useriohandler::MeasureIdleSeconds() {
  if (User32Loaded) {
    std::uint32_t last = 0;
    const bool known = platform_.input.LastInputTick(last);
    const std::uint32_t now = platform_.clock.TickCount();
    if (known && now > last) {
      IdleSeconds = (now - last) / 1000;
    } else if (HookEvents == HookEventsSeen) {
      // The tick count wrapped since the last input: the hooks tell.
      IdleSeconds += kWrapIdleGuess;
    } else {
      IdleSeconds = 0;
    }
  }
  // Remembered so that the next measurement can tell whether any hook event came in between.
  HookEventsSeen = HookEvents.load();
  if (HookEvents > kHookEventsWrap) {
    HookEvents = 0;
    HookEventsSeen = 0;
  }
}

// ---------------------------------------------------------------------------
// Monitor

void Useriohandler::MonitorStartSteps() {
  LongIdleMinutes = 0;
  IdleThreshold = kFirstIdleThreshold;
  LongIdle = 0;
  InputSeen = 0;
  IdleSeconds = 0;
  Dimmed = 0;
  IdleReported = 0;
  SessionEnding = 0;
  sessionActive_ = true;
  remoteSeen_ = false;
  heartbeatLimit_ = kFirstHeartbeatPasses;
  // Both report counters start at their limits, so the first remote or inactive pass reports at
  // once.
  remoteCounter_ = kRemoteReportPasses;
  inactiveCounter_ = kInactiveReportPasses;
  longIdlePasses_ = 0;
  sessionCheckPasses_ = 0;
  firstActive_ = true;
  wasInactive_ = false;

  link_.Acknowledged = 0;
  link_.SendEvent(LinkEvent::LoginUser, 0);
  // The link may have been stopped during the login; the set-up then ends here and MonitorThread
  // runs no pass.
  if (link_.stopping) return;
  // The handler takes over the watch that runs since the start (events that
  // came meanwhile have had their default handling); without one it starts here.
  if (!consoleWatchRunning_ && !WatchConsoleEvents()) LogError("Error:666");
  consoleHandlerActive_ = true;
  link_.SetSessionUser(u"");
  link_.QuietPasses = 0;
}

// Takes up input that the last pass left flagged, either because it returned early for an inactive
// or remote session or because its long-idle step found the user back. The Reset then goes out
// without another kMonitorPass of delay.
void Useriohandler::MonitorPassBeforeWait() {
  if (InputSeen == 1) {
    InputSeen = 0;
    link_.Acknowledged = 0;
    link_.SendEvent(LinkEvent::Reset, kPlainNumber);
    if (Dimmed == 1) {
      if (Wbrightvalue != 0) SetBrightness(Wbrightvalue);
      Dimmed = 0;
    }
  }
}

void Useriohandler::MonitorPassAfterWait() {
  // Is this session the active one?
  if (platform_.windows2000) {
    ++sessionCheckPasses_;
    const int every = sessionActive_ ? 6 : 3;
    // An active session is checked every sixth pass, an inactive one every third: if pass 6 finds
    // it inactive, the next checks are at 9 and 12. Passes in between keep the last result.
    if (sessionCheckPasses_ % every == 0) {
      // Emptied first, so that a query without an answer reads as inactive and not as the previous
      // reply.
      link_.SetReplyText("");
      std::u16string own;
      platform_.session.ProcessUserName(own);
      link_.Acknowledged = 0;
      link_.SendEvent(LinkEvent::UserNameQuery, kPlainNumber);
      const std::u16string answer = platform::Utf8ToUtf16(link_.ReplyText());
      sessionActive_ = !answer.empty() && NormalisedUserName(own) == NormalisedUserName(answer);
    }
  } else {
    sessionActive_ = SessionIsActive(27, 28);
  }

  if (!sessionActive_) {
    wasInactive_ = true;
    if (!firstActive_) {
      LogInfo("Active Session DisConnected");
      firstActive_ = true;
    }
    if (inactiveCounter_ == kInactiveReportPasses) {
      inactiveCounter_ = 0;
      if (remoteSeen_) {
        link_.Acknowledged = 0;
        link_.SendEvent(LinkEvent::RemoteDesktopDisconnect, kPlainNumber);
      }
    } else {
      ++inactiveCounter_;
    }
    return;
  }

  if (firstActive_) {
    LogInfo("Active Session");
    firstActive_ = false;
  }
  if (const int metric = platform_.session.RemoteSessionMetric(); metric != 0) {
    if (!remoteSeen_) {
      remoteSeen_ = true;
      LogInfo("Remotely Connected : %d", metric);
    }
    // After a report the counter climbs from 0 to the limit before the next one: with a limit of
    // 3, passes 1, 5 and 9 would report.
    if (remoteCounter_ == kRemoteReportPasses) {
      link_.Acknowledged = 0;
      link_.SendEvent(LinkEvent::RemoteDesktop, 0);
      remoteCounter_ = 0;
    } else {
      ++remoteCounter_;
    }
    return;  // a remote session gets no heartbeat and no idle reports
  }
  if (remoteSeen_) {
    LogInfo("Remotely DisConnected");
    remoteSeen_ = false;
  }
  ++link_.QuietPasses;
  if (InputSeen == 1) {
    link_.Acknowledged = 0;
    link_.SendEvent(LinkEvent::Reset, kPlainNumber);
    InputSeen = 0;
    if (Dimmed == 1) {
      if (Wbrightvalue != 0) SetBrightness(Wbrightvalue);
      Dimmed = 0;
    }
  }
  if (wasInactive_) {
    link_.Acknowledged = 0;
    link_.SendEvent(LinkEvent::Reset, kPlainNumber);
    wasInactive_ = false;
  }
  if (link_.QuietPasses == heartbeatLimit_) {
    link_.QuietPasses = 0;
    // The first heartbeat has a limit of its own; later ones use this one.
    heartbeatLimit_ = kHeartbeatPasses;
    link_.Acknowledged = 0;
    link_.SendEvent(LinkEvent::Interrupt, 0);
  }
  if (LongIdle == 0) {
    // Measuring starts from 0, so a wrap guess is not added to the previous pass's value.
    IdleSeconds = 0;
    MeasureIdleSeconds();
    if (IdleSeconds >= IdleThreshold) {
      LogInfo("IDLE:%d", static_cast<int>(IdleSeconds / 60));
      // With a threshold of 300, 304 idle seconds raise it to 360 and report 5 minutes. At 365
      // seconds the raised threshold is already passed, so nothing is reported and a long spell
      // begins.
      IdleThreshold += 60;
      if (IdleSeconds <= IdleThreshold) {
        link_.Acknowledged = 0;
        // Set before the send, so input arriving while it runs already counts as a return from
        // idle.
        IdleReported = 1;
        link_.SendEvent(LinkEvent::IdleTime, static_cast<int>(IdleSeconds / 60));
      } else {
        // The idle time ran ahead of the reports: a long idle spell.
        LongIdle = 1;
        LongIdleMinutes = 0;
      }
    }
  }
  if (LongIdle == 1) {
    if (!wakeInputEvent_.IsSet()) {
      IdleSeconds = 0;
      MeasureIdleSeconds();
      // Whole seconds are compared, so input less than 1000 ms old gives 0 and ends the spell.
      if (IdleSeconds == 0) {
        if (Dimmed == 1) {
          Dimmed = 0;
          if (Wbrightvalue != 0) SetBrightness(Wbrightvalue);
        }
        wakeInputEvent_.Set();
        InputSeen = 1;
        LongIdle = 0;
      }
      // The first full round only sets the minutes to 1; the second reports 1, the third 2, and so
      // on.
      if (++longIdlePasses_ == kLongIdlePasses) {
        longIdlePasses_ = 0;
        if (LongIdleMinutes != 0) {
          LogInfo("IDLE::%d", LongIdleMinutes.load());
          // Input may have ended the spell since the pass began, in this block or on the hook
          // thread.
          if (LongIdle == 1) {
            IdleReported = 1;
            link_.Acknowledged = 0;
            link_.SendEvent(LinkEvent::IdleTime, LongIdleMinutes);
            ++LongIdleMinutes;
          }
        } else {
          LongIdleMinutes = 1;
        }
      }
    } else {
      // A wake event still set uses up this pass: the spell ends, and a later pass must find the
      // idle time past the threshold to begin another.
      LongIdleMinutes = 0;
      wakeInputEvent_.Reset();
      LongIdle = 0;
    }
  }
}

void Useriohandler::MonitorThread() {
  MonitorStartSteps();
  while (!link_.stopping) {
    MonitorPassBeforeWait();
    if (handlerStopEvent_.Wait(kMonitorPass)) break;
    MonitorPassAfterWait();
  }
  FreeModules();
}

// ---------------------------------------------------------------------------
// Console events

bool Useriohandler::WatchConsoleEvents() {
  // Until MonitorStartSteps sets consoleHandlerActive_, the callback returns false and the event
  // gets its default handling.
  const bool started = platform::SetConsoleCtrlHandler(
      [this](int event) { return consoleHandlerActive_ ? ConsoleCtrlHandler(event) : false; });
  consoleWatchRunning_ = started;
  return started;
}

bool Useriohandler::ConsoleCtrlHandler(int event) {
  if ((event != platform::kCtrlLogoffEvent && event != platform::kCtrlShutdownEvent) || SessionEnding != 0)
    return false;
  {
    std::lock_guard display(displayMutex_);
    displayReleased_ = true;
    // The brightness comes back before CloseDown, whose FreeModules clears the flag that users of
    // the gamma ramp check first.
    if (Dimmed == 1 && Wbrightvalue != 0) SetBrightness(Wbrightvalue);
  }
  CloseDown();
  return false;
}

// Signals every wait but joins nothing, so it cannot wait for the thread it runs on. Setting the
// main event lets RunProgram go on to StopAndJoin.
void Useriohandler::CloseDown() {
  FreeModules();
  link_.CloseSocket();
  handlerStopEvent_.Set();
  if (mainWaitEvent_ != nullptr) mainWaitEvent_->Set();
  link_.StopWaits();
  platform_.input.Stop();
  // Closed last, so the steps above can still log; lines written afterwards are dropped.
  link_.log().Close();
}

}  // namespace zlv::userinteract
