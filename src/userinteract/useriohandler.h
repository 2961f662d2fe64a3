// The user-session program's worker: it watches input through the hooks,
// measures idle time, decides every 20 seconds whether this session is the
// active one and whether it is remote, tells the agent through the link, and
// carries out the agent's commands (commands.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/user_session.h"
#include "userinteract/agent_link.h"

namespace zlv::userinteract {

// ---------------------------------------------------------------------------
// Constants

// The hook code of an input event to act on; negative codes are only passed on.
inline constexpr int kHcAction = 0;
// The monitor thread's pass.
inline constexpr std::chrono::seconds kMonitorPass{20};
// Idle seconds of the first report; any input puts the threshold back here.
inline constexpr std::uint32_t kFirstIdleThreshold = 60;
// The hook counter starts again past this many events.
inline constexpr std::int32_t kHookEventsWrap = 5000;
// Idle seconds assumed for a pass without hook events when the tick count
// has wrapped since the last input.
inline constexpr std::uint32_t kWrapIdleGuess = 15;
// Heartbeat limits in quiet passes: the first after the login, then the rest.
inline constexpr int kFirstHeartbeatPasses = 3;
inline constexpr int kHeartbeatPasses = 6;
// Pass counters of the remote-desktop and inactive-session reports.
inline constexpr int kRemoteReportPasses = 5;
inline constexpr int kInactiveReportPasses = 6;
// Passes per minute of a long idle spell.
inline constexpr int kLongIdlePasses = 3;
// A command is carried out only while its stamp is at most this old.
inline constexpr std::int64_t kCommandFreshSeconds = 60;
// The notice boxes of the power commands.
inline constexpr std::chrono::milliseconds kAdminNoticeTime{20'000};
inline constexpr std::chrono::milliseconds kEndNoticeTime{30'000};
// The pause between the lock and the monitor off of command 12.
inline constexpr std::chrono::milliseconds kLockMonitorPause{100};
inline constexpr std::string_view kNoticeCaption = "Zelvane UserNotification";

// ---------------------------------------------------------------------------
// Records

// Fault switches (tests): each counter makes that many of the next thread
// starts of its sort fail, as the system does when it has no room left.
struct HandlerFaults {
  std::atomic<int> hookThread{0};     // "ErrorNo:16"
  std::atomic<int> monitorThread{0};  // "ErrorNo:17"
  std::atomic<int> receiveThread{0};  // "ErrorNo:17"
  std::atomic<int> noticeThread{0};   // "ErrorNo:17"
  void Clear() {
    hookThread = 0;
    monitorThread = 0;
    receiveThread = 0;
    noticeThread = 0;
  }
};
HandlerFaults& HandlerFaultSwitches();

// Everything of the session the handler uses; the program hands in the
// machine's, tests hand in fakes.
struct SessionPlatform {
  platform::Clock& clock;
  platform::InputSource& input;
  platform::SessionInfo& session;
  platform::WindowList& windows;
  platform::GammaSink& gamma;
  platform::Notices& notices;
  platform::SessionActions& actions;
  // Windows 2000 (major 5, minor 0) checks the session by asking the agent.
  bool windows2000 = false;
  // Ends the process (the shutdown and restart commands); tests record it.
  std::function<void(int)> exitProcess;
};

// ---------------------------------------------------------------------------
// Pure parts

// Whether a command stamped `stamp` is to be carried out at `now`: at most 60
// seconds old, or in the future; a stamp that is no valid date is stale.
bool IsFreshCommand(const platform::LocalTime& stamp, const platform::LocalTime& now);
// Entry i of each table is (level + 128) * i, capped at 65,535.
platform::GammaRamp BuildGammaRamp(int level);
// Whether a window title shows a copy, move, delete or download in progress.
bool IsTransferTitle(std::string_view title);

// ---------------------------------------------------------------------------
// The handler

class Useriohandler {
 public:
  Useriohandler(AgentLink& link, SessionPlatform platform);
  ~Useriohandler();
  Useriohandler(const Useriohandler&) = delete;
  Useriohandler& operator=(const Useriohandler&) = delete;

  // The program's one handler (set by the constructor).
  static Useriohandler* Instance();

  // Loads the modules, creates the events and starts the hook, monitor and
  // receive threads, in this order.
  void Start(platform::ManualResetEvent& mainWaitEvent);
  // Ends the threads and waits for them (tests and the end paths).
  void StopAndJoin();

  // The hook procedures: input events with the code kHcAction are counted
  // and acted on; the result is what the next hook returns (0 here). The
  // input watch reports every input as one kind, through MouseEvent;
  // KeyboardEvent (its own error numbers, 25 and 26) is called by tests only.
  static long MouseEvent(int code);
  static long KeyboardEvent(int code);

  void MeasureIdleSeconds();
  // The console control handler; false in every case.
  bool ConsoleCtrlHandler(int event);
  // Watches the console's events from now on (the program's start). Until
  // the monitor thread takes them over after the login, a log-off or
  // shutdown event gets the default handling, which ends the program, as
  // for any console program without a handler of its own. False when the
  // watch cannot start.
  bool WatchConsoleEvents();

  // The monitor thread's start steps (the login, the control handler) and
  // the two halves of a pass around its 20-second wait.
  void MonitorStartSteps();
  void MonitorPassBeforeWait();
  void MonitorPassAfterWait();

  // Commands (commands.cpp).
  void HandleCommand(std::string_view datagram);
  int SetBrightness(int level);
  void ScanTransferWindows();
  int ShowTimedNotice(const std::string& text, std::chrono::milliseconds time);
  int AskTimedQuestion(const std::string& text, std::chrono::milliseconds time);
  // One receive turn: waits for the agent's next command and handles it;
  // false when the stop event was set.
  bool ReceiveTurn();

  // Waits for the notice threads started so far (tests).
  void JoinNotices();
  // Notice threads still held: running ones, after the finished are joined (tests).
  std::size_t NoticeThreadsHeld();

  // Shared flags and counters (single values, read and written whole).
  std::atomic<std::uint32_t> IdleThreshold{0};
  std::atomic<std::uint32_t> IdleSeconds{0};
  std::atomic<int> LastCommand{0};
  std::atomic<int> Ibrightvalue{0};
  std::atomic<int> Wbrightvalue{0};
  std::atomic<int> LongIdleMinutes{0};
  std::atomic<int> IdleReported{0};
  std::atomic<int> LongIdle{0};
  std::atomic<int> InputSeen{0};
  std::atomic<int> Dimmed{0};
  std::atomic<int> SessionEnding{0};
  std::atomic<int> TransferFound{0};
  std::atomic<int> NoticeDuration{0};
  std::atomic<int> AnswerCode{-1};
  std::atomic<std::int32_t> HookEvents{0};
  std::atomic<std::int32_t> HookEventsSeen{0};
  std::atomic<bool> User32Loaded{false};
  std::atomic<bool> Gdi32Loaded{false};

  platform::ManualResetEvent& handlerStopEvent() { return handlerStopEvent_; }
  platform::ManualResetEvent& wakeInputEvent() { return wakeInputEvent_; }

 private:
  long HookEvent(int code, int sessionIdError, int queryError);
  // Whether this session is the active one (errors logged with the two numbers).
  bool SessionIsActive(int sessionIdError, int queryError);
  // Restores the working brightness when dimmed.
  void Restore();
  // Frees the modules once, whichever path gets there first.
  void FreeModules();
  void HookThread();
  void MonitorThread();
  void ReceiveThread();
  void NoticeThread(std::string message, int minutes, int answerCode);
  void Report(int checkActivities);
  void Lock();
  // The end command's sequence: SessionEnding, the brightness restored,
  // CloseDown, and the process ended (exit code 0).
  void EndSequence();
  // What the end command and a log-off or shutdown event both do last: frees
  // the modules, closes the link's socket, sets the handler's stop and the
  // main thread's wait, ends the waits of the other threads and closes the
  // user log.
  void CloseDown();
  void PowerCommand(const ParsedCommand& command, const char* noticeText, bool endsProgram,
                    std::chrono::milliseconds noticeTime);
  void ScreenSaverSwitch(const char* value);
  void RegistryToolsSwitch(std::uint32_t value);
  void ProxyReport();

  AgentLink& link_;
  SessionPlatform platform_;
  std::atomic<bool> consoleWatchRunning_{false};  // the watch runs (from the start, or from the login)
  std::atomic<bool> consoleHandlerActive_{false}; // ConsoleCtrlHandler takes the events
  platform::ManualResetEvent handlerStopEvent_;
  platform::ManualResetEvent wakeInputEvent_;
  platform::ManualResetEvent* mainWaitEvent_ = nullptr;

  // The monitor thread's own state.
  bool sessionActive_ = true;
  bool remoteSeen_ = false;
  int heartbeatLimit_ = kFirstHeartbeatPasses;
  int remoteCounter_ = kRemoteReportPasses;
  int inactiveCounter_ = kInactiveReportPasses;
  int longIdlePasses_ = 0;
  int sessionCheckPasses_ = 0;
  bool firstActive_ = true;
  bool wasInactive_ = false;

  // Starts `body` on `thread`; when the system cannot start it (or `fault`
  // says so), logs "ErrorNo:<errorNumber>\tCode:8" and returns false: the
  // program goes on without that thread.
  bool StartThread(std::thread& thread, std::function<void()> body, int errorNumber, std::atomic<int>& fault);
  // Joins the notice threads that have finished, so each notice's stack is
  // given back when its box has closed.
  void ReapNotices();

  struct NoticeThreadEntry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::thread hookThread_;
  std::thread monitorThread_;
  std::thread receiveThread_;
  std::mutex noticeMutex_;
  std::vector<NoticeThreadEntry> noticeThreads_;
  // A dim and the restore of a session's end take turns; once the session
  // ends (a log-off or shutdown event) no dim is applied any more, so the
  // display is never left dimmed behind the restore.
  std::mutex displayMutex_;
  bool displayReleased_ = false;
};

}  // namespace zlv::userinteract
