// The Application Sensor Policy window and its rule editor: the rules of a
// program name and of a policy name, the 50-rule limit, how rules move in
// the list, and what is saved or fetched again.

#include <gtest/gtest.h>

#include "scheme_fixture.h"

namespace zlv::console {
namespace {

using namespace policy_ids;
using testing::SchemeFixture;

// A QueryPolicy reply of `count` rules named app1.exe, app2.exe, ...
std::u16string PolicyReply(const std::string& name, int count, const std::string& firstApp = "") {
  // Each rule has Dim_Monitor and Standby set to Yes and the other actions set to No. In a list
  // row the actions follow the name, description and status, so the two appear as Yes in columns 3
  // and 8.
  std::string rules;
  for (int i = 1; i <= count; ++i) {
    // A given firstApp replaces the name in rule 1 alone; the later rules keep their numbered
    // names.
    const std::string app = i == 1 && !firstApp.empty() ? firstApp : "app" + std::to_string(i) + ".exe";
    rules += "<AppNo_" + std::to_string(i) + "><Application_Name>" + app +
             "</Application_Name><Rule_Status>Enabled</Rule_Status><Dim_Monitor>Yes</Dim_Monitor>"
             "<TO_Monitor>No</TO_Monitor><Lock_Screen>No</Lock_Screen><TO_Harddisk>No</TO_Harddisk>"
             "<Logoff>No</Logoff><Standby>Yes</Standby><Hibernate>No</Hibernate><Shutdown>No</Shutdown>"
             "<Description>rule " +
             std::to_string(i) + "</Description></AppNo_" + std::to_string(i) + ">";
  }
  return testing::DetailsReply("<PolicyName>" + name + "</PolicyName>" + rules);
}

// The scheme window with "Office" picked and its policy window open for editing.
struct PolicyFixture : SchemeFixture {
  // The reply is scripted before the edit command, because that command fetches the policy. It is
  // set for every query, so a later fetch in the same test gets the agent's unchanged rules again.
  explicit PolicyFixture(int rules = 3) {
    agent.script.Always("QueryPolicy", PolicyReply("Office", rules));
    window.Open();
    window.c.policyList->setCurrentIndex(1);
    window.ProcessorCommand(scheme_ids::kPolicyEdit);
    // The scheme window's command opens the policy window with its rules; this second command
    // makes them editable.
    policy.Command(kEdit);
  }
  // Makes the row current and then sends the list's own command, so that Delete and Modify find
  // the state a user's selection would leave.
  void Select(int row) {
    policy.c.list->setCurrentItem(policy.c.list->topLevelItem(row));
    policy.Command(kRuleList);
  }
  // "Add Rule..", the program typed, "Save".
  void AddRule(const QString& exe) {
    policy.Command(kAddRule);
    policy.c.exeName->setText(exe);
    policy.RuleCommand(kAddSave);
  }
};

TEST(PolicyWindow, edit_shows_the_fetched_rules_over_the_disabled_scheme_window) {
  PolicyFixture f;
  // Checks that the name picked in the scheme window's list is the one asked for.
  EXPECT_NE(f.agent.Sent("QueryPolicy")[0].find("<PolicyName>Office</PolicyName>"), std::string::npos);
  ASSERT_EQ(f.policy.RowCount(), 3);
  EXPECT_EQ(f.policy.Row(0), (std::vector<std::u16string>{u"app1.exe", u"rule 1", u"Enabled", u"Yes", u"No", u"No",
                                                          u"No", u"No", u"Yes", u"No", u"No"}));
  EXPECT_EQ(f.policy.c.name->text(), QStringLiteral("Office"));
  EXPECT_FALSE(f.policy.c.name->isEnabled()) << "an existing policy keeps its name";
  EXPECT_TRUE(f.policy.c.addRule->isEnabled());
  // The scheme window is blocked while the policy window is open, so each path that closes the
  // policy window has to enable it again.
  EXPECT_FALSE(f.window.window()->isEnabled());
}

TEST(PolicyWindow, edit_reads_the_status_of_the_reply_not_its_text) {
  // A rule may name a program "failure.exe": the policy still opens.
  SchemeFixture f;
  f.agent.script.Always("QueryPolicy", PolicyReply("Office", 2, "failure.exe"));
  f.window.c.policyList->setCurrentIndex(1);
  f.window.ProcessorCommand(scheme_ids::kPolicyEdit);
  EXPECT_TRUE(f.prompter.boxes.empty());
  EXPECT_EQ(f.policy.Row(0)[0], u"failure.exe");
  EXPECT_TRUE(f.shell.windows().Window(WindowId::kAppSensorPolicy)->isVisible());

  // The counterpart with the same steps: here the status itself is Failure, so a box appears and
  // the window stays closed.
  SchemeFixture refused;
  refused.agent.script.Always("QueryPolicy", testing::StatusReply("Failure"));
  refused.window.c.policyList->setCurrentIndex(1);
  refused.window.ProcessorCommand(scheme_ids::kPolicyEdit);
  EXPECT_EQ(refused.prompter.Captions(), std::vector<std::string>{"Could not edit policy"});
  EXPECT_FALSE(refused.shell.windows().Window(WindowId::kAppSensorPolicy)->isVisible());
}

struct ExeCase {
  const char* typed;
  const char* caption;  // nullptr: added
  bool keepsText;       // the editor is left as it was
};

TEST(PolicyWindow, program_names_are_checked_in_order) {
  // The order shows in "zelvane": it lacks the .exe ending, yet it gets the process name message,
  // so that check comes before the ending. Something must stand before the ending, so ".exe" fails
  // and "a.exe" passes. "APP2.EXE" counts as a duplicate of app2.exe because case is ignored.
  const ExeCase cases[] = {
      {"", "No Application name ", false},
      {"zelvaneagentse.EXE", "Application exe name, not valid", false},
      {"ZelvaneConsoleWE.exe", "Application exe name, not valid", false},
      {"zelvane", "Process name, not valid", false},
      {".exe", "Application exe name, not valid", false},
      {"a.ex", "Application exe name, not valid", false},
      {" word.exe", "Application exe name, not valid", true},
      {"word.exe ", "Application exe name, not valid", true},
      {"word.com", "Application exe name, not valid", false},
      {"APP2.EXE", "Application name already in the list ", false},
      {"WORD.EXE", nullptr, false},
      {"a.exe", nullptr, false},
  };
  for (const ExeCase& exe : cases) {
    SCOPED_TRACE(exe.typed);
    // Each row gets a fresh window with three rules, so a name added by one row cannot become a
    // duplicate in the next.
    PolicyFixture f;
    f.policy.Command(kAddRule);
    f.policy.c.exeName->setText(QString::fromUtf8(exe.typed));
    // Ticked so that a cleared editor can be told from an untouched one after a refusal.
    f.policy.c.actions[0]->setChecked(true);
    f.policy.RuleCommand(kAddSave);
    if (exe.caption == nullptr) {
      EXPECT_TRUE(f.prompter.boxes.empty());
      ASSERT_EQ(f.policy.RowCount(), 4);
      // The new rule goes to the end, and its name keeps the case in which it was typed, although
      // the comparisons ignore case.
      EXPECT_EQ(f.policy.Row(3)[0], platform::Utf8ToUtf16(exe.typed));
      EXPECT_EQ(f.policy.Row(3)[3], u"Yes");
      EXPECT_FALSE(f.policy.ruleEditorOpen());
      continue;
    }
    ASSERT_EQ(f.prompter.Captions(), std::vector<std::string>{exe.caption});
    EXPECT_EQ(f.policy.RowCount(), 3);
    EXPECT_TRUE(f.policy.ruleEditorOpen());
    // A name with a space at either end stays for correction, with its ticks. The other refusals
    // empty both the name and the actions, but the editor remains open in every case.
    EXPECT_EQ(f.policy.c.exeName->text(), exe.keepsText ? QString::fromUtf8(exe.typed) : QString());
    EXPECT_EQ(f.policy.c.actions[0]->isChecked(), exe.keepsText);
  }
}

TEST(PolicyWindow, fifty_rules_at_most) {
  // A policy received with 60 rules shows them all; none can be added and it
  // cannot be saved until at most 50 remain.
  PolicyFixture f(60);
  f.agent.script.Always("SetPolicySettings", testing::StatusReply("Success"));
  ASSERT_EQ(f.policy.RowCount(), 60);
  f.policy.Command(kAddRule);
  EXPECT_FALSE(f.policy.ruleEditorOpen());
  // At 60 rules the save is refused in the window itself, so nothing reaches the agent.
  f.policy.Command(kSave);
  EXPECT_TRUE(f.agent.Sent("SetPolicySettings").empty());
  // Deleting row 0 ten times removes app1.exe to app10.exe, because the later rows move up each
  // time. 60 - 10 leaves 50, with app11.exe in front.
  for (int i = 0; i < 10; ++i) {
    f.Select(0);
    f.policy.Command(kDeleteRule);
  }
  ASSERT_EQ(f.policy.RowCount(), 50);
  f.policy.Command(kAddRule);
  EXPECT_FALSE(f.policy.ruleEditorOpen()) << "50 is the limit";
  // In order: the add at 60 rules, the save at 60 and the add at 50. The limit blocks an add at
  // exactly 50, while a save is still accepted there.
  EXPECT_EQ(f.prompter.Captions(),
            (std::vector<std::string>{"Applications list max limit reached ", "Applications List Exceeded Limitation",
                                      "Applications list max limit reached "}));
  f.policy.Command(kEdit);
  f.policy.Command(kSave);
  const auto sent = f.agent.Sent("SetPolicySettings");
  ASSERT_EQ(sent.size(), 1u);
  // Rules are numbered by their place in the list and not by the number they arrived with. The
  // remaining ones came as 11 to 60, yet they are sent as 1 to 50.
  EXPECT_NE(sent[0].find("<AppNo_50>"), std::string::npos);
  EXPECT_EQ(sent[0].find("<AppNo_51>"), std::string::npos);
  EXPECT_NE(sent[0].find("<Application_Name>app11.exe</Application_Name>"), std::string::npos);

  // 49 rules: one more may be added.
  f.policy.Command(kEdit);
  f.Select(0);
  f.policy.Command(kDeleteRule);
  // 50 - 1 + 1 brings the list back to exactly 50, so the limit is checked before the new rule is
  // counted.
  f.AddRule(QStringLiteral("new.exe"));
  EXPECT_EQ(f.policy.RowCount(), 50);
}

TEST(PolicyWindow, a_modified_rule_moves_to_the_end) {
  PolicyFixture f;
  f.Select(0);
  EXPECT_TRUE(f.policy.c.modifyRule->isEnabled());
  f.policy.Command(kModifyRule);
  EXPECT_TRUE(f.policy.modifyMode());
  // The program name identifies the rule and is locked while modifying; only its settings can
  // change.
  EXPECT_FALSE(f.policy.c.exeName->isEnabled());
  EXPECT_TRUE(f.policy.c.enableRule->isChecked());
  // Action n belongs to list column n + 3. The Yes values in columns 3 and 8 therefore tick
  // actions 0 and 5, and ticking action 7 below turns column 10 to Yes.
  EXPECT_TRUE(f.policy.c.actions[0]->isChecked());
  EXPECT_TRUE(f.policy.c.actions[5]->isChecked());
  f.policy.c.actions[7]->setChecked(true);
  f.policy.c.enableRule->setChecked(false);
  f.policy.RuleCommand(kModifySave);
  ASSERT_EQ(f.policy.RowCount(), 3);
  // The old row is removed and the changed one appended, giving app2.exe, app3.exe, app1.exe. A
  // row index kept from before the save would now point at another rule.
  EXPECT_EQ(f.policy.Row(0)[0], u"app2.exe");
  EXPECT_EQ(f.policy.Row(2), (std::vector<std::u16string>{u"app1.exe", u"rule 1", u"Disabled", u"Yes", u"No", u"No",
                                                          u"No", u"No", u"Yes", u"No", u"Yes"}));
  // Saving leaves no rule ready to modify, so the next change needs a new selection.
  EXPECT_FALSE(f.policy.c.modifyRule->isEnabled());
  EXPECT_FALSE(f.policy.modifyMode());
}

TEST(PolicyWindow, cancel_brings_back_the_agents_rules) {
  PolicyFixture f;
  f.Select(1);
  // The deletion affects the window's list alone until a save, which is why cancelling can bring
  // the rule back at its old place.
  f.policy.Command(kDeleteRule);
  ASSERT_EQ(f.policy.RowCount(), 2);
  f.policy.Command(kCancel);
  EXPECT_EQ(f.policy.RowCount(), 3);
  EXPECT_EQ(f.policy.Row(1)[0], u"app2.exe");
  EXPECT_FALSE(f.policy.c.addRule->isEnabled());
}

TEST(PolicyWindow, a_refused_save_fetches_the_policy_again) {
  PolicyFixture f;
  f.agent.script.Always("SetPolicySettings", testing::StatusReply("Failure"));
  f.AddRule(QStringLiteral("word.exe"));
  ASSERT_EQ(f.policy.RowCount(), 4);
  f.policy.Command(kSave);
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Failed to save"});
  // One query came from opening the policy and the second from the refused save, which replaces
  // the local list with what the agent still holds.
  EXPECT_EQ(f.agent.Sent("QueryPolicy").size(), 2u);
  EXPECT_EQ(f.policy.RowCount(), 3) << "the refused rule is not shown";
  // isVisibleTo asks about the button relative to its window, so the answer does not depend on
  // whether that window is itself on the screen.
  EXPECT_TRUE(f.policy.c.edit->isVisibleTo(f.shell.windows().Window(WindowId::kAppSensorPolicy)));
}

TEST(PolicyWindow, an_empty_list_is_not_saved) {
  PolicyFixture f(1);
  f.Select(0);
  f.policy.Command(kDeleteRule);
  // Deleting the last rule is allowed; it is the save that refuses an empty list, before any
  // request is sent.
  f.policy.Command(kSave);
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Blank Applications List "});
  EXPECT_TRUE(f.agent.Sent("SetPolicySettings").empty());
}

struct PolicyNameCase {
  const char16_t* name;
  const char* caption;  // nullptr: created
};

TEST(PolicyWindow, new_policy_names_are_checked_before_anything_is_sent) {
  // An underscore is accepted inside a name but not at either end. NUL and com3 are device names
  // that Windows reserves in any case, and OFFICE clashes with the existing Office because case is
  // ignored.
  const PolicyNameCase cases[] = {
      {u"", "Blank Input "},
      {u"_", "Invalid Policy name "},
      {u"_x", "Invalid Policy name "},
      {u"x_", "Invalid Policy name "},
      {u"OFFICE", "Policy name already present "},
      {u"NUL", "Invalid Policy name "},
      {u"com3", "Invalid Policy name "},
      {u"ASPolicies", "Invalid Policy name "},
      {u"activescheme", "Invalid Policy name "},
      {u"Night_Work", nullptr},
  };
  for (const PolicyNameCase& name : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name.name));
    SchemeFixture f;
    f.agent.script.Always("CreatePolicy", testing::StatusReply("Success"));
    // The list of policies already includes the new name, as an agent would report it after the
    // creation, so the scheme window can pick Night_Work below.
    f.agent.script.Always("GetPolicies", testing::DetailsReply("<P>Office</P><P>Night_Work</P>"));
    f.window.SetSchemeWindowEditable();
    f.window.ProcessorCommand(scheme_ids::kPolicyNew);
    EXPECT_TRUE(f.policy.c.name->isEnabled());
    f.policy.c.name->setText(QString::fromStdU16String(name.name));
    // A rule is added first, because an empty rule list is refused with a message of its own and
    // would hide the result of the name check.
    f.policy.Command(kAddRule);
    f.policy.c.exeName->setText(QStringLiteral("word.exe"));
    f.policy.RuleCommand(kAddSave);
    f.policy.Command(kNewSave);
    if (name.caption == nullptr) {
      EXPECT_TRUE(f.prompter.boxes.empty());
      const auto sent = f.agent.Sent("CreatePolicy");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].find("<PolicyName>Night_Work</PolicyName>"), std::string::npos);
      EXPECT_FALSE(f.shell.windows().Window(WindowId::kAppSensorPolicy)->isVisible());
      // After a creation the scheme window has the new policy picked and ready to edit, and it
      // accepts input again.
      EXPECT_EQ(testing::Text(f.window.c.policyList), u"Night_Work");
      EXPECT_TRUE(f.window.c.policyEdit->isEnabled());
      EXPECT_TRUE(f.window.window()->isEnabled());
      continue;
    }
    EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{name.caption});
    EXPECT_TRUE(f.agent.Sent("CreatePolicy").empty());
    // A refused name is emptied, and since the check comes before the exchange, the agent has seen
    // no request.
    EXPECT_TRUE(f.policy.c.name->text().isEmpty());
  }
}

