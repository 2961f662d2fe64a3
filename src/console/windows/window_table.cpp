/*
 * Describes the console's windows in one constant table and builds them from it.
 * ConsoleWindowTable walks the creation order and makes a ConsolePage for rows of kind kPage and a
 * ConsoleWindow for the others, storing each widget under its id. Pages become children of their
 * owner's client widget, while windows are separate top-levels tied to an owner by a transient
 * parent at most, so an owner has to be created before whatever hangs on it. Menu clicks, the
 * close box and dialog keys leave a ConsoleWindow through its onCommand and onClose callbacks,
 * which the window's user sets.
 */
#include "console/windows/window_table.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPalette>
#include <QWindow>

namespace zlv::console {
namespace {

// The menu resources of the windows that have one.
constexpr MenuItemEntry kMenu1004[] = {{9016, u"&Help"}, {9015, u"&Refresh"}};
// An item's id reaches the window's onCommand unchanged, so it has to agree with the id the
// handler tests: 9015 and 9016 in the menu above equal kSysInfoRefreshCommand and
// kSysInfoHelpCommand.
constexpr MenuItemEntry kMenu1006[] = {{3050, u"&Help"}, {3051, u"&Refresh"}};
constexpr MenuItemEntry kMenu1008[] = {{3056, u"&Refresh"}};
constexpr MenuItemEntry kMenu1019[] = {{3058, u"&Clear"}};
constexpr MenuItemEntry kMenu1021[] = {{4050, u"&Help"}, {4051, u"&Refresh"}};
constexpr MenuItemEntry kMenu1070[] = {{7581, u"&Help"}, {7582, u"&Refresh"}};
constexpr MenuItemEntry kMenu1071[] = {{7579, u"&Help"}};
constexpr MenuItemEntry kMenu1075[] = {{4066, u"&Help"}, {4067, u"&Refresh"}};
constexpr MenuItemEntry kMenuReport[] = {{1030, u"&Power Consumption Settings"}, {1015, u"&Help"}};

using enum WindowId;
using enum WindowKind;

// The rows must stand in the order of the WindowId values, because ClassEntryOf uses the id as an
// index into this array. A new window needs its row at the matching position and an entry in
// kCreationOrder.
constexpr WindowClassEntry kClasses[] = {
    {kMain, "ZLVConsoleMainWClass", u"Zelvane Console - Standard Edition", 510, 565, kMainWindow, kMain, -1, -1, true},
    {kSysInfo, "SysInfoWClass", u"System Information", 660, 505, kTopLevel, kMain, -1, -1, false, false, false,
     kMenu1004},
    {kPowerScheme, "AdvancedWClass", u"Power Scheme Settings", 565, 590, kTopLevel},
    {kSchemeBrightnessTab, "AdvDisBrtClass", u"Display Brt Tab", 532, 365, kPage, kPowerScheme, 13, 120},
    {kSchemePowerOptionsTab, "AdvPowOptClass", u"Pwr Opts Tab", 532, 365, kPage, kPowerScheme, 13, 120},
    {kSchemeProcessorTab, "AdvProSpdClass", u"Processor Speed Tab", 532, 365, kPage, kPowerScheme, 13, 120},
    {kAppSensorPolicy, "AdvAppCtrlClass", u"Application Sensor Policy Settings", 750, 520, kOwned, kPowerScheme, 15,
     80},
    {kAppRule, "AdvAppCtrlSetClass", u"Application Control Settings", 470, 485, kOwned, kAppSensorPolicy, -1, -1,
     false, false, false, kMenu1019},
    {kJobScheduler, "SchedulerMClass", u"Job Scheduler", 750, 550, kTopLevel, kMain, -1, -1, false, true, false,
     kMenu1071},
    {kJobSettings, "SchedulerJobClass", u"Job Settings", 750, 585, kOwned, kJobScheduler, -1, -1, false, true},
    {kJobActionsTab, "SchdJobTab1Class", u"Scheduler Job Tab1", 717, 236, kPage, kJobSettings, 13, 275},
    {kJobTasksTab, "SchdJobTab2Class", u"Scheduler Job Tab2", 717, 236, kPage, kJobSettings, 13, 275},
    {kSystemSecurity, "DeviceControlWClass", u"System Security Settings", 400, 490, kTopLevel, kMain, -1, -1, false,
     false, false, kMenu1070},
    {kCommunicationPorts, "ConfigWClass", u"Communication Ports", 340, 210, kTopLevel, kMain, -1, -1, false, false,
     false, kMenu1006},
    {kBattery, "BatteryWClass", u"Battery Information", 525, 345, kTopLevel, kMain, -1, -1, false, false, false,
     kMenu1008},
    {kSysInfoCpuTab, "SysInfoCPUClass", u"CPU Tab", 645, 380, kPage, kSysInfo, 5, 25},
    {kSysInfoPowerTab, "SysInfoPowerClass", u"Power Tab", 645, 380, kPage, kSysInfo, 5, 25},
    {kSysInfoOsTab, "SysInfoOSClass", u"OS Tab", 645, 380, kPage, kSysInfo, 5, 25},
    {kSysInfoNetworkTab, "SysInfoNetworkClass", u"Network Tab", 645, 380, kPage, kSysInfo, 5, 25},
    {kSysInfoDiskTab, "SysInfoDiskInfoClass", u"DiskInfo Tab", 645, 380, kPage, kSysInfo, 5, 25},
    {kSavingsReport, "EventGraphClass", u"Power Savings Report", 800, 570, kTopLevel, kMain, -1, -1, true, true,
     false, kMenuReport},
    {kReportValuesTab, "EveGraphTab0Class", u"Event Graph Tab0", 670, 497, kPage, kSavingsReport, 5, 24},
    {kReportDetailsTab, "EveGraphTab1Class", u"Event Graph Tab1", 670, 497, kPage, kSavingsReport, 5, 24},
    {kReportGraphTab, "EveGraphTab2Class", u"Event Graph Tab2", 670, 497, kPage, kSavingsReport, 5, 24, false, false,
     true},
    {kPowerConsumption, "EveGraphSettingsWClass", u"Power Consumption Settings", 500, 550, kTopLevel},
    {kUpdate, "CheckUpdateWClass", u"Zelvane Update", 580, 380, kTopLevel},
    {kProxy, "ProxySetWClass", u"Proxy Connection Settings", 400, 455, kTopLevel, kMain, -1, -1, false, false, false,
     kMenu1021},
    {kSnooze, "PSnoozeSetWClass", u"Snooze Settings", 480, 470, kTopLevel, kMain, -1, -1, false, false, false,
     kMenu1075},
};
// Checks the number of rows only; rows in the wrong order would still compile.
static_assert(std::size(kClasses) == kWindowCount);

// The order the windows are created in at start.
constexpr WindowId kCreationOrder[] = {
    kMain,          kSysInfo,          kPowerScheme,    kSchemeBrightnessTab, kSchemePowerOptionsTab,
    kSchemeProcessorTab, kAppSensorPolicy, kAppRule,     kJobScheduler,        kJobSettings,
    kJobActionsTab, kJobTasksTab,      kSystemSecurity, kCommunicationPorts,  kSnooze,
    kProxy,         kBattery,          kSysInfoCpuTab,  kSysInfoPowerTab,     kSysInfoOsTab,
    kSysInfoNetworkTab, kSysInfoDiskTab, kSavingsReport, kReportValuesTab,   kReportDetailsTab,
    kReportGraphTab, kPowerConsumption, kUpdate,
};
// This too compares only the count. An owner listed after its page or owned window would not exist
// yet when the constructor asks for it, and an id listed twice would leave another window out.
static_assert(std::size(kCreationOrder) == kWindowCount);

QString ToQString(std::u16string_view text) {
  // The size is passed along because a string view need not end in a zero.
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

Qt::WindowFlags FlagsOf(const WindowClassEntry& windowClass) {
  // CustomizeWindowHint drops the default title bar hints, so only the ones named here apply.
  // There is no maximize button, which fits windows of fixed size.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint;
  if (windowClass.minimizeBox) flags |= Qt::WindowMinimizeButtonHint;
  return flags;
}

}  // namespace

std::span<const WindowClassEntry> WindowClasses() { return kClasses; }

const WindowClassEntry& ClassEntryOf(WindowId id) { return kClasses[static_cast<std::size_t>(id)]; }

// The main window counts although its row lists no menu; its bar starts without items.
bool HasMenuBar(const WindowClassEntry& windowClass) { return windowClass.kind == kMainWindow || !windowClass.menu.empty(); }

// The table gives outer sizes for windows and plain sizes for pages. A 645 by 380 page is used
// whole, while the 660 by 505 System Information window loses a border on each side, the caption
// and, as it has a menu, the menu bar's height.
QSize ClientSize(const WindowClassEntry& windowClass) {
  if (windowClass.kind == kPage) return {windowClass.width, windowClass.height};
  const int menu = HasMenuBar(windowClass) ? kMenuBarHeight : 0;
  return {windowClass.width - 2 * kFrameBorder, windowClass.height - 2 * kFrameBorder - kCaptionHeight - menu};
}

ConsoleWindow::ConsoleWindow(const WindowClassEntry& windowClass) : QMainWindow(nullptr, FlagsOf(windowClass)), windowClass_(windowClass) {
  setObjectName(QString::fromLatin1(windowClass.className.data(), static_cast<qsizetype>(windowClass.className.size())));
  setWindowTitle(ToQString(windowClass.title));
  client_ = new QWidget(this);
  client_->setObjectName(QStringLiteral("client"));
  const QSize client = ClientSize(windowClass);
  client_->setFixedSize(client);
  setCentralWidget(client_);
  int menuHeight = 0;
  if (HasMenuBar(windowClass)) {
    QMenuBar* bar = menuBar();
    bar->setFixedHeight(kMenuBarHeight);
    menuHeight = kMenuBarHeight;
    for (const MenuItemEntry& item : windowClass.menu) {
      QAction* action = bar->addAction(ToQString(item.text));
      // The id is copied into the lambda. onCommand is looked up at the click, so it may be set
      // after construction.
      const int id = item.id;
      QObject::connect(action, &QAction::triggered, this, [this, id] {
        if (onCommand) onCommand(id);
      });
      menuActions_.emplace_back(id, action);
    }
  }
  // A widget's size leaves out the window frame but includes the menu bar, so the height that
  // ClientSize took off for the menu is added back.
  setFixedSize(client.width(), client.height() + menuHeight);
  if (windowClass.lightGrey) {
    QPalette palette = client_->palette();
    palette.setColor(QPalette::Window, QColor(250, 250, 250));
    client_->setPalette(palette);
    // A child widget paints its palette's window colour only when it fills its own background;
    // without this line the grey would not show.
    client_->setAutoFillBackground(true);
  }
  // A negative x means no fixed place. Of the owned windows, the sensor policy window moves to
  // (15, 80), while the job settings window, with -1, is left where the platform puts it.
  if (windowClass.x >= 0 && windowClass.kind == kOwned) move(windowClass.x, windowClass.y);
}

// Returns null for an id that is not in this window's menu, so callers have to check or know the
// table.
QAction* ConsoleWindow::MenuAction(int id) const {
  for (const auto& [itemId, action] : menuActions_)
    if (itemId == id) return action;
  return nullptr;
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  // The console's windows live until the console ends: the close box only
  // asks the window's owner what to do.
  event->ignore();
  // An assigned handler decides alone: one that does nothing, like the update window's, keeps the
  // window open. Hiding is only the default when no handler is set.
  if (onClose)
    onClose();
  else
    hide();
}

void ConsoleWindow::keyPressEvent(QKeyEvent* event) {
  // Keys the focused control did not take, as dialog-key handling treats them.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter clicks the focused button if it is enabled. With a disabled button or another kind
      // of control in focus, it is sent as command 1, and Escape is sent as command 2.
      if (auto* button = qobject_cast<QAbstractButton*>(focusWidget()); button != nullptr && button->isEnabled()) {
        button->click();
      } else if (onCommand) {
        onCommand(1);
      }
      event->accept();
      return;
    case Qt::Key_Escape:
      if (onCommand) onCommand(2);
      event->accept();
      return;
    default:
      QMainWindow::keyPressEvent(event);
  }
}

ConsolePage::ConsolePage(const WindowClassEntry& windowClass, QWidget* parent) : QWidget(parent), windowClass_(windowClass) {
  setObjectName(QString::fromLatin1(windowClass.className.data(), static_cast<qsizetype>(windowClass.className.size())));
  setWindowTitle(ToQString(windowClass.title));
  // The position counts from the corner of the owner's client area, since that widget is the
  // parent.
  setGeometry(windowClass.x, windowClass.y, windowClass.width, windowClass.height);
  setFixedSize(windowClass.width, windowClass.height);
  if (windowClass.lightGrey) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(250, 250, 250));
    setPalette(palette);
    setAutoFillBackground(true);
  }
}

