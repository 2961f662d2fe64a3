/*
 * Serves reads and changes of the live performance monitoring settings, working on copies taken
 * with Get and put back with Set. The same XML writer and parser handle both the console's
 * messages and the settings file, chosen by the mode argument.
 */
#include "agent/requests/perfmon_requests.h"

#include "agent/base/agent_events.h"
#include "agent/base/status_replies.h"
#include "agent/settings/perfmon_settings.h"

namespace zlv {

std::u16string HandleGetPerfmonSettings(const ConsoleRequest& request, std::u16string_view) {
  const PerfmonSettings record = LivePerfmonSettings().Get();
  std::u16string reply;
  CreatePerfmonXml(reply, record, kModeRequest, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleApplyPerfMonSettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  PerfmonSettings record = LivePerfmonSettings().Get();
  std::u16string reply;
  // The parser fills the copy, so a partly read request never reaches the live settings.
  if (xmlparsePerfmon(requestXml, record, kModeRequest, reply, request) != ReadOutcome::kRead) {
    // The live settings again equal the file (they keep their values where
    // it cannot be read).
    PerfmonSettings fromFile = LivePerfmonSettings().Get();
    std::u16string unused;
    xmlparsePerfmon(u"", fromFile, kModeFile, unused, ConsoleRequest{});
    LivePerfmonSettings().Set(fromFile);
    return ReplyOrMismatch(std::move(reply), request);
  }
  // Live settings and file are updated before the event is set, so a thread it wakes finds the new
  // values.
  LivePerfmonSettings().Set(record);
  std::u16string unused;
  CreatePerfmonXml(unused, record, kModeFile, request);
  Events().PerfmonChangedEvent.Set();
  return reply;
}

}  // namespace zlv
