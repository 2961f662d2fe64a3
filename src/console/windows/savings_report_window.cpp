/*
 * Asks the agent for one day's events and shows them as figures, lists and a bar graph on three
 * tabbed pages. BuildSavingsReport takes the day from the date picker, sends the request, parses
 * the reply, computes the savings and hands the result to ShowReport, which stores it in report_
 * and fills the lists. The page texts and the graph are not widgets: an event filter on each page
 * paints them from that same report_, so replacing it and updating the pages is enough to redraw.
 * Without a valid report the lists are hidden and the pages ask for a date. OnDateChosen adds
 * message boxes to a build; a direct call to BuildSavingsReport shows none.
 */
#include "console/windows/savings_report_window.h"

#include <algorithm>

#include <QCalendarWidget>
#include <QEvent>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>

#include "console/client/request_builders.h"
#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// Fixed places on the client.
constexpr QRect kTabRect{0, 0, 680, 525};
// The top, 24, is also the tab bar's height in the constructor, so a page begins where the tabs
// end. Pages handed in by the host keep their own geometry.
constexpr QRect kPageRect{5, 24, 670, 497};
constexpr QRect kOkRect{690, 475, 95, 35};
constexpr QRect kDateRect{682, 75, 108, 28};
constexpr QPoint kDateLabel{690, 55};

constexpr QColor kHeading{33, 133, 33};
constexpr QColor kLabel{83, 83, 83};
constexpr QColor kDateColour{10, 10, 10};
constexpr QColor kGridColour{196, 196, 196};

// A format string: OnDateChosen puts the date in place of %s, so a change of wording must keep
// exactly that one placeholder.
constexpr std::u16string_view kNoDataText = u"Power savings data not available for date: %s";
constexpr std::u16string_view kNoDataCaption = u"No data";
constexpr std::u16string_view kDataErrorCaption = u"Data Error ";
// Why a day has no report although the agent did not answer with a failure.
constexpr std::u16string_view kTooLargeReason = u"The day holds more events than the console can read.";
constexpr std::u16string_view kUnreadableReason = u"The agent's reply for the day could not be read.";

// The length is passed along, so the view need not end in a null character.
QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

// Arial of a 15-pixel cell (an em of 13 pixels), weight 600.
QFont PageFont() {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  return font;
}

// The graph's hour numbers and bar names, small enough to stay apart.
QFont AxisFont() {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(11);
  return font;
}

// The hour labels' cells stand 5 pixels above their lines, the top one ("24")
// 3 pixels above the page, where a 15-pixel Arial's figures begin on the
// page's first row. The axis font's figures begin nearer their cell's top:
// the label moves down so that they too start on the page, not above it.
int TopHourLabelY(const QFontMetrics& metrics) {
  constexpr int kTopHourLabelY = -3;
  // The bounding box is measured from the baseline, so its top is negative, and adding the ascent
  // gives the gap between the cell's top and the figures. With an ascent of 10 and a top of -8 the
  // gap is 2, and the label goes to -2, which starts the figures on row 0. A gap of 4 would give
  // -4, but the label stops at -3.
  const int figuresTop = metrics.ascent() + metrics.tightBoundingRect(QStringLiteral("24")).top();
  return std::max(kTopHourLabelY, -figuresTop);
}

