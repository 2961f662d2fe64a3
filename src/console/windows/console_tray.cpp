/*
 * Keeps a record of the icon's number, tip and added state, and mirrors it into a QSystemTrayIcon
 * if the desktop offers a tray at construction. Calls update the record first and touch the icon
 * object only if there is one.
 */
#include "console/windows/console_tray.h"

#include <QFile>
#include <QString>

// The resource lives in this static library; its registration must be named
// outside any namespace.
static void InitConsoleResources() { Q_INIT_RESOURCE(console); }

namespace zlv::console {

QIcon ConsoleIcon(int id) {
  // Runs once, before the first lookup, because the resource paths resolve only after
  // registration.
  static const bool initialised = (InitConsoleResources(), true);
  (void)initialised;
  const QString path = QStringLiteral(":/console/%1.svg").arg(id);
  return QFile::exists(path) ? QIcon(path) : QIcon();
}

ConsoleTray::ConsoleTray() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_ = std::make_unique<QSystemTrayIcon>();
}

ConsoleTray::~ConsoleTray() { Remove(); }

void ConsoleTray::Add(int iconId, const std::u16string& tip, QMenu* menu) {
  // Icon and tip go in before show().
  Modify(iconId, tip);
  added_ = true;
  if (icon_ == nullptr) return;
  icon_->setContextMenu(menu);
  icon_->show();
}

void ConsoleTray::Modify(int iconId, const std::u16string& tip) {
  iconId_ = iconId;
  tip_ = tip;
  if (icon_ == nullptr) return;
  icon_->setIcon(ConsoleIcon(iconId));
  icon_->setToolTip(QString::fromStdU16String(tip));
}

void ConsoleTray::Remove() {
  added_ = false;
  if (icon_ != nullptr) icon_->hide();
}

}  // namespace zlv::console
