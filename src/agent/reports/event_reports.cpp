/*
 * Turns one power event into a report, queues it and tries to deliver the whole queue.
 * SendEventToMonitoring drives this: it gathers identity and time, picks the console or else the
 * monitoring server, appends the finished text to the list for that channel and lets
 * DeliverPending send through a callback. The list is a single static object without a lock, so
 * calls must not overlap. Since entries are stored as finished texts, a report sent late still
 * carries the time and identity of its own event.
 */
#include "agent/reports/event_reports.h"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/core_state.h"
#include "agent/reports/report_post.h"
#include "agent/settings/settings_records.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "common/machine_sources.h"
#include "platform/net.h"
#include "platform/text.h"

namespace zlv {
namespace {

using platform::Utf16ToUtf8;

// A text of more than this many characters is sent as the event's information.
constexpr std::size_t kEventTextMinimum = 2;

// The comparison is exact, case included; for other events the caller's text is ignored.
bool TakesEventText(std::u16string_view event) {
  return event == u"Resumed" || event == u"ResumedFromStandby" || event == u"Hibernate" || event == u"StandBy";
}

bool MonitorConfigured(const Hostsettings& host) {
  const std::u16string_view ip = host.MonitoringIP.view();
  const std::u16string_view port = host.MonitoringTCPPort.view();
  return ip != u"0.0.0.0" && ip.size() > 6 && port != u"0" && !port.empty();
}

// The boot time goes through the same formatter as the current time, so both kinds of stamp have
// one format.
std::string BootTimeStamp() {
  const BootTimeRecord boot = *TheCoreState().BootTime.Copy();
  platform::LocalTime t;
  t.year = boot.year;
  t.month = boot.month;
  t.day = boot.day;
  t.hour = boot.hour;
  t.minute = boot.minute;
  t.second = boot.second;
  return ReportTimeStamp(t);
}

void LogDelivered(std::u16string_view event, const std::string& timeStamp, std::u16string_view user) {
  if (event == u"NodeActive") return;
  LogInfo("LastEvent : %s, TimeStamp : %s, Username : %s", Utf16ToUtf8(event).c_str(), timeStamp.c_str(),
          Utf16ToUtf8(user).c_str());
}

// Starts the list of a channel: reports kept for the other channel are dropped.
std::deque<std::string>& ListFor(ReportChannel channel) {
  PendingReportList& pending = PendingReports();
  if (pending.channel != channel) {
    pending.entries.clear();
    pending.channel = channel;
  }
  // The reference is to the static list itself, so what the caller appends or removes lasts until
  // the next event.
  return pending.entries;
}

}  // namespace

std::u16string CreateMonitorXml(const MonitorEvent& event) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  pugi::xml_node root = doc.append_child("zlvp");
  root.append_attribute("version") = "1.0";
  pugi::xml_node response = root.append_child("response");
  response.append_child("MessageId").text().set("777777777");
  response.append_child("status").text().set("Success");
  pugi::xml_node details = root.append_child("details");
  details.append_child("ZLVGUID").text().set(event.ZLVGUID.c_str());
  details.append_child("PowerEvent").text().set(Utf16ToUtf8(event.PowerEvent).c_str());
  details.append_child("HostName").text().set(event.HostName.c_str());
  details.append_child("IP").text().set(event.IP.c_str());
  details.append_child("LoginUser").text().set(Utf16ToUtf8(event.LoginUser).c_str());
  details.append_child("TimeStamp").text().set(event.TimeStamp.c_str());
  std::ostringstream text;
  // Raw format with an empty indent adds no line breaks or spaces between elements. The stream
  // holds UTF-8, hence the conversion on return.
  doc.save(text, "", pugi::format_raw);
  return platform::Utf8ToUtf16(text.str());
}

std::string MonitorFrame(std::u16string_view message) {
  // Eight digits of two bytes make 16, and the closing NUL adds 2. A message of 5 units gives 16 +
  // 10 + 2 = 28, written "00000028". The length field keeps its eight digits only while the total
  // is below 100,000,000.
  const std::size_t total = 16 + message.size() * 2 + 2;
  const std::string digits = platform::FormatC("%08zu", total);
  std::string frame;
  frame.reserve(total);
  const auto put = [&frame](char16_t c) {
    // Low byte first, whatever the host's byte order: the digit "0" (0x0030) goes out as 30 00.
    frame.push_back(static_cast<char>(c & 0xFF));
    frame.push_back(static_cast<char>(c >> 8));
  };
  for (const char c : digits) put(static_cast<char16_t>(c));
  for (const char16_t c : message) put(c);
  put(u'\0');
  return frame;
}