// Texts sit with their top left corner at the point, as the console draws them.
void TextAt(QPainter& p, int x, int y, std::u16string_view text, const QColor& colour) {
  p.setPen(colour);
  // The box only anchors the corner and leaves ample room; without a wrap flag a long text stays
  // on one line.
  p.drawText(QRect(x, y, 1'000, 40), Qt::AlignLeft | Qt::AlignTop, Q(text));
}

// The colour each bar pattern and state icon is drawn in.
QColor PatternColour(BarPattern pattern) {
  // There is no default case, so a compiler can warn when a new pattern has no colour; a value
  // outside the enumeration falls through to black.
  switch (pattern) {
    case BarPattern::kActive1049: return {0, 160, 0};
    case BarPattern::kManualStandby1052: return {140, 227, 55};
    case BarPattern::kIdleTotal1050: return {70, 110, 200};
    case BarPattern::kIdle1043: return {0, 42, 138};
    case BarPattern::kDim1044: return {45, 164, 255};
    case BarPattern::kMonitorOff1045: return {128, 128, 128};
    case BarPattern::kStandbyUponIdle1046: return {255, 0, 255};
    case BarPattern::kHibernateUponIdle1047: return {255, 128, 0};
    case BarPattern::kOffUponIdle1048: return {255, 0, 0};
    case BarPattern::kOnOff1041: return {200, 200, 0};
    case BarPattern::kOff1042: return {128, 0, 0};
  }
  return Qt::black;
}

// The state icons of the graph page's list, row by row.
constexpr BarPattern kStateIcons[] = {
    BarPattern::kIdleTotal1050,         BarPattern::kManualStandby1052,     BarPattern::kActive1049,
    BarPattern::kOffUponIdle1048,       BarPattern::kHibernateUponIdle1047, BarPattern::kStandbyUponIdle1046,
    BarPattern::kMonitorOff1045,        BarPattern::kDim1044,               BarPattern::kIdle1043,
    BarPattern::kOff1042,               BarPattern::kOnOff1041};

QIcon StateIcon(BarPattern pattern) {
  QPixmap pixmap(16, 16);
  pixmap.fill(PatternColour(pattern));
  return QIcon(pixmap);
}

// Builds a flat table, hidden until ShowReport has a valid report. The column count is set before
// the widths, because a width can only be given to a column that exists.
QTreeWidget* MakeList(QWidget* parent, QRect place, std::initializer_list<std::pair<const char16_t*, int>> columns) {
  auto* list = new QTreeWidget(parent);
  list->setGeometry(place);
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setColumnCount(static_cast<int>(columns.size()));
  QStringList labels;
  int column = 0;
  for (const auto& [label, width] : columns) {
    labels << Q(label);
    list->setColumnWidth(column++, width);
  }
  list->setHeaderLabels(labels);
  list->header()->setStretchLastSection(false);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->hide();
  return list;
}

// Changes this list's own palette only, so the other lists keep their colours.
void Colour(QTreeWidget* list, const QColor& background, const QColor& text) {
  QPalette palette = list->palette();
  palette.setColor(QPalette::Base, background);
  palette.setColor(QPalette::Text, text);
  list->setPalette(palette);
  list->setAutoFillBackground(true);
}

// Replaces all rows. With `icons` set, icons are matched to rows by position alone: row 0 gets the
// kIdleTotal1050 colour and row 10 the last one, kOnOff1041. The order of the state rows and of
// kStateIcons must therefore change together; rows beyond the table get no icon.
void Fill(QTreeWidget* list, const std::vector<ReportRow>& rows, bool icons = false) {
  list->clear();
  int index = 0;
  for (const ReportRow& row : rows) {
    auto* item = new QTreeWidgetItem(list);
    for (std::size_t c = 0; c < row.size(); ++c) item->setText(static_cast<int>(c), Q(row[c]));
    if (icons && index < static_cast<int>(std::size(kStateIcons))) item->setIcon(0, StateIcon(kStateIcons[index]));
    ++index;
  }
  // The columns keep their widths; a cell that would be cut short takes the
  // whole list down to a smaller font, from the page's own each time.
  FitListFont(*list, list->parentWidget()->font());
}

// Paints a page of the report (its texts, and the graph on the third) over
// whatever the page widget draws itself: the pages may be the shell's.
class PagePainter : public QObject {
 public:
  // Keeps a reference to the window's report, not a copy, so later reports are seen without
  // telling the painter. The report object must stay in place for as long as the page can be
  // painted. The page is the parent and deletes the painter.
  PagePainter(int index, const SavingsReport& report, QWidget* page)
      : QObject(page), index_(index), report_(report) {
    page->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    // The page's background is filled before its paint event; the report is
    // drawn on it, and the page's own (empty) painting follows.
    QPainter p(static_cast<QWidget*>(watched));
    Paint(p);
    return false;
  }

 private:
  void Paint(QPainter& p) {
    p.setFont(PageFont());
    // An invalid report may still carry a date, set by Clear, but it is not painted here;
    // OnDateChosen uses it for its message.
    if (!report_.valid) {
      TextAt(p, 260, 35, u"Please select the date on which", kLabel);
      TextAt(p, 260, 55, u"Power savings report and graph is to be viewed ---->", kLabel);
      return;
    }
    if (index_ < 2) {
      TextAt(p, 100, 10, u"Power Calculations for ZLV Events of Date: ", kLabel);
      TextAt(p, 390, 10, report_.dateText, kDateColour);
    }
    if (index_ == 0) {
      TextAt(p, 20, 40, u"System's Total Power Consumption Details:", kHeading);
      TextAt(p, 20, 230, u"System's Estimated 'CO2 Emission Saved' Details:", kHeading);
    } else if (index_ == 1) {
      TextAt(p, 20, 35, u"System's Estimated Power Consumption Details:", kHeading);
      TextAt(p, 20, 275, u"System's Idle Duration Pattern:", kHeading);
    } else {
      PaintGraph(p);
    }
  }
  // Hour line i stands at i times kGraphHourPixels and is labelled 24 - i, so the line for i = 6
  // reads 18. A bar's right and bottom edges are exclusive, while a QRect made from two points
  // includes both, hence the -1 in the fill: a top of 100 and a bottom of 120 paint rows 100 to
  // 119. Bars without height are skipped.
  void PaintGraph(QPainter& p) {
    // The hour grid and its labels, 24 at the top.
    p.setFont(AxisFont());
    p.setPen(QPen(kGridColour, 1, Qt::DotLine));
    for (int i = 0; i <= 24; ++i) p.drawLine(50, kGraphHourPixels * i, 320, kGraphHourPixels * i);
    for (int i = 0; i <= 24; ++i)
      TextAt(p, 30, i == 0 ? TopHourLabelY(p.fontMetrics()) : kGraphHourPixels * i - 5,
             platform::FormatC16("%d", 24 - i), kLabel);
    // The axes.
    p.setPen(QPen(Qt::black, 1));
    p.drawLine(50, 481, 320, 481);
    p.drawLine(50, 485, 50, 0);
    p.drawLine(49, 485, 49, 0);
    TextAt(p, 72, 481, u"IDLE / ACTIVE", kLabel);
    TextAt(p, 160, 481, u"IDLE breakup", kLabel);
    TextAt(p, 252, 481, u"OFF / ON", kLabel);
    p.setFont(PageFont());
    TextAt(p, 380, 15, u"Graph for ZLV Events of Date  :", kHeading);
    TextAt(p, 400, 32, report_.dateText, kDateColour);
    p.setPen(kLabel);
    // The box is only 11 pixels wide, so word wrap breaks at the spaces and stacks the characters
    // into a vertical axis title.
    p.drawText(QRect(QPoint(10, 95), QPoint(20, 325)), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("^ |  |  |  H O U R S |  |  |"));
    // The bars, then the lines joining them.
    for (const BarSegment& s : report_.graph.segments)
      if (s.bottom > s.top) p.fillRect(QRect(QPoint(s.left, s.top), QPoint(s.right - 1, s.bottom - 1)), PatternColour(s.pattern));
    // Drawn after the bars so that a fill cannot cover them. Each line brings its own colour and
    // style, so the pen is set anew every time.
    for (const JoinLine& line : report_.graph.lines) {
      p.setPen(QPen(QColor(line.colour.red, line.colour.green, line.colour.blue), 1,
                    line.style == LineStyle::kDashDot ? Qt::DashDotLine : Qt::SolidLine));
      p.drawLine(line.from, line.y, line.to, line.y);
    }
  }

  int index_;
  const SavingsReport& report_;
};

}  // namespace

// A null entry in `hostPages` makes the window create that page itself; a given page stays with
// its owner and only receives the lists and a painter.
SavingsReportWindow::SavingsReportWindow(SavingsReportContext context, QWidget* parent,
                                         std::array<QWidget*, 3> hostPages)
    : QWidget(parent), context_(std::move(context)) {
  tabs_ = new QTabBar(this);
  tabs_->setGeometry(kTabRect.x(), kTabRect.y(), kTabRect.width(), kPageRect.y());
  for (const char16_t* tab : {u"Power Savings Values", u"Power Savings Details", u"Power Savings Histogram"})
    tabs_->addTab(Q(tab));
  // Connected after the tabs are added: the first addTab makes tab 0 current and emits
  // currentChanged, which would reach SwitchReportTab before pages_ is filled.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { SwitchReportTab(index); });
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    QWidget* page = hostPages[i];
    if (page == nullptr) {
      page = new QWidget(this);
      page->setGeometry(kPageRect);
      page->setAutoFillBackground(true);
    }
    pages_[i] = page;
    new PagePainter(static_cast<int>(i), report_, page);
  }

  // The lists are children of their pages, two each on the first and second and one on the third,
  // so switching pages hides and shows them too.
  lists_[0] = MakeList(pages_[0], {20, 60, 400, 115}, {{u"System's Total Power consumption", 250}, {u"Value", 150}});
  lists_[1] = MakeList(pages_[0], {20, 250, 340, 50}, {{u"Description", 200}, {u"Value", 150}});
  Colour(lists_[1], QColor(25, 25, 25), Qt::white);
  lists_[2] = MakeList(pages_[1], {20, 55, 625, 205},
                       {{u"Description", 350}, {u"Value", 125}, {u"Power Consumption", 150}});
  lists_[3] = MakeList(pages_[1], {240, 270, 405, 210},
                       {{u"Idle Duration Category", 160}, {u"Occurrences", 110}, {u"Total Duration", 135}});
  Colour(lists_[3], QColor(251, 247, 125), QColor(2, 2, 2));
  lists_[4] = MakeList(pages_[2], {345, 60, 315, 350}, {{u"System Duration", 195}, {u"Cumulative Value", 120}});
  Colour(lists_[4], QColor(247, 247, 247), Qt::black);
  lists_[4]->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lists_[4]->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* label = new QLabel(QStringLiteral("Select Date :"), this);
  label->move(kDateLabel);
  date_ = new QDateEdit(this);
  date_->setGeometry(kDateRect);
  // The slashes are quoted so they are taken literally. 5 March 2024 shows as 5/03/2024.
  date_->setDisplayFormat(QStringLiteral("d'/'MM'/'yyyy"));
  // Must come before calendarWidget() below, which gives no calendar while the popup is off.
  date_->setCalendarPopup(true);
  ResetDate();
  // A report for the date chosen in the calendar (a click, or Enter); typing
  // into the field builds nothing.
  QCalendarWidget* calendar = date_->calendarWidget();
  connect(calendar, &QCalendarWidget::clicked, this, [this](QDate date) { OnDateChosen(date); });
  connect(calendar, &QCalendarWidget::activated, this, [this](QDate date) { OnDateChosen(date); });

  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setGeometry(kOkRect);
  connect(ok_, &QPushButton::clicked, this, [this] { OnCommand(kReportOkCommand); });

  // Tab 0 is already current, so no signal will come; this direct call sets the pages' first
  // visibility.
  SwitchReportTab(0);
}

