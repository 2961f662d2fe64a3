#include "console/windows/savings_report_window.h"

#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QDateEdit>
#include <QImage>
#include <QTest>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "console/windows/console_font.h"
#include "console/windows/shell_fixture.h"
#include "platform/text.h"
#include "support/fake_clock.h"

namespace zlv::console {
namespace {

using testing::App;
using testing::RecordingPrompter;

// An agent that gives the events reply a test sets, and keeps each request.
class EventsAgent final : public ExchangeLink {
 public:
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int) override {
    channels.push_back(channel.member);
    requests.push_back(platform::Utf16ToUtf8(request));
    return result;
  }
  ExchangeResult result{ExchangeStatus::kConnectFailed, {}};
  std::vector<std::string_view> channels;
  std::vector<std::string> requests;
};

std::u16string EventsReply(const std::vector<std::string>& lines) {
  std::string xml = "<?xml version=\"1.0\"?><zlvp><response><MessageId>m</MessageId><status>Success</status><details>";
  for (std::size_t i = 0; i < lines.size(); ++i)
    xml += "<line_" + std::to_string(i + 1) + ">" + lines[i] + "</line_" + std::to_string(i + 1) + ">";
  return platform::Utf8ToUtf16(xml + "</details></response></zlvp>");
}

// A day with two idle spells, a dim and a monitor off in the first, an
// hour's stand-by upon idle and two hours' hibernation upon idle.
const std::vector<std::string> kDay = {
    "Istime # 2026/03/02 09:00:00", "Dstime # 2026/03/02 09:05:00", "Detime # 2026/03/02 09:10:00",
    "Mstime # 2026/03/02 09:10:00", "Metime # 2026/03/02 09:30:00", "Ietime # 2026/03/02 09:40:00",
    "Istime # 2026/03/02 13:00:00", "Sbtime # 2026/03/02 13:10:00", "Duratn # 60",
    "Setime # 2026/03/02 16:10:00", "Duratn # 60",                  "Duratn # 650",
    "Ietime # 2026/03/02 16:10:00", "Pwrcon # 1.500",               "Pwrsav # 0.200"};

class ReportWindow : public ::testing::Test {
 protected:
  ReportWindow() : clock_(platform::LocalTime{.year = 2026, .month = 3, .day = 9, .hour = 10}) {
    App();
    SavingsReportContext context;
    context.link = &agent_;
    context.prompter = &prompter_;
    context.clock = &clock_;
    context.inputs = [] {
      return SavingsInputs{{.MonOn = 100, .MonOff = 2, .CpuMax = 100, .CpuIdle = 50, .CpuStby = 4, .CpuOff = 2},
                           u"others",
                           u"LCD"};
    };
    window_ = std::make_unique<SavingsReportWindow>(std::move(context));
    window_->resize(794, 527);
    window_->onConnectionLost = [this] { ++lost_; };
  }

  QImage GraphImage() {
    window_->show();
    window_->SwitchReportTab(2);
    return window_->page(2)->grab().toImage();
  }

