/*
 * Sends two one-shot messages: a framed stop request to the agent over loopback TCP, and an
 * uninstall notice to the console as an HTTP form post. Both senders begin with the host settings,
 * which give the agent's port or the console's address. The uninstall path then gathers registry
 * values, user, host and proxy details, lets UninstallBody turn the fields into form text, and
 * posts it. Progress and failures go to ServicePrint or the service log.
 */
#include "service/service_messages.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/agent_end.h"
#include "common/host_settings.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/proxy_settings.h"
#include "common/request_frame.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/sysinfo.h"
#include "service/service_clock.h"
#include "service/service_log.h"
#include "service/service_output.h"

namespace zlv::service {
namespace {

constexpr std::size_t kAgentIdBytes = 255;
// 510 bytes are 255 UTF-16 units, which fit a WideField<256> with its terminator.
constexpr std::size_t kUserNameBytes = 510;
constexpr std::size_t kSealedPasswordBytes = 512;
constexpr std::size_t kProxyTextMax = 1'000;

// Joins byte pairs, low byte first: 0x41 0x00 gives u'A'. The halving drops an odd last byte, and
// empty input gives empty text.
std::u16string CredentialText(const std::vector<std::uint8_t>& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text;
}

// Reads a product-key value, trying a second time when the first read fails.
long ReadTwice(const platform::RegKey& key, std::string_view name, std::vector<std::uint8_t>& data,
               std::size_t maxBytes) {
  std::uint32_t type = 0;
  long error = platform::RegQueryValue(key, name, type, data, maxBytes);
  // The second attempt's error replaces the first, so a late success counts as success.
  if (error != platform::kErrorSuccess) error = platform::RegQueryValue(key, name, type, data, maxBytes);
  return error;
}

}  // namespace

// A failed encoding shows up as an empty string, not as an error.
std::string ServiceStopFrame() { return EncodeFrame(kServiceStopXml).value_or(std::string()); }

void SendServiceStopToAgent() {
  Hostsettings host;
  std::u16string reply;
  // Only TCPPort is used from these settings; the reply text is ignored.
  xmlhostparsesettings(u"", reply, host, 0, ConsoleRequest{});
  if (const int error = platform::SocketsStartup(); error != 0) {
    ServicePrint("WSAStartup failed: %d\n", error);
    return;
  }
  platform::Socket socket;
  if (platform::CreateTcpSocket(socket) != 0) {
    ServicePrint("Failed to create socket");
    platform::SocketsCleanup();
    return;
  }
  // Lets the small frame leave at once instead of waiting to be joined with later data.
  platform::SetNoDelay(socket);
  // A TCPPort that is no port is never wrapped into another one, where a
  // program of another user may listen.
  const std::optional<std::uint16_t> port = HostPortNumber(host.TCPPort.view());
  // Without a valid port no connection is tried and the error is nonzero, so the branch that
  // dereferences `port` runs only when it holds a value.
  const long error =
      port ? platform::ConnectTcp({platform::kLoopbackAddress, *port}, socket) : platform::kSocketInvalidArgument;
  if (error != 0) {
    ServicePrint("%ld", error);
  } else if (const std::optional<std::string> refused = RefusedAgentEnd(socket, {platform::kLoopbackAddress, *port})) {
    // Another user's socket at the agent's port gets no stop request: the
    // stop fails as when no agent listens, with the owner in the log.
    ServicePrint("%s\n", refused->c_str());
    if (!ServiceLogOpen()) OpenServiceLog(InstallPath());
    ServiceLogError("%s", refused->c_str());
  } else {
    const std::string frame = ServiceStopFrame();
    std::size_t sent = 0;
    if (platform::SendAll(socket, frame, sent) == platform::kErrorSuccess) {
      // The agent takes the stop only from a socket that is still connected
      // when it asks who owns it: stay until it answers or ends.
      platform::WaitReadable(socket.fd(), ServiceClock(), kServiceStopAnswerWait);
    }
  }
  // Sent, refused or failed, every path that got a socket and did not return early meets here, so
  // the socket is closed before the socket library is released.
  platform::ShutdownBoth(socket);
  socket.Close();
  platform::SocketsCleanup();
}

std::string UninstallBody(const UninstallFields& f) {
  const platform::LocalTime& t = f.time;
  const std::string stamp =
      platform::FormatC("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string body = "ZLVGUID=" + platform::FormEncode(f.agentId) + "&PowerEvent=UnInstall&HostName=" +
                     platform::FormEncode(f.hostName) + "&IP=" + platform::FormEncode(f.address) +
                     "&LoginUser=" + platform::FormEncode(platform::Utf16ToUtf8(f.userName)) +
                     "&TimeStamp=" + platform::FormEncode(stamp);
  if (body.size() > kUninstallBodyMax) {
    // An escape has three characters, so a cut leaves at most its first two, such as "%2". In a
    // body cut to 1000 the search starts at 998: it finds such a stump, but not a whole escape,
    // which starts at 997 or earlier. TimeStamp stands last and is the first field to suffer.
    body.resize(kUninstallBodyMax);
    // A cut never leaves half an escape behind.
    if (const std::size_t pct = body.find('%', body.size() >= 2 ? body.size() - 2 : 0); pct != std::string::npos)
      body.resize(pct);
  }
  return body;
}

void Findusername(platform::WideField<256>& userName) {
  // The console user as every program of the machine sees it; only with
  // nobody at the console the remote-desktop user the agent recorded.
  if (const platform::ConsoleUser console = platform::ConsoleSessionUser(); !console.name.empty()) {
    userName = platform::Utf8ToUtf16(console.name);
    return;
  }
  // When the key cannot be opened, userName keeps what the caller passed in; SendUninstallEvent
  // therefore passes a fresh field.
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) !=
      platform::kErrorSuccess)
    return;
  std::u16string name;
  if (platform::RegQueryString(key, "ZelvaneUser", name, kUserNameBytes) != platform::kErrorSuccess)
    platform::RegQueryString(key, "ZelvaneUser", name, kUserNameBytes);
  userName = name;
}

