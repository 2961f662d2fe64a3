// The two one-shot messages of the administration words: the ServiceStop
// request to this computer's agent ("stop") and the uninstall notice to the
// enterprise console ("uninstall").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/text.h"

namespace zlv::service {

// ---------------------------------------------------------------------------
// Constants

// The ServiceStop request; it carries no AgentID.
inline constexpr std::u16string_view kServiceStopXml =
    u"<?xml version='1.0'?><zlvp version='1.0'><request><MessageId>{2D963521-5575-4300-BF71-BDBEA153CDC8}"
    u"</MessageId><operation>ServiceStop</operation></request></zlvp>";
// How long the stop request's connection stays open for the agent's check of
// its sender; the agent answers a refusal at once and ends the connection
// when it stops.
inline constexpr std::chrono::milliseconds kServiceStopAnswerWait{10'000};
inline constexpr std::string_view kUninstallUrlFormat =
    "http://%s/Zelvane_Enterprise_Console/lib/utils/Event_Notifier.php";
// The body and the URL are held to these lengths, as their buffers.
inline constexpr std::size_t kUninstallBodyMax = 1'000;
inline constexpr std::size_t kUninstallUrlMax = 400;

// ---------------------------------------------------------------------------
// Records

struct UninstallFields {
  std::string agentId;
  std::string hostName;
  std::string address;  // first IPv4 address, dotted
  std::u16string userName;
  platform::LocalTime time;
};

// ---------------------------------------------------------------------------
// Functions

// The framed ServiceStop request (342 bytes, length digits "00000342").
std::string ServiceStopFrame();

// Sends the ServiceStop request to 127.0.0.1 at the TCPPort of hconfig.xml;
// prints the connect error code when nobody listens. A socket at the port
// that is not the agent's user's gets nothing: the line naming its owner is
// printed and written to the service log. No reply is read.
void SendServiceStopToAgent();

// The uninstall notice's form body; every value percent-encoded, the whole
// held to kUninstallBodyMax characters.
std::string UninstallBody(const UninstallFields& fields);

// Posts the uninstall notice when the host settings enable the enterprise
// console (ConsoleHostEnable "Yes" in any case and a ConsoleHost). 1 when it
// was sent, 0 otherwise.
int SendUninstallEvent();

// The user of the active console session, else the remote-desktop user of
// the registry value "ZelvaneUser"; at most 255 characters.
void Findusername(platform::WideField<256>& userName);

}  // namespace zlv::service
