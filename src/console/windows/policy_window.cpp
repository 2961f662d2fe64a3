/*
 * Runs two windows over one policy: a list of rules and an editor for a single rule. The list
 * widget is itself the working copy: Fill loads it from the agent's reply, the editor appends or
 * replaces rows, and ReadForm turns the rows into the request when the policy is saved. Button
 * clicks arrive as ids in Command and RuleCommand. SetReadOnly, SetEditable and PrepareNew switch
 * between button pairs that share the same places. Opening a window disables what lies beneath it,
 * so each opening needs its matching close.
 */
#include "console/windows/policy_window.h"

#include <QHeaderView>

#include "console/client/reply_parsers.h"
#include "console/windows/scheme_rules.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using namespace policy_ids;

// The length is passed because a string view need not end in a zero; without it fromUtf16 would
// read on until it met one.
QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

QPushButton* Button(QWidget* parent, const char* text, int x, int y, int w, int h = 26) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setGeometry(x, y, w, h);
  return button;
}

// The order is shared with the list: entry i labels c.actions[i], which stands for column 3 + i,
// so "Lock Screen" at 2 goes with column 5. Reordering the labels alone would store ticks under
// the wrong action.
constexpr const char* kActionTexts[8] = {"Dim Monitor Brightness", "Turn Off Monitor", "Lock Screen",
                                         "Turn Off Hard Disk",     "Log Off",          "Standby",
                                         "Hibernate",              "Shutdown"};

}  // namespace

// The controls must be built before SetReadOnly, which dereferences them. The callbacks capture
// this, so the object has to stay at its address for as long as either window can call them.
PolicyWindow::PolicyWindow(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter)
    : shell_(shell), link_(link), prompter_(prompter) {
  window_ = shell.windows().Window(WindowId::kAppSensorPolicy);
  editor_ = shell.windows().Window(WindowId::kAppRule);
  BuildPolicyWindow();
  BuildRuleEditor();
  window_->onClose = [this] { CloseToScheme(); };
  window_->onCommand = [this](int id) {
    if (id == 2) CloseToScheme();
  };
  // Both ways out of the editor go through CloseEditor, because it also re-enables the policy
  // window that OpenEditor disabled.
  editor_->onClose = [this] { CloseEditor(); };
  editor_->onCommand = [this](int id) {
    if (id == 2)
      CloseEditor();
    else if (id == kClear)
      RuleCommand(kClear);
  };
  SetReadOnly();
}

void PolicyWindow::BuildPolicyWindow() {
  QWidget* client = window_->client();
  auto* frame = new QGroupBox(client);
  frame->setGeometry(8, 4, 728, 484);
  // The two name groups fill the same rectangle around one shared name field. SetReadOnly shows
  // this one and PrepareNew the other.
  c.nameGroup = new QGroupBox(QStringLiteral("Application Sensor Policy Name:"), client);
  c.nameGroup->setGeometry(20, 14, 704, 58);
  c.newNameGroup = new QGroupBox(QStringLiteral("Enter New Application Sensor Policy Name:"), client);
  c.newNameGroup->setGeometry(20, 14, 704, 58);
  c.newNameGroup->hide();
  c.name = new QLineEdit(client);
  c.name->setGeometry(36, 38, 300, 24);
  c.name->setMaxLength(kPolicyNameChars);
  // Keeps the field above both group boxes, which cover its place.
  c.name->raise();
  // textEdited reports typing but not setText or clear, so Fill and the clearing in OnNameEdited
  // do not start the check again.
  QObject::connect(c.name, &QLineEdit::textEdited, c.name, [this] { OnNameEdited(); });

  auto* listLabel = new QLabel(QStringLiteral("Exceptions List"), client);
  listLabel->setGeometry(20, 80, 300, 20);
  c.list = new QTreeWidget(client);
  c.list->setGeometry(20, 102, 704, 300);
  c.list->setRootIsDecorated(false);
  c.list->setSelectionMode(QAbstractItemView::SingleSelection);
  c.list->setSelectionBehavior(QAbstractItemView::SelectRows);
  c.list->setAllColumnsShowFocus(true);
  QStringList headers;
  for (const auto column : kRuleColumns) headers << Q(column);
  c.list->setHeaderLabels(headers);
  c.list->header()->setStretchLastSection(false);
  c.list->setColumnWidth(0, 140);
  c.list->setColumnWidth(1, 140);
  QObject::connect(c.list, &QTreeWidget::itemClicked, c.list, [this] { Command(kRuleList); });

  c.addRule = Button(client, "Add Rule..", 20, 412, 110);
  c.modifyRule = Button(client, "Modify Rule..", 140, 412, 110);
  c.deleteRule = Button(client, "Delete", 260, 412, 110);
  // Three pairs share two places: Edit and OK, Cancel and Save for an existing policy, Cancel and
  // Save for a new one. A state method must leave one pair visible, or the topmost button would
  // take clicks meant for another.
  c.edit = Button(client, "Edit", 494, 452, 110);
  c.ok = Button(client, "OK", 614, 452, 110);
  c.cancel = Button(client, "Cancel", 494, 452, 110);
  c.save = Button(client, "Save", 614, 452, 110);
  c.newCancel = Button(client, "Cancel", 494, 452, 110);
  c.newSave = Button(client, "Save", 614, 452, 110);
  for (const auto& [button, id] : {std::pair{c.addRule, kAddRule}, {c.modifyRule, kModifyRule},
                                   {c.deleteRule, kDeleteRule}, {c.edit, kEdit}, {c.ok, kOk}, {c.cancel, kCancel},
                                   {c.save, kSave}, {c.newCancel, kNewCancel}, {c.newSave, kNewSave}}) {
    // The lambda captures this copy by value, so a click long after the loop still sends the id of
    // its own button.
    const int command = id;
    QObject::connect(button, &QPushButton::clicked, button, [this, command] { Command(command); });
  }
}

