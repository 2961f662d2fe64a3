// The surroundings of the session-link tests: open day files and logs, a
// stepping agent clock, a link on a fake UDP socket on that clock, made the
// current (bound) link with its reading running on it (its one reader),
// and what the link calls beyond itself (the brightness refresh, the
// machine's power settings) replaced by recorders. The clock moves on
// by itself while an exchange waits and the reader has nothing to do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/day_files.h"
#include "agent/base/day_files_env.h"
#include "agent/base/logout_thread.h"
#include "agent/base/program_launch.h"
#include "agent/base/time_checker.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/idle_policy.h"
#include "agent/power/link/session_link.h"
#include "agent/power/link_wire.h"
#include "agent/power/power_hooks.h"
#include "agent/power/link/user_link.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/proxy_record.h"
#include "agent/settings/settings_records.h"
#include "common/machine_sources.h"
#include "platform/loopback_owners.h"
#include "platform/session.h"
#include "support/fake_agent_seams.h"
#include "support/fake_loopback_peers.h"
#include "support/fake_sysinfo.h"
#include "support/fake_udp_transport.h"
#include "support/fake_wmi.h"
#include "support/session_event.h"
#include "support/stepping_clock.h"

namespace testing_support {

inline platform::Endpoint Peer(std::uint16_t port) { return {platform::kLoopbackAddress, port}; }
// A second loopback address: a program bound there may hold the port of
// one bound to 127.0.0.1.
inline constexpr std::uint32_t kSecondLoopbackAddress = 0x7F000002;

// The machine's exact lookup of socket owners while the link runs on a fake
// socket: the owners the fake socket names (FakeUdpTransport::OwnerNow) are
// the kernel's. Nothing else is known. Installed while it lives.
class FakeSocketOwners final : public testing_support::DatagramPeersOnly {
 public:
  explicit FakeSocketOwners(std::shared_ptr<FakeUdpTransport> transport) : transport_(std::move(transport)) {
    platform::SetMachineLoopbackPeers(this);
  }
  ~FakeSocketOwners() override { platform::SetMachineLoopbackPeers(nullptr); }
  FakeSocketOwners(const FakeSocketOwners&) = delete;
  FakeSocketOwners& operator=(const FakeSocketOwners&) = delete;

  std::optional<platform::SocketOwner> OwnerOfUdpPeer(const platform::Endpoint& peer,
                                                      const platform::Endpoint&) override {
    return transport_->SenderOf(peer).answer.socket;
  }

