/*
 * Shows a battery table as a short list, a coloured charge bar and a charge text, and fetches a
 * new table on request. Refresh asks the agent, hands the parsed table to onFetched, compares its
 * power mode with the last one fetched and then calls Fill. Fill can also be given a table
 * directly, which leaves the remembered mode alone. It sets batteryShown_, which decides both
 * whether the bar and text are visible and whether paintEvent draws the picture and labels.
 */
#include "console/windows/battery_window.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// The window lists the first rows of the reply (PowerMode to BatteryRemainingLifeTime).
constexpr std::size_t kListedRows = 3;

std::u16string RowValue(const BatteryInfoTable& table, std::size_t row) {
  return row < table.rows.size() ? table.rows[row].value : std::u16string();
}

}  // namespace

// A table too short to have the row yields an empty text, which counts as no battery.
bool HasSystemBattery(const BatteryInfoTable& table) {
  return platform::EqualsNoCase(RowValue(table, kBatteriesPresentRow), u"YES");
}

BatteryWindow::BatteryWindow(SettingsServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  c_.list = Place(new QTreeWidget(this), 20, 20, 480, 110);
  c_.list->setObjectName(QStringLiteral("Battery info List"));
  c_.list->setColumnCount(2);
  c_.list->setHeaderLabels({QStringLiteral("Description"), QStringLiteral("Value")});
  c_.list->header()->setStretchLastSection(false);
  c_.list->setColumnWidth(0, 200);
  c_.list->setColumnWidth(1, 500);
  c_.list->setRootIsDecorated(false);
  c_.list->setFrameShape(QFrame::Box);
  // A plain bar whose colour the reply sets (no style draws over it).
  c_.bar = Place(new QProgressBar(this), 110, 178, 346, 23);
  c_.bar->setRange(0, 100);
  c_.bar->setTextVisible(false);
  c_.charge = Place(new QLineEdit(this), 270, 148, 50, 18);
  c_.charge->setReadOnly(true);
  c_.charge->setAlignment(Qt::AlignCenter);
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 400, 255, 80, 25);
  c_.ok->setDefault(true);
  c_.bar->hide();
  c_.charge->hide();
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnClose(); });
}

void BatteryWindow::Fill(const BatteryInfoTable& table) {
  c_.list->clear();
  for (std::size_t i = 0; i < kListedRows && i < table.rows.size(); ++i)
    new QTreeWidgetItem(c_.list, {ToQ(table.rows[i].name), ToQ(table.rows[i].value)});
  // Without a bar in the table the old position and colour stay. The colour enters the style sheet
  // as #rrggbb: 0, 128, 0 becomes #008000.
  if (const auto& bar = table.display.bar) {
    c_.bar->setValue(bar->position);
    const QColor colour(bar->colour.red, bar->colour.green, bar->colour.blue);
    c_.bar->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid #808080; background: white; }"
                                         "QProgressBar::chunk { background: %1; }")
                              .arg(colour.name()));
  }
  batteryShown_ = HasSystemBattery(table);
  c_.bar->setVisible(batteryShown_);
  c_.charge->setVisible(batteryShown_);
  if (batteryShown_) c_.charge->setText(ToQ(RowValue(table, kBatteryLifeRow)));
  // The picture and labels are painted, not child widgets, so a change of batteryShown_ reaches
  // them only through a repaint.
  update();
}

bool BatteryWindow::Refresh() {
  std::u16string request;
  BuildOperationRequest(request, u"GetBatteryInfo");
  const ExchangeResult result = services_.send(channels::SendGetBatteryInfo, request);
  if (!result.ok()) {
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  if (auto parsed = ParseBatteryInfo(result.reply)) {
    if (onFetched) onFetched(*parsed);
    const std::u16string mode = RowValue(*parsed, kPowerModeRow);
    // lastPowerMode_ starts empty, so the first fetch that names a mode counts as a change.
    if (!platform::EqualsNoCase(mode, lastPowerMode_) && powerModeChanged) powerModeChanged();
    lastPowerMode_ = mode;
    Fill(*parsed);
  }
  // True means that the agent answered; a reply that cannot be parsed leaves the window as it was.
  return true;
}

void BatteryWindow::OnClose() {
  window()->hide();
  if (services_.backToMain) services_.backToMain();
}

void BatteryWindow::OnCommand(int command) {
  if (command == kBatteryRefreshCommand) Refresh();
}

void BatteryWindow::paintEvent(QPaintEvent*) {
  if (!batteryShown_) return;
  QPainter painter(this);
  painter.setFont(font());
  // The picture spans x 95 to 490 and y 166 to 226, around the bar at 110 to 456 and 178 to 201,
  // so the two must be moved together.
  PaintPicture(painter, 1053, QRect(95, 166, 395, 60));
  PaintTexts(painter, {{u"Battery", 40, 175}, {u"Status : ", 40, 190}});
}

}  // namespace zlv::console
