// The console against the real agent binary on a temporary install: after
// the initial load it is connected, with the agent's tables filled.

#include <gtest/gtest.h>

#include <thread>

#include "agent_link_fixture.h"
#include "console/windows/console_font.h"
#include "console/windows/console_shell.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using testing_support::AgentProcess;

// Loads a console from a live agent process and checks the state this leaves in the shell; a
// second test, which needs no agent, checks font sizes. The link is made from the running process,
// and the load sends its requests over it. The agent is declared first, so it outlives the link
// and the shell that use it.
TEST(ConsoleAgent, the_initial_load_leaves_the_console_connected) {
  testing::App();
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  const std::unique_ptr<ExchangeLink> link = testing::StartLinkedAgent(agent);
  ASSERT_TRUE(link) << agent.Log();

  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = link.get(), .prompter = &prompter, .isAdministrator = true});
  std::u16string active;
  // Must be set before the load, which is what calls it.
  shell.fill.selectActiveScheme = [&](std::u16string_view name) { active = name; };
  shell.ShowStartingLook();
  shell.ConnectAndLoad();

  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(prompter.boxes.empty()) << platform::Utf16ToUtf8(prompter.boxes.front().text);
  EXPECT_TRUE(shell.connection().connected);
  EXPECT_TRUE(shell.connection().detailsLoaded);
  EXPECT_TRUE(shell.windows().Main()->isEnabled());
  for (const int id : {action_ids::kSystemInfo, action_ids::kPowerScheme, action_ids::kRefresh,
                       action_ids::kCommunicationPorts})
    EXPECT_TRUE(shell.actions().IsEnabled(id)) << id;
  EXPECT_FALSE(shell.tables().systemDetails.hostName.empty());
  EXPECT_EQ(shell.tables().schemes.names.size(), 4u);
  EXPECT_EQ(active, u"Balanced");
  EXPECT_EQ(shell.tables().savings.count, 5u);
  EXPECT_TRUE(shell.connection().resumed);
  EXPECT_EQ(shell.tray().iconId(), kIconResumed);
}

TEST(ConsoleFont, a_height_is_the_cell_of_the_font) {
  testing::App();
  for (const int height : {13, 15, 16, 20}) {
    const QFont font = ArialFont(height, 300);
    EXPECT_EQ(font.family(), QStringLiteral("Liberation Sans"));
    const int cell = QFontMetrics(font).height();
    EXPECT_LE(cell, height);
    // One pixel of shortfall is allowed: for height 16 a cell of 15 or 16 passes, 17 or 14 does
    // not.
    EXPECT_GE(cell, height - 1) << height;
    EXPECT_LT(font.pixelSize(), height) << "the em is smaller than the cell";
  }
}

}  // namespace
}  // namespace zlv::console