void PolicyWindow::BuildRuleEditor() {
  QWidget* client = editor_->client();
  c.enableRule = new QCheckBox(QStringLiteral("Enable Rule"), client);
  c.enableRule->setGeometry(20, 12, 200, 22);
  c.exeLabel = new QLabel(QStringLiteral("Application exe name :"), client);
  c.exeLabel->setGeometry(20, 42, 300, 20);
  c.exeName = new QLineEdit(client);
  c.exeName->setGeometry(20, 64, 370, 24);
  c.exeName->setMaxLength(kExeNameChars);
  c.browse = Button(client, "...", 398, 63, 44);
  auto* descriptionLabel = new QLabel(QStringLiteral("Description :"), client);
  descriptionLabel->setGeometry(20, 96, 300, 20);
  c.description = new QPlainTextEdit(client);
  c.description->setGeometry(20, 118, 422, 60);
  QObject::connect(c.description, &QPlainTextEdit::textChanged, c.description, [this] {
    // The field takes at most 256 characters.
    const QString text = c.description->toPlainText();
    // setPlainText raises textChanged again from inside this handler. With 300 characters pasted,
    // the nested call sees 256, fails this test and the recursion ends. The cursor is then moved
    // because setPlainText puts it back at the start.
    if (text.size() > kDescriptionChars) {
      c.description->setPlainText(text.left(kDescriptionChars));
      c.description->moveCursor(QTextCursor::End);
    }
  });
  auto* note = new QLabel(QStringLiteral("Please select the activities that you need to happen,\n"
                                         "when the above mentioned application is running."),
                          client);
  note->setGeometry(20, 186, 422, 36);
  note->setStyleSheet(QStringLiteral("color: rgb(0, 128, 0);"));
  for (int i = 0; i < 8; ++i) {
    c.actions[i] = new QCheckBox(QString::fromUtf8(kActionTexts[i]), client);
    // Two columns, filled row by row: box 5 has 5 % 2 = 1 and 5 / 2 = 2, so it sits at x 240, y
    // 290.
    c.actions[i]->setGeometry(40 + (i % 2) * 200, 230 + (i / 2) * 30, 190, 22);
  }
  // The two Save buttons share one place. Adding a rule uses this one; kModifyRule swaps them and
  // CloseEditor swaps them back.
  c.addSave = Button(client, "Save", 220, 360, 100);
  c.modifySave = Button(client, "Save", 220, 360, 100);
  c.modifySave->hide();
  c.editorCancel = Button(client, "Cancel", 330, 360, 100);
  for (const auto& [button, id] : {std::pair{c.browse, kBrowse}, {c.addSave, kAddSave}, {c.modifySave, kModifySave},
                                   {c.editorCancel, kEditorCancel}}) {
    const int command = id;
    QObject::connect(button, &QPushButton::clicked, button, [this, command] { RuleCommand(command); });
  }
}

