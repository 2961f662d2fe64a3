// The About box: the console's version line, the versions of the suite's
// files from the agent's last GetPatchDetails reply, the product picture and
// "OK". Opened modally over the main window from " About" and "&About".
#pragma once

#include <functional>

#include <QDialog>

#include "console/windows/console_shell.h"

class QLineEdit;
class QListWidget;

namespace zlv::console {

namespace about_ids {
inline constexpr int kVersion = 6005;
inline constexpr int kFileList = 7014;
}  // namespace about_ids

class AboutBox final : public QDialog {
 public:
  explicit AboutBox(QWidget* owner);
  // Puts the version line and the file version list (emptied first) in.
  void Fill(const PatchListTable& patches);
  QLineEdit* version() const { return version_; }
  QListWidget* files() const { return files_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLineEdit* version_ = nullptr;
  QListWidget* files_ = nullptr;
};

// Takes the shell's " About" and "&About": " About" is grayed while the box
// is open; afterwards it is enabled again, the main window is the active one
// and the scheme selector is put back to rest. `run` shows the box modally
// (tests answer it); unset, it runs the dialog's own loop.
void AttachAboutBox(ConsoleShell& shell, std::function<void(AboutBox&)> run = {});

}  // namespace zlv::console
