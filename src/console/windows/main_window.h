// The console's main window: the active scheme with its selector, the six
// quick power buttons, the power state (the wall socket on mains, the
// coloured battery gauge with its percentage on battery), the host line, the
// paused mark with "Resume", the savings list and the loading bar, all at
// fixed client coordinates; the pictures of the tray
// menu; the tray clicks; the close question and the end of the console.
//
// The view is updated on every change of the console's state (the shell's
// hooks call UpdateView); painting only draws what the last update decided.
// The commands that act on the agent's power state (the quick power actions,
// "Set", pause, resume, refresh) come in through MainWindowCommands and the
// shell's action registry.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QGroupBox>
#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/windows/console_shell.h"
#include "console/windows/exchange_gate.h"
#include "console/windows/main_window_look.h"

class QComboBox;
class QPainter;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// Control ids of the main window. The six quick power buttons run from
// kStandby to kLockScreen in one block; MainCommands (main_commands.h) takes
// the same ids.
namespace main_ids {
inline constexpr int kStandby = 8001;
inline constexpr int kHibernate = 8002;
inline constexpr int kShutdown = 8003;
inline constexpr int kRestart = 8004;
inline constexpr int kLogOff = 8005;
inline constexpr int kLockScreen = 8006;
inline constexpr int kChange = 8101;
inline constexpr int kExitToTrayButton = 8102;
inline constexpr int kSet = 8103;
inline constexpr int kResumeButton = 8105;
}  // namespace main_ids

inline constexpr std::u16string_view kCloseQuestionText =
    u"Zelvane will automatically close in 5 Seconds.\n\nDo you want to close Zelvane Console now?";
inline constexpr std::u16string_view kCloseQuestionCaption = u"Close Zelvane Console ?";
// The close question's time: unanswered, it ends the console.
inline constexpr std::chrono::milliseconds kCloseQuestionTime{5000};

// The savings list's colours: white text on green.
inline constexpr QColor kSavingsListBackground{64, 128, 32};
// The colour of texts painted on the main window's surface.
inline constexpr QColor kPaintedTextColour{5, 114, 5};

// ---------------------------------------------------------------------------
// Records

// What the main window needs besides the shell.
struct MainWindowContext {
  ConsoleShell* shell = nullptr;
  ExchangeLink* link = nullptr;      // the battery refreshes of the tray and the menus
  Prompter* prompter = nullptr;
  platform::Clock* clock = nullptr;  // the close question's time; the process's clock when null
  // The gate in front of `link`: the tray's battery refreshes wait while a
  // force question is open (none: they run at once).
  ExchangeGate* gate = nullptr;
};

// The commands behind the buttons that act on the agent (set by their owner;
// unset, a button does nothing but put the selector back to rest).
struct MainWindowCommands {
  std::function<void(int buttonId)> quickPower;  // 8001 to 8006
  std::function<void()> setScheme;               // "Set"
};

// ---------------------------------------------------------------------------
// Widgets

// The battery gauge: a sunken box on white filled from the left to its
// position with one solid colour, painted by hand so that the colour is
// exactly the one set, whatever the style or platform.
class BatteryGauge : public QWidget {
 public:
  explicit BatteryGauge(QWidget* parent);
  void SetBar(QColor colour, int position);  // position 0 to 100
  QColor colour() const { return colour_; }
  int position() const { return position_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_{237, 28, 36};
  int position_ = 0;
};

// The frame around the quick power buttons, with the buttons' labels painted
// on it. It stands in the "Quick Power Options" box, whose title takes the top
// of the frame's place: its border is drawn within the box's contents, so that
// it crosses neither the box's border nor its title.
class QuickPowerFrame : public QGroupBox {
 public:
  QuickPowerFrame(QWidget* parent, const QGroupBox& around);

  // Paints `text` with its top-left corner at `at`: in the window's text
  // colour while `button` is enabled, greyed as the button is otherwise.
  void AddLabel(std::u16string_view text, QPoint at, const QWidget& button);
  // Where the border is drawn, in this frame's coordinates.
  QRect BorderRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Label {
    QString text;
    QPoint at;
    const QWidget* button;
  };
  const QGroupBox& around_;
  std::vector<Label> labels_;
};

// ---------------------------------------------------------------------------
// The main window

class MainWindow : public QWidget {
 public:
  // Builds the controls into the main window's client area and takes the
  // shell's main-window and fill hooks, the window's close box, and the
  // registry items the window itself handles.
  explicit MainWindow(const MainWindowContext& context);

