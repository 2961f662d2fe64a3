#include "agent/requests/power_cal_requests.h"

#include <memory>

#include "agent/base/core_state.h"
#include "agent/base/status_replies.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/settings_records.h"

namespace zlv {
namespace {

// The flag shorter than this is no choice at all ("Y"): the request is
// answered but changes nothing.
constexpr std::size_t kMinimumFlagLength = 2;

std::u16string FiguresReply(const PowerCalSettings& record, const ConsoleRequest& request) {
  std::u16string reply;
  CreatePowerconsumtionXml(record, reply, kModeRequest, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string FileFiguresReply(std::int32_t manualFlag, const ConsoleRequest& request) {
  auto record = std::make_unique<PowerCalSettings>();
  // The reader's own reply is not sent: a file that cannot be read is
  // answered with the cleared record.
  std::u16string unused;
  XmlPowerParse(u"", unused, *record, manualFlag, kModeFile, request);
  return FiguresReply(*record, request);
}

// Keeps the flag in the active scheme and its file, so that the next start
// reads the same file.
void StorePowerCalcFlag(std::int32_t flag) {
  UpdateActiveScheme([flag](Powersettings& scheme) { scheme.PowerCalcflag = flag; });
}

}  // namespace

std::u16string HandleApplyPowerConsumptionData(const ConsoleRequest& request, std::u16string_view requestXml) {
  std::atomic<std::int32_t>& powerCalcFlag = TheCoreState().PowerCalcFlag;
  const std::int32_t before = powerCalcFlag.load();
  // Read aside and swapped in whole: the sampling and the day close never
  // see half a request.
  auto record = LivePowerCalSettings().Copy();
  std::u16string reply;
  const ReadOutcome outcome = XmlPowerParse(requestXml, reply, *record, before, kModeRequest, request);
  const bool read = outcome == ReadOutcome::kRead && reply.find(u"Success") != std::u16string::npos;
  if (read && record->ManualSetFlag.size() >= kMinimumFlagLength) {
    powerCalcFlag = HoldsManualFigures(*record) ? 1 : 0;
    LivePowerCalSettings().Replace(*record);
    std::u16string unused;
    CreatePowerconsumtionXml(*record, unused, kModeFile, request);
  } else {
    // Undone as far as the file in force holds the fields; the record is not
    // cleared first, so the identity stays.
    std::u16string unused;
    XmlPowerParse(u"", unused, *record, powerCalcFlag.load(), kModeFile, request);
    LivePowerCalSettings().Replace(std::move(record));
  }
  if (powerCalcFlag.load() != before) StorePowerCalcFlag(powerCalcFlag.load());
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleGetAutoPowerConsumptionData(const ConsoleRequest& request, std::u16string_view) {
  return FileFiguresReply(0, request);
}

std::u16string HandleGetManualPowerConsumptionData(const ConsoleRequest& request, std::u16string_view) {
  return FileFiguresReply(1, request);
}

std::u16string HandleGetCurrentPowerConsumptionData(const ConsoleRequest& request, std::u16string_view) {
  return FiguresReply(LivePowerCalSettings().Get(), request);
}

}  // namespace zlv
