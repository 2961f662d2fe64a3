// A day's events file as the analysis reads it: any text, measured as a past
// day and as today, with its open period closed and its savings computed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/accounting/day_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto table = std::make_unique<zlv::EventLineTable>();
  for (const bool today : {false, true}) {
    *table = zlv::EventLineTable{};
    zlv::ReadEventText(text, *table);
    platform::LocalTime now{};
    now.year = 2026;
    now.month = 2;
    now.day = today ? 3 : 4;
    now.hour = 13;
    now.minute = 5;
    zlv::CloseOpenPeriod(*table, now, 60, 650);
    zlv::MeasureDay(*table, now);
    zlv::PowerCalSettings figures{};
    zlv::FillMissingFigures(figures, false);
    (void)zlv::ComputeDaySavings(*table, figures);
  }
  return 0;
}
