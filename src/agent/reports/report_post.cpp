/*
 * Supplies the shared parts of a report: the request with its limits and proxy, the send itself,
 * and the machine's identity. A caller builds a request with FormPostRequest, adds its own body
 * and passes it to SendFormPost. RefreshReportIdentity stores the looked-up host for the whole
 * agent and leaves the choice of address to ReportAddress.
 */
#include "agent/reports/report_post.h"

#include <cstdio>

#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/machine/machine_identity.h"
#include "common/machine_sources.h"
#include "platform/outside_servers.h"
#include "platform/text.h"

namespace zlv {

std::string ConsoleUrl(std::u16string_view consoleHost, std::string_view page) {
  // The slash is added here, so a page is given without a leading one.
  std::string url = "http://" + platform::Utf16ToUtf8(consoleHost) + "/";
  url.append(page);
  return url;
}

platform::HttpRequest FormPostRequest(std::string url, const ProxySettings& proxy,
                                      std::chrono::milliseconds receiveTimeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {std::string(kFormContentType)};
  request.resolveTimeout = kResolveTimeout;
  request.connectTimeout = kConnectTimeout;
  request.sendTimeout = kSendTimeout;
  request.receiveTimeout = receiveTimeout;
  request.caFile = platform::ReadOutsideServers().trustStore;
  if (platform::EqualsNoCase(proxy.UseProxy.view(), u"YES") && proxy.ProxyServer.size() > 1) {
    request.proxy =
        platform::Utf16ToUtf8(proxy.ProxyServer.view()) + ":" + platform::Utf16ToUtf8(proxy.ProxyPort.view());
    // A user name without a password is not passed on; the proxy is then used with no credentials.
    if (!proxy.Password.empty()) {
      request.proxyUser = platform::Utf16ToUtf8(proxy.UserName.view());
      request.proxyPassword = platform::Utf16ToUtf8(proxy.Password.view());
    }
  }
  return request;
}

bool ReportDebugMode() { return TheFrameState().DebugFlag.load() != 0; }

bool SendFormPost(const platform::HttpRequest& request, std::string& response, std::string_view debugServer) {
  const bool debug = !debugServer.empty() && ReportDebugMode();
  if (debug) {
    std::printf("ServerAddress : %.*s\n", static_cast<int>(debugServer.size()), debugServer.data());
    std::printf("Senbuffer:%s\n", request.body.c_str());
  }
  platform::HttpResponse answer;
  // On failure the caller's response keeps its earlier content.
  if (platform::SendHttpRequest(request, answer) != platform::kErrorSuccess) return false;
  response = std::move(answer.body);
  if (debug) std::printf("Sessionid:%s\n", response.c_str());
  return true;
}

std::string ReportTimeStamp(const platform::LocalTime& t) {
  return platform::FormatC("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string ReportAddress(std::string_view hostIp, std::string_view adapterIp, std::string_view lastLocalIp,
                          AddressRule rule) {
  if (rule == AddressRule::kPull) return std::string(hostIp == "127.0.0.1" ? adapterIp : hostIp);
  if (hostIp != "127.0.0.1" && hostIp != "0.0.0.0") return std::string(hostIp);
  return std::string(adapterIp == "0.0.0.0" ? lastLocalIp : adapterIp);
}

ReportIdentity RefreshReportIdentity(AddressRule rule) {
  if (CurrentUserName().empty()) {
    platform::WideField<256> name;
    Findusername(name);
  }
  HostIdentity host;
  std::string name;
  // Zero means success for both look-ups, and the address is sought only once the name is known.
  if (SystemFacts().HostName(name) == 0) {
    host.HostName = name;
    std::string address;
    if (SystemFacts().ResolveHost(name, address) == 0) host.HostIP = address;
  }
  // The host is stored even after a failed look-up, replacing what an earlier refresh had found.
  SetCurrentHost(host);

  ReportIdentity identity;
  identity.agentId = std::string(ProductKeys().ZelvaneAgentID.view());
  identity.hostName = std::string(host.HostName.view());
  // The text is copied into a string of its own, so no view into the result of Copy() is used
  // after this statement.
  const std::string lastLocal(TheFrameState().LastLocalIP.Copy()->view());
  identity.hostIp = ReportAddress(host.HostIP.view(), TheMachineDetails().IpAddress.view(), lastLocal, rule);
  identity.loginUser = CurrentUserName();
  return identity;
}

}  // namespace zlv
