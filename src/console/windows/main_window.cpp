/*
 * Builds the main window's view and keeps it in step with the shell. The constructor creates the
 * widgets, then puts its functions into the shell's hooks and menu actions, and ends with a first
 * UpdateView. UpdateView derives look_ from the shell's connection and tables, sets the widgets by
 * it and schedules a repaint, in which paintEvent draws the pictures look_ asks for; code that
 * changes that state has to call it afterwards. The scheme selector is either locked with "Change"
 * showing or open with "Set" showing. Battery data is fetched again on tray use and power events.
 */
#include "console/windows/main_window.h"

#include <algorithm>

#include <QComboBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <qdrawutil.h>

#include "common/install_path.h"
#include "console/client/name_choice.h"
#include "console/client/request_builders.h"
#include "console/windows/console_font.h"
#include "console/windows/timed_box.h"
#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using namespace action_ids;

// Passes the length along because a view need not end with a null character. The result is a copy
// and does not depend on the view.
QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Arial of height 15: weight 300 for the controls, 400 for painted texts.
constexpr int kFontHeight = 15;
constexpr int kControlWeight = 300;
constexpr int kPaintedWeight = 400;

// The savings list's columns keep their widths (210 and 120 pixels); its font
// steps down from the controls' until each row label fits its column whole.
constexpr int kSavingsFirstColumnWidth = 210;
// 210 + 120 = 330, the width BuildControls gives the list. Change the three numbers together,
// since the horizontal scroll bar is switched off.
constexpr int kSavingsValueColumnWidth = 120;

// The pictures of the main window's surface: id, place, size.
struct PicturePlace {
  // The id is the one ConsoleIcon takes; the place is in the coordinates of the main view.
  int id;
  int x, y, width, height;
};
constexpr PicturePlace kPausedMark{1011, 19, 5, 69, 20};
constexpr PicturePlace kLogo{1010, 20, 35, 65, 65};
constexpr PicturePlace kBanner{1059, 0, 420, 510, 100};
constexpr PicturePlace kWallSocket{1054, 273, 126, 147, 70};
constexpr PicturePlace kWallSocketLabel{1055, 435, 170, 41, 12};
// Covers x 35 to 430 and y 126 to 186, which leaves a margin around the gauge widget at 50, 140
// with its 346 by 23 pixels.
constexpr PicturePlace kScale{1053, 35, 126, 395, 60};
// Has the same rectangle as kWallSocketLabel. paintEvent draws this one later, so it lies on top
// when both are wanted.
constexpr PicturePlace kScaleLabel{1056, 435, 170, 41, 12};

// The quick power buttons: id, text, picture, place (41 by 41), and the
// label painted under each on the inner frame (its top-left corner there).
struct PowerButtonPlace {
  // Two coordinate systems meet here: x is measured in the main view, labelX inside innerFrame_,
  // which starts at x 20. Lock Screen's button stands at 42 and its label at 20 + 9 = 29.
  int id;
  std::u16string_view text;
  int picture;
  int x;
  std::u16string_view label;
  int labelX;
};
constexpr int kPowerButtonY = 245;
constexpr int kPowerButtonSize = 41;
// Inside the frame, which starts at y 225, so the labels begin at 290, four pixels below the
// buttons' lower edge at 245 + 41 = 286.
constexpr int kButtonLabelY = 65;
// The order of creation is also Qt's default Tab order. It does not affect lookup, because
// powerButtons_ is indexed by id.
constexpr PowerButtonPlace kPowerButtons[] = {
    // In the order of creation.
    {main_ids::kLockScreen, u"Lock Screen", 9206, 42, u"Lock Screen", 9},
    {main_ids::kLogOff, u"LogOff", 9205, 118, u"Log Off", 99},
    {main_ids::kStandby, u"Standby", 9201, 195, u"Standby", 173},
    {main_ids::kHibernate, u"Hibernate", 9202, 270, u"Hibernate", 244},
    {main_ids::kShutdown, u"Shutdown", 9203, 346, u"Shutdown", 319},
    {main_ids::kRestart, u"Restart", 9204, 422, u"Restart", 403},
};