  testing_support::FakeClock clock_;
  EventsAgent agent_;
  RecordingPrompter prompter_;
  std::unique_ptr<SavingsReportWindow> window_;
  int lost_ = 0;
};

TEST_F(ReportWindow, a_date_chosen_in_the_calendar_builds_its_report) {
  agent_.result = {ExchangeStatus::kSuccess, EventsReply(kDay)};
  Q_EMIT window_->datePicker()->calendarWidget()->clicked(QDate(2026, 3, 2));
  ASSERT_EQ(agent_.requests.size(), 1u);
  EXPECT_EQ(agent_.channels[0], "SendGetEvents");
  EXPECT_NE(agent_.requests[0].find("<operation>GetZLVEvents</operation>"), std::string::npos);
  EXPECT_NE(agent_.requests[0].find("<fordate>03022026</fordate>"), std::string::npos);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_TRUE(window_->report().valid);
  EXPECT_EQ(window_->report().dateText, u"March 02, 2026");
  EXPECT_EQ(window_->currentTab(), 0);
  EXPECT_FALSE(window_->list(0)->isHidden());
  EXPECT_EQ(window_->list(0)->topLevelItemCount(), 4);
  EXPECT_EQ(window_->list(4)->topLevelItem(5)->text(0), QStringLiteral("STANDBY (Upon IDLE)"));
  EXPECT_EQ(window_->list(4)->topLevelItem(5)->text(1), QStringLiteral("1 Hr  : 0 Mins"));
  EXPECT_EQ(window_->list(4)->topLevelItem(4)->text(1), QStringLiteral("2 Hrs : 0 Mins"));
  EXPECT_EQ(window_->list(3)->topLevelItem(3)->text(1), QStringLiteral("1"));  // the 40-minute spell
  // Enter on a date in the calendar builds too.
  Q_EMIT window_->datePicker()->calendarWidget()->activated(QDate(2026, 3, 2));
  EXPECT_EQ(agent_.requests.size(), 2u);
}

TEST_F(ReportWindow, typing_a_date_builds_nothing) {
  agent_.result = {ExchangeStatus::kSuccess, EventsReply(kDay)};
  window_->show();
  window_->datePicker()->setFocus();
  QTest::keyClick(window_->datePicker(), Qt::Key_Down);
  QTest::keyClicks(window_->datePicker(), "5");
  EXPECT_TRUE(agent_.requests.empty());
  EXPECT_FALSE(window_->report().valid);
}

TEST_F(ReportWindow, the_graph_paints_its_bars_and_join_lines) {
  agent_.result = {ExchangeStatus::kSuccess, EventsReply(kDay)};
  window_->OnDateChosen(QDate(2026, 3, 2));
  ASSERT_TRUE(window_->report().valid);
  const DayEventSummary& day = window_->report().day;
  const int activeTop = kGraphBaseY - GraphPixels(day[kActive]);
  ASSERT_NE(activeTop % kGraphHourPixels, 0) << "the top should not lie on an hour line";
  const QImage image = GraphImage();
  const QColor active = image.pixelColor(105, activeTop);
  EXPECT_EQ(active, image.pixelColor(105, kGraphBaseY - 1)) << "the segment's top row and bottom row";
  EXPECT_NE(image.pixelColor(105, activeTop - 1), active) << "above the Active segment lies the next one";
  // The solid line from the break-up bar to the on/off bar at the top of Active.
  EXPECT_EQ(image.pixelColor(232, activeTop), QColor(0, 96, 0));
  EXPECT_NE(image.pixelColor(232, activeTop + 2), QColor(0, 96, 0));
  // The on/off bar's off segment (hibernation upon idle) sits on the powered-on one.
  const int onTop = kGraphBaseY - GraphPixels(day[kPoweredOn]);
  EXPECT_EQ(image.pixelColor(232, onTop), QColor(128, 128, 0));
  EXPECT_NE(image.pixelColor(270, onTop - 1), image.pixelColor(270, onTop));
}

// The rows of ink in columns [left, right) of `image`, as runs of rows
// (first row, row count) from the top.
std::vector<std::pair<int, int>> InkRuns(const QImage& image, int left, int right) {
  std::vector<std::pair<int, int>> runs;
  bool inRun = false;
  for (int y = 0; y < image.height(); ++y) {
    bool ink = false;
    for (int x = left; x < right && !ink; ++x) ink = qGray(image.pixel(x, y)) < 180;
    if (ink && !inRun) runs.push_back({y, 0});
    if (ink) ++runs.back().second;
    inRun = ink;
  }
  return runs;
}

// The hour labels left of the axis show whole: "24" at the page's top edge
// is as tall as "23" below it.
TEST_F(ReportWindow, the_top_hour_label_shows_as_tall_as_the_others) {
  agent_.result = {ExchangeStatus::kSuccess, EventsReply(kDay)};
  window_->OnDateChosen(QDate(2026, 3, 2));
  ASSERT_TRUE(window_->report().valid);
  // The labels stand at x 30, left of the axis lines at x 49 and 50.
  const std::vector<std::pair<int, int>> runs = InkRuns(GraphImage(), 26, 48);
  ASSERT_GE(runs.size(), 25u);
  // A label cut at the page's top edge shows fewer rows than a whole one.
  EXPECT_EQ(runs[0].second, runs[1].second) << "\"24\" and \"23\"";
  EXPECT_LT(runs[0].first + runs[0].second, runs[1].first);
}

// Every cell of the five lists shows whole in its column (the width its rows
// ask for, as the list draws them, is no more than the column's), with the
// console's own font and the column widths of the report.
TEST_F(ReportWindow, every_cell_of_the_report_lists_shows_whole) {
  window_->setFont(ArialFont(15, 400));
  agent_.result = {ExchangeStatus::kSuccess, EventsReply(kDay)};
  window_->OnDateChosen(QDate(2026, 3, 2));
  ASSERT_TRUE(window_->report().valid);
  const std::vector<std::vector<int>> widths = {{250, 150}, {200, 150}, {350, 125, 150}, {160, 110, 135}, {195, 120}};
  for (int i = 0; i < 5; ++i) {
    const QTreeWidget* list = window_->list(i);
    ASSERT_GT(list->topLevelItemCount(), 0) << i;
    // Public on the item view, where the tree's own width per column is asked.
    const QAbstractItemView* view = list;
    for (int column = 0; column < list->columnCount(); ++column) {
      EXPECT_EQ(list->columnWidth(column), widths[static_cast<std::size_t>(i)][static_cast<std::size_t>(column)])
          << "list " << i << " column " << column;
      EXPECT_LE(view->sizeHintForColumn(column), list->columnWidth(column)) << "list " << i << " column " << column;
    }
  }
}

TEST_F(ReportWindow, a_day_without_data_says_so_and_shows_no_lists) {
  agent_.result = {ExchangeStatus::kSuccess,
                   platform::Utf8ToUtf16("<zlvp><response><MessageId>m</MessageId><status>Failure</status>"
                                         "<reason>File Not Available</reason></response></zlvp>")};
  window_->OnDateChosen(QDate(2026, 3, 3));
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, u"Power savings data not available for date: March 03, 2026");
  EXPECT_EQ(prompter_.boxes[0].caption, u"No data");
  EXPECT_EQ(prompter_.boxes[0].icon, BoxIcon::kExclamation);
  EXPECT_FALSE(window_->report().valid);
  EXPECT_TRUE(window_->list(0)->isHidden());
  EXPECT_EQ(lost_, 0);
}

