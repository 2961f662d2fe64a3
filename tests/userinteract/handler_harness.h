// A handler on fakes: the fake clock and session, and a link that records
// the events it is asked to send and counts them answered.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/fake_clock.h"
#include "support/fake_user_session.h"
#include "support/test_env.h"
#include "userinteract/agent_link.h"
#include "userinteract/useriohandler.h"

namespace zlv::userinteract {

class RecordingLink final : public AgentLink {
 public:
  using AgentLink::AgentLink;
  struct Sent {
    int kind;
    int number;
    std::string payload;  // the text of kinds 3 and 20
    int pass;             // the harness's pass count when it was sent
  };

  int SendEvent(int kind, int number) override {
    QuietPasses = 0;
    if (onSend) onSend(kind, number);
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(Sent{kind, number, PayloadText(), pass});
    }
    if (kind != LinkEvent::Ack && kind != LinkEvent::ProxyReport) Acknowledged = 1;
    return 1;
  }

  std::vector<Sent> Events() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // (pass, number) of every event of `kind`.
  std::vector<std::pair<int, int>> Of(int kind) {
    std::vector<std::pair<int, int>> found;
    for (const Sent& s : Events())
      if (s.kind == kind) found.emplace_back(s.pass, s.number);
    return found;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  std::function<void(int, int)> onSend;
  int pass = 0;

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

struct HandlerHarness {
  // `agentPort`: where the link's socket points (nothing is sent there by the
  // recording link itself).
  explicit HandlerHarness(std::uint16_t agentPort = 9, bool windows2000 = false)
      : log(clock),
        link(clock, session, log),
        handler(link, SessionPlatform{clock, input, session, windows, gamma, notices, actions, windows2000,
                                      [this](int code) { exits.push_back(code); }}) {
    handler.User32Loaded = true;
    handler.Gdi32Loaded = true;
    link.Connect("127.0.0.1", agentPort);
  }
  ~HandlerHarness() {
    handler.StopAndJoin();
    platform::ClearConsoleCtrlHandler();
  }

  // The monitor thread's start, then `count` passes of 20 seconds.
  void Login() { handler.MonitorStartSteps(); }
  void Passes(int count) {
    for (int i = 0; i < count; ++i) {
      ++link.pass;
      handler.MonitorPassBeforeWait();
      clock.Advance(kMonitorPass);
      handler.MonitorPassAfterWait();
    }
  }

  // A command datagram stamped `age` before now.
  std::string CommandText(int number, int ibright, int wbright, std::chrono::seconds age = {},
                          const std::string& extras = "") {
    const platform::LocalTime stamp = platform::FromFileTime(platform::ToFileTime(clock.Now()) -
                                                             age.count() * platform::kFileTimePerSecond);
    return platform::FormatC("%02d%03d%03d%04d%02d%02d%02d%02d%02d", number, ibright, wbright, stamp.year,
                              stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second) +
           extras;
  }

  testing_support::TestMachine machine;
  testing_support::CapturingLog capture;
  testing_support::FakeClock clock;
  testing_support::FakeInputSource input{clock};
  testing_support::FakeSessionInfo session;
  testing_support::FakeWindowList windows;
  testing_support::FakeGammaSink gamma;
  testing_support::FakeNotices notices{clock};
  testing_support::FakeSessionActions actions;
  std::vector<int> exits;
  UserLog log;
  RecordingLink link;
  Useriohandler handler;
};

}  // namespace zlv::userinteract
