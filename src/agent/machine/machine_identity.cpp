#include "agent/machine/machine_identity.h"

#include <mutex>

#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/machine/wmi_queries.h"
#include "common/log.h"
#include "common/machine_sources.h"
#include "common/wmi_query.h"
#include "platform/machine.h"

namespace zlv {
namespace {

using Trace = TraceScope::Style;

constexpr std::string_view kDriveC = "C:\\";
constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// Identify data: the serial number is words 10 to 19, the model words 27 to 46.
constexpr std::size_t kSerialWord = 10;
constexpr std::size_t kSerialWords = 10;
constexpr std::size_t kModelWord = 27;
constexpr std::size_t kModelWords = 20;

struct IdentityState {
  MachineDetails details;
  std::mutex mutex;  // guards host
  HostIdentity host;
};

IdentityState& State() {
  static IdentityState state;
  return state;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void TakeAdapter(const NetworkInfo& network, int slot, MachineDetails& details) {
  const auto& mac = network.MAC_Address[static_cast<std::size_t>(slot)];
  details.MacDash = platform::FormatC16("%.2x-%.2x-%.2x-%.2x-%.2x-%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  details.MacColon = platform::FormatC16("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  details.IpAddress = network.IP_Address[static_cast<std::size_t>(slot)].view();
  details.AdapterDescription = platform::Utf8ToUtf16(network.Adapter_Description[static_cast<std::size_t>(slot)].view());
  details.AdapterName = platform::Utf8ToUtf16(network.Adapter_Name[static_cast<std::size_t>(slot)].view());
  GettingWLANSettings(details);
}

}  // namespace

MachineDetails& TheMachineDetails() { return State().details; }

HostIdentity CurrentHost() {
  std::lock_guard lock(State().mutex);
  return State().host;
}

void SetCurrentHost(const HostIdentity& host) {
  std::lock_guard lock(State().mutex);
  State().host = host;
}

// The console user is one record, the session users' (power_state.h): the
// machine details fill it, the logoff line takes it.
std::u16string CurrentUserName() { return ThePowerControlState().Users.CurrentUser(); }

void SetCurrentUser(std::u16string_view name) { ThePowerControlState().Users.SetCurrentUser(name); }

void ResetMachineIdentityState() {
  IdentityState& state = State();
  state.details = MachineDetails{};
  std::lock_guard lock(state.mutex);
  state.host = HostIdentity{};
}

void GettingMachineDetails(MachineDetails& details) {
  TraceScope trace("GettingMachineDetails");
  Guarded("#106\tCode:%s", [&] {
    platform::SystemInfo& system = SystemFacts();
    std::uint32_t serial = 0;
    if (const int error = system.VolumeSerial(kDriveC, serial); error != 0) {
      LogError("ErrorN0:38\tCode:%d", error);
      serial = 0;
    }
    details.VolumeSerial = serial;

    GettingSerialnoDetails(details);
    GettingHarddiskId(details);

    HostIdentity host;
    std::string name;
    if (const int error = system.HostName(name); error != 0) {
      LogError("ErrorN0:R02\tCode:%d", error);
    } else {
      host.HostName = name;
      std::string address;
      if (const int resolveError = system.ResolveHost(name, address); resolveError != 0)
        LogError("ErrorN0:R03\tCode:%d", resolveError);
      else
        host.HostIP = address;
    }
    SetCurrentHost(host);

    // Without an adapter list the adapter fields stay as they are, unlogged.
    std::vector<platform::AdapterInfo> adapters;
    if (platform::AdaptersInfo(system, adapters) != 0) return;
    NetworkInfo network;
    getnetworkinfo(adapters, network);
    for (const int slot : AdaptersChosen(network, host.HostIP.view())) TakeAdapter(network, slot, details);
  });
}

std::vector<int> AdaptersChosen(const NetworkInfo& network, std::string_view hostIp) {
  std::vector<int> chosen;
  int wireless = -1;
  const int count = std::min<int>(network.AdapterCount, static_cast<int>(kAdapterSlots));
  for (int slot = 0; slot < count; ++slot) {
    const auto index = static_cast<std::size_t>(slot);
    // Slot 0 stays empty when no adapter holds the host address: it is no adapter.
    if (network.Adapter_Name[index].empty() && network.Adapter_Description[index].empty()) continue;
    const std::string_view description = network.Adapter_Description[index].view();
    if (Contains(description, "VMware") || Contains(description, "Microsoft") || Contains(description, "Wireless")) {
      if (Contains(description, "Wireless")) wireless = slot;
      continue;
    }
    const bool take =
        hostIp == kLoopbackAddress || platform::EqualsNoCase(hostIp, network.IP_Address[index].view()) ||
        (wireless >= 0 &&
         platform::EqualsNoCase(hostIp, network.IP_Address[static_cast<std::size_t>(wireless)].view()));
    if (take) chosen.push_back(slot);
  }
  return chosen;
}

void GettingHarddiskId(MachineDetails& details) {
  TraceScope trace("GettingHarddiskId", Trace::kSpacedEntry);
  Guarded("#*106\tCode:%s", [&] {
    const platform::DiskIdentifyResult identify = SystemFacts().Disk0Identify();
    switch (identify.failure) {
      case platform::DiskIdentifyResult::Failure::kOpen:
        LogError("ErrorN0:*38\tCode:%d", identify.error);
        return;
      case platform::DiskIdentifyResult::Failure::kCommand:
        LogError("ErrorN0:**38\tCode:%d", identify.error);
        return;
      case platform::DiskIdentifyResult::Failure::kNone:
        break;
    }
    details.DiskSerial = IdentifyText(identify.words, kSerialWord, kSerialWords);
    details.DiskModel = IdentifyText(identify.words, kModelWord, kModelWords);
  });
}

std::u16string IdentifyText(const platform::IdentifyWords& words, std::size_t first, std::size_t count) {
  std::string bytes;
  for (std::size_t i = first; i < first + count && i < words.size(); ++i) {
    bytes += static_cast<char>(words[i] >> 8);
    bytes += static_cast<char>(words[i] & 0xFF);
  }
  bytes = bytes.substr(0, bytes.find('\0'));
  while (bytes.size() > 1 && bytes.back() == ' ') bytes.pop_back();
  return platform::Utf8ToUtf16(bytes);
}

void Findusername(platform::WideField<256>& name) {
  TraceScope trace("Findusername");
  Guarded("#112\tCode:%s", [&] {
    const platform::OsVersionInfo version = platform::ReadOsIdentity().version;
    // The machine's console user: the same person the link's rights and the
    // request rights see. A failed query writes no line and changes nothing.
    std::string user;
    const bool found = SystemFacts().ConsoleUserName(user) == 0;
    const std::u16string console = platform::Utf8ToUtf16(user);
    if (IsWindows2000(TheMachineDetails().OsCaption.view(), version.majorVersion, version.minorVersion)) {
      // No console-session query there: the user-session link's last name,
      // as that program spelled it, while it names the console user; a name
      // of someone else (a user gone since, or a name a program reported for
      // another) gives way to the console user's own.
      if (found && !console.empty()) {
        const std::u16string current = CurrentUserName();
        const bool same = current.size() >= 2 &&
                          platform::EqualsNoCase(NormaliseLinkUserName(current), NormaliseLinkUserName(console));
        name = same ? current : console;
      }
    } else if (found) {
      name = console;
      SetCurrentUser(console);
    }
    // From major version 6 on, the query service's name of the console user
    // (with its domain in front) when the session gave none. The query
    // service reads the same console user, so it names nobody else.
    if (CurrentUserName().empty() && version.majorVersion > 5) {
      SetCurrentUser(u"");
      platform::WideField<256> fromWmi;
      GettingWMIObjectDetails(u"Select * from Win32_ComputerSystem", u"UserName", fromWmi);
      SetCurrentUser(fromWmi.view());
      name = fromWmi.view();
    }
  });
}

}  // namespace zlv
