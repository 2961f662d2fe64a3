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
constexpr MenuItemSpec kMenu1004[] = {{9016, u"&Help"}, {9015, u"&Refresh"}};
constexpr MenuItemSpec kMenu1006[] = {{3050, u"&Help"}, {3051, u"&Refresh"}};
constexpr MenuItemSpec kMenu1008[] = {{3056, u"&Refresh"}};
constexpr MenuItemSpec kMenu1019[] = {{3058, u"&Clear"}};
constexpr MenuItemSpec kMenu1021[] = {{4050, u"&Help"}, {4051, u"&Refresh"}};
constexpr MenuItemSpec kMenu1070[] = {{7581, u"&Help"}, {7582, u"&Refresh"}};
constexpr MenuItemSpec kMenu1071[] = {{7579, u"&Help"}};
constexpr MenuItemSpec kMenu1075[] = {{4066, u"&Help"}, {4067, u"&Refresh"}};
constexpr MenuItemSpec kMenuReport[] = {{1030, u"&Power Consumption Settings"}, {1015, u"&Help"}};

using enum WindowId;
using enum WindowKind;

constexpr WindowClassSpec kClasses[] = {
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
    {kPowerConsumption, "EveGraphSettingsWClass", u"Power Consumption Settings", 500, 550, kOwned, kSavingsReport},
    {kUpdate, "CheckUpdateWClass", u"Zelvane Update", 580, 380, kTopLevel},
    {kProxy, "ProxySetWClass", u"Proxy Connection Settings", 400, 455, kTopLevel, kMain, -1, -1, false, false, false,
     kMenu1021},
    {kSnooze, "PSnoozeSetWClass", u"Snooze Settings", 480, 470, kTopLevel, kMain, -1, -1, false, false, false,
     kMenu1075},
};
static_assert(std::size(kClasses) == kWindowCount);

constexpr WindowId kCreationOrder[] = {
    kMain,          kSysInfo,          kPowerScheme,    kSchemeBrightnessTab, kSchemePowerOptionsTab,
    kSchemeProcessorTab, kAppSensorPolicy, kAppRule,     kJobScheduler,        kJobSettings,
    kJobActionsTab, kJobTasksTab,      kSystemSecurity, kCommunicationPorts,  kSnooze,
    kProxy,         kBattery,          kSysInfoCpuTab,  kSysInfoPowerTab,     kSysInfoOsTab,
    kSysInfoNetworkTab, kSysInfoDiskTab, kSavingsReport, kReportValuesTab,   kReportDetailsTab,
    kReportGraphTab, kPowerConsumption, kUpdate,
};
static_assert(std::size(kCreationOrder) == kWindowCount);

QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

Qt::WindowFlags FlagsOf(const WindowClassSpec& spec) {
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint;
  if (spec.minimizeBox) flags |= Qt::WindowMinimizeButtonHint;
  return flags;
}

}  // namespace

std::span<const WindowClassSpec> WindowClasses() { return kClasses; }

const WindowClassSpec& SpecOf(WindowId id) { return kClasses[static_cast<std::size_t>(id)]; }

std::span<const WindowId> CreationOrder() { return kCreationOrder; }

bool HasMenuBar(const WindowClassSpec& spec) { return spec.kind == kMainWindow || !spec.menu.empty(); }

QSize ClientSize(const WindowClassSpec& spec) {
  if (spec.kind == kPage) return {spec.width, spec.height};
  const int menu = HasMenuBar(spec) ? kMenuBarHeight : 0;
  return {spec.width - 2 * kFrameBorder, spec.height - 2 * kFrameBorder - kCaptionHeight - menu};
}

ConsoleWindow::ConsoleWindow(const WindowClassSpec& spec) : QMainWindow(nullptr, FlagsOf(spec)), spec_(spec) {
  setObjectName(QString::fromLatin1(spec.className.data(), static_cast<qsizetype>(spec.className.size())));
  setWindowTitle(ToQString(spec.title));
  client_ = new QWidget(this);
  client_->setObjectName(QStringLiteral("client"));
  const QSize client = ClientSize(spec);
  client_->setFixedSize(client);
  setCentralWidget(client_);
  int menuHeight = 0;
  if (HasMenuBar(spec)) {
    QMenuBar* bar = menuBar();
    bar->setFixedHeight(kMenuBarHeight);
    menuHeight = kMenuBarHeight;
    for (const MenuItemSpec& item : spec.menu) {
      QAction* action = bar->addAction(ToQString(item.text));
      const int id = item.id;
      QObject::connect(action, &QAction::triggered, this, [this, id] {
        if (onCommand) onCommand(id);
      });
      menuActions_.emplace_back(id, action);
    }
  }
  setFixedSize(client.width(), client.height() + menuHeight);
  if (spec.lightGrey) {
    QPalette palette = client_->palette();
    palette.setColor(QPalette::Window, QColor(250, 250, 250));
    client_->setPalette(palette);
    client_->setAutoFillBackground(true);
  }
  if (spec.x >= 0 && spec.kind == kOwned) move(spec.x, spec.y);
}

QAction* ConsoleWindow::MenuAction(int id) const {
  for (const auto& [itemId, action] : menuActions_)
    if (itemId == id) return action;
  return nullptr;
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  // The console's windows live until the console ends: the close box only
  // asks the window's owner what to do.
  event->ignore();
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

ConsolePage::ConsolePage(const WindowClassSpec& spec, QWidget* parent) : QWidget(parent), spec_(spec) {
  setObjectName(QString::fromLatin1(spec.className.data(), static_cast<qsizetype>(spec.className.size())));
  setWindowTitle(ToQString(spec.title));
  setGeometry(spec.x, spec.y, spec.width, spec.height);
  setFixedSize(spec.width, spec.height);
  if (spec.lightGrey) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(250, 250, 250));
    setPalette(palette);
    setAutoFillBackground(true);
  }
}

ConsoleWindowTable::ConsoleWindowTable() {
  for (const WindowId id : kCreationOrder) {
    const WindowClassSpec& spec = SpecOf(id);
    QWidget* widget = nullptr;
    if (spec.kind == kPage) {
      widget = new ConsolePage(spec, Window(spec.owner)->client());
    } else {
      auto* window = new ConsoleWindow(spec);
      window->winId();  // its platform window, which stacking works on
      if (spec.kind == kOwned || (spec.kind == kTopLevel && !spec.inTaskBar)) {
        // Stacked over its owner (the main window for the plain top-levels)
        // without being its Qt child, so that disabling the one leaves the
        // other usable.
        window->windowHandle()->setTransientParent(Window(spec.owner)->windowHandle());
      }
      widget = window;
    }
    widget->hide();
    widgets_[static_cast<std::size_t>(id)] = widget;
  }
}

ConsoleWindowTable::~ConsoleWindowTable() {
  // Pages go with their windows; the top-levels have no parent.
  for (const WindowClassSpec& spec : kClasses)
    if (spec.kind != kPage) delete widgets_[static_cast<std::size_t>(spec.id)];
}

ConsoleWindow* ConsoleWindowTable::Window(WindowId id) const {
  return SpecOf(id).kind == kPage ? nullptr : static_cast<ConsoleWindow*>(Widget(id));
}

ConsolePage* ConsoleWindowTable::Page(WindowId id) const {
  return SpecOf(id).kind == kPage ? static_cast<ConsolePage*>(Widget(id)) : nullptr;
}

}  // namespace zlv::console
