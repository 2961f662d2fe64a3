#include "agent/requests/snooze_requests.h"

#include <memory>

#include "agent/base/status_replies.h"
#include "agent/settings/snooze_settings.h"
#include "common/log.h"

namespace zlv {

std::u16string HandleGetSnoozeSettings(const ConsoleRequest& request, std::u16string_view) {
  const SnoozePwrSettings record = LiveSnoozeSettings().Get();
  std::u16string reply;
  CreatePwrSnoozeSettXml(record, kModeRequest, reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleApplySnoozeSettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  SnoozePwrSettings record = LiveSnoozeSettings().Get();
  std::u16string reply;
  const ReadOutcome outcome = XMLPwrSnoozeParseSettings(requestXml, reply, record, kModeRequest, request);
  if (outcome == ReadOutcome::kRead && SnoozeSettingsComplete(record)) {
    LiveSnoozeSettings().Set(record);
    std::u16string unused;
    CreatePwrSnoozeSettXml(record, kModeFile, unused, request);
    return reply;
  }
  // Nothing of a refused request is kept: the live settings again equal the file.
  ReadSnoozeSettingsBack();
  if (outcome == ReadOutcome::kRead) return FailureReply(kReasonNotFullFilled, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleWakeUPNodes(const ConsoleRequest& request, std::u16string_view requestXml) {
  auto record = std::make_shared<WakeUPCtrlsettings>();
  std::u16string reply;
  if (XMLWakeUPMonitorParse(requestXml, reply, *record, kModeRequest, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  // The sender works on this copy alone, so a later request cannot change
  // the targets under a sender still running.
  if (const auto& start = TheWakeUpHooks().StartWakeOnLanSender) {
    if (const int error = start(record); error != 0) LogError("ErrorN0W:10\tCode:%d", error);
  }
  return reply;
}

}  // namespace zlv