TEST(PolicyWindow, a_forbidden_character_in_a_new_policy_name_empties_it) {
  SchemeFixture f;
  f.window.ProcessorCommand(scheme_ids::kPolicyNew);
  QLineEdit* field = f.policy.c.name;
  field->insert(QStringLiteral("night work"));
  // No save command follows: the edit alone brings up the box and empties the field. Its caption
  // has a small "policy", unlike the one shown when a name is refused on saving.
  Q_EMIT field->textEdited(field->text());
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Invalid policy name "});
  EXPECT_TRUE(field->text().isEmpty());
}

TEST(PolicyWindow, the_chooser_puts_the_file_name_without_its_folder) {
  // Stands in for the file chooser: it keeps the dialog description it was given for the checks
  // below and returns a fixed path. The shell and windows are built by hand here so that they use
  // this prompter.
  struct ChoosingPrompter final : Prompter {
    int Message(const MessageBox&) override { return kIdOk; }
    std::optional<std::u16string> OpenFile(const OpenFileDialog& dialog) override {
      seen = dialog;
      return u"/machine/C/Program Files/Word/WINWORD.EXE";
    }
    void ShowHelp(const std::filesystem::path&, std::u16string_view) override {}
    OpenFileDialog seen;
  };
  testing::App();
  testing::CapturingAgent agent;
  ChoosingPrompter prompter;
  ConsoleShell shell({.link = &agent, .prompter = &prompter});
  SchemeWindow window(shell, agent, prompter);
  window.policyWindow().Command(kAddRule);
  window.policyWindow().RuleCommand(kBrowse);
  // Of the whole path only the last part reaches the field, with its case unchanged.
  EXPECT_EQ(window.policyWindow().c.exeName->text(), QStringLiteral("WINWORD.EXE"));
  EXPECT_EQ(prompter.seen.title, u"Select an exe file");
  EXPECT_EQ(prompter.seen.pattern, u"*.exe");
  // The chooser is owned by the scheme window, although the browse command comes from the rule
  // editor.
  EXPECT_EQ(prompter.seen.owner, window.window());
  EXPECT_TRUE(shell.windows().Window(WindowId::kAppRule)->isEnabled());
}

