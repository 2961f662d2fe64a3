/*
 * Answers the console's requests to read and to change the device control settings. Both handlers
 * work on a record from TheDeviceSettings() and hand it back when done.
 */
#include "agent/requests/device_requests.h"

#include "agent/base/agent_events.h"
#include "agent/base/status_replies.h"
#include "agent/settings/device_settings.h"

namespace zlv {

std::u16string HandleGetCurrentDeviceSettings(const ConsoleRequest& request, std::u16string_view) {
  auto record = TheDeviceSettings().Current();
  // The hook may be unset; the settings are then answered without new marks.
  if (const auto& detect = TheDeviceSettingsHooks().DetectAbsentDevices) {
    detect(*record);
    // The marks reach the next file written and the next comparison.
    TheDeviceSettings().ReplaceCurrent(*record);
  }
  std::u16string reply;
  CreateDeviceSettings(*record, kModeRequest, reply, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleApplyDeviceSettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  auto record = TheDeviceSettings().Current();
  std::u16string reply;
  if (XmlDeviceParse(requestXml, reply, *record, kModeRequest, request) != ReadOutcome::kRead) {
    // The live settings again equal the file.
    ReadDeviceSettingsBack(TheDeviceSettings().Current());
    return ReplyOrMismatch(std::move(reply), request);
  }
  // The change is stored before the code is posted, because the dispatch thread compares the
  // previous and current settings when it handles that code.
  TheDeviceSettings().ApplyChange(*record);
  // Takes the text of the file-mode call, so that `reply` keeps what the parser put there.
  std::u16string unused;
  CreateDeviceSettings(*record, kModeFile, unused, request);
  PostEventCode(AgentEventCode::kDeviceSettingsChanged);
  return reply;
}

}  // namespace zlv