int SendEvntToMonitorIp(std::u16string_view message) {
  TraceScope trace("SendEvntToMonitorIp", TraceScope::Style::kSpacedColon);
  return Guarded("#107\tCode:%s", 0, [&] {
    const Hostsettings host = *LiveHostsettings().Copy();
    const std::string name = Utf16ToUtf8(host.MonitoringIP.view());
    // A dotted address is used as it stands; a name is looked up.
    std::optional<std::uint32_t> address = platform::ParseDottedAddress(name);
    if (!address) {
      std::string dotted;
      if (SystemFacts().ResolveHost(name, dotted) == 0) address = platform::ParseDottedAddress(dotted);
    }
    const std::int32_t port = platform::ParseInt32(host.MonitoringTCPPort.view());
    // The range is checked before the port is narrowed to 16 bits; 65537 would otherwise turn into
    // port 1.
    if (!address || port <= 0 || port > 65535) return 0;
    platform::Socket socket;
    if (platform::ConnectTcp({*address, static_cast<std::uint16_t>(port)}, socket) != platform::kErrorSuccess) return 0;
    const std::string frame = MonitorFrame(message);
    std::size_t sent = 0;
    if (const long error = platform::SendAll(socket, frame, sent); error != platform::kErrorSuccess) {
      LogError("ErrorN0:37\tCode:%ld", error);
      return 0;
    }
    platform::ShutdownBoth(socket);
    return sent == frame.size() ? 1 : 0;
  });
}

std::string EventReportBody(const EventReportFields& f) {
  using platform::FormEncode;
  std::string body = "ZLVGUID=" + FormEncode(f.agentId) + "&PowerEvent=" + FormEncode(Utf16ToUtf8(f.event)) +
                     "&HostName=" + FormEncode(f.hostName) + "&IP=" + FormEncode(f.hostIp) +
                     "&LoginUser=" + FormEncode(Utf16ToUtf8(f.loginUser)) + "&TimeStamp=" + FormEncode(f.timeStamp);
  // The flag alone decides: with withInfo set and an empty text, the body ends in "&EventInfo=".
  if (f.withInfo) body += "&EventInfo=" + FormEncode(f.eventInfo);
  return body;
}

PendingReportList& PendingReports() {
  static PendingReportList list;
  return list;
}

// Also sets the channel back to kNone, so the next report starts a fresh list for whichever
// channel it uses.
void ResetPendingReports() { PendingReports() = PendingReportList{}; }

void SendEventToMonitoring(std::u16string_view event, const ProxySettings& proxy, std::string_view eventText) {
  TraceScope trace("SendEventToMonitoring", TraceScope::Style::kSpacedColon);
  Guarded("#107\tCode:%s", [&] {
    const Hostsettings host = *LiveHostsettings().Copy();
    // Leaves before the identity is refreshed. A console host of one character or less counts as
    // not set.
    if (!MonitorConfigured(host) && host.ConsoleHost.size() <= 1) return;
    const ReportIdentity identity = RefreshReportIdentity(AddressRule::kEventReport);
    const std::string timeStamp = event == u"SystemUp" ? BootTimeStamp() : ReportTimeStamp(AgentClock().Now());

    if (platform::EqualsNoCase(host.ConsoleHostEnable.view(), u"Yes")) {
      // Built once and copied for each entry, with only the body differing. Reports kept from
      // earlier calls therefore go to the console and proxy of this call.
      const platform::HttpRequest request =
          FormPostRequest(ConsoleUrl(host.ConsoleHost.view(), kEventPage), proxy, kShortReceiveTimeout);
      EventReportFields fields{.agentId = identity.agentId,
                               .event = std::u16string(event),
                               .hostName = identity.hostName,
                               .hostIp = identity.hostIp,
                               .loginUser = identity.loginUser,
                               .timeStamp = timeStamp};
      if (event == u"PowerSchemeChanged") {
        fields.withInfo = true;
        fields.eventInfo = Utf16ToUtf8(Settings().ActiveSchemeName.Copy()->view());
      } else if (event == u"IpChanged") {
        fields.withInfo = true;  // nothing fills the information of this event
      } else if (TakesEventText(event) && eventText.size() > kEventTextMinimum) {
        fields.withInfo = true;
        fields.eventInfo = std::string(eventText);
      }
      std::deque<std::string>& list = ListFor(ReportChannel::kConsole);
      // Queued before sending, so that a failed delivery keeps the new report. With nine older
      // entries the list holds ten; if the first send fails, the oldest is dropped and nine stay.
      list.push_back(EventReportBody(fields));
      DeliverPending(list, [&](const std::string& body) {
        platform::HttpRequest post = request;
        post.body = body;
        std::string response;
        // Returning false ends the pass with this body still at the front, which keeps the reports
        // in order.
        if (!SendFormPost(post, response, Utf16ToUtf8(host.ConsoleHost.view()))) return false;
        LogDelivered(event, timeStamp, identity.loginUser);
        return true;
      });
      // With both servers enabled only the console gets the event, even when its delivery failed.
      return;
    }
    if (platform::EqualsNoCase(host.MonitoringIPEnable.view(), u"Yes")) {
      const MonitorEvent monitor{.ZLVGUID = identity.agentId,
                                 .PowerEvent = std::u16string(event),
                                 .HostName = identity.hostName,
                                 .IP = identity.hostIp,
                                 .LoginUser = identity.loginUser,
                                 .TimeStamp = timeStamp};
      std::deque<std::string>& list = ListFor(ReportChannel::kMonitor);
      list.push_back(Utf16ToUtf8(CreateMonitorXml(monitor)));
      DeliverPending(list, [&](const std::string& message) {
        if (ReportDebugMode()) std::printf("Sending Event : %s", message.c_str());
        // Each message gets its own connection. The address and port are read again from the live
        // settings there, not taken from the copy in host.
        return SendEvntToMonitorIp(platform::Utf8ToUtf16(message)) == 1;
      });
    }
  });
}

}  // namespace zlv