ConsoleWindowTable::ConsoleWindowTable() {
  for (const WindowId id : kCreationOrder) {
    const WindowClassEntry& windowClass = ClassEntryOf(id);
    QWidget* widget = nullptr;
    if (windowClass.kind == kPage) {
      // Relies on the creation order: the owner must already be stored, and must not be a page
      // itself, or Window would give no client to attach to.
      widget = new ConsolePage(windowClass, Window(windowClass.owner)->client());
    } else {
      auto* window = new ConsoleWindow(windowClass);
      window->winId();  // its platform window, which stacking works on
      // The main window and the top-levels with their own task bar entry get no transient parent.
      // For the rest, windowHandle() is non-null on both sides only because winId() has been
      // called for this window and, earlier in the loop, for its owner.
      if (windowClass.kind == kOwned || (windowClass.kind == kTopLevel && !windowClass.inTaskBar)) {
        // Stacked over its owner (the main window for the plain top-levels)
        // without being its Qt child, so that disabling the one leaves the
        // other usable.
        window->windowHandle()->setTransientParent(Window(windowClass.owner)->windowHandle());
      }
      widget = window;
    }
    // An explicit hide also keeps a page hidden when its owner is shown; otherwise pages sharing
    // one place would appear together.
    widget->hide();
    widgets_[static_cast<std::size_t>(id)] = widget;
  }
}

// Owned windows are deleted here one by one, because a transient parent does not own them.
// Deleting the pages as well would free them twice.
ConsoleWindowTable::~ConsoleWindowTable() {
  // Pages go with their windows; the top-levels have no parent.
  for (const WindowClassEntry& windowClass : kClasses)
    if (windowClass.kind != kPage) delete widgets_[static_cast<std::size_t>(windowClass.id)];
}

ConsoleWindow* ConsoleWindowTable::Window(WindowId id) const {
  // The kind decides which class the constructor created, so testing it makes the cast valid. A
  // page's id gives null here, and a window's id gives null from Page.
  return ClassEntryOf(id).kind == kPage ? nullptr : static_cast<ConsoleWindow*>(Widget(id));
}

ConsolePage* ConsoleWindowTable::Page(WindowId id) const {
  return ClassEntryOf(id).kind == kPage ? static_cast<ConsolePage*>(Widget(id)) : nullptr;
}

}  // namespace zlv::console
