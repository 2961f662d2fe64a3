// The form post that every report to an outside server makes, the identity
// that the reports carry, and their time stamps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/proxy_settings.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace zlv {

// The request's limits: name look-up, connect and send; the receive limit
// is each report's own.
inline constexpr std::chrono::milliseconds kResolveTimeout{30'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{60'000};
inline constexpr std::chrono::milliseconds kSendTimeout{60'000};
inline constexpr std::chrono::milliseconds kShortReceiveTimeout{30'000};  // event report, software data, savings
inline constexpr std::chrono::milliseconds kLongReceiveTimeout{60'000};   // the pulls, the update

inline constexpr std::string_view kFormContentType = "content-type: application/x-www-form-urlencoded";

// The pages of the enterprise console.
inline constexpr std::string_view kEventPage = "Zelvane_Enterprise_Console/lib/utils/Event_Notifier.php";
inline constexpr std::string_view kSchedulerPage = "Zelvane_Enterprise_Console/lib/utils/GetSchedulerDetails.php";
inline constexpr std::string_view kSchemePage = "Zelvane_Enterprise_Console/lib/utils/GetSchemeDetails.php";
inline constexpr std::string_view kSoftwarePage = "Zelvane_Enterprise_Console/lib/SoftwareAsset/GetSoftwareData.php";
inline constexpr std::string_view kLogsPage = "Zelvane_Enterprise_Console/lib/utils/PostAgentLogs.php";

// "http://<console host>/<page>"; the host may carry ":<port>".
std::string ConsoleUrl(std::u16string_view consoleHost, std::string_view page);

// A POST of a form body to `url` with the time-outs above, the trust store
// of the machine folder and the proxy rule: a proxy when UseProxy is "YES"
// (any case) and ProxyServer holds more than one character
// ("<server>:<port>"); its credentials, when Password is not empty, are
// given to the proxy alone, never to the destination.
platform::HttpRequest FormPostRequest(std::string url, const ProxySettings& proxy,
                                      std::chrono::milliseconds receiveTimeout);

// True when the post was delivered: a response came back, of any status.
// The response's text goes to `response`. In debug mode the address, the
// body and the answer are printed ("ServerAddress : ", "Senbuffer:",
// "Sessionid:") when `debugServer` is given.
bool SendFormPost(const platform::HttpRequest& request, std::string& response, std::string_view debugServer = {});

// True in debug mode ("ZELVANEDEBUG").
bool ReportDebugMode();

// "%04d-%02d-%02d %02d:%02d:%02d".
std::string ReportTimeStamp(const platform::LocalTime& t);

// What a report tells about the machine, refreshed before each report.
struct ReportIdentity {
  std::string agentId;
  std::string hostName;
  std::string hostIp;
  std::u16string loginUser;
};

// Which replacement of a loopback host address the report makes: the event
// report replaces "127.0.0.1" and "0.0.0.0" (by the adapter's address, or
// the last local address when that is "0.0.0.0" too); the pulls replace
// "127.0.0.1" by the adapter's address only.
enum class AddressRule { kEventReport, kPull };

// Fills CurrentUser when it is empty, looks the host name and address up
// again (kept as the agent's HostName and HostIP) and returns the identity
// with the rule's address.
ReportIdentity RefreshReportIdentity(AddressRule rule);

// The address a report carries for a looked-up `hostIp` (pure part of the
// refresh).
std::string ReportAddress(std::string_view hostIp, std::string_view adapterIp, std::string_view lastLocalIp,
                          AddressRule rule);

}  // namespace zlv
