// The wake-on-LAN sender: one magic packet by UDP to each target of a
// WakeUPNodes request (and to the request's extra broadcast address, when it
// has one), on a worker thread of its own (kSlotWakeOnLan), which the
// orderly stop waits for. Datagrams stay on the loopback network unless the
// machine folder allows real sends (MachineDatagramAddress).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/settings/snooze_settings.h"

namespace zlv {

inline constexpr std::size_t kMagicPacketBytes = 102;
// Only this much of a MAC text is looked at.
inline constexpr std::size_t kMacTextChars = 31;
// The address and the MAC of a target are each cut to this many characters.
inline constexpr std::size_t kWakeFieldChars = 24;
// Multi_Broad_Cast is used only when longer than this.
inline constexpr std::size_t kMinBroadcastChars = 5;
// A sender sends its few datagrams and ends within milliseconds: the next
// request's sender waits at most this long for the one before to end, so
// that starting it never lets a running sender go unwatched.
inline constexpr std::chrono::milliseconds kPreviousSenderWait{1'000};

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, kMagicPacketBytes>;

// Up to six groups of at most three hexadecimal characters, separated by "-"
// or ":"; each group's low eight bits; a missing or non-hexadecimal group is 0.
MacAddress ParseWakeMac(std::string_view text);
// Six 0xFF bytes, then the MAC sixteen times.
MagicPacket BuildMagicPacket(const MacAddress& mac);

struct WakeTarget {
  std::string address;  // dotted text; empty for an entry without "|"
  std::string mac;
};
// Splits "<address>|<MAC>" at the first "|".
WakeTarget SplitWakeEntry(std::u16string_view entry);

// Sends one packet per target, then ends. Logs "InfoS:WakeUp" and
// "InfoSs:WakeUp"; "ErrorNo:4\tCode:%d" for a socket that cannot be made.
void WakeOnLanSender(const WakeUPCtrlsettings& settings);

// Runs the sender over `settings` in the worker slot kSlotWakeOnLan, once
// the sender before it has ended (at most kPreviousSenderWait). 0, or
// kThreadCreateFailure when the thread cannot be started.
int StartWakeOnLanSender(std::shared_ptr<const WakeUPCtrlsettings> settings);

}  // namespace zlv
