#include "console/windows/prompter.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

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
    const int answer = dialog.exec();
    if (timedOut) return kIdTimedOut;
    switch (answer) {
      case QMessageBox::Yes: return kIdYes;
      case QMessageBox::No: return kIdNo;
      case QMessageBox::Cancel: return kIdCancel;
      default: return kIdOk;
    }
  }

  std::optional<std::u16string> OpenFile(const OpenFileDialog& dialog) override {
    const QString filter = ToQString(dialog.filterName) + QStringLiteral(" (") +
                           ToQString(dialog.pattern).replace(QLatin1Char(';'), QLatin1Char(' ')) +
                           QStringLiteral(")");
    const QString chosen =
        QFileDialog::getOpenFileName(dialog.owner, ToQString(dialog.title), ToQString(dialog.initialFolder), filter);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdU16String();
  }

  void ShowHelp(const std::filesystem::path& helpFile, std::u16string_view) override {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(helpFile.string())));
  }
};

}  // namespace

std::unique_ptr<Prompter> CreateWidgetPrompter() { return std::make_unique<WidgetPrompter>(); }

}  // namespace zlv::console
