/*
 * Turns the console's own box and dialog records into Qt dialogs and their answers into the
 * console's result numbers. Message blocks in exec(), yet events still run meanwhile, so a timer
 * may call CloseBox or a second box may open over the first. The open_ list links each running
 * dialog to its record for that purpose. Two helpers at the end prepare the records for the file
 * dialogs.
 */
#include "console/windows/prompter.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include "platform/paths.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

class WidgetPrompter final : public Prompter {
 public:
  int Message(const MessageBox& box) override {
    QMessageBox dialog(box.owner);
    dialog.setWindowTitle(ToQString(box.caption));
    dialog.setText(ToQString(box.text));
    switch (box.icon) {
      case BoxIcon::kNone: break;
      case BoxIcon::kInformation: dialog.setIcon(QMessageBox::Information); break;
      case BoxIcon::kExclamation: dialog.setIcon(QMessageBox::Warning); break;
      case BoxIcon::kQuestion: dialog.setIcon(QMessageBox::Question); break;
      case BoxIcon::kError: dialog.setIcon(QMessageBox::Critical); break;
    }
    switch (box.buttons) {
      case BoxButtons::kOk: dialog.setStandardButtons(QMessageBox::Ok); break;
      case BoxButtons::kOkCancel: dialog.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
      case BoxButtons::kYesNo: dialog.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    }
    // Both the time-out and CloseBox end the dialog with 0, so the flag is what tells them apart.
    // The lambda captures it by reference, which holds because exec() returns before these locals
    // go.
    bool timedOut = false;
    QTimer timer;
    if (box.timeout) {
      timer.setSingleShot(true);
      QObject::connect(&timer, &QTimer::timeout, &dialog, [&] {
        timedOut = true;
        dialog.done(0);
      });
      timer.start(*box.timeout);
    }
    // A box opened while this one runs must finish before this exec() returns, so the entries come
    // and go as a stack and pop_back removes this call's own.
    open_.emplace_back(&box, &dialog);
    const int answer = dialog.exec();
    open_.pop_back();
    if (timedOut) return kIdTimedOut;
    switch (answer) {
      case QMessageBox::Yes: return kIdYes;
      case QMessageBox::No: return kIdNo;
      case QMessageBox::Cancel: return kIdCancel;
      // Covers the OK button and also the 0 from CloseBox.
      default: return kIdOk;
    }
  }

  bool CloseBox(const MessageBox& box) override {
    for (const auto& [record, dialog] : open_)
      if (record == &box) {
        dialog->done(0);
        return true;
      }
    return false;
  }

  std::optional<std::u16string> OpenFile(const OpenFileDialog& dialog) override {
    // The filter's name without its own pattern text, then the patterns as
    // the dialog takes them (blank-separated).
    QString name = ToQString(dialog.filterName);
    // "Execute Files (*.exe;*.bat)" is cut to "Execute Files", and the next statement makes it
    // "Execute Files (*.exe *.bat)".
    if (const qsizetype open = name.indexOf(QStringLiteral(" (")); open >= 0) name.truncate(open);
    const QString filter = name + QStringLiteral(" (") +
                           ToQString(dialog.pattern).replace(QLatin1Char(';'), QLatin1Char(' ')) + QStringLiteral(")");
    // The Windows folder ("c:\\") on the machine folder's drive.
    const std::filesystem::path folder = platform::HostPath(platform::Utf16ToUtf8(dialog.initialFolder));
    const QString chosen = QFileDialog::getOpenFileName(dialog.owner, ToQString(dialog.title),
                                                        QString::fromStdString(folder.string()), filter);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdU16String();
  }

  void ShowHelp(const std::filesystem::path& helpFile, std::u16string_view) override {
    // Opens the help file as a whole with the system's program for it; the topic is not used.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(helpFile.string())));
  }

 private:
  // The boxes exec() shows now, the innermost last, with the record each was shown for.
  std::vector<std::pair<const MessageBox*, QMessageBox*>> open_;
};

}  // namespace

OpenFileDialog PolicyApplicationDialog(QWidget* owner) {
  return {.owner = owner,
          .filterName = u"Execute Files (*.exe)",
          .pattern = u"*.exe",
          .title = u"Select an exe file",
          .defaultExtension = u"exe",
          .initialFolder = u"c:\\"};
}

OpenFileDialog JobProgramDialog(QWidget* owner) {
  // Starts from the policy dialog and replaces the filter alone, so a change to the title or
  // folder there shows here too.
  OpenFileDialog dialog = PolicyApplicationDialog(owner);
  dialog.filterName = u"Execute Files (*.exe;*.bat)";
  dialog.pattern = u"*.exe;*.bat";
  return dialog;
}

std::unique_ptr<Prompter> CreateWidgetPrompter() { return std::make_unique<WidgetPrompter>(); }

}  // namespace zlv::console
