// What a program inside a user's session sees of that session: input and idle
// time, the session's connect state and whether it is remote, the titles of
// the top-level windows, the display's gamma ramp, timed notice boxes, the
// console's log-off and shutdown events, and the session actions (lock,
// monitor off, log-off, stand-by, hibernate).
//
// On the emulated machine these stand in <machine>/session/:
//   console.xml            the console session (session.h); optional children
//                          <state>Active|Disconnected</state> and <remote>1</remote>
//   input.log              one line per input event injected (tests, scripts)
//   windows.txt            one top-level window title a line
//   control-events.log     one line per console event: "logoff" or "shutdown"
//   notices/<n>.txt        a notice being shown; <n>.answer ("ok", "yes", "no") answers it
// Session actions never act on the real desktop: each is a journal line.
// On a desktop with an X11 DISPLAY, the idle time is the X server's
// (XScreenSaver extension, loaded at run time), and the real gamma ramp is
// changed only when <machine>/os.xml says <companion><realGamma>1</realGamma></companion>.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// Connect state of a session that is attached and in use (WTSActive).
inline constexpr std::uint32_t kSessionActive = 0;
inline constexpr std::uint32_t kSessionDisconnected = 4;

// Results of a notice box.
inline constexpr int kNoticeOk = 1;
inline constexpr int kNoticeYes = 6;
inline constexpr int kNoticeNo = 7;
inline constexpr int kNoticeTimedOut = -1;

// Console control events.
inline constexpr int kCtrlLogoffEvent = 5;
inline constexpr int kCtrlShutdownEvent = 6;

// ---------------------------------------------------------------------------
// Input and idle time

class InputSource {
 public:
  virtual ~InputSource() = default;
  // The 32-bit tick count of the last input (it wraps with the clock's
  // TickCount). False when the source cannot tell.
  virtual bool LastInputTick(std::uint32_t& tick) = 0;
  // Calls `onInput` on the calling thread for each input event until `Stop`;
  // false at once when no input can be watched (the hooks cannot be installed).
  virtual bool RunHooks(const std::function<void()>& onInput) = 0;
  // Ends a RunHooks loop (any thread).
  virtual void Stop() = 0;
};

// The machine's input: the X server's when a DISPLAY is reachable and os.xml
// does not turn it off (<companion><realIdle>0</realIdle>), else the lines of
// <machine>/session/input.log. Both wrap at 32 bits with the clock's ticks.
std::unique_ptr<InputSource> CreateInputSource(Clock& clock);

// ---------------------------------------------------------------------------
// The session

class SessionInfo {
 public:
  virtual ~SessionInfo() = default;
  // This process's session id; an error number on failure.
  virtual long ProcessSessionId(std::uint32_t& sessionId) = 0;
  // The connect state of a session and the answer's size in bytes (4).
  virtual long ConnectState(std::uint32_t sessionId, std::uint32_t& state, std::uint32_t& bytes) = 0;
  // The user name of a session; empty when nobody is logged on there.
  virtual long SessionUserName(std::uint32_t sessionId, std::u16string& name) = 0;
  // Whether this session is a remote-desktop one (SM_REMOTESESSION).
  virtual int RemoteSessionMetric() = 0;
  // The console user's name as the system reports it ("DOMAIN\user" form
  // allowed); false when it cannot be read.
  virtual bool ConsoleUserName(std::u16string& name) = 0;
  // The process's user name (GetUserName).
  virtual bool ProcessUserName(std::u16string& name) = 0;
};

// The machine folder's sessions. This process's session is
// ZELVANE_SESSION_ID when set, else the console's when the console user runs
// it, else session 2 (a session that is not the console's).
std::unique_ptr<SessionInfo> CreateSessionInfo();

// ---------------------------------------------------------------------------
// Windows

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The titles of the top-level windows, 8-bit.
  virtual std::vector<std::string> Titles() = 0;
};
// <machine>/session/windows.txt.
std::unique_ptr<WindowList> CreateWindowList();

// ---------------------------------------------------------------------------
// Display gamma

using GammaRamp = std::array<std::array<std::uint16_t, 256>, 3>;

class GammaSink {
 public:
  virtual ~GammaSink() = default;
  // Applies the ramp to the display; an error number on failure.
  virtual long SetGammaRamp(const GammaRamp& ramp) = 0;
};
// The journal ("display: gamma ramp ..."), and <machine>/display/gamma with
// the ramp's entries; the real X11 ramp only when os.xml opts in.
std::unique_ptr<GammaSink> CreateGammaSink();

// ---------------------------------------------------------------------------
// Notices

class Notices {
 public:
  virtual ~Notices() = default;
  // Shows `text` with the caption, an OK box or (question) a Yes/No box, and
  // closes it after `timeout` on the clock. kNoticeOk, kNoticeYes, kNoticeNo,
  // or kNoticeTimedOut when the time ran out.
  virtual int Show(const std::string& caption, const std::string& text, std::chrono::milliseconds timeout,
                   bool question) = 0;
};
// The journal plus a notice file under <machine>/session/notices, answered
// by a file beside it.
std::unique_ptr<Notices> CreateNotices(Clock& clock);

// ---------------------------------------------------------------------------
// Session actions: journal lines ("session: ..."), never the real desktop.

class SessionActions {
 public:
  virtual ~SessionActions() = default;
  virtual long LockWorkstation() = 0;
  virtual void MonitorOff() = 0;
  virtual void Logoff(bool force) = 0;
  virtual void Suspend(bool hibernate) = 0;
};
std::unique_ptr<SessionActions> CreateSessionActions();

// ---------------------------------------------------------------------------
// Console control events

// The handler returns true when it handled the event; false lets the
// default handling end the process (exit code 0).
using ConsoleCtrlHandlerFn = std::function<bool(int event)>;

// Watches <machine>/session/control-events.log from now on and runs
// `handler` on a thread of its own for each new line. False when the watch
// cannot start. One handler per process; a second call replaces it.
bool SetConsoleCtrlHandler(ConsoleCtrlHandlerFn handler);
// Stops the watch (tests).
void ClearConsoleCtrlHandler();
// Appends one console event for every program of the session (tests, scripts).
void SendConsoleEvent(int event);

}  // namespace platform