// A clock in the context takes the place of the system's, both for the picker's date and for the
// parser's idea of the present.
platform::LocalTime SavingsReportWindow::Now() const {
  return (context_.clock ? *context_.clock : platform::SystemClock()).Now();
}

// Moves only the picker; the report on display stays until the next build.
void SavingsReportWindow::ResetDate() {
  const platform::LocalTime now = Now();
  date_->setDate(QDate(now.year, now.month, now.day));
}

int SavingsReportWindow::currentTab() const { return tabs_->currentIndex(); }

// Serves both callers in code and the tab bar's signal. When the tab differs, setCurrentIndex
// re-enters this method with the index already current, so the nesting ends after one level and
// the outer call merely repeats the same page changes. Other indexes, such as the -1 of an empty
// tab bar, are ignored.
void SavingsReportWindow::SwitchReportTab(int index) {
  if (index < 0 || index > 2) return;
  if (tabs_->currentIndex() != index) tabs_->setCurrentIndex(index);  // comes back here
  for (int i = 0; i < 3; ++i) pages_[static_cast<std::size_t>(i)]->setVisible(i == index);
  pages_[static_cast<std::size_t>(index)]->raise();
}

// Shows a report whose valid flag was never set, which hides the lists and brings back the prompt,
// yet keeps the date for the message.
void SavingsReportWindow::Clear(std::u16string_view dateText) {
  SavingsReport none;
  none.dateText = dateText;
  ShowReport(none);
}

