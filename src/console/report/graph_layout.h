// The bar graph of a day on the report's third page, as geometry: three bars
// of stacked segments growing upwards from the base line, and the lines that
// join the bars at the segment tops. The page only paints what this gives.
#pragma once

#include <cstdint>
#include <vector>

#include "console/report/day_event_analysis.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// 24 hours span 480 pixels: one pixel is 180 seconds.
inline constexpr std::int64_t kGraphSecondsPerPixel = 180;
inline constexpr int kGraphBaseY = 480;
inline constexpr int kGraphHourPixels = 20;

// The bar patterns, by the names of their pictures.
enum class BarPattern {
  kOnOff1041 = 1041,   // powered on
  kOff1042 = 1042,     // off and hibernated upon idle
  kIdle1043 = 1043,
  kDim1044 = 1044,
  kMonitorOff1045 = 1045,
  kStandbyUponIdle1046 = 1046,
  kHibernateUponIdle1047 = 1047,
  kOffUponIdle1048 = 1048,
  kActive1049 = 1049,
  kIdleTotal1050 = 1050,
  kManualStandby1052 = 1052,
};

// ---------------------------------------------------------------------------
// Records

struct GraphColour {
  std::uint8_t red = 0, green = 0, blue = 0;
  friend bool operator==(const GraphColour&, const GraphColour&) = default;
};

// One segment of a bar: x from left to right, y from top to bottom (top <= bottom).
struct BarSegment {
  int left = 0, right = 0, top = 0, bottom = 0;
  BarPattern pattern = BarPattern::kActive1049;
  friend bool operator==(const BarSegment&, const BarSegment&) = default;
};

enum class LineStyle { kSolid, kDashDot };

// A horizontal line from x `from` to x `to` at `y`.
struct JoinLine {
  int from = 0, to = 0, y = 0;
  GraphColour colour;
  LineStyle style = LineStyle::kSolid;
  friend bool operator==(const JoinLine&, const JoinLine&) = default;
};

struct GraphLayout {
  std::vector<BarSegment> segments;  // bar by bar, each from the bottom up
  std::vector<JoinLine> lines;
};

// ---------------------------------------------------------------------------
// Functions

// Pixels of a duration: whole multiples of 180 seconds; a negative value takes none.
int GraphPixels(std::int64_t seconds);

// The bars and join lines of a day.
GraphLayout LayOutDayGraph(const DayEventSummary& summary);

}  // namespace zlv::console
