/*
 * Builds a fixed-size dialog, fills it from the shell's patch table and ties it to two menu
 * commands. Both commands share one handler, which creates a new box for each opening, fills it,
 * blocks until it closes and then restores the shell's state.
 */
#include "console/windows/about_box.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>

#include "console/windows/console_font.h"
#include "console/windows/product_pictures.h"

namespace zlv::console {

AboutBox::AboutBox(QWidget* owner) : QDialog(owner) {
  setWindowTitle(QStringLiteral("About"));
  setFixedSize(540, 300);
  const QFont font = ArialFont(15, 300);
  version_ = new QLineEdit(this);
  version_->setObjectName(QStringLiteral("version6005"));
  version_->setGeometry(20, 20, 500, 22);
  version_->setReadOnly(true);
  version_->setFont(font);
  version_->setFrame(false);
  version_->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* caption = new QLabel(QStringLiteral("Files Version Information"), this);
  caption->setGeometry(20, 60, 300, 18);
  caption->setFont(font);
  files_ = new QListWidget(this);
  files_->setObjectName(QStringLiteral("files7014"));
  files_->setGeometry(20, 80, 410, 170);
  files_->setFont(font);
  // The list stays hidden until Fill has put the lines in.
  files_->hide();
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(440, 265, 85, 25);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { done(1); });
}

void AboutBox::Fill(const PatchListTable& patches) {
  version_->setText(QString::fromStdU16String(ConsoleShell::AboutVersionLine()));
  files_->clear();
  for (const std::u16string& line : patches.entries) files_->addItem(QString::fromStdU16String(line));
  files_->show();
}

void AboutBox::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter painter(this);
  // The picture is painted, not a widget, so its place must be kept free by hand: the list ends at
  // x 430 and the OK button starts at y 265.
  PaintProductPicture(painter, QRect(450, 150, 75, 90));
}

void AttachAboutBox(ConsoleShell& shell, std::function<void(AboutBox&)> run) {
  // The handler outlives this call, so it keeps its own copy of `run`; the shell is held by
  // reference and must live as long as the handler can be triggered.
  const auto open = [&shell, run] {
    ActionRegistry& actions = shell.actions();
    actions.SetEnabled(action_ids::kTrayAbout, false);
    AboutBox box(shell.windows().Main());
    // Refilled at each opening from the last GetPatchDetails reply.
    box.Fill(shell.tables().patches);
    if (run)
      run(box);
    else
      box.exec();
    actions.SetEnabled(action_ids::kTrayAbout, true);
    shell.connection().mainWindowActive = true;
    // Both hooks are optional, and calling an empty std::function would throw.
    if (shell.main.repaint) shell.main.repaint();
    if (shell.main.resetSchemeSelector) shell.main.resetSchemeSelector();
  };
  shell.actions().OnTriggered(action_ids::kTrayAbout, open);
  shell.actions().OnTriggered(action_ids::kAbout, open);
}

}  // namespace zlv::console