TEST(PolicyWindow, a_failed_exchange_leaves_neither_window_on_the_screen) {
  PolicyFixture f;
  // An empty optional stands for an exchange that failed, unlike a Failure status, which is an
  // answer and keeps the policy window in use.
  f.agent.script.Queue("SetPolicySettings", std::nullopt);
  f.policy.Command(kSave);
  EXPECT_FALSE(f.shell.windows().Window(WindowId::kAppSensorPolicy)->isVisible());
  EXPECT_FALSE(f.window.window()->isVisible());
  EXPECT_TRUE(f.window.window()->isEnabled()) << "accepts input when opened again";
  EXPECT_FALSE(f.policy.c.addRule->isEnabled());
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Connection Issue"});
}

TEST(PolicyWindow, deleting_the_active_schemes_policy_is_refused) {
  SchemeFixture f;
  // Written in lower case while the list shows Office, so the refusal also depends on a comparison
  // that ignores case.
  f.shell.tables().current.CurrentPolicyName = u"office";
  f.window.SetSchemeWindowEditable();
  f.window.c.policyList->setCurrentIndex(1);
  f.window.ProcessorCommand(scheme_ids::kPolicyDelete);
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Policy In Use."});
  EXPECT_TRUE(f.agent.Sent("DeletePolicy").empty());
}

}  // namespace
}  // namespace zlv::console
