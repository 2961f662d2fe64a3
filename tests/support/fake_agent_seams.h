// Fakes of the seams the agent is handed at start-up (app/agent_seams.h):
// the session-link sender and the machine's power settings.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/power/machine_power_settings.h"
#include "agent/power/session_sender.h"
#include "agent/power/user_link.h"

namespace testing_support {

class FakeSessionSender final : public zlv::SessionSender {
 public:
  // The answer to each command; empty: not acknowledged (0).
  std::function<int(int command, int mode)> send;
  // The answer to a command with its own brightness; empty: the session
  // link's own (a test that scripts only `send` sees the brightness refresh
  // go to the link, as it does in the agent).
  std::function<int(int command, int mode, std::int32_t brightness)> sendWithBrightness;

  int Send(int command, int mode) override { return send ? send(command, mode) : 0; }
  int SendWithBrightness(int command, int mode, std::int32_t brightness) override {
    return sendWithBrightness ? sendWithBrightness(command, mode, brightness)
                              : zlv::sendtouserWithBrightness(command, mode, brightness);
  }
};

// The process's fake sender, cleared and handed to the agent as its sender
// (ResetAgentState hands the session link back).
inline FakeSessionSender& InstallFakeSessionSender() {
  static FakeSessionSender sender;
  sender.send = nullptr;
  sender.sendWithBrightness = nullptr;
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

}  // namespace testing_support