// ---------------------------------------------------------------------------
// Contents

void PolicyWindow::AddRow(int index, const std::vector<std::u16string>& cells) {
  // The list owns the item once it is inserted. Cells beyond the eleven columns are dropped, and
  // missing ones stay blank.
  auto* item = new QTreeWidgetItem;
  for (std::size_t i = 0; i < cells.size() && i < std::size(kRuleColumns); ++i)
    item->setText(static_cast<int>(i), Q(cells[i]));
  c.list->insertTopLevelItem(index, item);
}

void PolicyWindow::Fill(const PolicyRuleTable& policy) {
  c.name->setText(Q(policy.policyName));
  c.list->clear();
  // The slots keep the description last while the list shows it second, so slot 1 moves to column
  // 2 and slots 2 to 9 to columns 3 to 10. An entry must therefore hold eleven slots.
  for (const auto& slots : policy.rows) {
    // Column 0 the program, 1 the description, 2 the status, then the eight actions.
    std::vector<std::u16string> cells{slots[0], slots[10], slots[1]};
    for (int i = 2; i <= 9; ++i) cells.push_back(slots[i]);
    AddRow(c.list->topLevelItemCount(), cells);
  }
}

std::vector<std::u16string> PolicyWindow::Row(int row) const {
  std::vector<std::u16string> cells;
  const QTreeWidgetItem* item = c.list->topLevelItem(row);
  // A missing row gives an empty vector, an existing one exactly eleven cells. ReadForm and
  // kModifyRule index the cells directly, so they ask only for rows they know to exist.
  if (item == nullptr) return cells;
  for (int i = 0; i < static_cast<int>(std::size(kRuleColumns)); ++i) cells.push_back(U(item->text(i)));
  return cells;
}

// Reads the widgets' contents, which do not depend on their being enabled. That is why both save
// methods can call SetReadOnly before it.
PolicyForm PolicyWindow::ReadForm() const {
  PolicyForm form;
  form.PolicyName = U(c.name->text());
  for (int row = 0; row < RowCount(); ++row) {
    const auto cells = Row(row);
    form.rules.push_back({.Application_Name = cells[0],
                          .Rule_Status = cells[2],
                          .Dim_Monitor = cells[3],
                          .TO_Monitor = cells[4],
                          .Lock_Screen = cells[5],
                          .TO_Harddisk = cells[6],
                          .Logoff = cells[7],
                          .Standby = cells[8],
                          .Hibernate = cells[9],
                          .Shutdown = cells[10],
                          .Description = cells[1]});
  }
  return form;
}

// ---------------------------------------------------------------------------
// States

void PolicyWindow::SetReadOnly() {
  for (QWidget* w : std::initializer_list<QWidget*>{c.list, c.name, c.addRule, c.modifyRule, c.deleteRule})
    w->setEnabled(false);
  c.edit->show();
  c.ok->show();
  for (QWidget* w : {c.cancel, c.save, c.newCancel, c.newSave}) w->hide();
  c.nameGroup->show();
  c.newNameGroup->hide();
  // Modify and Delete act on the current item, which clearSelection alone would leave set, so both
  // are cleared.
  c.list->setCurrentItem(nullptr);
  c.list->clearSelection();
}

// The name field is not enabled here, so an existing policy keeps its name. Modify and Delete also
// stay off until a row is clicked.
void PolicyWindow::SetEditable() {
  c.list->setEnabled(true);
  c.addRule->setEnabled(true);
  c.edit->hide();
  c.ok->hide();
  c.cancel->show();
  c.save->show();
  c.newCancel->hide();
  c.newSave->hide();
}

