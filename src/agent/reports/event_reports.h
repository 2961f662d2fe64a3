// Power-event reports to the enterprise console (a form post) or to the
// monitoring server (a framed message over TCP), with the list of reports
// that could not be delivered yet, sent again, oldest first, with the next
// event. Runs on the event dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "common/proxy_settings.h"

namespace zlv {

// The reports kept while a server cannot be reached: the new report of a
// call and at most this many less one from earlier calls.
inline constexpr std::size_t kPendingReports = 10;

// The six texts of a monitor message, in the order of the message.
struct MonitorEvent {
  std::string ZLVGUID;
  std::u16string PowerEvent;
  std::string HostName;
  std::string IP;
  std::u16string LoginUser;
  std::string TimeStamp;
};

// The monitor message: the XML declaration, `zlvp` version "1.0", its
// `response` (MessageId 777777777, status Success) and `details` with the
// six texts in order; as long as its content.
std::u16string CreateMonitorXml(const MonitorEvent& event);

// The frame of a monitor message: 8 decimal digits in UTF-16 giving the
// frame's byte count (16 + the message's bytes + 2), the message in UTF-16LE,
// one UTF-16 NUL.
std::string MonitorFrame(std::u16string_view message);

// Sends one monitor message as a frame over TCP to the host settings'
// MonitoringIP (a dotted address, or a name that resolves) and
// MonitoringTCPPort. 1 when the whole frame was sent, else 0; a failed send
// logs "ErrorN0:37\tCode:%d".
int SendEvntToMonitorIp(std::u16string_view message);

// The form body of one event report; values percent-encoded. `eventInfo` is
// appended as "&EventInfo=" when `withInfo` holds.
struct EventReportFields {
  std::string agentId;
  std::u16string event;
  std::string hostName;
  std::string hostIp;
  std::u16string loginUser;
  std::string timeStamp;
  bool withInfo = false;
  std::string eventInfo;  // UTF-8
};
std::string EventReportBody(const EventReportFields& fields);

// The reports not yet delivered, in the order they were made, and the
// channel they were made for: a change of channel drops them, since a
// console body means nothing to the monitoring server and the other way.
enum class ReportChannel { kNone, kConsole, kMonitor };
struct PendingReportList {
  ReportChannel channel = ReportChannel::kNone;
  std::deque<std::string> entries;  // console: form bodies; monitor: messages in UTF-8
};
PendingReportList& PendingReports();
void ResetPendingReports();

// The delivery pass over `list` with `send`: sends the entries in order and
// stops at the first that fails. Delivered entries leave the list (they are
// not sent twice); after a failure at most kPendingReports - 1 stay, the
// oldest dropped first. Returns how many went out.
template <class Send>
std::size_t DeliverPending(std::deque<std::string>& list, Send&& send) {
  std::size_t sent = 0;
  while (!list.empty()) {
    if (!send(list.front())) break;
    list.pop_front();
    ++sent;
  }
  while (list.size() > kPendingReports - 1) list.pop_front();
  return sent;
}

// Reports one named power event ("StandBy", "Shutdown", ...): to the console
// when ConsoleHostEnable is "Yes", else to the monitoring server when
// MonitoringIPEnable is "Yes"; nothing when neither server is configured.
// "SystemUp" carries the boot time; "Resumed", "ResumedFromStandby",
// "Hibernate" and "StandBy" carry `eventText` when it holds more than two
// characters; "PowerSchemeChanged" the active scheme's name.
void SendEventToMonitoring(std::u16string_view event, const ProxySettings& proxy, std::string_view eventText);

}  // namespace zlv