 private:
  std::shared_ptr<FakeUdpTransport> transport_;
};

// How often `part` occurs in `text` (log lines, day-file tags).
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LinkTest : public DayFilesTest {
 protected:
  LinkTest() {
    zlv::SetAgentClock(&clock);
    zlv::Intiliazelogs(1);
    zlv::SetMachineSources(&system, &wmi);
    transport = std::make_shared<FakeUdpTransport>(clock.fake);
    link = std::make_shared<zlv::SessionLink>(transport);
    zlv::SetCurrentLink(link);
    link->SetBound(true);
    socketOwners = std::make_unique<FakeSocketOwners>(transport);
    clock.idle = [t = transport.get()] { return t->Idle(); };
    clock.nextDue = [t = transport.get()] { return t->NextDue(); };
    StartReader();

    idleDecider = &InstallFakeIdleDecider();
    idleDecider->decide = [this](std::int64_t minutes) { idleRuns.push_back(minutes); };
    // alice sits at the console; the users are the test's, which the host
    // does not know.
    SeatConsoleUser("alice", 1000);
    UseTestAccounts();
    // Commands go out through the link itself, the brightness refresh's
    // too, through every gate of the real sender; a refresh is counted once
    // its working brightness went out. The session programs answer their
    // brightness at once (AnswerBrightness) unless a test says otherwise.
    // The screen saver's command (the scheme turns it off) is counted where
    // it is asked for and sends no datagram: its gates are those of every
    // command to the console user's program, which the link's own tests
    // cover, and the tests that count it have no such program.
    transport->onSend = [this](const platform::Endpoint& to, const std::string& bytes) { AnswerBrightness(to, bytes); };
    FakeSessionSender& sender = InstallFakeSessionSender();
    sender.send = [this](int command, int mode, const zlv::SendExtras& extras) {
      if (command == zlv::ScreenSaverOffCommand) {
        ++screensavers;
        return testing_support::Answered(1);
      }
      if (command != zlv::BrightnessCommand || !extras.workingBrightness) return zlv::sendtouser(command, mode, extras);
      const std::size_t before = transport->sent().size();
      const zlv::SendOutcome outcome = zlv::sendtouser(command, mode, extras);
      const std::string working = platform::FormatC("%03d", zlv::Settings().ActiveScheme.Copy()->Wbrightvalue);
      const std::vector<FakeUdpTransport::Sent> sent = transport->sent();
      const bool workingWent =
          std::any_of(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(),
                      [&](const FakeUdpTransport::Sent& s) { return IsWorkingBrightness(s.bytes, working); });
      if (*extras.workingBrightness == zlv::Settings().ActiveScheme.Copy()->Wbrightvalue && workingWent) {
        std::lock_guard lock(brightnessMutex);
        ++brightness;
        brightnessTo.push_back(extras.replyTo);
      }
      return outcome;
    };
    InstallFakeMachinePowerSettings().setActScheme = [this](const zlv::Powersettings&, std::int32_t, int mode) {
      schemeModes.push_back(mode);
    };

    zlv::Powersettings scheme;
    scheme.PowerScheme = u"Balanced";
    scheme.Ibrightvalue = 30;
    scheme.Wbrightvalue = 80;
    scheme.PPasswordprotected = u"Yes";
    scheme.Screensaver = u"Yes";
    zlv::Settings().ActiveScheme.Replace(scheme);
  }

  // The day-file surroundings reset every record and hook of the agent.
  ~LinkTest() override {
    StopReader();
    zlv::SetMachineSources(nullptr, nullptr);
  }

  // The endpoint's reading on the fake socket, on a thread of its own, as
  // the endpoint runs it; started by the first test step that needs it.
  void StartReader() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] { link->Read(readerStop_); });
  }
  void StopReader() {
    if (!reader_.joinable()) return;
    readerStop_.Set();
    reader_.join();
    readerStop_.Reset();
  }
  // A new link on the same socket, as an endpoint that starts again makes
  // one: it knows nothing of the last one's senders, and the socket has no
  // path open. The users table is the test's to clear.
  void RestartLink() {
    const bool reading = reader_.joinable();
    StopReader();
    for (const platform::Endpoint& peer : transport->Paths()) transport->ClosePath(peer);
    link = std::make_shared<zlv::SessionLink>(transport);
    zlv::SetCurrentLink(link);
    link->SetBound(true);  // as the endpoint binds its new socket
    if (reading) StartReader();
  }
  // Waits (in real time, generously) until the reader has taken everything
  // due and sleeps again.
  void WaitReaderIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!transport->Idle() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // An event datagram as a session program sends it: stamped `age` ago, with
  // its NUL. `payload` as testing_support::SessionEvent reads it.
  std::string Event(int kind, std::string_view payload, std::chrono::seconds age = std::chrono::seconds(0)) {
    const std::int64_t at = platform::ToFileTime(clock.Now()) - age.count() * platform::kFileTimePerSecond;
    return testing_support::SessionEvent(kind, platform::FromFileTime(at), payload) + std::string(1, '\0');
  }
  std::string Ack(int number = 25, std::chrono::seconds age = std::chrono::seconds(0)) {
    return Event(zlv::LinkEvent::Ack, std::to_string(number), age);
  }

  // Datagrams sent to `port` (of any address), in order.
  std::vector<std::string> SentTo(std::uint16_t port) const {
    std::vector<std::string> out;
    for (const auto& s : transport->sent())
      if (s.to.port == port) out.push_back(s.bytes);
    return out;
  }
  // Datagrams sent to `peer` (address and port), in order.
  std::vector<std::string> SentTo(const platform::Endpoint& peer) const {
    std::vector<std::string> out;
    for (const auto& s : transport->sent())
      if (s.to == peer) out.push_back(s.bytes);
    return out;
  }
  static bool IsAck(const std::string& bytes) { return bytes == std::string("\0\0\0\x19", 4); }

  // Acts at once, without the link's pacing, on every waiting event: the
  // console user's and root's first, as their actor would.
  void ActOnWaitingEvents() {
    for (const zlv::LinkQueue queue : {zlv::LinkQueue::kConsoleUser, zlv::LinkQueue::kOtherUsers})
      while (const auto pending = link->Take(queue)) link->Act(*pending);
  }
  // The endpoint's answer to one datagram, as it comes from `from` (its
  // sender as the fake socket names it now, confirmed unless said): nothing
  // is acted on.
  void Take(std::string_view datagram, const platform::Endpoint& from, bool confirmed = true) {
    link->Handle(datagram, from, transport->SenderOf(from, confirmed));
  }
  // The endpoint's answer to one datagram (its sender as the fake socket
  // names it now, confirmed unless said), then the actors' action on it.
  void Handle(std::string_view datagram, const platform::Endpoint& from, bool confirmed = true) {
    link->Handle(datagram, from, transport->SenderOf(from, confirmed));
    ActOnWaitingEvents();
  }

  // Registers `name` from `port` through a login datagram.
  void Login(std::string_view name, std::uint16_t port) { Handle(Event(zlv::LinkEvent::LoginUser, name), Peer(port)); }

  // A brightness command datagram carrying the working brightness `working` ("%03d").
  static bool IsWorkingBrightness(const std::string& bytes, const std::string& working) {
    return bytes.size() > 8 && bytes.compare(0, 2, "04") == 0 && bytes.compare(5, 3, working) == 0;
  }
  // The session program at `to` answers a brightness command it was sent
  // (while answerBrightness holds): the transport's default onSend, which a
  // test that sets its own may call.
  void AnswerBrightness(const platform::Endpoint& to, const std::string& bytes) {
    if (answerBrightness && bytes.size() > 4 && bytes.compare(0, 2, "04") == 0) transport->Push(to, Ack());
  }

  // The program at `port` acknowledges every command it is sent, at once.
  void AcknowledgeCommandsAt(std::uint16_t port) {
    transport->onSend = [this, port](const platform::Endpoint& to, const std::string& bytes) {
      if (bytes.size() > 4 && to.port == port) transport->Push(Peer(port), Ack());
    };
  }
  // The scheduler's snooze notice of `job` as the next notice command: its
  // text ends with "||" and the job's two digits.
  static std::string SchedulerNoticeText(int job) {
    return platform::FormatC(
        "Current Time is : 08:00:00, System will Shutdown in 5 minutes,\nClick 'Yes' to Snooze for 10 minutes.||%02d",
        job);
  }
  // Seats `name` with `uid` at the console as the machine names it: the
  // console session (its uid, for the link's rights) and the machine's
  // console user (Findusername, for its addressing). An empty name: nobody.
  void SeatConsoleUser(const std::string& name, std::optional<std::uint32_t> uid) {
    system.consoleUser = name;
    platform::ConsoleSession session;
    if (!name.empty()) {
      session.sessionId = platform::kHostConsoleSession;
      session.userName = name;
      session.uid = uid;
    }
    ASSERT_TRUE(platform::WriteActiveConsoleSession(session));
  }
  // The host's accounts are the test's `uids`, by name and by uid.
  void UseTestAccounts() {
    FakeHostAccounts& accounts = InstallFakeHostAccounts();
    accounts.userIdOf = [this](const std::string& name) -> std::optional<std::uint32_t> {
      const auto it = uids.find(name);
      return it != uids.end() ? std::optional<std::uint32_t>(it->second) : std::nullopt;
    };
    accounts.userNameOf = [this](std::uint32_t uid) -> std::optional<std::string> {
      for (const auto& [name, id] : uids)
        if (id == uid) return name;
      return std::nullopt;
    };
  }
  // The extras of that notice, shown for five minutes.
  static zlv::SendExtras SchedulerNotice(int job) {
    return {.noticeMinutes = 5, .noticeText = SchedulerNoticeText(job)};
  }

  SteppingClock clock;
  FakeSystemInfo system;
  FakeWmi wmi;
  std::shared_ptr<FakeUdpTransport> transport;
  std::shared_ptr<zlv::SessionLink> link;  // the current link, on `transport`
  std::unique_ptr<FakeSocketOwners> socketOwners;
  std::vector<std::int64_t> idleRuns;
  FakeIdleDecider* idleDecider = nullptr;  // the program each decision answered: repliesTo
  std::map<std::string, std::uint32_t> uids = {{"alice", 1000}, {"bob", 1001}, {"carol", 1002}};
  // The session programs answer the brightness commands they are sent.
  std::atomic<bool> answerBrightness{true};
  std::mutex brightnessMutex;  // brightness and brightnessTo: an actor may count them
  int brightness = 0;
  std::vector<std::optional<zlv::ReplyTo>> brightnessTo;  // the program each refresh answered
  int screensavers = 0;
  std::vector<int> schemeModes;

 private:
  std::thread reader_;
  platform::ManualResetEvent readerStop_{clock};
};

}  // namespace testing_support