// The one state in which the name can be typed. It sets all the button pairs itself and so does
// not depend on the state before it.
void PolicyWindow::PrepareNew() {
  c.name->clear();
  c.name->setEnabled(true);
  c.list->clear();
  c.list->setEnabled(true);
  c.addRule->setEnabled(true);
  c.modifyRule->setEnabled(false);
  c.deleteRule->setEnabled(false);
  c.edit->hide();
  c.ok->hide();
  c.cancel->hide();
  c.save->hide();
  c.newCancel->show();
  c.newSave->show();
  c.nameGroup->hide();
  c.newNameGroup->show();
}

void PolicyWindow::Open() {
  window_->setEnabled(true);
  window_->show();
  window_->update();
  window_->raise();
  window_->activateWindow();
  shell_.windows().Window(WindowId::kPowerScheme)->setEnabled(false);
}

void PolicyWindow::CloseToScheme() {
  // This has to come first: with the editor open, CloseEditor enables and activates the policy
  // window. Hiding that window and activating the scheme window afterwards leaves the focus on the
  // scheme window.
  CloseEditor();
  window_->hide();
  SetReadOnly();
  ConsoleWindow* scheme = shell_.windows().Window(WindowId::kPowerScheme);
  scheme->setEnabled(true);
  scheme->activateWindow();
  scheme->update();
}

// ---------------------------------------------------------------------------
// Requests

bool PolicyWindow::Send(const AgentChannel& channel, const std::u16string& request, std::u16string& reply) {
  // A failed exchange is reported to the shell here, so callers just return. Their reply string is
  // then left untouched.
  ExchangeResult result = link_.Exchange(channel, request, -1);
  if (!result.ok()) {
    shell_.OnPolicyConnectionLost();
    return false;
  }
  reply = std::move(result.reply);
  return true;
}

int PolicyWindow::Warn(std::u16string text, std::u16string caption) {
  return prompter_.Message(
      {.owner = window_, .text = std::move(text), .caption = std::move(caption), .icon = BoxIcon::kExclamation});
}

bool PolicyWindow::Refetch() {
  std::u16string request, reply;
  BuildQueryPolicyRequest(request, pickedPolicy ? pickedPolicy() : U(c.name->text()));
  if (!Send(channels::SendQueryPolicy, request, reply)) return false;
  // A reply that does not parse keeps the present rows and still gives true; false stands for a
  // failed exchange alone.
  if (auto parsed = ParsePolicyDetails(reply)) Fill(*parsed);
  return true;
}

namespace {
bool IsFailure(std::u16string_view reply) {
  const auto parsed = ParseResponse(reply);
  return parsed && platform::EqualsNoCase(parsed->status(), u"Failure");
}
}  // namespace

bool PolicyWindow::CheckRowCount(bool newPolicy) {
  const std::u16string verb = newPolicy ? u"cann't" : u"cannot";
  if (RowCount() == 0) {
    Warn(u"Application's list " + verb +
             u" be blank!\nPlease add some applications to the list using the 'Add Rule' button.",
         u"Blank Applications List ");
    return false;
  }
  // Fifty rules pass and 51 do not. kAddRule already stops at fifty, so this catches a longer list
  // that came in through Fill.
  if (RowCount() > kMaxPolicyRules) {
    Warn(u"Application's list " + verb + u" contain more than 50 application names.",
         u"Applications List Exceeded Limitation");
    return false;
  }
  return true;
}

void PolicyWindow::SaveExisting() {
  // Checked before SetReadOnly, so a refused list stays open for editing with its rows intact.
  if (!CheckRowCount(false)) return;
  SetReadOnly();
  std::u16string request, reply;
  BuildPolicyRequest(request, ReadForm(), 1);
  if (!Send(channels::SendPolicySettings, request, reply)) return;
  if (IsFailure(reply)) {
    Warn(u"Unable to save application sensor policy settings", u"Failed to save");
    // The list shows what the agent holds, never the rules it refused.
    Refetch();
  }
}

