/*
 * Turns the seconds of a day's summary into pixel geometry. GraphPixels scales each duration,
 * Stack piles the scaled pieces of one bar upwards and hands back their tops, and LayOutDayGraph
 * calls it once per bar and then places the join lines at those tops. A line finds its height by a
 * piece's position in its list, so the order of the pieces is part of the logic.
 */
#include "console/report/graph_layout.h"

#include <initializer_list>

namespace zlv::console {
namespace {

// The three bars' left and right edges.
constexpr int kIdleActiveLeft = 85, kIdleActiveRight = 125;
constexpr int kBreakupLeft = 170, kBreakupRight = 210;
constexpr int kOnOffLeft = 254, kOnOffRight = 294;

constexpr GraphColour kActiveLine{0, 96, 0};
constexpr GraphColour kIdleLine{0, 42, 138};
constexpr GraphColour kManualStandbyLine{140, 227, 55};
constexpr GraphColour kDimLine{45, 164, 255};
constexpr GraphColour kMonitorOffLine{128, 128, 128};
constexpr GraphColour kStandbyUponIdleLine{255, 0, 255};
constexpr GraphColour kHibernateUponIdleLine{255, 128, 0};
constexpr GraphColour kOffUponIdleLine{255, 0, 0};
constexpr GraphColour kPoweredOnLine{128, 128, 0};
constexpr GraphColour kOffLine{128, 0, 0};

struct Piece {
  std::int64_t seconds;
  BarPattern pattern;
};

// Stacks `pieces` from the base line up; gives the top of each.
std::vector<int> Stack(GraphLayout& layout, int left, int right, std::initializer_list<Piece> pieces) {
  // Every piece leaves a top, even one of no height, so a position here matches the piece's
  // position in the list. With 3,600 and then 359 seconds the tops are 460 and 459: y falls
  // upwards, and each piece is rounded down by itself.
  std::vector<int> tops;
  int bottom = kGraphBaseY;
  for (const Piece& piece : pieces) {
    const int top = bottom - GraphPixels(piece.seconds);
    layout.segments.push_back({left, right, top, bottom, piece.pattern});
    tops.push_back(top);
    bottom = top;
  }
  return tops;
}

}  // namespace

int GraphPixels(std::int64_t seconds) {
  return seconds > 0 ? static_cast<int>(seconds / kGraphSecondsPerPixel) : 0;
}

GraphLayout LayOutDayGraph(const DayEventSummary& s) {
  GraphLayout layout;
  // Standby upon idle has a piece of its own in the break-up bar, so it is taken out here to keep
  // it from showing twice.
  const std::int64_t manualStandby = s[kStandby] - s[kStandbyUponIdle];
  Stack(layout, kIdleActiveLeft, kIdleActiveRight,
        {{s[kActive], BarPattern::kActive1049},
         {manualStandby, BarPattern::kManualStandby1052},
         {s.histogram.total, BarPattern::kIdleTotal1050}});
  const std::vector<int> breakup =
      Stack(layout, kBreakupLeft, kBreakupRight,
            {{s[kActive], BarPattern::kActive1049},
             {manualStandby, BarPattern::kManualStandby1052},
             {s[kIdle], BarPattern::kIdle1043},
             {s[kDim], BarPattern::kDim1044},
             {s[kMonitorOff], BarPattern::kMonitorOff1045},
             {s[kStandbyUponIdle], BarPattern::kStandbyUponIdle1046},
             {s[kHibernateUponIdle], BarPattern::kHibernateUponIdle1047},
             {s[kOffUponIdle], BarPattern::kOffUponIdle1048}});
  const std::vector<int> onOff = Stack(layout, kOnOffLeft, kOnOffRight,
                                       {{s[kPoweredOn], BarPattern::kOnOff1041},
                                        {s[kOffUponIdle] + s[kHibernateUponIdle], BarPattern::kOff1042}});

  // From the break-up bar back to the first: Active and Idle always, the
  // other segments where they take height.
  auto& lines = layout.lines;
  lines.push_back({kBreakupLeft, kIdleActiveRight, breakup[0], kActiveLine, LineStyle::kDashDot});
  lines.push_back({kBreakupRight, kOnOffLeft, breakup[0], kActiveLine, LineStyle::kSolid});
  lines.push_back({kBreakupLeft, kIdleActiveRight, breakup[2], kIdleLine, LineStyle::kDashDot});
  // Colours for pieces 1 to 7 of the break-up bar, at the piece's index less one. The blank entry
  // holds the place of Idle, so Dim, piece 3, finds its colour at index 2. A piece added to the
  // bar needs an entry here.
  const GraphColour optional[] = {kManualStandbyLine, {}, kDimLine, kMonitorOffLine, kStandbyUponIdleLine,
                                  kHibernateUponIdleLine, kOffUponIdleLine};
  for (std::size_t i = 1; i < breakup.size(); ++i) {
    if (i == 2) continue;  // Idle, drawn above
    const int below = breakup[i - 1];
    // Equal tops mean a piece under 180 seconds, whose line would lie on the top of the piece
    // below.
    if (breakup[i] == below) continue;
    lines.push_back({kBreakupLeft, kIdleActiveRight, breakup[i], optional[i - 1], LineStyle::kDashDot});
  }
  lines.push_back({kBreakupRight, kOnOffLeft, onOff[0], kPoweredOnLine, LineStyle::kSolid});
  lines.push_back({kBreakupRight, kOnOffLeft, onOff[1], kOffLine, LineStyle::kSolid});
  return layout;
}

}  // namespace zlv::console