// The menu items that the connected look enables on every update. The tray's
// " Zelvane" is grayed while the console starts and nothing else enables it:
// it comes back with the first connection and stays (it only restores the
// window).
constexpr int kConnectedItems[] = {kSavingsReport, kSystemSecurity, kJobScheduler, kSnooze, kUpdate, kTrayZelvane};

// The tray menu's pictures.
constexpr std::pair<int, int> kTrayPictures[] = {{kTrayClose, 1030}, {kTrayZelvane, 1027}, {kResume, 1029},
                                                 {kTrayHelp, 1031},  {kTrayAbout, 1032},   {kWebSite, 1033}};
// Apart from the table because the Pause entry is a submenu: TakeActions finds it by its menu and
// not by an action id.
constexpr int kTrayPausePicture = 1028;

// Relative to the installation directory; InstallFile makes the full path when help is opened.
constexpr std::u16string_view kHelpFile = u"docs\\help\\Zelvane_Help_SE.chm";
constexpr std::u16string_view kHelpTopic = u"Main Window.htm";

// A picture of the console's resource at its size.
QPixmap Picture(const PicturePlace& place) {
  return ConsoleIcon(place.id).pixmap(QSize(place.width, place.height));
}

void Draw(QPainter& painter, const PicturePlace& place) {
  // The size is given again when drawing, because QIcon may return a pixmap smaller than asked
  // for; it is then stretched to the place.
  painter.drawPixmap(place.x, place.y, place.width, place.height, Picture(place));
}

// A text whose top-left corner stands at `at`.
void DrawTextAt(QPainter& painter, QPoint at, const QString& label) {
  // Measured with the painter's current font, so the font must be set before the call. The two
  // extra pixels are slack for glyphs that reach past their advance width.
  const QRect box(at, QSize(painter.fontMetrics().horizontalAdvance(label) + 2, painter.fontMetrics().height()));
  painter.drawText(box, Qt::AlignLeft | Qt::AlignTop, label);
}

// A read-only line without a frame on the window's colour, as the main
// window's status fields look.
QLineEdit* StatusField(QWidget* parent, QRect geometry, Qt::Alignment alignment) {
  auto* field = new QLineEdit(parent);
  field->setGeometry(geometry);
  field->setReadOnly(true);
  field->setFrame(false);
  field->setAlignment(alignment);
  // Keeps the field out of the Tab order, as it only displays text.
  field->setFocusPolicy(Qt::NoFocus);
  field->setTextMargins(0, 0, 0, 0);
  field->setContentsMargins(0, 0, 0, 0);
  QPalette palette = field->palette();
  // A line edit fills itself with the Base colour; taking the Window colour makes it blend into
  // the surface.
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  field->setPalette(palette);
  return field;
}

// The savings list's font: `font`, smaller where a row label would be cut
// short in the first column (the item's text margins on both sides count).
QFont SavingsListFont(const QTreeWidget& list, QFont font) {
  // With a style margin of 2 this gives 2 * (2 + 1) = 6, so a label has 204 of the column's 210
  // pixels.
  const int margins = 2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
  // The font found for one label is the starting point for the next, so the whole list shares one
  // font.
  for (std::u16string_view label : kSavingsRowLabels)
    font = FontToFit(font, ToQString(label), kSavingsFirstColumnWidth - margins);
  return font;
}

}  // namespace

// ---------------------------------------------------------------------------
// Battery gauge

BatteryGauge::BatteryGauge(QWidget* parent) : QWidget(parent) {}

// The clamp matters to paintEvent, which uses the position as a percentage: 130 becomes 100 and
// cannot draw past the frame.
void BatteryGauge::SetBar(QColor colour, int position) {
  colour_ = colour;
  position_ = std::clamp(position, 0, 100);
  update();
}

void BatteryGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect box = rect();
  painter.fillRect(box, Qt::white);
  // A sunken edge: dark above and left, light below and right.
  painter.setPen(QColor(128, 128, 128));
  painter.drawLine(box.topLeft(), box.topRight());
  painter.drawLine(box.topLeft(), box.bottomLeft());
  painter.setPen(QColor(224, 224, 224));
  painter.drawLine(box.bottomLeft(), box.bottomRight());
  painter.drawLine(box.topRight(), box.bottomRight());
  // Two pixels on each side keep the bar off the edge lines. At 346 by 23 this leaves 342 by 19,
  // and position 50 fills 342 * 50 / 100 = 171 pixels.
  const QRect inside = box.adjusted(2, 2, -2, -2);
  const int filled = inside.width() * position_ / 100;
  if (filled > 0) painter.fillRect(QRect(inside.left(), inside.top(), filled, inside.height()), colour_);
}

// ---------------------------------------------------------------------------
// Quick power frame

QuickPowerFrame::QuickPowerFrame(QWidget* parent, const QGroupBox& around) : QGroupBox(parent), around_(around) {}

// Keeps a pointer to the button without owning it: the button must exist as long as this frame can
// be painted.
void QuickPowerFrame::AddLabel(std::u16string_view text, QPoint at, const QWidget& button) {
  labels_.push_back({ToQString(text), at, &button});
  update();
}

QRect QuickPowerFrame::BorderRect() const {
  // The box keeps its contents margins in step with its style and font.
  return rect().intersected(around_.contentsRect().translated(around_.pos() - pos()));
}

// Replaces the group box's own painting and does not call it, so no title or style frame appears.
void QuickPowerFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // An etched line drawn exactly on the border's place: a style's own group
  // box frame would start below the place, by an offset of that style's.
  qDrawShadeRect(&painter, BorderRect(), palette(), true, 1);
  painter.setFont(ArialFont(kFontHeight, kPaintedWeight));
  const QColor greyed = palette().color(QPalette::Disabled, QPalette::WindowText);
  for (const Label& label : labels_) {
    // The colour is read from the button at paint time. The frame is not told when a button
    // changes, which is why EnableControls asks it to repaint.
    painter.setPen(label.button->isEnabled() ? kPaintedTextColour : greyed);
    DrawTextAt(painter, label.at, label.text);
  }
}

// ---------------------------------------------------------------------------
// Creation

MainWindow::MainWindow(const MainWindowContext& context)
    : QWidget(context.shell->windows().Main()->client()),
      context_(context),
      shell_(*context.shell),
      clock_(context.clock != nullptr ? *context.clock : platform::SystemClock()) {
  setObjectName(QStringLiteral("mainWindowView"));
  setGeometry(QRect(QPoint(0, 0), parentWidget()->size()));
  // Has to run first: the hooks, the actions and UpdateView use the widgets through plain pointers
  // without testing them.
  BuildControls();
  TakeShellHooks();
  TakeActions();
  UpdateView();
}

