#include "platform/user_session.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pugixml.hpp>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/owned_files.h"
#include "platform/session.h"
#include "platform/text.h"

namespace platform {
namespace {

// How often the machine folder's files are looked at, in real time: a person
// or a test writing a line sees it taken within this time.
constexpr std::chrono::milliseconds kFilePollSlice{50};

std::filesystem::path SessionFolder() { return MachineFolder() / "session"; }

// <machine>/os.xml <companion><name>: the setting's number, `fallback` when absent.
int CompanionSetting(const char* name, int fallback) {
  pugi::xml_document doc;
  if (!doc.load_file((MachineFolder() / "os.xml").c_str())) return fallback;
  const pugi::xml_node node = doc.child("os").child("companion").child(name);
  return node ? node.text().as_int(fallback) : fallback;
}

// Bytes of a file from `offset` on; the new offset after its last whole line.
std::vector<std::string> NewLines(const std::filesystem::path& file, std::uintmax_t& offset) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  if (size < offset) offset = 0;  // the file was begun anew
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(size - offset, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  offset += start;
  return lines;
}

std::uintmax_t FileSize(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// A stop flag that a real-time poll loop sleeps on.
class PollStop {
 public:
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Rearm() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }
  // True when stopped; otherwise sleeps one slice.
  bool SleepSlice(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, slice, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Sleeps until a file of the machine's session folder (or of `subfolder` in
// it) changes or the wait is stopped, so that a thread that follows the file
// wakes only when a line is added. Where the folder cannot be watched (no
// inotify), it looks every kFilePollSlice instead.
class FileChangeWait {
 public:
  explicit FileChangeWait(std::string name, std::string subfolder = {})
      : name_(std::move(name)), subfolder_(std::move(subfolder)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FileChangeWait() {
    if (notifyFd_ >= 0) ::close(notifyFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
  }
  FileChangeWait(const FileChangeWait&) = delete;
  FileChangeWait& operator=(const FileChangeWait&) = delete;

  void Stop() {
    stop_.Stop();
    const std::uint64_t one = 1;
    if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
      // The counter is full: a stop is pending already.
    }
  }
  // Clears the stop and watches the session folder of the machine folder in
  // use now; the file's lines are to be read after this.
  void Rearm() {
    stop_.Rearm();
    std::uint64_t count = 0;
    if (stopFd_ >= 0 && ::read(stopFd_, &count, sizeof count) < 0) {
      // Nothing was pending.
    }
    if (notifyFd_ >= 0) ::close(notifyFd_);
    notifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notifyFd_ < 0) return;
    const std::filesystem::path folder = subfolder_.empty() ? SessionFolder() : SessionFolder() / subfolder_;
    MakeOwnedFolder(folder);
    if (::inotify_add_watch(notifyFd_, folder.c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
      ::close(notifyFd_);
      notifyFd_ = -1;
    }
  }
  // True when stopped; otherwise returns once the file may have changed.
  bool Wait() {
    if (notifyFd_ < 0 || stopFd_ < 0) return stop_.SleepSlice(kFilePollSlice);
    for (;;) {
      pollfd fds[2] = {{notifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return stop_.SleepSlice(kFilePollSlice);
      }
      if ((fds[1].revents & POLLIN) != 0) return true;
      if (TakeEventsNamingFile()) return false;
    }
  }
  // True when the file may have changed; false once `timeout` has passed on
  // `clock` or the wait was stopped. The time-out sleeps as the clock gives it
  // (WaitReadable).
  bool WaitFor(Clock& clock, std::chrono::milliseconds timeout) {
    if (notifyFd_ < 0 || stopFd_ < 0) return !stop_.SleepSlice(kFilePollSlice);
    const std::uint64_t start = clock.TickCount64();
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
    for (;;) {
      const std::uint64_t passed = clock.TickCount64() - start;
      if (passed >= limit) return false;
      const auto left = std::chrono::milliseconds(static_cast<std::int64_t>(limit - passed));
      switch (WaitReadable(notifyFd_, clock, left, stopFd_)) {
        case WaitResult::kReady:
          if (TakeEventsNamingFile()) return true;
          break;
        case WaitResult::kFailed:
          return !stop_.SleepSlice(kFilePollSlice);
        case WaitResult::kTimedOut:
        case WaitResult::kWoken:
          return false;
      }
    }
  }

 private:
  // Reads what inotify queued; true when an event names the file.
  bool TakeEventsNamingFile() {
    alignas(inotify_event) char buffer[4096];
    bool named = false;
    for (;;) {
      const ssize_t n = ::read(notifyFd_, buffer, sizeof buffer);
      if (n <= 0) return named;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && name_ == event->name)) named = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::string name_;
  std::string subfolder_;
  int notifyFd_ = -1;
  int stopFd_ = -1;
  PollStop stop_;  // the stop where the folder cannot be watched
};

// ---------------------------------------------------------------------------
// X11, loaded at run time so that the program builds and runs without it.

struct ScreenSaverInfo {  // the extension's reply record
  unsigned long window;
  int state;
  int kind;
  unsigned long tilOrSince;
  unsigned long idle;  // milliseconds since the last input
  unsigned long eventMask;
};

class X11Library {
 public:
  static X11Library* Get() {
    static X11Library* library = [] {
      auto* lib = new X11Library();
      if (!lib->Load()) {
        delete lib;
        return static_cast<X11Library*>(nullptr);
      }
      return lib;
    }();
    return library;
  }

  // Milliseconds since the last input; false when the server cannot tell.
  bool IdleMs(std::uint64_t& idle) {
    std::lock_guard lock(mutex_);
    if (info_ == nullptr || queryInfo_(display_, rootOf_(display_), info_) == 0) return false;
    idle = info_->idle;
    return true;
  }

  // Sets the screen's gamma ramp through the video-mode extension; false when
  // it is missing or refuses.
  bool SetGamma(const GammaRamp& ramp) {
    std::lock_guard lock(mutex_);
    void* vm = ::dlopen("libXxf86vm.so.1", RTLD_NOW | RTLD_LOCAL);
    if (vm == nullptr) return false;
    using SizeFn = int (*)(void*, int, int*);
    using SetFn = int (*)(void*, int, int, unsigned short*, unsigned short*, unsigned short*);
    auto size = reinterpret_cast<SizeFn>(::dlsym(vm, "XF86VidModeGetGammaRampSize"));
    auto set = reinterpret_cast<SetFn>(::dlsym(vm, "XF86VidModeSetGammaRamp"));
    int n = 0;
    if (size == nullptr || set == nullptr || size(display_, 0, &n) == 0 || n <= 0) return false;
    std::vector<unsigned short> channels[3];
    for (int c = 0; c < 3; ++c) {
      channels[c].resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) channels[c][static_cast<std::size_t>(i)] = ramp[c][static_cast<std::size_t>(i * 256 / n)];
    }
    return set(display_, 0, n, channels[0].data(), channels[1].data(), channels[2].data()) != 0;
  }

 private:
  bool Load() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xss = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || xss == nullptr) return false;
    using OpenFn = void* (*)(const char*);
    using QueryExtFn = int (*)(void*, int*, int*);
    using AllocFn = ScreenSaverInfo* (*)();
    auto open = reinterpret_cast<OpenFn>(::dlsym(x11, "XOpenDisplay"));
    rootOf_ = reinterpret_cast<RootFn>(::dlsym(x11, "XDefaultRootWindow"));
    auto queryExt = reinterpret_cast<QueryExtFn>(::dlsym(xss, "XScreenSaverQueryExtension"));
    auto alloc = reinterpret_cast<AllocFn>(::dlsym(xss, "XScreenSaverAllocInfo"));
    queryInfo_ = reinterpret_cast<QueryInfoFn>(::dlsym(xss, "XScreenSaverQueryInfo"));
    if (open == nullptr || rootOf_ == nullptr || queryExt == nullptr || alloc == nullptr || queryInfo_ == nullptr)
      return false;
    display_ = open(name);
    if (display_ == nullptr) return false;
    int event = 0, error = 0;
    if (queryExt(display_, &event, &error) == 0) return false;
    info_ = alloc();
    return info_ != nullptr;
  }

  using RootFn = unsigned long (*)(void*);
  using QueryInfoFn = int (*)(void*, unsigned long, ScreenSaverInfo*);
  std::mutex mutex_;  // one request at a time on the connection
  void* display_ = nullptr;
  ScreenSaverInfo* info_ = nullptr;
  RootFn rootOf_ = nullptr;
  QueryInfoFn queryInfo_ = nullptr;
};

// ---------------------------------------------------------------------------
// Input

// The X server's idle time; input is seen as a drop of the idle time.
class X11InputSource final : public InputSource {
 public:
  X11InputSource(Clock& clock, X11Library& x11) : clock_(clock), x11_(x11) {}

  bool LastInputTick(std::uint32_t& tick) override {
    std::uint64_t idle = 0;
    if (!x11_.IdleMs(idle)) return false;
    tick = clock_.TickCount() - static_cast<std::uint32_t>(idle);
    return true;
  }

  bool RunHooks(const std::function<void()>& onInput) override {
    stop_.Rearm();
    std::uint64_t previous = 0;
    x11_.IdleMs(previous);
    // The idle time grows by the poll's length between two looks unless
    // input came; a smaller value means input.
    while (!stop_.SleepSlice(std::chrono::milliseconds(200))) {
      std::uint64_t idle = 0;
      if (!x11_.IdleMs(idle)) continue;
      if (idle < previous) onInput();
      previous = idle;
    }
    return true;
  }

  void Stop() override { stop_.Stop(); }

 private:
  Clock& clock_;
  X11Library& x11_;
  PollStop stop_;
};

// Input events are the lines added to <machine>/session/input.log; the last
// input is when the newest was seen (the start counts as input).
class MachineInputSource final : public InputSource {
 public:
  explicit MachineInputSource(Clock& clock)
      : clock_(clock), file_(SessionFolder() / "input.log"), offset_(FileSize(file_)), last_(clock.TickCount()) {}

  bool LastInputTick(std::uint32_t& tick) override {
    Poll(nullptr);
    tick = last_.load();
    return true;
  }

  bool RunHooks(const std::function<void()>& onInput) override {
    stop_.Rearm();
    // Lines added before the wait began are taken at once.
    Poll(&onInput);
    while (!stop_.Wait()) Poll(&onInput);
    return true;
  }

  void Stop() override { stop_.Stop(); }

 private:
  void Poll(const std::function<void()>* onInput) {
    std::size_t events = 0;
    {
      std::lock_guard lock(mutex_);
      events = NewLines(file_, offset_).size();
      if (events > 0) last_ = clock_.TickCount();
      pendingHooks_ += events;
      if (onInput == nullptr) return;
      events = pendingHooks_;
      pendingHooks_ = 0;
    }
    for (std::size_t i = 0; i < events; ++i) (*onInput)();
  }

  Clock& clock_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::uintmax_t offset_;
  std::size_t pendingHooks_ = 0;  // seen by a measurement before the hook thread looked
  std::atomic<std::uint32_t> last_;
  FileChangeWait stop_{"input.log"};
};

// ---------------------------------------------------------------------------
// Sessions

struct ConsoleFacts {
  ConsoleSession session;
  std::uint32_t state = kSessionActive;
  int remote = 0;
};

ConsoleFacts ReadConsoleFacts() {
  ConsoleFacts facts;
  facts.session = ActiveConsoleSession();
  pugi::xml_document doc;
  if (doc.load_file((SessionFolder() / "console.xml").c_str())) {
    const pugi::xml_node console = doc.child("console");
    if (EqualsNoCase(std::string_view(console.child("state").text().get()), "Disconnected"))
      facts.state = kSessionDisconnected;
    facts.remote = console.child("remote").text().as_int(0);
  }
  return facts;
}

class MachineSessionInfo final : public SessionInfo {
 public:
  long ProcessSessionId(std::uint32_t& sessionId) override {
    if (const char* id = std::getenv("ZELVANE_SESSION_ID"); id != nullptr && *id != '\0') {
      sessionId = static_cast<std::uint32_t>(std::strtoul(id, nullptr, 10));
      return kErrorSuccess;
    }
    const ConsoleFacts facts = ReadConsoleFacts();
    sessionId = facts.session.userName == platform::ProcessUserName() ? facts.session.sessionId : 2;
    return kErrorSuccess;
  }

  long ConnectState(std::uint32_t sessionId, std::uint32_t& state, std::uint32_t& bytes) override {
    const ConsoleFacts facts = ReadConsoleFacts();
    state = sessionId == facts.session.sessionId ? facts.state : kSessionDisconnected;
    bytes = 4;
    return kErrorSuccess;
  }

  long SessionUserName(std::uint32_t sessionId, std::u16string& name) override {
    const ConsoleFacts facts = ReadConsoleFacts();
    name = Utf8ToUtf16(sessionId == facts.session.sessionId ? facts.session.userName : platform::ProcessUserName());
    return kErrorSuccess;
  }

  int RemoteSessionMetric() override { return ReadConsoleFacts().remote; }

  bool ConsoleUserName(std::u16string& name) override {
    const ConsoleUser console = ConsoleSessionUser();
    if (console.name.empty()) return false;
    name = Utf8ToUtf16(console.name);
    return true;
  }

  bool ProcessUserName(std::u16string& name) override {
    name = Utf8ToUtf16(platform::ProcessUserName());
    return true;
  }
};

// ---------------------------------------------------------------------------
// Windows, gamma, notices, actions

class MachineWindowList final : public WindowList {
 public:
  std::vector<std::string> Titles() override {
    std::uintmax_t offset = 0;
    std::vector<std::string> titles = NewLines(SessionFolder() / "windows.txt", offset);
    // A last line without its line end is a title too.
    std::ifstream in(SessionFolder() / "windows.txt", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty()) titles.push_back(rest);
    return titles;
  }
};

class MachineGammaSink final : public GammaSink {
 public:
  long SetGammaRamp(const GammaRamp& ramp) override {
    Journal("display", FormatC("gamma ramp set (entry 1 = %u, entry 128 = %u, entry 255 = %u)",
                               static_cast<unsigned>(ramp[0][1]), static_cast<unsigned>(ramp[0][128]),
                               static_cast<unsigned>(ramp[0][255])));
    std::ostringstream text;
    for (std::size_t i = 0; i < 256; ++i) text << ramp[0][i] << (i == 255 ? '\n' : ' ');
    if (MakeOwnedFolder(MachineFolder() / "display")) ReplaceFileWhole(MachineFolder() / "display" / "gamma", text.str(), 0644);
    if (CompanionSetting("realGamma", 0) == 1) {
      X11Library* x11 = X11Library::Get();
      if (x11 == nullptr || !x11->SetGamma(ramp)) return kErrorInvalidParameter;
    }
    return kErrorSuccess;
  }
};

class MachineNotices final : public Notices {
 public:
  explicit MachineNotices(Clock& clock) : clock_(clock) {}

  int Show(const std::string& caption, const std::string& text, std::chrono::milliseconds timeout,
           bool question) override {
    const std::filesystem::path folder = SessionFolder() / "notices";
    std::error_code ec;
    const std::string stem = std::to_string(::getpid()) + "-" + std::to_string(++count_);
    const std::string answerName = stem + ".answer";
    // Watched before the notice is written, so an answer given at once wakes the wait.
    FileChangeWait answerWait(answerName, "notices");
    answerWait.Rearm();
    if (MakeOwnedFolder(folder)) {
      ReplaceFileWhole(folder / (stem + ".txt"),
                       caption + "\n" + (question ? "yes/no" : "ok") + "\n" + text + "\n", 0644);
    }
    Journal("notice", FormatC("%s %s (%lld ms): %s", question ? "question" : "notice", stem.c_str(),
                              static_cast<long long>(timeout.count()), text.c_str()));
    const std::uint64_t deadline = clock_.TickCount64() + static_cast<std::uint64_t>(timeout.count());
    int result = kNoticeTimedOut;
    for (std::uint64_t now = clock_.TickCount64(); now < deadline; now = clock_.TickCount64()) {
      std::ifstream answer(folder / answerName);
      std::string word;
      if (answer >> word) {
        if (EqualsNoCase(std::string_view(word), "yes")) result = question ? kNoticeYes : kNoticeOk;
        else if (EqualsNoCase(std::string_view(word), "no")) result = question ? kNoticeNo : kNoticeOk;
        else result = question ? kNoticeNo : kNoticeOk;
        break;
      }
      answerWait.WaitFor(clock_, std::chrono::milliseconds(static_cast<std::int64_t>(deadline - now)));
    }
    std::filesystem::remove(folder / (stem + ".txt"), ec);
    std::filesystem::remove(folder / answerName, ec);
    return result;
  }

 private:
  Clock& clock_;
  std::atomic<int> count_{0};
};

class JournalSessionActions final : public SessionActions {
 public:
  long LockWorkstation() override {
    Journal("session", "lock workstation");
    return kErrorSuccess;
  }
  void MonitorOff() override { Journal("session", "monitor off"); }
  void Logoff(bool force) override { Journal("session", force ? "log off (forced)" : "log off"); }
  void Suspend(bool hibernate) override { Journal("session", hibernate ? "hibernate" : "stand-by"); }
};

// ---------------------------------------------------------------------------
// Console control events

class ControlWatch {
 public:
  ~ControlWatch() { StopThread(); }

  bool Start(ConsoleCtrlHandlerFn handler) {
    StopThread();
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    offset_ = FileSize(File());
    stop_.Rearm();
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void StopThread() {
    stop_.Stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  static std::filesystem::path File() { return SessionFolder() / "control-events.log"; }

 private:
  void Run() {
    // Lines added between the start and the watch's first wait are taken at once.
    for (bool first = true; first || !stop_.Wait(); first = false) {
      std::vector<std::string> lines;
      ConsoleCtrlHandlerFn handler;
      {
        std::lock_guard lock(mutex_);
        lines = NewLines(File(), offset_);
        handler = handler_;
      }
      for (const std::string& line : lines) {
        int event = -1;
        if (line == "logoff") event = kCtrlLogoffEvent;
        else if (line == "shutdown") event = kCtrlShutdownEvent;
        if (event < 0) continue;
        if (!handler || !handler(event)) {
          // The default handling of these events ends the process.
          std::fflush(nullptr);
          ::_exit(0);
        }
      }
    }
  }

  std::mutex mutex_;
  ConsoleCtrlHandlerFn handler_;
  std::uintmax_t offset_ = 0;
  FileChangeWait stop_{"control-events.log"};
  std::thread thread_;
};

ControlWatch& TheControlWatch() {
  static ControlWatch watch;
  return watch;
}

}  // namespace

std::unique_ptr<InputSource> CreateInputSource(Clock& clock) {
  if (CompanionSetting("realIdle", 1) == 1) {
    if (X11Library* x11 = X11Library::Get()) return std::make_unique<X11InputSource>(clock, *x11);
  }
  return std::make_unique<MachineInputSource>(clock);
}

std::unique_ptr<SessionInfo> CreateSessionInfo() { return std::make_unique<MachineSessionInfo>(); }
std::unique_ptr<WindowList> CreateWindowList() { return std::make_unique<MachineWindowList>(); }
std::unique_ptr<GammaSink> CreateGammaSink() { return std::make_unique<MachineGammaSink>(); }
std::unique_ptr<Notices> CreateNotices(Clock& clock) { return std::make_unique<MachineNotices>(clock); }
std::unique_ptr<SessionActions> CreateSessionActions() { return std::make_unique<JournalSessionActions>(); }

bool SetConsoleCtrlHandler(ConsoleCtrlHandlerFn handler) { return TheControlWatch().Start(std::move(handler)); }

void ClearConsoleCtrlHandler() { TheControlWatch().StopThread(); }

void SendConsoleEvent(int event) {
  // Written by the machine's own programs only: a line here stops the agent.
  if (!MakeOwnedFolder(SessionFolder())) return;
  const char* word = event == kCtrlLogoffEvent ? "logoff\n" : event == kCtrlShutdownEvent ? "shutdown\n" : nullptr;
  if (word == nullptr) return;
  const int fd = OpenOwnedFile(ControlWatch::File(), O_APPEND, 0644);
  if (fd < 0) return;
  const std::string_view text(word);
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nobody to tell: the event is lost as a console event would be.
  }
  ::close(fd);
}

}  // namespace platform
