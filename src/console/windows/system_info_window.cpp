/*
 * Lays out five tabbed pages of two-column lists and fills them from a parsed SystemDetailsTables.
 * SystemInfoWindow holds the tab bar and the OK button, while the pages live in frames passed in
 * by the caller, one SystemInfoPage inside each. A refresh goes from OnCommand to Refresh, which
 * sends the request, parses the reply and hands the table to FillLists; that fills the lists and
 * gives page 2 its pictures through SetOs. Tab changes made by the user or by code meet in
 * SwitchTab, which decides which frame is visible.
 */
#include "console/windows/system_info_window.h"

#include <QFrame>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

constexpr std::u16string_view kSysInfoHelpTopic = u"System Info.htm";
// Indexed by page number. The 0 for page 2 is a placeholder: its picture comes from
// MonitorPicture.
constexpr int kPagePictures[kSysInfoPageCount] = {1022, 1023, 0, 1024, 1072};

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

QTreeWidget* TwoColumnList(QWidget* parent, int x, int y, int w, int h) {
  auto* list = Place(new QTreeWidget(parent), x, y, w, h);
  list->setColumnCount(2);
  list->setHeaderLabels({QStringLiteral("Description"), QStringLiteral("Value")});
  // Without stretching, the columns keep 180 + 500 = 680 pixels, more than the 545-pixel lists, so
  // long values are reached by scrolling sideways.
  list->header()->setStretchLastSection(false);
  list->setColumnWidth(0, 180);
  list->setColumnWidth(1, 500);
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setFrameShape(QFrame::Box);
  return list;
}

}  // namespace

int MonitorPicture(std::u16string_view monitorState) {
  return platform::EqualsNoCase(monitorState, u"On") ? 1025 : 1026;
}

int OsLogoPicture(std::u16string_view osName) {
  if (Contains(osName, u"Microsoft") && Contains(osName, u"Windows")) return 1035;
  // Ubuntu is tested before Linux, so a name holding both words gets 1036 and not 1074. The search
  // is case-sensitive.
  if (Contains(osName, u"Ubuntu") || Contains(osName, u"ubuntu")) return 1036;
  if (Contains(osName, u"Linux")) return 1074;
  return 0;
}

SystemInfoPage::SystemInfoPage(int page, QWidget* parent) : QWidget(parent), page_(page) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  picture_ = kPagePictures[page];
  if (page == 4) {
    list_ = TwoColumnList(this, 90, 25, 545, 150);
    logical_ = TwoColumnList(this, 90, 200, 545, 175);
  } else {
    list_ = TwoColumnList(this, 90, 15, 545, 355);
  }
  if (page == 2) picture_ = MonitorPicture(u"");
}

void SystemInfoPage::Fill(const std::vector<SystemDetailsTables::Row>& rows, QTreeWidget* list) {
  // Clearing first makes a refresh replace the old rows instead of adding to them.
  list->clear();
  for (const SystemDetailsTables::Row& row : rows)
    new QTreeWidgetItem(list, {ToQ(row.name), ToQ(row.value)});
}

void SystemInfoPage::SetOs(std::u16string_view monitorState, std::u16string_view osName) {
  picture_ = MonitorPicture(monitorState);
  logo_ = OsLogoPicture(osName);
  update();
}

void SystemInfoPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  if (picture_ != 0) PaintPicture(painter, picture_, QRect(5, 15, 75, 75));
  if (page_ == 2 && logo_ != 0) PaintPicture(painter, logo_, QRect(4, 99, 80, logo_ == 1035 ? 38 : 25));
  // The captions stand 15 pixels above their lists: 10 over 25, and 185 over 200.
  if (page_ == 4)
    PaintTexts(painter, {{u"Physical Disk Information :", 90, 10}, {u"Logical Disk Information :", 90, 185}});
}

