/*
 * Builds the replies for the battery state and the connected printers. Each handler starts with an
 * empty string and passes it to its builder, which replaces it only when DataReply yields a text;
 * ReplyOrMismatch then gets the result, empty or not. The battery values are read anew for each
 * request, while the printer names come from the system details kept elsewhere in the agent.
 */
#include "agent/requests/battery_reply.h"

#include <algorithm>

#include "agent/base/machine_power.h"
#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr const char* kWriterCatch = "#44\tCode:%s";

// The dashes are U+2014, as the console shows them.
constexpr std::u16string_view kChargeHigh = u"High\u2014the battery capacity is at more than 66 percent";
constexpr std::u16string_view kChargeLow = u"Low\u2014the battery capacity is at less than 33 percent";
constexpr std::u16string_view kChargeCritical = u"Critical\u2014the battery capacity is at less than five percent";
constexpr std::u16string_view kUnableToRead = u"Unable to read the battery information";

std::u16string YesNo(bool yes) { return yes ? u"YES" : u"NO"; }

}  // namespace

// The flag byte is compared as a whole, not bit by bit, so a value with two bits set matches no
// case and takes the default.
std::u16string ChargeStatusText(std::uint8_t batteryFlag) {
  switch (batteryFlag) {
    case platform::kBatteryLow:
      return std::u16string(kChargeLow);
    case platform::kBatteryCritical:
      return std::u16string(kChargeCritical);
    case platform::kBatteryCharging:
      return u"Charging";
    case platform::kNoSystemBattery:
      return u"No system battery";
    case platform::kBatteryUnknown:
      return std::u16string(kUnableToRead);
    default:
      return std::u16string(kChargeHigh);
  }
}

std::vector<ReplyChild> BatteryPayload(const std::optional<platform::SystemPowerStatus>& status,
                                       const platform::SystemPowerCapabilities& capabilities) {
  // These defaults stand for a missing status as well as for a single value that the system
  // reports as unknown.
  std::u16string mode = u"NA";
  std::u16string life = u"NA";
  std::u16string remaining = u"NA";
  std::u16string charge(kUnableToRead);
  if (status) {
    // Only the offline value gives "On DC"; an unknown line status also reads "On AC".
    mode = status->ACLineStatus == platform::kAcOffline ? u"On DC" : u"On AC";
    if (status->BatteryLifePercent != platform::kPercentUnknown)
      life = platform::FormatC16("%d %%", static_cast<int>(status->BatteryLifePercent));
    // The unknown marker must be ruled out first, or it would be formatted as a huge time. 93784
    // seconds give 26 hours, 184 left over, so "26:03:04".
    if (status->BatteryLifeTime != platform::kLifeTimeUnknown) {
      const std::uint32_t seconds = status->BatteryLifeTime;
      // Hours are not limited to a day.
      remaining = platform::FormatC16("%u:%02u:%02u", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    }
    charge = ChargeStatusText(status->BatteryFlag);
  }
  // The console reads these by position, so a child inserted or moved here shifts the meaning of
  // those after it. The two capability fields count as YES only when exactly 1.
  return {
      {"PowerMode", mode},
      {"BatteryLife", life},
      {"BatteryRemainingLifeTime", remaining},
      {"StandByButton", YesNo(CanStandBy(capabilities))},
      {"HibernateButton", YesNo(capabilities.HiberFilePresent == 1)},
      {"SystemBatteriesPresent", YesNo(capabilities.SystemBatteriesPresent == 1)},
      {"ChargeStatus", charge},
  };
}

void Batteryinfo(std::u16string& reply, const ConsoleRequest& request) {
  TraceScope trace("Batteryinfo");
  Guarded(kWriterCatch, [&] {
    // An absent status does not stop the reply: the capabilities still fill the button and
    // battery-present children.
    const auto status = platform::GetSystemPowerStatus();
    const platform::SystemPowerCapabilities capabilities = ClearedPowerCapabilities();
    if (auto text = DataReply(request, BatteryPayload(status, capabilities))) reply = std::move(*text);
  });
}

void ConnectedPrinterInformation(std::u16string& reply, const PrinterNameTable& printers,
                                 const ConsoleRequest& request) {
  TraceScope trace("ConnectedPrinterInformation");
  Guarded(kWriterCatch, [&] {
    std::vector<ReplyChild> children;
    // The count is brought into the range of the array before it serves as an index: -1 lists
    // nothing, and a count above kPrinterSlots stops at the last slot.
    const int count = std::clamp<int>(printers.PrinterCount, 0, static_cast<int>(kPrinterSlots));
    // Labels start at 1 and slots at 0, so slot 0 becomes "Printer_1".
    for (int i = 0; i < count; ++i)
      children.push_back({platform::FormatC("Printer_%d", i + 1), printers.PrinterNames[static_cast<std::size_t>(i)].str()});
    if (auto text = DataReply(request, children)) reply = std::move(*text);
  });
}

// Only the parsed request is needed; the request text is ignored.
std::u16string HandleGetBatteryInfo(const ConsoleRequest& request, std::u16string_view) {
  std::u16string reply;
  Batteryinfo(reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleConnectedPrinters(const ConsoleRequest& request, std::u16string_view) {
  std::u16string reply;
  ConnectedPrinterInformation(reply, TheSystemDetails().printers, request);
  return ReplyOrMismatch(std::move(reply), request);
}

}  // namespace zlv