  MainWindowCommands commands;
  // The end of the console: stop the workers, remove the tray icon, end the
  // message loop. Run after the close question is answered "Yes" or timed out.
  std::function<void()> endConsole;

  // --- state --------------------------------------------------------------
  // Decides the look from the shell's flags and tables and updates the view.
  void UpdateView();
  const MainLook& look() const { return look_; }
  // Resting: selector disabled with the active scheme selected, "Change" shown.
  void ResetSchemeSelector();
  // Resting without selecting anything (after a refresh).
  void LockSchemeSelector();
  // The index of the last select-by-name in the selector; -1 when none matched.
  int selectedSchemeIndex() const { return selectedSchemeIndex_; }
  // The selector's text kept at "Change".
  const std::u16string& schemeAtChange() const { return schemeAtChange_; }
  // The name the selector shows now.
  std::u16string SelectedSchemeText() const;

  void ShowLoadProgress();
  void HideLoadProgress();

  // --- commands ------------------------------------------------------------
  // The close question; "Yes" or no answer in time ends the console.
  void CloseQuestion();
  // Asks the agent for the battery state; true when it answered.
  bool BatteryRefresh();
  // A left click on the tray icon.
  void OnTrayClick();
  // The tray menu opens (a right click on the tray icon).
  void OnTrayMenuShown();
  // Shows window `id` over the main window, which waits disabled.
  void OpenOver(WindowId id);

  // --- controls, for the commands and for tests -----------------------------
  QComboBox* schemeSelector() const { return schemeSelector_; }
  QLineEdit* hostLine() const { return hostLine_; }
  QLineEdit* batteryPercentage() const { return batteryPercentage_; }
  BatteryGauge* gauge() const { return gauge_; }
  QTreeWidget* savingsList() const { return savingsList_; }
  QToolButton* powerButton(int id) const;
  QPushButton* changeButton() const { return change_; }
  QPushButton* setButton() const { return set_; }
  QPushButton* exitButton() const { return exitToTray_; }
  QPushButton* resumeButton() const { return resume_; }
  QProgressBar* loadingBar() const { return loadingBar_; }
  QGroupBox* quickFrame() const { return quickFrame_; }
  QuickPowerFrame* innerFrame() const { return innerFrame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The power-state pictures on the window's surface: the wall socket on
  // mains, the gauge's scale on battery, each with its label.
  void PaintAcPowerImage(QPainter& painter);
  void PaintBatteryGauge(QPainter& painter);
  void BuildControls();
  void TakeShellHooks();
  void TakeActions();
  void EnableControls(unsigned controls, bool enabled);
  void FillSavingsList(const SavingsTillDateTable& savings);
  void SelectActiveScheme(std::u16string_view active);
  void FillSchemeSelector();
  void ChangeScheme();
  void Restore();
  void BatteryInfo();
  // Runs `work` now, or when the gate's hold ends.
  void WhenFree(std::function<void()> work);

  MainWindowContext context_;
  ConsoleShell& shell_;
  platform::Clock& clock_;
  MainLook look_;
  bool percentageShown_ = false;
  bool closeQuestionOpen_ = false;
  int selectedSchemeIndex_ = -1;
  std::u16string schemeAtChange_;
  std::vector<std::u16string> selectorNames_;

  QTreeWidget* savingsList_ = nullptr;
  QGroupBox* schemeFrame_ = nullptr;
  QComboBox* schemeSelector_ = nullptr;
  QLineEdit* hostLine_ = nullptr;
  QLineEdit* batteryPercentage_ = nullptr;
  QGroupBox* quickFrame_ = nullptr;
  QuickPowerFrame* innerFrame_ = nullptr;
  std::array<QToolButton*, 6> powerButtons_{};  // by id 8001 to 8006
  QPushButton* change_ = nullptr;
  QPushButton* exitToTray_ = nullptr;
  QPushButton* set_ = nullptr;
  QPushButton* resume_ = nullptr;
  BatteryGauge* gauge_ = nullptr;
  QProgressBar* loadingBar_ = nullptr;
};

}  // namespace zlv::console
