// The main window against the real agent binary on a temporary install: after
// the initial load it shows the host name and the savings till date.

#include <gtest/gtest.h>

#include <thread>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "agent_link_fixture.h"
#include "common/host_settings.h"
#include "console/client/request_builders.h"
#include "console/windows/main_window.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using testing_support::AgentProcess;

TEST(MainWindowAgent, the_initial_load_fills_the_host_line_and_the_savings_list) {
  testing::App();
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  const std::unique_ptr<ExchangeLink> link = testing::StartLinkedAgent(agent);
  ASSERT_TRUE(link) << agent.Log();

  testing::RecordingPrompter prompter;
  ConsoleShell shell({.link = link.get(), .prompter = &prompter, .isAdministrator = true});
  MainWindow view({.shell = &shell, .link = link.get(), .prompter = &prompter});
  shell.ShowStartingLook();
  shell.ConnectAndLoad();

  ASSERT_TRUE(prompter.boxes.empty()) << platform::Utf16ToUtf8(prompter.boxes.front().text);
  const std::u16string host = shell.tables().systemDetails.hostName;
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(view.hostLine()->text().toStdU16String(), u"Hostname :  " + host);
  QTreeWidget* list = view.savingsList();
  ASSERT_EQ(list->topLevelItemCount(), 5);
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(list->topLevelItem(row)->text(0).toStdU16String(), kSavingsRowLabels[row]) << row;
    EXPECT_FALSE(list->topLevelItem(row)->text(1).isEmpty()) << row;
  }
  // The savings date is the agent's day, "YYYY-MM-DD".
  EXPECT_EQ(list->topLevelItem(0)->text(1).size(), 10);
  EXPECT_EQ(view.schemeSelector()->currentText(), QStringLiteral("Balanced"));
  EXPECT_TRUE(view.changeButton()->isEnabled());
}

}  // namespace
}  // namespace zlv::console