// The widgets are children of this view, so Qt deletes them with it. Places are fixed pixels;
// nothing here follows a change of size.
void MainWindow::BuildControls() {
  const QFont controlFont = ArialFont(kFontHeight, kControlWeight);

  savingsList_ = new QTreeWidget(this);
  savingsList_->setObjectName(QStringLiteral("Main List01"));
  savingsList_->setGeometry(160, 325, 330, 140);
  savingsList_->setFont(SavingsListFont(*savingsList_, controlFont));
  savingsList_->setColumnCount(2);
  savingsList_->setHeaderLabels({QStringLiteral("Estimated (Till date), Power Details"), QStringLiteral("Value")});
  savingsList_->setColumnWidth(0, kSavingsFirstColumnWidth);
  savingsList_->setColumnWidth(1, kSavingsValueColumnWidth);
  savingsList_->setRootIsDecorated(false);
  savingsList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  savingsList_->setFrameShape(QFrame::Box);
  // Qt stretches the last column by default, which would override its 120 pixels.
  savingsList_->header()->setStretchLastSection(false);
  // The two columns fill the list's width: no scroll bar below them.
  savingsList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  {
    QPalette palette = savingsList_->palette();
    palette.setColor(QPalette::Base, kSavingsListBackground);
    palette.setColor(QPalette::AlternateBase, kSavingsListBackground);
    palette.setColor(QPalette::Text, Qt::white);
    savingsList_->setPalette(palette);
  }

  schemeFrame_ = new QGroupBox(QStringLiteral("Current Active Power Scheme"), this);
  schemeFrame_->setGeometry(105, 30, 385, 70);
  schemeFrame_->setFont(controlFont);

  schemeSelector_ = new QComboBox(this);
  // The drop-down's list shows the height of the Windows list (150 pixels).
  schemeSelector_->setGeometry(120, 60, 245, 22);
  schemeSelector_->setFont(controlFont);
  schemeSelector_->setMaxVisibleItems(8);
  // Starts locked; ChangeScheme is what opens it.
  schemeSelector_->setEnabled(false);

  hostLine_ = StatusField(this, QRect(15, 195, 475, 16), Qt::AlignLeft | Qt::AlignTop);
  hostLine_->setFont(controlFont);
  batteryPercentage_ = StatusField(this, QRect(220, 108, 50, 16), Qt::AlignHCenter | Qt::AlignTop);
  batteryPercentage_->setFont(controlFont);

  quickFrame_ = new QGroupBox(QStringLiteral("Quick Power Options"), this);
  quickFrame_->setGeometry(15, 220, 475, 95);
  quickFrame_->setFont(controlFont);
  // Made after quickFrame_, whose contents area it reads, and before the buttons: later siblings
  // lie on top in Qt, so the buttons stay visible and clickable over the frame.
  innerFrame_ = new QuickPowerFrame(this, *quickFrame_);
  innerFrame_->setGeometry(20, 225, 465, 85);

  for (const PowerButtonPlace& place : kPowerButtons) {
    auto* button = new QToolButton(this);
    button->setObjectName(ToQString(place.text));
    button->setToolTip(ToQString(place.text));
    button->setAccessibleName(ToQString(place.text));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(ConsoleIcon(place.picture));
    button->setIconSize(QSize(32, 32));
    button->setGeometry(place.x, kPowerButtonY, kPowerButtonSize, kPowerButtonSize);
    // Copied because the click handler runs long after the loop has ended.
    const int id = place.id;
    connect(button, &QToolButton::clicked, this, [this, id] {
      if (commands.quickPower)
        commands.quickPower(id);
      else
        ResetSchemeSelector();
    });
    // The slot comes from the id, not from the loop: ids run from 8001 for kStandby to 8006 for
    // kLockScreen, so Lock Screen, made first, goes into slot 5.
    powerButtons_[static_cast<std::size_t>(id - main_ids::kStandby)] = button;
    innerFrame_->AddLabel(place.label, QPoint(place.labelX, kButtonLabelY), *button);
  }

  auto textButton = [&](const QString& text, QRect geometry) {
    auto* button = new QPushButton(text, this);
    button->setGeometry(geometry);
    button->setFont(controlFont);
    return button;
  };
  change_ = textButton(QStringLiteral("Change"), QRect(380, 60, 95, 25));
  change_->setDefault(true);
  exitToTray_ = textButton(QStringLiteral("Exit to Tray"), QRect(390, 4, 100, 22));
  exitToTray_->setDefault(true);
  // Shares its place with "Change". The two are swapped by ChangeScheme and the selector's reset
  // and lock, so one of them shows at a time.
  set_ = textButton(QStringLiteral("Set"), QRect(380, 60, 95, 25));
  resume_ = textButton(QStringLiteral("Resume"), QRect(105, 4, 95, 22));
  resume_->setIcon(ConsoleIcon(9207));
  resume_->setIconSize(QSize(14, 14));
  resume_->hide();
  set_->hide();
  connect(change_, &QPushButton::clicked, this, [this] { ChangeScheme(); });
  connect(set_, &QPushButton::clicked, this, [this] {
    if (commands.setScheme)
      commands.setScheme();
    else
      ResetSchemeSelector();
  });
  connect(exitToTray_, &QPushButton::clicked, this, [this] { shell_.actions().Trigger(kExitToTray); });
  // Goes through the registry, so the button does what the menu item does, including the wait for
  // the gate that MainCommands puts in front of Resume.
  connect(resume_, &QPushButton::clicked, this, [this] { shell_.actions().Trigger(kResume); });

  gauge_ = new BatteryGauge(this);
  gauge_->setObjectName(QStringLiteral("batteryGauge"));
  gauge_->setGeometry(50, 140, 346, 23);
  gauge_->hide();
  batteryPercentage_->hide();

  loadingBar_ = new QProgressBar(this);
  loadingBar_->setGeometry(40, 230, 425, 20);
  loadingBar_->setRange(0, 100);
  loadingBar_->setTextVisible(false);
  loadingBar_->hide();

  change_->setFocus();
}

