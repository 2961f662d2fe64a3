// Pause and resume of the main window against the real agent binary: the
// console's tray, flags and boxes follow what the agent answers, and after
// the resume the agent's own pause status agrees with the console.

#include <gtest/gtest.h>

#include <thread>

#include "agent_link_fixture.h"
#include "console/client/request_builders.h"
#include "console/windows/exchange_gate.h"
#include "console/windows/main_commands.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using testing_support::AgentProcess;

// What the agent answers for an operation it does not serve yet.
constexpr std::u16string_view kNotServed = u"Query Message Mismatch";

std::u16string AgentPauseStatus(ExchangeLink& link) {
  std::u16string request;
  BuildOperationRequest(request, u"PauseStatus");
  const ExchangeResult result = link.Exchange(channels::SendPauseStatus, request, -1);
  if (!result.ok()) return u"(no answer)";
  const auto parsed = ParsePauseStatus(result.reply);
  return parsed ? std::u16string(parsed->third()) : u"(no document)";
}

TEST(CommandsAgent, pause_and_resume_follow_the_agents_answers) {
  testing::App();
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  const std::unique_ptr<ExchangeLink> socket = testing::StartLinkedAgent(agent);
  ASSERT_TRUE(socket) << agent.Log();
  ExchangeGate gate(*socket);

  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = &gate, .prompter = &prompter, .isAdministrator = true});
  MainCommands commands({.shell = &shell, .gate = &gate, .prompter = &prompter});
  shell.ShowStartingLook();
  shell.ConnectAndLoad();
  ASSERT_TRUE(shell.connection().connected);
  ASSERT_TRUE(shell.connection().resumed);

  shell.actions().Trigger(action_ids::kPause1Hour + 1);  // two hours
  const std::u16string afterPause = AgentPauseStatus(gate);
  const bool paused = afterPause == u"2";
  if (paused) {
    // The agent paused: the console is paused and hidden, "For &2 Hours" checked.
    EXPECT_TRUE(prompter.boxes.empty());
    EXPECT_FALSE(shell.connection().resumed);
    EXPECT_EQ(shell.tray().iconId(), kIconPaused);
    EXPECT_TRUE(shell.actions().IsChecked(action_ids::kPause1Hour + 1));
    EXPECT_FALSE(shell.windows().Main()->isVisible());
  } else {
    // The agent refused: "Could not Pause", and the console still runs.
    EXPECT_TRUE(afterPause == u"Resumed" || afterPause == kNotServed) << platform::Utf16ToUtf8(afterPause);
    EXPECT_EQ(prompter.Captions(), (std::vector<std::string>{"Pause Failed"}));
    EXPECT_TRUE(shell.connection().resumed);
    EXPECT_EQ(shell.tray().iconId(), kIconResumed);
    EXPECT_TRUE(shell.windows().Main()->isVisible());
  }

  prompter.boxes.clear();
  shell.actions().Trigger(action_ids::kResume);
  const std::u16string afterResume = AgentPauseStatus(gate);
  EXPECT_TRUE(afterResume == u"Resumed" || afterResume == kNotServed) << platform::Utf16ToUtf8(afterResume);
  EXPECT_TRUE(shell.connection().resumed);
  EXPECT_EQ(shell.tray().iconId(), kIconResumed);
  EXPECT_TRUE(shell.windows().Main()->isVisible());
  if (!paused) {
    // An agent that does not serve Resume refuses it too.
    EXPECT_EQ(prompter.Captions(), (std::vector<std::string>{"Resume Failed"}));
  }
}

TEST(CommandsAgent, a_power_action_the_agent_refuses_without_activities_shows_the_failure_box) {
  testing::App();
  AgentProcess agent;
  const std::unique_ptr<ExchangeLink> socket = testing::StartLinkedAgent(agent);
  ASSERT_TRUE(socket) << agent.Log();
  ExchangeGate gate(*socket);
  testing::RecordingPrompter prompter;
  prompter.answer = kIdYes;
  ConsoleShell shell({.link = &gate, .prompter = &prompter, .isAdministrator = true});
  MainCommands commands({.shell = &shell, .gate = &gate, .prompter = &prompter});
  commands.QuickPower(main_ids::kStandby);
  const std::vector<std::string> captions = prompter.Captions();
  // Done (the machine folder's stand-by) or refused with a fixed reason: never a force question.
  const std::vector<std::string> done = {"Standby now"};
  const std::vector<std::string> refused = {"Standby now", "Failed "};
  EXPECT_TRUE(captions == done || captions == refused);
  EXPECT_FALSE(gate.held());
  std::cerr << "boxes after Standby:";
  for (const std::string& caption : captions) std::cerr << " [" << caption << "]";
  std::cerr << "\n";
}

}  // namespace
}  // namespace zlv::console