// A missing agent ID, user name or address does not hold the notice back. The result 0 covers a
// disabled console, a failed request and an exception alike.
int SendUninstallEvent() {
  try {
    // The service main does not run in the administration program: the log is opened here.
    if (!ServiceLogOpen()) OpenServiceLog(InstallPath());

    Hostsettings host;
    std::u16string reply;
    xmlhostparsesettings(u"", reply, host, 0, ConsoleRequest{});
    // Checked before the proxy settings, registry and network are touched, so a disabled console
    // ends the work early.
    if (!platform::EqualsNoCase(host.ConsoleHostEnable.view(), u"Yes") || host.ConsoleHost.empty()) return 0;

    ProxySettings proxy;
    xmlparseCred(u"", proxy, 0, reply, ConsoleRequest{});

    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> agentId;
    platform::RegKey key;
    if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) ==
        platform::kErrorSuccess) {
      ReadTwice(key, "var12", sealed, kSealedPasswordBytes);
      ReadTwice(key, "ZelvaneAgentID", agentId, kAgentIdBytes);
    }
    // The sealed registry value is a fallback, used only when the settings call for a saved
    // password but carry none. If it cannot be opened, Password stays empty and the proxy gets no
    // credentials.
    if (platform::EqualsNoCase(proxy.SavePassword.view(), u"YES") && proxy.Password.empty() && !sealed.empty()) {
      // The password is kept sealed with its byte count; it is opened only here.
      if (const auto plain = platform::UnprotectSecret(sealed)) proxy.Password = CredentialText(*plain);
    }

    platform::WideField<256> user;
    Findusername(user);

    UninstallFields fields;
    fields.agentId = std::string(agentId.begin(), agentId.end());
    // The registry bytes may include a terminator: 'A', 'B', 0 must give "AB", or the zero byte
    // would be encoded into the body.
    if (const std::size_t nul = fields.agentId.find('\0'); nul != std::string::npos) fields.agentId.resize(nul);
    fields.userName = std::u16string(user.view());
    fields.time = ServiceClock().Now();
    const auto system = platform::CreateLinuxSystemInfo();
    // The address lookup needs the host name, so it is skipped when that fails.
    if (system->HostName(fields.hostName) == 0) system->ResolveHost(fields.hostName, fields.address);

    platform::HttpRequest request;
    request.method = "POST";
    std::string consoleHost = platform::Utf16ToUtf8(host.ConsoleHost.view());
    request.url = platform::FormatC(std::string(kUninstallUrlFormat).c_str(), consoleHost.c_str());
    if (request.url.size() > kUninstallUrlMax) request.url.resize(kUninstallUrlMax);
    request.resolveTimeout = std::chrono::milliseconds(30'000);
    request.connectTimeout = std::chrono::milliseconds(60'000);
    request.sendTimeout = std::chrono::milliseconds(60'000);
    request.receiveTimeout = std::chrono::milliseconds(60'000);
    // A server text of one character counts as no proxy. The proxy is written as "server:port".
    if (platform::EqualsNoCase(proxy.UseProxy.view(), u"YES") && proxy.ProxyServer.size() > 1) {
      request.proxy = platform::Utf16ToUtf8(proxy.ProxyServer.view()) + ":" +
                      platform::Utf16ToUtf8(proxy.ProxyPort.view());
      if (request.proxy.size() > kProxyTextMax) request.proxy.resize(kProxyTextMax);
      // The user name goes out only together with a password.
      if (!proxy.Password.empty()) {
        request.proxyUser = platform::Utf16ToUtf8(proxy.UserName.view());
        request.proxyPassword = platform::Utf16ToUtf8(proxy.Password.view());
      }
    }
    request.headers.push_back("content-type: application/x-www-form-urlencoded");
    request.body = UninstallBody(fields);
    ServicePrint("ServerAddress : %s\n", consoleHost.c_str());
    ServicePrint("Senbuffer:%s\n", request.body.c_str());

    platform::HttpResponse response;
    // Whether the notice counts as sent rests on this call's result alone; the response body is
    // only printed.
    if (platform::SendHttpRequest(request, response) != platform::kErrorSuccess) return 0;
    ServicePrint("Sessionid:%s\n", response.body.c_str());
    ServiceLogInfo("LastEvent : Uninstall and UserNmae : %s", platform::Utf16ToUtf8(user.view()).c_str());
    return 1;
  } catch (...) {
    // An exception from the steps above becomes a log line and an ordinary 0 for the caller.
    ServiceLogError("#&107\tCode:%s", "catch");
    return 0;
  }
}

}  // namespace zlv::service