void SavingsReportWindow::ShowReport(const SavingsReport& report) {
  // Assigned into the existing object, because the page painters hold a reference to it.
  report_ = report;
  for (QTreeWidget* list : lists_) {
    list->clear();
    list->setVisible(report_.valid);
  }
  if (report_.valid) {
    Fill(lists_[0], report_.lists.totals);
    Fill(lists_[1], report_.lists.co2);
    Fill(lists_[2], report_.lists.details);
    Fill(lists_[3], report_.lists.idle);
    Fill(lists_[4], report_.lists.states, true);
  }
  for (QWidget* page : pages_) page->update();
  // Going to the second page and back leaves the window on the first, whichever tab was open
  // before.
  SwitchReportTab(1);
  SwitchReportTab(0);
}

// Builds the report for the picker's date and returns how it ended. Every result but
// kReportRequestFailed has replaced the old report, either with the new one or with an empty one.
int SavingsReportWindow::BuildSavingsReport() {
  lastReason_.clear();
  const QDate date = date_->date();
  const std::u16string dateText = ReportDateText(date.year(), date.month(), date.day());
  std::u16string request;
  BuildOperationRequestWithParam(request, u"GetZLVEvents", FordateOf(date.year(), date.month(), date.day()),
                                 "operation", "fordate");
  const ExchangeResult reply = context_.link->Exchange(channels::SendGetEvents, request, -1);
  if (!reply.ok()) {
    // A lost connection leaves the previous report untouched and is announced through
    // onConnectionLost; the return value tells callers to add no message of their own.
    if (IsConnectionLost(reply.status)) {
      if (onConnectionLost) onConnectionLost();
      return kReportRequestFailed;
    }
    // The agent answered, with more than the events channel takes.
    lastReason_ = kTooLargeReason;
    Clear(dateText);
    return kReportNoData;
  }
  ConsoleEventLines lines;
  SavingsReport report;
  report.dateText = dateText;
  switch (EvDurGraphParse(reply.reply, Now(), lines, report.day)) {
    // The agent's own failure answer leaves lastReason_ empty, so the message names only the date;
    // an unreadable reply adds a reason.
    case DayParseStatus::kFailureReply:
      Clear(dateText);
      return kReportNoData;
    case DayParseStatus::kUnreadable:
      lastReason_ = kUnreadableReason;
      Clear(dateText);
      return kReportNoData;
    case DayParseStatus::kAnalysed:
      break;
  }
  // One negative duration rejects the whole day, before any total is computed from it.
  if (HasNegativeDuration(report.day)) {
    Clear(dateText);
    return kReportDataError;
  }
  // The inputs are fetched anew for each build, which is how applied settings take effect. The
  // lists below need these figures, so the order matters.
  report.figures = ComputeSavings(report.day, context_.inputs ? context_.inputs() : SavingsInputs{});
  report.lists = BuildReportLists(report.day, report.figures);
  report.graph = LayOutDayGraph(report.day);
  report.valid = true;
  ShowReport(report);
  return kReportShown;
}