void PolicyWindow::SaveNew() {
  const std::u16string name = U(c.name->text());
  // The name is checked before the rows. A refused name empties the field but keeps the rules, and
  // the window stays in its new-policy state.
  if (auto warning =
          CheckNewName(NameKind::kPolicy, name, policyNames ? policyNames() : std::vector<std::u16string>{})) {
    Warn(warning->text, warning->caption);
    c.name->clear();
    return;
  }
  if (!CheckRowCount(true)) return;
  SetReadOnly();
  std::u16string request, reply;
  BuildPolicyRequest(request, ReadForm(), 2);
  if (!Send(channels::SendPolicySettings, request, reply)) return;
  // Unlike SaveExisting, a refusal fetches nothing back: the window closes.
  if (IsFailure(reply)) {
    Warn(u"Unable to save new policy settings", u"Failed to save ");
    CloseToScheme();
    return;
  }
  // The callback makes an exchange of its own, so false is treated like a failure in Send and the
  // normal close is skipped. An unset callback goes straight to the close.
  if (policyCreated && !policyCreated(name)) {
    shell_.OnPolicyConnectionLost();
    return;
  }
  CloseToScheme();
}

void PolicyWindow::OnNameEdited() {
  if (!HasForbiddenNameCharacter(U(c.name->text()))) return;
  const Warning warning = ForbiddenCharacterWarning(NameKind::kPolicy);
  Warn(warning.text, warning.caption);
  c.name->clear();
}