// Each function stored here captures this view, so the shell must not call them once the view is
// gone.
void MainWindow::TakeShellHooks() {
  MainWindowHooks& main = shell_.main;
  main.showLoadProgress = [this] { ShowLoadProgress(); };
  main.hideLoadProgress = [this] { HideLoadProgress(); };
  main.setProgress = [this](int position) { loadingBar_->setValue(position); };
  main.enableControls = [this](unsigned controls, bool enabled) { EnableControls(controls, enabled); };
  main.clearSavingsList = [this] { savingsList_->clear(); };
  // The gauge follows the power-state rules of the next update.
  main.showBatteryGauge = [this](bool) { UpdateView(); };
  main.repaint = [this] { UpdateView(); };
  main.resetSchemeSelector = [this] { ResetSchemeSelector(); };
  main.lockSchemeSelector = [this] { LockSchemeSelector(); };
  // A failed refresh after a power event changes nothing and shows nothing.
  main.powerSourceChanged = [this] { WhenFree([this] { BatteryRefresh(); }); };
  shell_.fill.savingsList = [this](const SavingsTillDateTable& savings) { FillSavingsList(savings); };
  shell_.fill.selectActiveScheme = [this](std::u16string_view active) { SelectActiveScheme(active); };
}

void MainWindow::TakeActions() {
  ActionRegistry& actions = shell_.actions();
  // Action may give null for an id that has no item in the tray menu; such a picture is skipped.
  for (const auto& [id, picture] : kTrayPictures)
    if (QAction* action = actions.Action(id, MenuPlace::kTray)) action->setIcon(ConsoleIcon(picture));
  if (QMenu* tray = shell_.trayMenu()) {
    for (QAction* item : tray->actions())
      if (item->menu() != nullptr) item->setIcon(ConsoleIcon(kTrayPausePicture));
    connect(tray, &QMenu::aboutToShow, this, [this] { WhenFree([this] { OnTrayMenuShown(); }); });
  }
  if (QSystemTrayIcon* icon = shell_.tray().icon()) {
    connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Reacts to a plain click alone; other activations, such as a double click or the request
      // for the context menu, are ignored here.
      if (reason == QSystemTrayIcon::Trigger) WhenFree([this] { OnTrayClick(); });
    });
  }

  actions.OnTriggered(kTrayClose, [this] { CloseQuestion(); });
  actions.OnTriggered(kClose, [this] { CloseQuestion(); });
  // The window's own close goes the same way as the two Close items, so the user is asked in each
  // case.
  shell_.windows().Main()->onClose = [this] { CloseQuestion(); };
  // Hides the window and leaves the console running. The reset drops a scheme change that was
  // begun but not set.
  actions.OnTriggered(kExitToTray, [this] {
    shell_.windows().Main()->hide();
    ResetSchemeSelector();
  });
  const auto help = [this] {
    context_.prompter->ShowHelp(InstallFile(platform::Utf16ToUtf8(kHelpFile)), kHelpTopic);
    if (shell_.connection().connected) ResetSchemeSelector();
  };
  actions.OnTriggered(kTrayHelp, help);
  actions.OnTriggered(kHelp, help);
  actions.OnTriggered(kTrayZelvane, [this] {
    WhenFree([this] {
      Restore();
      // Battery data is not asked for while paused or without a connection. The result is ignored,
      // so a failure here opens no box, unlike a click on the tray icon.
      if (shell_.connection().connected && shell_.connection().resumed) BatteryRefresh();
      ResetSchemeSelector();
    });
  });
  actions.OnTriggered(kSystemInfo, [this] {
    // The page is reset before the window appears, so the user does not see the page of the last
    // visit.
    if (shell_.reset.sysInfoFirstPage) shell_.reset.sysInfoFirstPage();
    OpenOver(WindowId::kSysInfo);
  });
  actions.OnTriggered(kBatteryInfo, [this] { BatteryInfo(); });
  actions.OnTriggered(kWebSite, [this] {
    // Nothing is reported when no browser opens it.
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + ToQString(kWebAddress)));
    ResetSchemeSelector();
  });
}

