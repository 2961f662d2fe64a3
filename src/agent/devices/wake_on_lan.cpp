/*
 * Turns the entries of a wake request into magic packets and sends them as UDP datagrams from a
 * worker thread. StartWakeOnLanSender waits on the worker slot of the previous sender and then
 * starts WakeOnLanSender, which splits each entry, parses its MAC, builds the packet and passes it
 * to Send. Up to two sockets are in use: one for the targets' own addresses, one for the request's
 * extra broadcast address.
 */
#include "agent/devices/wake_on_lan.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include "agent/base/worker_slots.h"
#include "common/log.h"
#include "platform/net.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr std::size_t kMacGroups = 6;
constexpr std::size_t kMacGroupChars = 3;
constexpr std::size_t kMacCopies = 16;
// inet_addr's answer for a text that is no address.
constexpr std::uint32_t kAddressNone = 0xFFFFFFFF;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text that does not parse gives 0xFFFFFFFF, which as an IPv4 address is the limited broadcast. A
// target without a usable address is thus meant for the whole local network, before
// MachineDatagramAddress has its say in Send.
std::uint32_t AddressOf(std::string_view text) {
  return platform::ParseDottedAddress(text).value_or(kAddressNone);
}

// A UDP socket that may broadcast; none when it cannot be made (logged).
std::optional<platform::Socket> OpenSocket() {
  platform::Socket socket;
  if (const long error = platform::CreateUdpSocket(socket); error != platform::kErrorSuccess) {
    LogError("ErrorNo:4\tCode:%d", static_cast<int>(error));
    return std::nullopt;
  }
  // A UDP socket refuses to send to a broadcast address until this option is set.
  platform::SetBroadcast(socket);
  return socket;
}

void Send(platform::Socket& socket, std::uint32_t address, std::uint16_t port, const MagicPacket& packet) {
  const platform::Endpoint to{platform::MachineDatagramAddress(address), port};
  const long error = platform::SendDatagram(
      socket, to, std::span<const char>(reinterpret_cast<const char*>(packet.data()), packet.size()));
  std::printf("%s", error == platform::kErrorSuccess ? "Sucess" : "Error");
  std::fflush(stdout);
}

}  // namespace

MacAddress ParseWakeMac(std::string_view text) {
  MacAddress mac{};
  text = text.substr(0, kMacTextChars);
  std::size_t group = 0;
  std::size_t charsInGroup = 0;
  unsigned value = 0;
  bool digits = true;  // the group is still a run of hexadecimal digits
  for (const char c : text) {
    if (c == '-' || c == ':') {
      mac[group] = static_cast<std::uint8_t>(value & 0xFF);
      // Leaving here keeps `group` at 5 or less, so the writes to `mac` stay inside its six bytes.
      if (++group == kMacGroups) return mac;  // after the sixth separator
      charsInGroup = 0;
      value = 0;
      digits = true;
      continue;
    }
    // Characters past the third are skipped: "1234" is read as 0x123, of which the low byte 0x23
    // is kept.
    if (++charsInGroup > kMacGroupChars) continue;
    const int d = HexDigit(c);
    if (d < 0) digits = false;  // the number ends at the first other character
    if (digits) value = value * 16 + static_cast<unsigned>(d);
  }
  mac[group] = static_cast<std::uint8_t>(value & 0xFF);
  return mac;
}

MagicPacket BuildMagicPacket(const MacAddress& mac) {
  MagicPacket packet{};
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  // The last byte lands at index 6 + 15 * 6 + 5 = 101, which fills the 102-byte packet exactly.
  for (std::size_t copy = 0; copy < kMacCopies; ++copy)
    for (std::size_t i = 0; i < mac.size(); ++i) packet[6 + copy * mac.size() + i] = mac[i];
  return packet;
}

WakeTarget SplitWakeEntry(std::u16string_view entry) {
  WakeTarget target;
  const std::size_t bar = entry.find(u'|');
  const std::u16string_view address = bar == std::u16string_view::npos ? std::u16string_view() : entry.substr(0, bar);
  const std::u16string_view mac = bar == std::u16string_view::npos ? entry : entry.substr(bar + 1);
  target.address = platform::Utf16ToUtf8(address.substr(0, kWakeFieldChars));
  target.mac = platform::Utf16ToUtf8(mac.substr(0, kWakeFieldChars));
  return target;
}

void WakeOnLanSender(const WakeUPCtrlsettings& settings) {
  Guarded("#W18\tCode:%s", [&] {
    LogInfo("InfoS:WakeUp");
    const auto port = static_cast<std::uint16_t>(platform::ParseInt32(settings.UDPPortNumber.view()));
    std::optional<platform::Socket> first = OpenSocket();
    const bool useBroadcast = settings.Multi_Broad_Cast.size() > kMinBroadcastChars;
    std::optional<platform::Socket> second;
    std::uint32_t broadcast = kAddressNone;
    if (useBroadcast) {
      second = OpenSocket();
      broadcast = AddressOf(platform::Utf16ToUtf8(settings.Multi_Broad_Cast.view()));
    }
    // One socket is enough to go on; the packets meant for the other are then left out.
    if (first || second) {
      // The count comes with the request, so it is limited to 0 through kMaxWakeTargets before the
      // loop uses it to index WakeAddress.
      const auto count = static_cast<std::size_t>(
          std::clamp<std::int32_t>(settings.WakeAddressCount, 0, static_cast<std::int32_t>(kMaxWakeTargets)));
      for (std::size_t i = 0; i < count; ++i) {
        const WakeTarget target = SplitWakeEntry(settings.WakeAddress[i].view());
        const MagicPacket packet = BuildMagicPacket(ParseWakeMac(target.mac));
        if (first) Send(*first, AddressOf(target.address), port, packet);
        if (second) Send(*second, broadcast, port, packet);
      }
    }
    LogInfo("InfoSs:WakeUp");
  });
}

int StartWakeOnLanSender(std::shared_ptr<const WakeUPCtrlsettings> settings) {
  const std::size_t slot[] = {kSlotWakeOnLan};
  WaitForWorkers(slot, kPreviousSenderWait);
  // The lambda holds its own shared_ptr, so the settings stay alive for the worker after this call
  // has returned.
  return static_cast<int>(StartWorker(kSlotWakeOnLan, [settings] { WakeOnLanSender(*settings); }));
}

}  // namespace zlv
