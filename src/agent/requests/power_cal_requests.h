// The console's requests on the power model's figures. Each takes the parsed
// request and the request text (whose `details` the reader takes) and
// returns the reply text, never empty. A change is stored before the
// function returns.
#pragma once

#include <string>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

// Takes the thirteen children of `details` into the live figures (the
// identity only into empty fields). With a success and a ManualSetFlag of at
// least 2 characters: PowerCalcFlag becomes 1 for "YES" in any case, else 0,
// and the record is stored in the file of its flag. Otherwise the reply is
// answered as it is and the figures are read back from the file in force.
// A change of PowerCalcFlag is kept in ActiveScheme.xml.
std::u16string HandleApplyPowerConsumptionData(const ConsoleRequest& request, std::u16string_view requestXml);
// The figures of AutoPowerCalSet.xml, or of ManualPowerCalSet.xml; a file that
// cannot be read is answered with empty texts and "0.00" figures. The live
// figures are not touched.
std::u16string HandleGetAutoPowerConsumptionData(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleGetManualPowerConsumptionData(const ConsoleRequest& request, std::u16string_view requestXml);
// The live figures.
std::u16string HandleGetCurrentPowerConsumptionData(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
