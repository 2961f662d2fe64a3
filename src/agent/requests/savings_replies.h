// The savings-till-date and discovery replies, and the power-event message
// for the monitoring server.
//
// GetZelvaneSavingsTillDate `details`: TillDate, PowerSaved ("%.03f kWh"),
//   PowerInPercentage ("%3.02f %"), Co2 (grams, or kg from 1000 grams),
//   ActualPower ("%.03f kWh").
// GetDiscoveryinfo `details`: HostName, Vendor, Model, SerialNo, OsName,
//   LoginUserName, PowerSaved, PowerInPercentage ("%3.03f %"), ActualPower.
// Monitor message: MessageId "777777777" and status "Success" (never an
//   AgentID), then `details` with ZLVGUID, PowerEvent, HostName, IP,
//   LoginUser, TimeStamp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/machine/machine_identity.h"
#include "common/reply_envelope.h"
#include "platform/text.h"

namespace zlv {

// The monitoring queue's slots hold 500 UTF-16 units with the terminator.
inline constexpr std::size_t kMonitorMessageUnits = 500;
// The fixed MessageId of every monitor message.
inline constexpr std::u16string_view kMonitorMessageId = u"777777777";

// The figures of both replies; the caller fills them (the first five in the
// layout of a day's savings).
struct SavingsTillDate {
  float Saved = 0;     // kWh
  float Co2 = 0;       // grams
  float Percent = 0;   // saved share
  float Consumed = 0;  // kWh
  float Spare = 0;     // carried, shown by neither reply
  platform::WideField<50> TillDate;  // "%04d-%02d-%02d"; savings reply only
};

// One power event for the monitoring server; each text at most 255 characters.
struct MonitorEvent {
  platform::WideField<256> ZLVGUID;     // the agent id
  platform::WideField<256> PowerEvent;  // the event's name
  platform::WideField<256> HostName;
  platform::WideField<256> IP;
  platform::WideField<256> LoginUser;
  platform::WideField<256> TimeStamp;   // "%04d-%02d-%02d %02d:%02d:%02d"
};

// The Co2 text: above or at 1000 grams "%.02f kg" of the kilograms, below it
// "%.02f grams".
std::u16string Co2Text(float grams);

// The replies; `reply` is left as it was when the document cannot be made;
// "#44\tCode:catch" on an exception.
void ZelvanePowerSaveInformation(const SavingsTillDate& figures, std::u16string& reply,
                                 const ConsoleRequest& request);
// HostName is the machine's DNS name and LoginUserName the console user, both
// read at each call (empty when they cannot be).
void DiscoveryInformation(std::u16string& reply, const MachineDetails& machine, const ConsoleRequest& request,
                          const SavingsTillDate& figures);

// The monitor message into `message`, at most kMonitorMessageUnits - 1 units:
// a message that would be longer has its longest texts (in practice a long
// host or user name) shortened until it fits. `message` is left as it was when the document cannot be made.
void CreateMonitorXml(const MonitorEvent& event, std::u16string& message);

}  // namespace zlv