TEST_F(ReportWindow, a_reply_that_cannot_be_read_or_is_too_large_is_no_data_with_a_reason) {
  struct Case {
    ExchangeResult result;
    std::u16string_view reason;
  };
  for (const Case& c : {Case{{ExchangeStatus::kSuccess, u"<zlvp><response>"}, u"could not be read"},
                        Case{{ExchangeStatus::kTooLarge, {}}, u"more events than the console can read"}}) {
    prompter_.boxes.clear();
    agent_.result = c.result;
    window_->OnDateChosen(QDate(2026, 3, 4));
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0].caption, u"No data");
    EXPECT_TRUE(prompter_.boxes[0].text.starts_with(u"Power savings data not available for date: March 04, 2026"));
    EXPECT_NE(prompter_.boxes[0].text.find(c.reason), std::u16string::npos);
    EXPECT_FALSE(window_->report().valid);
  }
  EXPECT_EQ(lost_, 0);
}

TEST_F(ReportWindow, a_negative_duration_is_a_data_error) {
  agent_.result = {ExchangeStatus::kSuccess,
                   EventsReply({"Qstime # 2026/03/02 12:00:00", "Qetime # 2026/03/02 11:00:00"})};
  window_->OnDateChosen(QDate(2026, 3, 2));
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, u"May be error in Power savings data logged for date: March 02, 2026 .");
  EXPECT_EQ(prompter_.boxes[0].caption, u"Data Error ");
  EXPECT_FALSE(window_->report().valid);
}

TEST_F(ReportWindow, a_lost_connection_goes_back_without_a_message) {
  agent_.result = {ExchangeStatus::kConnectFailed, {}};
  window_->datePicker()->setDate(QDate(2026, 3, 2));
  EXPECT_EQ(window_->BuildSavingsReport(), kReportRequestFailed);
  EXPECT_EQ(lost_, 1);
  window_->OnDateChosen(QDate(2026, 3, 2));
  EXPECT_EQ(lost_, 2);
  EXPECT_TRUE(prompter_.boxes.empty());
}

TEST_F(ReportWindow, ok_puts_the_picker_back_to_today) {
  int ok = 0;
  window_->onOk = [&] { ++ok; };
  window_->datePicker()->setDate(QDate(2026, 3, 2));
  window_->OnCommand(kReportOkCommand);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(window_->datePicker()->date(), QDate(2026, 3, 9));
}

}  // namespace
}  // namespace zlv::console