void SavingsReportWindow::OnDateChosen(QDate date) {
  // The build reads the date from the picker, so the chosen day must be there first.
  if (date.isValid() && date_->date() != date) date_->setDate(date);
  const int result = BuildSavingsReport();
  // A shown report needs no box, and a lost connection has already been announced.
  if (result != kReportNoData && result != kReportDataError) return;
  // Taken from report_, where Clear stored it, and converted to UTF-8 because the formatter's %s
  // takes a char string.
  const std::string dateText = platform::Utf16ToUtf8(report_.dateText);
  MessageBox box;
  box.owner = this;
  box.icon = BoxIcon::kExclamation;
  if (result == kReportNoData) {
    box.text = platform::FormatC16(platform::Utf16ToUtf8(kNoDataText).c_str(), dateText.c_str());
    if (!lastReason_.empty()) box.text += u"\n\n" + lastReason_;
    box.caption = kNoDataCaption;
  } else {
    box.text = platform::FormatC16("May be error in Power savings data logged for date: %s .", dateText.c_str());
    box.caption = kDataErrorCaption;
  }
  if (context_.prompter) context_.prompter->Message(box);
}

void SavingsReportWindow::OnCommand(int command) {
  if (command == kReportOkCommand) {
    // The picker returns to today before the window closes, so the next opening starts with
    // today's report and not the last day viewed.
    ResetDate();
    if (onOk) onOk();
  } else if (command == kPowerConsumptionSettingsCommand) {
    if (onPowerConsumptionSettings) onPowerConsumptionSettings();
  } else if (command == kReportHelpCommand) {
    if (context_.prompter)
      context_.prompter->ShowHelp(context_.installFolder / "docs" / "help" / "Zelvane_Help_SE.chm", kReportHelpTopic);
  }
}

}  // namespace zlv::console
