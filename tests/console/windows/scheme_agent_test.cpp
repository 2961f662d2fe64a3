// The scheme window against the real agent binary on a staged install: a
// scheme created, applied and deleted through the window, each step read
// back by a fresh request of its own.

#include <gtest/gtest.h>

#include <thread>

#include "agent_link_fixture.h"
#include "console/client/request_builders.h"
#include "scheme_fixture.h"

namespace zlv::console {
namespace {

using namespace scheme_ids;
using testing_support::AgentProcess;

// Asks the agent directly, past the window, so the answer shows what the agent holds and not what
// the window remembers. A reply that does not parse gives an empty list, which callers must not
// mistake for an agent without schemes.
std::vector<std::u16string> SchemeNames(ExchangeLink& link) {
  std::u16string request;
  BuildOperationRequest(request, u"GetPowerSchemes");
  const ExchangeResult result = link.Exchange(channels::SendGetPowerSchemes, request, -1);
  const auto parsed = ParsePowerSchemes(result.reply);
  return parsed ? parsed->names : std::vector<std::u16string>{};
}

TEST(SchemeAgent, a_scheme_is_created_applied_and_deleted_through_the_window) {
  testing::App();
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  // Declared before the link, the shell and the window, so the process outlives everything that
  // talks to it.
  AgentProcess agent;
  const std::unique_ptr<ExchangeLink> link = testing::StartLinkedAgent(agent);
  ASSERT_TRUE(link) << agent.Log();

  testing::RecordingPrompter prompter;
  // Every question is answered Yes, which is what lets the deletion below go through its
  // confirmation.
  prompter.answer = kIdYes;
  ConsoleShell shell({.link = link.get(), .prompter = &prompter, .isAdministrator = true});
  SchemeWindow window(shell, *link, prompter);
  shell.ConnectAndLoad();
  ASSERT_TRUE(shell.connection().connected);
  auto& c = window.c;

  // Create "Night": dim after 10 minutes, monitor off after 20, log off after an hour.
  window.Open();
  window.FrameCommand(kNewScheme);
  c.dim->setCurrentIndex(c.dim->findText(QStringLiteral("After 10 Mins")));
  // Each choice takes two steps: the index is set in the list, then the list's command is sent to
  // the window by hand.
  window.DisplayCommand(kDimList);
  c.monitorOff->setCurrentIndex(c.monitorOff->findText(QStringLiteral("After 20 Mins")));
  window.DisplayCommand(kMonitorOffList);
  c.tabs->setCurrentIndex(1);
  c.logOff->setCurrentIndex(c.logOff->findText(QStringLiteral("After 1 Hr")));
  window.PowerOptionsCommand(kLogOffList);
  c.newName->setText(QStringLiteral("Night"));
  window.FrameCommand(kSave);
  ASSERT_TRUE(prompter.boxes.empty()) << platform::Utf16ToUtf8(prompter.boxes.front().text);

  // Read back by a query of its own.
  const auto names = SchemeNames(*link);
  ASSERT_NE(std::find(names.begin(), names.end(), u"Night"), names.end());
  std::u16string query;
  BuildQuerySchemeRequest(query, u"Night");
  const auto queried = ParseQueriedScheme(link->Exchange(channels::SendQueryPowerScheme, query, -1).reply);
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->slots[0], u"Night");
  // The slots hold minutes as text: "After 10 Mins" is stored as 10, "After 20 Mins" as 20 and
  // "After 1 Hr" as 60.
  EXPECT_EQ(queried->slots[6], u"10");
  EXPECT_EQ(queried->slots[7], u"20");
  EXPECT_EQ(queried->slots[11], u"60");
  EXPECT_EQ(queried->slots[16], u"(None)");
  EXPECT_GE(c.schemeList->findText(QStringLiteral("Night")), 0) << "the window's list was fetched again";

  // Apply it: the agent's active scheme is "Night".
  c.schemeList->setCurrentIndex(c.schemeList->findText(QStringLiteral("Night")));
  // Selecting in the list is not enough; this command loads the chosen scheme into the pages, as
  // the dim list then shows.
  window.FrameCommand(kSchemeList);
  EXPECT_EQ(c.dim->currentText(), QStringLiteral("After 10 Mins"));
  window.FrameCommand(kApply);
  ASSERT_TRUE(prompter.boxes.empty()) << platform::Utf16ToUtf8(prompter.boxes.front().text);
  std::u16string current;
  BuildOperationRequest(current, u"GetCurrentpowersettings");
  auto active = ParseCurrentPowerSettings(link->Exchange(channels::SendGetCurrentPowerSettings, current, -1).reply);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->scheme.slots[0], u"Night");

  // The active scheme cannot be deleted; once "Balanced" is active again it can.
  window.FrameCommand(kDeleteScheme);
  // The refusal is the first box of the whole test, and "Night" must still exist afterwards for
  // the second attempt.
  EXPECT_EQ(prompter.Captions(), std::vector<std::string>{"Cannot delete current active scheme "});
  c.schemeList->setCurrentIndex(c.schemeList->findText(QStringLiteral("Balanced")));
  window.FrameCommand(kSchemeList);
  window.FrameCommand(kApply);
  // Deletion works on the selected scheme, so "Night" has to be chosen again after "Balanced" was
  // applied.
  c.schemeList->setCurrentIndex(c.schemeList->findText(QStringLiteral("Night")));
  window.FrameCommand(kSchemeList);
  window.FrameCommand(kDeleteScheme);
  // The prompter keeps its boxes, so the earlier refusal is still listed before the confirmation.
  EXPECT_EQ(prompter.Captions(),
            (std::vector<std::string>{"Cannot delete current active scheme ", "Delete Scheme"}));
  const auto after = SchemeNames(*link);
  EXPECT_EQ(std::find(after.begin(), after.end(), u"Night"), after.end());
  // Without this check a failed query would pass the one above, because SchemeNames() gives an
  // empty list then too.
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(c.schemeList->findText(QStringLiteral("Night")), -1);
  // Deleting "Night" must leave the active scheme as it was, so the agent is asked once more.
  active = ParseCurrentPowerSettings(link->Exchange(channels::SendGetCurrentPowerSettings, current, -1).reply);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->scheme.slots[0], u"Balanced");
}

}  // namespace
}  // namespace zlv::console
