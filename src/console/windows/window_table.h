// Every window and page of the console: what it is (class name, title, size,
// kind, owner, menu), created once at start and kept until the console ends.
//
// Sizes in the table are outer frames (the window with its frame); the
// controls of a window sit at client coordinates in its client widget, so the
// frame allowance below is decided once and the client size follows from it.
// Windows are top-levels without a Qt parent (disabling a Qt parent would
// disable its child windows too); an owner is only a transient parent for
// stacking. Pages are children of their window's client widget.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <span>
#include <string_view>

#include <QMainWindow>
#include <QSize>
#include <QWidget>

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// The frame allowance: a fixed dialog frame of 3 pixels on each side, a
// caption of 19 pixels and a single-line menu bar of 20 pixels, the classic
// metrics the table's outer sizes were made for.
inline constexpr int kFrameBorder = 3;
inline constexpr int kCaptionHeight = 19;
inline constexpr int kMenuBarHeight = 20;

// ---------------------------------------------------------------------------
// Records

enum class WindowId : int {
  kMain,
  kSysInfo,
  kPowerScheme,
  kSchemeBrightnessTab,
  kSchemePowerOptionsTab,
  kSchemeProcessorTab,
  kAppSensorPolicy,
  kAppRule,
  kJobScheduler,
  kJobSettings,
  kJobActionsTab,
  kJobTasksTab,
  kSystemSecurity,
  kCommunicationPorts,
  kBattery,
  kSysInfoCpuTab,
  kSysInfoPowerTab,
  kSysInfoOsTab,
  kSysInfoNetworkTab,
  kSysInfoDiskTab,
  kSavingsReport,
  kReportValuesTab,
  kReportDetailsTab,
  kReportGraphTab,
  kPowerConsumption,
  kUpdate,
  kProxy,
  kSnooze,
};
inline constexpr std::size_t kWindowCount = 28;

enum class WindowKind {
  kMainWindow,  // the main window: minimise box, its own menu bar
  kTopLevel,  // a top-level window, stacked over the main window
  kOwned,     // a top-level window stacked over its owner
  kPage,      // a child of its owner's client widget
};

struct MenuItemEntry {
  int id;
  std::u16string_view text;
};

struct WindowClassEntry {
  WindowId id;
  std::string_view className;
  std::u16string_view title;
  int width;   // outer frame for windows, the widget itself for pages
  int height;
  WindowKind kind;
  WindowId owner = WindowId::kMain;  // the owner (kOwned) or the parent window (kPage)
  int x = -1;                        // a page's place in its parent's client area, or an
  int y = -1;                        // owned window's place on the screen; -1: the system's choice
  bool minimizeBox = false;
  bool inTaskBar = false;
  bool lightGrey = false;  // background red, green and blue 250 instead of the button face
  std::span<const MenuItemEntry> menu = {};
};

// The 28 classes in the order of registration.
std::span<const WindowClassEntry> WindowClasses();
const WindowClassEntry& ClassEntryOf(WindowId id);

// The client size of a window of the table: the outer size less the frame
// allowance (and the menu bar when it has one). A page's client is its size.
QSize ClientSize(const WindowClassEntry& windowClass);
// Whether the window carries a menu bar (a menu resource, or the main window's).
bool HasMenuBar(const WindowClassEntry& windowClass);

// ---------------------------------------------------------------------------
// Windows

// A top-level window of the table: a fixed-size frame whose client widget
// holds the controls at client coordinates, with the menu bar of its class.
// Enter clicks the focused button or sends command 1 (IDOK) to `onCommand`;
// Esc sends command 2 (IDCANCEL), as the console's windows take dialog keys.
class ConsoleWindow : public QMainWindow {
 public:
  explicit ConsoleWindow(const WindowClassEntry& windowClass);

  const WindowClassEntry& windowClass() const { return windowClass_; }
  // The client area: controls are placed here at client coordinates.
  QWidget* client() const { return client_; }
  // The menu item `id` of the window's menu bar; null when it has none (tests).
  QAction* MenuAction(int id) const;

  // The close box (WM_CLOSE). Unset: the window hides.
  std::function<void()> onClose;
  // Menu items and dialog keys, by command id. Unset: nothing happens.
  std::function<void(int command)> onCommand;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  const WindowClassEntry& windowClass_;
  QWidget* client_ = nullptr;
  std::vector<std::pair<int, QAction*>> menuActions_;
};

// A page: a child widget of fixed size at its place in the parent's client area.
class ConsolePage : public QWidget {
 public:
  ConsolePage(const WindowClassEntry& windowClass, QWidget* parent);
  const WindowClassEntry& windowClass() const { return windowClass_; }

 private:
  const WindowClassEntry& windowClass_;
};

// The handles of every console window and page, created once.
class ConsoleWindowTable {
 public:
  // Creates every window in the creation order, hidden.
  ConsoleWindowTable();
  ~ConsoleWindowTable();
  ConsoleWindowTable(const ConsoleWindowTable&) = delete;
  ConsoleWindowTable& operator=(const ConsoleWindowTable&) = delete;

  QWidget* Widget(WindowId id) const { return widgets_[static_cast<std::size_t>(id)]; }
  // The top-level window `id`; null for a page.
  ConsoleWindow* Window(WindowId id) const;
  ConsolePage* Page(WindowId id) const;
  ConsoleWindow* Main() const { return Window(WindowId::kMain); }

 private:
  std::array<QWidget*, kWindowCount> widgets_{};
};

}  // namespace zlv::console
