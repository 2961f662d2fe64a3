/*
 * Checks how a day's seconds become the bars of its graph and the lines between them. GraphPixels
 * turns seconds into heights, and LayOutDayGraph stacks these from the bottom at 480 up to 0, so a
 * smaller number lies higher. Three bars come out in a fixed order of 3, 8 and 2 segments, whether
 * or not a segment has height.
 */
#include "console/report/graph_layout.h"

#include <gtest/gtest.h>

namespace zlv::console {
namespace {

// Part of a pixel is dropped: 359 s gives 1, not 2. Negative time gives no height, and a full day
// gives 86,400 / 180 = 480.
TEST(GraphPixels, one_pixel_per_whole_180_seconds) {
  struct Case {
    std::int64_t seconds;
    int pixels;
  };
  for (const Case& c : {Case{-180, 0}, Case{0, 0}, Case{179, 0}, Case{180, 1}, Case{359, 1}, Case{3'600, 20},
                        Case{86'400, 480}})
    EXPECT_EQ(GraphPixels(c.seconds), c.pixels) << c.seconds;
}

// Positions 0, 3 and 11 are where each bar begins. The active segments reach the top, so those
// stacked on them collapse at 0.
TEST(GraphLayout, a_full_active_day_fills_the_first_two_bars) {
  DayEventSummary day;
  day.durations[kActive] = kSecondsPerDay;
  day.durations[kPoweredOn] = kSecondsPerDay;
  const GraphLayout layout = LayOutDayGraph(day);
  ASSERT_EQ(layout.segments.size(), 3u + 8u + 2u);
  EXPECT_EQ(layout.segments[0], (BarSegment{85, 125, 0, 480, BarPattern::kActive1049}));
  EXPECT_EQ(layout.segments[3], (BarSegment{170, 210, 0, 480, BarPattern::kActive1049}));
  EXPECT_EQ(layout.segments[11], (BarSegment{254, 294, 0, 480, BarPattern::kOnOff1041}));
  // Every other segment is empty, at the top.
  for (std::size_t i : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u}) {
    EXPECT_EQ(layout.segments[i].top, 0) << i;
    EXPECT_EQ(layout.segments[i].bottom, 0) << i;
  }
}

// The first bar's idle segment comes from the histogram total, 40 px from 220 up to 180, while the
// second bar splits by state. Segments without height stay in the list but get no joining line, as
// with the 179 s of monitor off. The last segment takes the 20 px that the powered-on time leaves.
TEST(GraphLayout, stacks_the_segments_and_joins_the_tops_that_have_height) {
  DayEventSummary day;
  day.durations[kActive] = 43'200;                         // 240 px
  day.durations[kStandby] = 3'600;                         // all on request: 20 px
  day.durations[kIdle] = 3'600;                            // 20 px
  day.durations[kDim] = 1'800;                             // 10 px
  day.durations[kMonitorOff] = 179;                        // no height
  day.durations[kHibernateUponIdle] = 3'600;               // 20 px
  day.durations[kPoweredOn] = kSecondsPerDay - 3'600;      // 460 px
  day.histogram.total = 7'200;                             // 40 px
  const GraphLayout layout = LayOutDayGraph(day);
  const std::vector<BarSegment> segments = {
      {85, 125, 240, 480, BarPattern::kActive1049},
      {85, 125, 220, 240, BarPattern::kManualStandby1052},
      {85, 125, 180, 220, BarPattern::kIdleTotal1050},
      {170, 210, 240, 480, BarPattern::kActive1049},
      {170, 210, 220, 240, BarPattern::kManualStandby1052},
      {170, 210, 200, 220, BarPattern::kIdle1043},
      {170, 210, 190, 200, BarPattern::kDim1044},
      {170, 210, 190, 190, BarPattern::kMonitorOff1045},
      {170, 210, 190, 190, BarPattern::kStandbyUponIdle1046},
      {170, 210, 170, 190, BarPattern::kHibernateUponIdle1047},
      {170, 210, 170, 170, BarPattern::kOffUponIdle1048},
      {254, 294, 20, 480, BarPattern::kOnOff1041},
      {254, 294, 0, 20, BarPattern::kOff1042},
  };
  EXPECT_EQ(layout.segments, segments);
  const std::vector<JoinLine> lines = {
      {170, 125, 240, {0, 96, 0}, LineStyle::kDashDot},
      {210, 254, 240, {0, 96, 0}, LineStyle::kSolid},
      {170, 125, 200, {0, 42, 138}, LineStyle::kDashDot},
      {170, 125, 220, {140, 227, 55}, LineStyle::kDashDot},
      {170, 125, 190, {45, 164, 255}, LineStyle::kDashDot},
      {170, 125, 170, {255, 128, 0}, LineStyle::kDashDot},
      {210, 254, 20, {128, 128, 0}, LineStyle::kSolid},
      {210, 254, 0, {128, 0, 0}, LineStyle::kSolid},
  };
  EXPECT_EQ(layout.lines, lines);
}

}  // namespace
}  // namespace zlv::console
