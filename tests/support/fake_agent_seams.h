// Fakes of the seams the agent is handed at start-up (app/agent_seams.h):
// the session-link sender, the machine's power settings, the console
// request server, the idle policy's decider and the host's user accounts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/agent_events.h"
#include "agent/power/console_server.h"
#include "agent/power/host_accounts.h"
#include "agent/power/idle_policy.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/session_sender.h"
#include "agent/power/link/user_link.h"
#include "platform/session.h"
#include "support/deadline.h"

namespace testing_support {

// What a scripted session program answers one command: its result (1
// acknowledged, 0 not), or a refusal for a transfer in progress.
inline zlv::SendOutcome Answered(int result) { return zlv::SendOutcome{.result = result}; }
inline zlv::SendOutcome RefusedFor(std::string activity) {
  return zlv::SendOutcome{.result = 1, .refused = true, .refusal = std::move(activity)};
}

class FakeSessionSender final : public zlv::SessionSender {
 public:
  // Each call's own outcome, from its command, mode and own extras (the
  // brightness refresh's among them); empty: not acknowledged.
  std::function<zlv::SendOutcome(int command, int mode, const zlv::SendExtras& extras)> send;

  zlv::SendOutcome Send(int command, int mode, const zlv::SendExtras& extras) override {
    return send ? send(command, mode, extras) : Answered(0);
  }
};

// Commands of callers that run at once, each held where the session link
// builds its datagram until `count` of them are in, then built from its own
// call's extras as the link builds it: a value that one caller left in a
// record shared by all commands, read when the datagram is built, would
// show in the other's datagram.
class DatagramsAtOnce {
 public:
  explicit DatagramsAtOnce(std::size_t count) : count_(count) {}

  // Waits until `count` commands are in (a test failure when they do not
  // come within kHangDeadline), then builds this one's datagram.
  void Build(int command, const zlv::SendExtras& extras) {
    std::unique_lock lock(mutex_);
    ++in_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kHangDeadline, [this] { return in_ >= count_; }))
      ADD_FAILURE() << "only " << in_ << " of " << count_ << " commands came";
    built_.push_back(zlv::BuildCommandDatagram(command, extras, zlv::AgentClock().Now()));
  }
  // The datagrams built, each without its stamp (its command and levels,
  // then its extras), sorted.
  std::vector<std::string> Built() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> unstamped;
    for (const std::string& datagram : built_)
      unstamped.push_back(datagram.substr(0, zlv::kCommandHeadBytes - kStampBytes) +
                          datagram.substr(std::min(datagram.size(), zlv::kCommandHeadBytes)));
    std::sort(unstamped.begin(), unstamped.end());
    return unstamped;
  }

 private:
  static constexpr std::size_t kStampBytes = 14;

  const std::size_t count_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_ = 0;
  std::vector<std::string> built_;
};

// The process's fake sender, cleared and handed to the agent as its sender
// (ResetAgentState hands the session link back).
inline FakeSessionSender& InstallFakeSessionSender() {
  static FakeSessionSender sender;
  sender.send = nullptr;
  zlv::SetSessionSender(&sender);
  return sender;
}

// The machine's power settings, each SetActScheme going to `setActScheme`.
class FakeMachinePowerSettings final : public zlv::MachinePowerSettings {
 public:
  // Empty: nothing is changed.
  std::function<void(const zlv::Powersettings& scheme, std::int32_t windows2000Mode, int mode)> setActScheme;

  void SetActScheme(const zlv::Powersettings& scheme, std::int32_t windows2000Mode, int mode) override {
    if (setActScheme) setActScheme(scheme, windows2000Mode, mode);
  }
};

// The process's fake power settings, cleared and handed to the agent
// (ResetAgentState hands the machine's back).
inline FakeMachinePowerSettings& InstallFakeMachinePowerSettings() {
  static FakeMachinePowerSettings settings;
  settings.setActScheme = nullptr;
  zlv::SetMachinePowerSettings(&settings);
  return settings;
}

// The console request server's door, going to its recorder.
class FakeConsoleServer final : public zlv::ConsoleServer {
 public:
  // Empty: nothing happens.
  std::function<void(bool enabled)> setServerEnabled;

  void SetServerEnabled(bool enabled) override {
    if (setServerEnabled) setServerEnabled(enabled);
  }
};

// The process's fake console server, cleared and handed to the agent
// (ResetAgentState hands the request server back).
inline FakeConsoleServer& InstallFakeConsoleServer() {
  static FakeConsoleServer server;
  server.setServerEnabled = nullptr;
  zlv::SetConsoleServer(&server);
  return server;
}

// The idle policy's decider: each decision goes to `decide`.
class FakeIdleDecider final : public zlv::IdleDecider {
 public:
  // Empty: nothing is decided.
  std::function<void(std::int64_t minutes)> decide;
  // The program each decision's commands would answer.
  std::vector<std::optional<zlv::ReplyTo>> repliesTo;

  void Decide(std::int64_t minutes, const std::optional<zlv::ReplyTo>& replyTo) override {
    repliesTo.push_back(replyTo);
    if (decide) decide(minutes);
  }
};

// The process's fake decider, cleared and handed to the agent
// (ResetAgentState hands processmain back).
inline FakeIdleDecider& InstallFakeIdleDecider() {
  static FakeIdleDecider decider;
  decider.decide = nullptr;
  decider.repliesTo.clear();
  zlv::SetIdleDecider(&decider);
  return decider;
}

// The host's user accounts; a lookup that is not set asks the host.
class FakeHostAccounts final : public zlv::HostAccounts {
 public:
  std::function<std::optional<std::uint32_t>(const std::string& name)> userIdOf;
  std::function<std::optional<std::string>(std::uint32_t uid)> userNameOf;

  std::optional<std::uint32_t> UserIdOf(const std::string& name) override {
    return userIdOf ? userIdOf(name) : platform::UserIdOf(name);
  }
  std::optional<std::string> UserNameOf(std::uint32_t uid) override {
    return userNameOf ? userNameOf(uid) : platform::UserNameOf(uid);
  }
};

// The process's fake accounts, cleared and handed to the agent
// (ResetAgentState hands the host's back).
inline FakeHostAccounts& InstallFakeHostAccounts() {
  static FakeHostAccounts accounts;
  accounts.userIdOf = nullptr;
  accounts.userNameOf = nullptr;
  zlv::SetHostAccounts(&accounts);
  return accounts;
}

}  // namespace testing_support
