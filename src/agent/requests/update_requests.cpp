/*
 * Reads the `details` of two requests by position and carries out the second.
 * xmlUpdateparsesettings and xmlLocationparse pass ReadSettingsNodes a callback that takes a
 * child's index and text and picks the field to fill. UpdateRequestRecord puts the first reader's
 * texts into a new record, and HandleUpdateLocation writes the text found by the second to the
 * registry.
 */
#include "agent/requests/update_requests.h"

#include "agent/base/status_replies.h"
#include "common/install_path.h"
#include "common/settings_file.h"
#include "platform/registry.h"

namespace zlv {
namespace {

// Only the load message and the catch line of these are used: the
// readers work on request text alone.
const SettingsFileLayout kUpdateRequest{
    .relativePath = "",
    .root = "details",
    .loadMessage = "failed to load UpdateXml",
    .readerCatch = "#37\tCode:%s",
};
const SettingsFileLayout kLocationRequest{
    .relativePath = "",
    .root = "details",
    .loadMessage = "failed to load LocationXml",
    .readerCatch = "#37\tCode:%s",
};

}  // namespace

void xmlUpdateparsesettings(std::u16string_view requestText, ConsoleRequest& request) {
  TraceScope trace("xmlUpdateparsesettings");
  // The place in this array is the child's index in `details`; reordering it changes which text
  // goes where.
  platform::WideField<256>* const fields[] = {&request.operation, &request.Parameter, &request.Parameter2,
                                               &request.AgentID};
  std::u16string discarded;
  ReadSettingsNodes(kUpdateRequest, requestText, kModeRequest, discarded, ConsoleRequest{},
                    [&](std::size_t i, std::u16string_view text) {
                      // A fifth or later child is ignored.
                      if (i < std::size(fields)) *fields[i] = text;
                    });
}

void xmlLocationparse(std::u16string_view requestText, ConsoleRequest& request) {
  TraceScope trace("xmlLocationparse");
  std::u16string discarded;
  ReadSettingsNodes(kLocationRequest, requestText, kModeRequest, discarded, ConsoleRequest{},
                    [&](std::size_t i, std::u16string_view text) {
                      if (i == 0) request.Parameter = text;
                    });
}

ConsoleRequest UpdateRequestRecord(const ConsoleRequest& request, std::u16string_view requestXml) {
  ConsoleRequest record;
  xmlUpdateparsesettings(requestXml, record);
  record.MessageId = request.MessageId;
  return record;
}

std::optional<std::u16string> HandleUpdateLocation(const ConsoleRequest& request, std::u16string_view requestXml) {
  ConsoleRequest record = request;
  // A text that does not parse leaves the fields untouched, so without this the request's own
  // Parameter would be stored as the location.
  record.Parameter.clear();
  xmlLocationparse(requestXml, record);
  // Also catches a failed parse: after the clear above, a text that was not read has size 0.
  if (record.Parameter.size() < 2) return std::nullopt;
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kWrite, key) !=
      platform::kErrorSuccess)
    return std::nullopt;
  if (platform::RegSetString(key, kLocationValue, record.Parameter.view()) != platform::kErrorSuccess)
    return std::nullopt;
  return SuccessReply(request);
}

}  // namespace zlv
