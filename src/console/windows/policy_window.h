// The "Application Sensor Policy Settings" window, which shows one policy's
// rules as a list and saves the whole policy to the agent, and the
// "Application Control Settings" rule editor, which edits one rule of the
// list. Both are opened over the power scheme window; rules change only in
// the list until the policy is saved.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "console/windows/console_shell.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

namespace policy_ids {
inline constexpr int kRuleList = 1018;  // a click in the list
inline constexpr int kAddRule = 1019;
inline constexpr int kModifyRule = 1020;
inline constexpr int kDeleteRule = 1021;
inline constexpr int kEdit = 1024;
inline constexpr int kOk = 1025;
inline constexpr int kCancel = 1026;
inline constexpr int kSave = 1027;
inline constexpr int kNewCancel = 1028;
inline constexpr int kNewSave = 1029;
// The rule editor.
inline constexpr int kBrowse = 1022;
inline constexpr int kAddSave = 5030;
inline constexpr int kEditorCancel = 5031;
inline constexpr int kModifySave = 50312;
inline constexpr int kClear = 3058;
}  // namespace policy_ids

// A policy holds at most this many rules.
inline constexpr int kMaxPolicyRules = 50;
inline constexpr int kPolicyNameChars = 32;
inline constexpr int kExeNameChars = 260;
inline constexpr int kDescriptionChars = 256;

// The columns of the rule list.
inline constexpr std::u16string_view kRuleColumns[] = {
    u"Application Name", u"Description", u"Rule Status", u"Dim Monitor", u"Turn Off Monitor", u"Lock Screen",
    u"Turn Off Hard disk", u"Log Off", u"Standby", u"Hibernate", u"Shutdown"};

// ---------------------------------------------------------------------------
// The windows

class PolicyWindow {
 public:
  PolicyWindow(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter);

  // What the scheme window tells the policy window.
  // The policy picked in the scheme window's policy list.
  std::function<std::u16string()> pickedPolicy;
  // The names of the scheme window's policy list (a new name must differ).
  std::function<std::vector<std::u16string>()> policyNames;
  // A new policy was stored: the policies are fetched again and `name`
  // selected in the scheme window's policy list; false when the exchange failed.
  std::function<bool(const std::u16string& name)> policyCreated;

  // FillPolicyRuleList.
  void Fill(const PolicyRuleTable& policy);
  // The name and the rows as the request builder takes them.
  PolicyForm ReadForm() const;
  void SetReadOnly();
  void SetEditable();
  // "New .." of the scheme window: an empty policy, its name to be typed.
  void PrepareNew();
  // Shows the window over the scheme window, which is disabled meanwhile.
  void Open();
  void CloseToScheme();

  // Commands by control id.
  void Command(int id);
  void RuleCommand(int id);

  int RowCount() const { return c.list->topLevelItemCount(); }
  // The eleven cells of row `row`, in column order.
  std::vector<std::u16string> Row(int row) const;
  bool ruleEditorOpen() const { return editor_->isVisible(); }
  bool modifyMode() const { return modifyMode_; }

  struct Controls {
    QGroupBox *nameGroup = nullptr, *newNameGroup = nullptr;
    QLineEdit* name = nullptr;
    QTreeWidget* list = nullptr;
    QPushButton *addRule = nullptr, *modifyRule = nullptr, *deleteRule = nullptr, *edit = nullptr, *ok = nullptr,
                *cancel = nullptr, *save = nullptr, *newCancel = nullptr, *newSave = nullptr;
    // The rule editor.
    QCheckBox* enableRule = nullptr;
    QLabel* exeLabel = nullptr;
    QLineEdit* exeName = nullptr;
    QPushButton* browse = nullptr;
    QPlainTextEdit* description = nullptr;
    QCheckBox* actions[8] = {};  // dim, monitor off, lock, hard disk, log off, standby, hibernate, shutdown
    QPushButton *addSave = nullptr, *editorCancel = nullptr, *modifySave = nullptr;
  } c;

 private:
  void BuildPolicyWindow();
  void BuildRuleEditor();

  // One exchange; false after the failure handler when it failed.
  bool Send(const AgentChannel& channel, const std::u16string& request, std::u16string& reply);
  int Warn(std::u16string text, std::u16string caption);
  // QueryPolicy for the picked policy and the list filled from the reply.
  bool Refetch();
  void SaveExisting();
  void SaveNew();
  bool CheckRowCount(bool newPolicy);
  void OnNameEdited();

  void OpenEditor();
  void ResetEditor();
  void CloseEditor();
  void AddRow(int index, const std::vector<std::u16string>& cells);
  // The rule the editor describes, as the list's eleven cells.
  std::vector<std::u16string> ReadRuleEditor() const;
  void SaveAdded();
  void SaveModified();
  void Browse();

  ConsoleShell& shell_;
  ExchangeLink& link_;
  Prompter& prompter_;
  ConsoleWindow* window_ = nullptr;
  ConsoleWindow* editor_ = nullptr;
  bool modifyMode_ = false;
  int modifiedRow_ = -1;
};

}  // namespace zlv::console