SystemInfoWindow::SystemInfoWindow(SettingsServices& services, std::array<QWidget*, kSysInfoPageCount> pages,
                                   QWidget* parent)
    : QWidget(parent), services_(services), frames_(pages) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  // The tab control: its tabs along the top, a panel under the pages.
  auto* panel = Place(new QFrame(this), 0, 21, 655, 389);
  panel->setFrameShape(QFrame::StyledPanel);
  tabs_ = Place(new QTabBar(this), 0, 0, 655, 22);
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  for (const std::u16string_view tab : kSysInfoTabs) tabs_->addTab(ToQ(tab));
  ok_ = Place(new QPushButton(QStringLiteral("OK"), this), 550, 420, 80, 25);
  ok_->setDefault(true);
  // This widget lies under the page windows, which are siblings in the same client area.
  lower();
  for (int i = 0; i < kSysInfoPageCount; ++i) {
    pages_[static_cast<std::size_t>(i)] = new SystemInfoPage(i, frames_[static_cast<std::size_t>(i)]);
  }
  // A click on the current tab does not emit currentChanged, so clicks are handled too; the index
  // is -1 when a click hits no tab.
  connect(tabs_, &QTabBar::tabBarClicked, this, [this](int index) {
    if (index >= 0) SwitchTab(index);
  });
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (index >= 0) SwitchTab(index);
  });
  connect(ok_, &QPushButton::clicked, this, [this] { OnClose(); });
  // The first addTab made tab 0 current before the signals were connected, so the frames'
  // visibility still has to be set here.
  SwitchTab(0);
}

void SystemInfoWindow::FillLists(const SystemDetailsTables& details) {
  page(0)->Fill(details.cpu, page(0)->list());
  page(2)->Fill(details.os, page(2)->list());
  page(1)->Fill(details.power, page(1)->list());
  page(3)->Fill(details.network, page(3)->list());
  page(4)->Fill(details.physicalDisks, page(4)->list());
  page(4)->Fill(details.logicalDisks, page(4)->logicalList());
  constexpr std::size_t kOsNameRow = 0;
  // Row 0 is read only when it exists, since the OS table may be empty.
  page(2)->SetOs(details.monitorState, details.os.size() > kOsNameRow ? details.os[kOsNameRow].value : u"");
}

void SystemInfoWindow::SwitchTab(int index) {
  if (index < 0 || index >= kSysInfoPageCount) return;
  // setCurrentIndex emits currentChanged, which enters SwitchTab again; the comparison ends that
  // recursion after one level.
  if (tabs_->currentIndex() != index) tabs_->setCurrentIndex(index);
  for (int i = 0; i < kSysInfoPageCount; ++i) {
    QWidget* frame = frames_[static_cast<std::size_t>(i)];
    frame->setVisible(i == index);
    if (i == index) frame->raise();
  }
}

int SystemInfoWindow::currentPage() const { return tabs_->currentIndex(); }

// True means that the exchange succeeded, not that the lists changed: a reply that cannot be
// parsed leaves the old rows standing.
bool SystemInfoWindow::Refresh() {
  std::u16string request;
  BuildOperationRequestWithParam(request, u"GetSystemDetails", u"Refresh", "operation", "type");
  const ExchangeResult result = services_.send(channels::SendGetSystemDetails, request);
  if (!result.ok()) {
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  if (auto parsed = ParseSystemDetails(result.reply)) {
    if (onFetched) onFetched(*parsed);
    FillLists(*parsed);
  }
  SwitchTab(currentPage());
  return true;
}

void SystemInfoWindow::OnClose() {
  if (refreshInBackground) refreshInBackground();
  // Hides the top-level window around this widget, not just the widget. The switch to tab 0 below
  // makes the next opening start on the first page.
  window()->hide();
  if (services_.backToMain) services_.backToMain();
  SwitchTab(0);
}

void SystemInfoWindow::OnCommand(int command) {
  if (command == kSysInfoRefreshCommand) Refresh();
  if (command == kSysInfoHelpCommand && services_.help) services_.help(kSysInfoHelpTopic);
}

}  // namespace zlv::console
