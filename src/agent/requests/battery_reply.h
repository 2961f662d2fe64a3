// The battery and printers replies.
//
// GetBatteryInfo's `details`, read by position by the console's battery window:
//   PowerMode, BatteryLife, BatteryRemainingLifeTime, StandByButton,
//   HibernateButton, SystemBatteriesPresent, ChargeStatus
// ConnectedPrinters' `details`: Printer_1 ... Printer_n, the printer names the
// agent last listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/status_replies.h"
#include "agent/machine/system_info.h"
#include "common/reply_envelope.h"
#include "platform/machine.h"
#include "platform/power_status.h"

namespace zlv {

// The ChargeStatus text of a BatteryFlag value: its own text for 1, 2, 4, 8,
// 128 and 255, the high-capacity text for any other value (0, or a
// combination such as 9).
std::u16string ChargeStatusText(std::uint8_t batteryFlag);

// The seven children of the battery reply. A status that could not be read
// gives "NA" for the power mode, charge and time left and the text "Unable to
// read the battery information".
std::vector<ReplyChild> BatteryPayload(const std::optional<platform::SystemPowerStatus>& status,
                                       const platform::SystemPowerCapabilities& capabilities);

// The battery reply from the power status now and the machine's power
// capabilities. `reply` is left as it was when the document cannot be made;
// "#44\tCode:catch" on an exception.
void Batteryinfo(std::u16string& reply, const ConsoleRequest& request);

// The printers reply, one "Printer_%d" per name of `printers` (at most 10).
void ConnectedPrinterInformation(std::u16string& reply, const PrinterNameTable& printers,
                                 const ConsoleRequest& request);

std::u16string HandleGetBatteryInfo(const ConsoleRequest& request, std::u16string_view requestXml);
// Answers the printer table as last filled; it is not listed again here.
std::u16string HandleConnectedPrinters(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