// ---------------------------------------------------------------------------
// State

void MainWindow::EnableControls(unsigned controls, bool enabled) {
  // The parameter is a set of bits, so one call can switch several groups. "Change" has no branch:
  // a call for it has an effect only through UpdateView, so the connection flags must be set
  // before it.
  if ((controls & kResumeButton) != 0) resume_->setEnabled(enabled);
  if ((controls & kQuickPowerButtons) != 0) {
    for (QToolButton* button : powerButtons_) button->setEnabled(enabled);
    innerFrame_->update();  // the labels follow their buttons
  }
  if ((controls & kSavingsList) != 0) savingsList_->setEnabled(enabled);
  // "Change" follows the connection: the update decides it.
  UpdateView();
}

// Works from the shell's state and makes no exchange, so it can be called after any change and
// gives the same look when repeated.
void MainWindow::UpdateView() {
  const AgentConnection& connection = shell_.connection();
  const ConsoleTables& tables = shell_.tables();
  look_ = DecideMainLook({.connected = connection.connected,
                          .detailsLoaded = connection.detailsLoaded,
                          .resumed = connection.resumed,
                          .hostName = tables.systemDetails.hostName,
                          .battery = &tables.battery});
  hostLine_->setText(ToQString(look_.hostLine));
  // Setting the text puts the cursor at its end, and a line too long for the field would show its
  // tail; position 0 shows the start.
  hostLine_->setCursorPosition(0);
  // The gauge and the percentage keep the last bar a reply gave: a reply
  // without batteries leaves them as they are.
  if (const auto& bar = tables.battery.display.bar) {
    gauge_->SetBar(QColor(bar->colour.red, bar->colour.green, bar->colour.blue), bar->position);
    batteryPercentage_->setText(ToQString(bar->text));
  }
  gauge_->setVisible(look_.power.gauge);
  // The percentage is optional: with no value the look does not decide, and the field stays shown
  // or hidden as it was.
  if (look_.power.percentage) percentageShown_ = *look_.power.percentage;
  batteryPercentage_->setVisible(percentageShown_);
  change_->setEnabled(look_.changeEnabled);
  set_->setEnabled(look_.changeEnabled);
  resume_->setVisible(look_.paused);
  // Enables and never disables: when the connection is gone, the items are left in the state they
  // had.
  if (connection.connected)
    for (const int id : kConnectedItems) shell_.actions().SetEnabled(id, true);
  // Needed for the pictures, which belong to the view itself; changing the child widgets need not
  // repaint them.
  update();
}

// Qt paints a parent before its children, so the pictures lie beneath the widgets and the gauge
// appears on top of its scale.
void MainWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (look_.paused) Draw(painter, kPausedMark);
  Draw(painter, kLogo);
  Draw(painter, kBanner);
  if (look_.power.wallSocket) PaintAcPowerImage(painter);
  if (look_.power.scale) PaintBatteryGauge(painter);
}

void MainWindow::PaintAcPowerImage(QPainter& painter) {
  Draw(painter, kWallSocket);
  Draw(painter, kWallSocketLabel);
}

