// The event datagrams the session programs send the agent over the session
// link: their kinds and their one encoder. The companion sends what
// BuildEventDatagram makes, the agent's parser (agent/power/link_wire.h)
// reads it, and the agent's tests send the same bytes.
//
//   kind "%04d", length "%04d", stamp "%04d%02d%02d%02d%02d%02d", payload
//
// The datagram goes out with its terminating NUL (not part of the text).
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Event kinds, session program to agent

namespace LinkEvent {
inline constexpr int ActivityReport = 0;          // nothing running (answer to a power command)
inline constexpr int IdleTime = 1;                // idle minutes
inline constexpr int LoginUser = 2;               // user name
inline constexpr int ActivityReportTransfer = 3;  // a transfer runs: the activity text
inline constexpr int Ack = 4;                     // 25, or 26 (a registry-editing setting changed)
inline constexpr int Interrupt = 5;               // heartbeat with the user name
inline constexpr int Reset = 6;                   // input after idle
inline constexpr int UserNameQuery = 7;           // answered with the console user's name
inline constexpr int RemoteDesktop = 9;           // remote user's name
inline constexpr int RemoteDesktopDisconnect = 10;
inline constexpr int SnoozeYes = 16;              // scheduler job index 0 to 9
inline constexpr int SnoozeNo = 17;
inline constexpr int ProxyReport = 20;            // proxy server value, "Flag:", 0 or 1
}  // namespace LinkEvent

// True for the kinds whose payload is text (2, 3, 5, 9, 20); the others
// carry a decimal number.
bool EventCarriesText(int kind);

// ---------------------------------------------------------------------------
// Encoding

// One event datagram's text, without its NUL. `text` is the payload of the
// text kinds, `number` that of the others; the proxy report carries both
// (its text, "Flag:", the number). The length field is the text's length + 1
// for the text kinds (the proxy report's counts its text only), "0001" for
// the activity report (payload "0", whatever `number`), and "0004" for
// every other number, whatever its digits.
std::string BuildEventDatagram(int kind, int number, const platform::LocalTime& stamp, std::string_view text);

}  // namespace zlv