void PolicyWindow::Command(int id) {
  switch (id) {
    case kEdit: SetEditable(); break;
    case kAddRule:
      // Tested before the editor opens: with 49 rows, 49 > 49 is false and a fiftieth may be
      // added; with 50 the warning appears.
      if (RowCount() > kMaxPolicyRules - 1) {
        Warn(u"Applications limit per policy name is 50 applications .", u"Applications list max limit reached ");
        return;
      }
      // The mode must be off before ResetEditor, which otherwise keeps the old name and
      // description. The name field, browse button and label are set again because CloseEditor
      // does not undo all that kModifyRule changed on them.
      modifyMode_ = false;
      c.exeName->setEnabled(true);
      c.browse->setEnabled(true);
      c.exeLabel->setText(QStringLiteral("Application exe name :"));
      ResetEditor();
      OpenEditor();
      break;
    case kModifyRule: {
      // Without a current item the index is -1 and the command does nothing.
      const int row = c.list->indexOfTopLevelItem(c.list->currentItem());
      if (row < 0) return;
      // The index stays right while the editor is open, because OpenEditor disables the policy
      // window and with it the list.
      modifiedRow_ = row;
      const auto cells = Row(row);
      modifyMode_ = true;
      ResetEditor();
      c.enableRule->setChecked(platform::EqualsNoCase(cells[2], u"Enabled"));
      c.exeName->setText(Q(cells[0]));
      c.description->setPlainText(Q(cells[1]));
      // Columns 3 to 10 hold the actions, so i = 7 reads cell 10, "Shutdown". Text other than
      // "Yes" leaves the box unticked and is written back as "No" on saving.
      for (int i = 0; i < 8; ++i) c.actions[i]->setChecked(platform::EqualsNoCase(cells[3 + i], u"Yes"));
      c.exeLabel->setText(QStringLiteral("Edit Settings for :"));
      c.exeName->setEnabled(false);
      c.browse->setEnabled(false);
      c.browse->hide();
      c.addSave->hide();
      c.modifySave->show();
      OpenEditor();
      break;
    }
    case kDeleteRule: {
      const int row = c.list->indexOfTopLevelItem(c.list->currentItem());
      // takeTopLevelItem hands ownership to the caller, hence the delete. Both buttons then wait
      // for the next click on a row.
      if (row >= 0) delete c.list->takeTopLevelItem(row);
      c.modifyRule->setEnabled(false);
      c.deleteRule->setEnabled(false);
      break;
    }
    case kRuleList: {
      const QTreeWidgetItem* item = c.list->currentItem();
      // A click on a row without a program name leaves both buttons as they were.
      if (item != nullptr && !item->text(0).isEmpty()) {
        c.modifyRule->setEnabled(true);
        c.deleteRule->setEnabled(true);
      }
      break;
    }
    case kSave: SaveExisting(); break;
    case kNewSave: SaveNew(); break;
    case kCancel:
      SetReadOnly();
      // Replaces the locally changed rows with the agent's, which is what undoes the edits.
      Refetch();
      break;
    case kNewCancel:
    case kOk: CloseToScheme(); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// The rule editor

void PolicyWindow::OpenEditor() {
  editor_->show();
  editor_->raise();
  editor_->activateWindow();
  // With both windows beneath disabled, the rule being edited cannot be deleted or replaced
  // meanwhile. CloseEditor enables just the policy window; the scheme window waits for
  // CloseToScheme.
  window_->setEnabled(false);
  shell_.windows().Window(WindowId::kPowerScheme)->setEnabled(false);
}

void PolicyWindow::ResetEditor() {
  c.enableRule->setChecked(false);
  for (QCheckBox* box : c.actions) box->setChecked(false);
  // When a rule is being modified, kClear resets the ticks but keeps the name, whose field is
  // disabled then, and the description.
  if (!modifyMode_) {
    c.exeName->clear();
    c.description->clear();
  }
}

void PolicyWindow::CloseEditor() {
  modifyMode_ = false;
  c.browse->show();
  c.addSave->show();
  c.modifySave->hide();
  c.list->setCurrentItem(nullptr);
  c.list->clearSelection();
  c.modifyRule->setEnabled(false);
  c.deleteRule->setEnabled(false);
  // CloseToScheme calls this with the editor open or not. The resets above run either way, but the
  // policy window is activated only if the editor was really showing.
  if (!editor_->isVisible()) return;
  editor_->hide();
  window_->setEnabled(true);
  window_->activateWindow();
}

std::vector<std::u16string> PolicyWindow::ReadRuleEditor() const {
  // The order must follow kRuleColumns, since AddRow places cells by position and ReadForm reads
  // them back the same way.
  std::vector<std::u16string> cells{U(c.exeName->text()), U(c.description->toPlainText()),
                                    c.enableRule->isChecked() ? u"Enabled" : u"Disabled"};
  for (const QCheckBox* box : c.actions) cells.push_back(box->isChecked() ? u"Yes" : u"No");
  return cells;
}

void PolicyWindow::SaveAdded() {
  std::vector<std::u16string> listed;
  for (int row = 0; row < RowCount(); ++row) listed.push_back(U(c.list->topLevelItem(row)->text(0)));
  if (auto verdict = CheckExeName(U(c.exeName->text()), listed)) {
    Warn(verdict->warning.text, verdict->warning.caption);
    // A refused name keeps the editor open; the verdict decides whether what was entered survives.
    if (verdict->resetEditor) {
      modifyMode_ = false;
      ResetEditor();
    }
    return;
  }
  AddRow(RowCount(), ReadRuleEditor());
  CloseEditor();
}

void PolicyWindow::SaveModified() {
  const auto cells = ReadRuleEditor();
  // With three rows and modifiedRow_ 0, the removal leaves two, so RowCount() below gives 2 and
  // the rule is appended there. The name is not checked again because its field is disabled in
  // this mode.
  if (modifiedRow_ >= 0 && modifiedRow_ < RowCount()) delete c.list->takeTopLevelItem(modifiedRow_);
  // A modified rule moves to the end of the list.
  AddRow(RowCount(), cells);
  CloseEditor();
}

void PolicyWindow::Browse() {
  // Blocks the editor while the file dialog is up. It is enabled again whether or not a file was
  // chosen, and a cancelled dialog keeps the name already there.
  editor_->setEnabled(false);
  const auto chosen = prompter_.OpenFile(PolicyApplicationDialog(shell_.windows().Window(WindowId::kPowerScheme)));
  if (chosen) {
    // Rules hold the bare file name: in "C:\Tools\app.exe" the last separator is at 8, so
    // substr(9) gives "app.exe". Text without a separator is taken whole.
    const std::size_t slash = chosen->find_last_of(u"\\/");
    c.exeName->setText(Q(slash == std::u16string::npos ? *chosen : chosen->substr(slash + 1)));
  }
  editor_->setEnabled(true);
  editor_->activateWindow();
}

// Takes the editor's button ids and also kClear, which has no button in BuildRuleEditor and comes
// from the window's onCommand.
void PolicyWindow::RuleCommand(int id) {
  switch (id) {
    case kBrowse: Browse(); break;
    case kAddSave: SaveAdded(); break;
    case kModifySave: SaveModified(); break;
    case kEditorCancel: CloseEditor(); break;
    case kClear: ResetEditor(); break;
    default: break;
  }
}

}  // namespace zlv::console