void MainWindow::PaintBatteryGauge(QPainter& painter) {
  // The 0 to 100 scale behind the gauge widget, and its label.
  Draw(painter, kScale);
  Draw(painter, kScaleLabel);
}

// The bar at 40, 230 lies inside the quick power frame's area, so the frame, its buttons and the
// savings list give way while it shows. HideLoadProgress brings the same widgets back.
void MainWindow::ShowLoadProgress() {
  loadingBar_->setValue(0);
  for (QToolButton* button : powerButtons_) button->hide();
  quickFrame_->hide();
  innerFrame_->hide();
  savingsList_->hide();
  loadingBar_->show();
  UpdateView();
}

void MainWindow::HideLoadProgress() {
  loadingBar_->hide();
  loadingBar_->setValue(0);
  quickFrame_->show();
  innerFrame_->show();
  for (QToolButton* button : powerButtons_) button->show();
  savingsList_->show();
  UpdateView();
}

// Computed as a signed number so that an id below kStandby is caught: 8000 gives -1 and null, 8006
// gives slot 5, 8007 gives 6 and null.
QToolButton* MainWindow::powerButton(int id) const {
  const int index = id - main_ids::kStandby;
  return index >= 0 && index < static_cast<int>(powerButtons_.size()) ? powerButtons_[static_cast<std::size_t>(index)]
                                                                       : nullptr;
}

void MainWindow::FillSavingsList(const SavingsTillDateTable& savings) {
  savingsList_->clear();
  for (std::size_t row = 0; row < std::size(kSavingsRowLabels); ++row) {
    auto* item = new QTreeWidgetItem(savingsList_);
    item->setText(0, ToQString(kSavingsRowLabels[row]));
    // A table with fewer values than labels leaves the remaining rows with an empty value, so the
    // list has the same rows each time.
    if (row < savings.count) item->setText(1, ToQString(savings.slots[row]));
    item->setForeground(0, Qt::white);
    item->setForeground(1, Qt::white);
  }
}

// ---------------------------------------------------------------------------
// Scheme selector

void MainWindow::FillSchemeSelector() {
  // A copy, so sorting for display does not disturb the order in the shell's table.
  std::vector<std::u16string> names = shell_.tables().schemes.names;
  SortNamesNoCase(names);
  // Rebuilding would clear the current choice, so an unchanged list is left alone.
  if (names == selectorNames_) return;
  selectorNames_ = std::move(names);
  schemeSelector_->clear();
  for (const std::u16string& name : selectorNames_) schemeSelector_->addItem(ToQString(name));
}

// Fills first, because the index is searched in selectorNames_ and must mean the same row in the
// combo box. A name that is not found gives -1, which leaves the box without a choice.
void MainWindow::SelectActiveScheme(std::u16string_view active) {
  FillSchemeSelector();
  const std::optional<std::size_t> index = SelectNameIndex(selectorNames_, active);
  selectedSchemeIndex_ = index ? static_cast<int>(*index) : -1;
  schemeSelector_->setCurrentIndex(selectedSchemeIndex_);
}

std::u16string MainWindow::SelectedSchemeText() const { return schemeSelector_->currentText().toStdU16String(); }

// Drops what the user picked and shows the active scheme again, whereas LockSchemeSelector below
// keeps the name that is showing.
void MainWindow::ResetSchemeSelector() {
  schemeSelector_->setEnabled(false);
  SelectActiveScheme(shell_.tables().current.scheme.slots[0]);
  set_->hide();
  change_->show();
}

void MainWindow::LockSchemeSelector() {
  schemeSelector_->setEnabled(false);
  set_->hide();
  change_->show();
}

void MainWindow::ChangeScheme() {
  schemeAtChange_.clear();
  // Remembered before the selector opens, so that "Set" can tell whether the name really changed
  // and can put it back after a refusal.
  schemeAtChange_ = SelectedSchemeText();
  schemeSelector_->setEnabled(true);
  change_->hide();
  set_->show();
}

// ---------------------------------------------------------------------------
// Commands

void MainWindow::Restore() {
  ConsoleWindow* window = shell_.windows().Main();
  // Shown first: raising and activating have no useful effect on a hidden or minimized window.
  window->showNormal();
  window->raise();
  window->activateWindow();
}

void MainWindow::OpenOver(WindowId id) {
  QWidget* window = shell_.windows().Widget(id);
  window->setEnabled(true);
  window->show();
  window->update();
  shell_.CoverMainWindow();
}

// Returns whether the exchange worked, not whether the reply could be read: an unreadable reply
// keeps the old table and still gives true. It does not wait for the gate itself; the tray click
// and the power event wrap it in WhenFree.
bool MainWindow::BatteryRefresh() {
  std::u16string request;
  BuildOperationRequest(request, u"GetBatteryInfo");
  const ExchangeResult result = context_.link->Exchange(channels::SendGetBatteryInfo, request, -1);
  if (!result.ok()) return false;
  if (auto parsed = ParseBatteryInfo(result.reply)) {
    shell_.tables().battery = *parsed;
    // Set together with the table, so the flag and the data describe the same reply.
    shell_.connection().noBattery = IsNoBattery(*parsed);
  }
  UpdateView();
  return true;
}

// The window opens only after a successful exchange, and its list is filled before it is shown.
void MainWindow::BatteryInfo() {
  if (!BatteryRefresh()) {
    shell_.OnBatteryConnectionLost();
    return;
  }
  if (shell_.fill.batteryList) shell_.fill.batteryList(shell_.tables().battery);
  OpenOver(WindowId::kBattery);
}

// With a gate the work may run later, after the caller has returned, so it must not refer to the
// caller's local variables. Without a gate it runs at once.
void MainWindow::WhenFree(std::function<void()> work) {
  if (context_.gate != nullptr)
    context_.gate->RunWhenFree(std::move(work));
  else
    work();
}

void MainWindow::OnTrayClick() {
  if (shell_.connection().trayRestore) Restore();
  // Without a connection the exchange is skipped and the selector is still reset. After a failed
  // exchange the shell's handler takes over and the reset is left out.
  if (shell_.connection().connected && !BatteryRefresh()) {
    shell_.OnBatteryConnectionLost();
    return;
  }
  ResetSchemeSelector();
}

void MainWindow::OnTrayMenuShown() {
  if (!shell_.connection().connected) return;
  // After the menu has opened: a failed exchange closes it before the
  // "Connection Issue" box.
  QTimer::singleShot(0, this, [this] {
    // Tested again because the timer fires later, when the connection may already be gone. With
    // this view as its context, the timer does nothing if the view is destroyed first.
    if (!shell_.connection().connected || BatteryRefresh()) return;
    if (QMenu* tray = shell_.trayMenu()) tray->hide();
    shell_.OnBatteryConnectionLost();
  });
}

void MainWindow::CloseQuestion() {
  // Events are still handled while the question is open, so a second close request can arrive; it
  // is dropped instead of opening another box.
  if (closeQuestionOpen_) return;
  closeQuestionOpen_ = true;
  ActionRegistry& actions = shell_.actions();
  actions.SetEnabled(kTrayClose, false);
  const int answer = MessageBoxWithTimeout(*context_.prompter, clock_,
                                           {.owner = shell_.windows().Main(),
                                            .text = std::u16string(kCloseQuestionText),
                                            .caption = std::u16string(kCloseQuestionCaption),
                                            .icon = BoxIcon::kInformation,
                                            .buttons = BoxButtons::kYesNo},
                                           kCloseQuestionTime);
  actions.SetEnabled(kTrayClose, true);
  closeQuestionOpen_ = false;
  // No answer within kCloseQuestionTime counts as Yes, so an unattended question ends the console.
  if (answer == kIdYes || answer == kIdTimedOut) {
    if (endConsole) endConsole();
    return;
  }
  // After any other answer the window is brought to the front, even when the question came from
  // the tray while it was hidden.
  Restore();
  ResetSchemeSelector();
}

}  // namespace zlv::console
