// The information operations of the request server that are the request
// service's own work: the status and node-id replies, the gathering of the
// system-details records with the monitor and system state texts, and the
// savings figures of the discovery and savings-till-date replies. The reply
// writers of the records belong to the agent core.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/machine/system_info.h"
#include "agent/requests/operation_call.h"
#include "common/reply_envelope.h"
#include "platform/clock.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Status replies

// Success with `systemstatus` "Up".
std::u16string HandleGetSystemstatus(OperationCall& call);
// Success carrying the agent id in `AgentID` (whatever id the request had).
std::u16string HandleGetNodeIDInfo(OperationCall& call);

// ---------------------------------------------------------------------------
// System details

// A "Refresh" within this long of the last gathering takes the records as
// they are, as a request without it does. The inventory behind them (disks,
// processors, printers) changes seldom, while any local user may ask for a
// Refresh as often as it likes, and each gathering holds the request
// server's operations for as long as it takes; a console that refreshes
// after a change sees it once this has passed.
inline constexpr std::chrono::seconds kSystemDetailsReuse{5};

// What GetSystemDetails prepares for its writer beside the global OS, CPU
// and disk records: the request's own capability and network records and
// the two state texts.
struct SystemDetailsInputs {
  PowerCapabilities capabilities;
  NetworkInfo network;
  std::u16string monitorState;
  std::u16string systemState;
};

// "Off" once the monitor-off action has fired (its flag 0), else "On".
std::u16string MonitorStateText(std::span<const std::int32_t> armed);
// "Active" while none of dim, monitor off, stand-by, shutdown and hibernate
// has fired; else `idleSince` when it holds more than one character, else "NA".
std::u16string SystemStateText(std::span<const std::int32_t> armed, std::u16string_view idleSince);
// The users of the sessions (names of more than one character, each
// followed by a blank); without any, `currentUser`, or "NULL" when that is empty.
std::u16string LoggedOnUsersText(std::span<const std::u16string> sessionUsers, std::u16string_view currentUser);

// The listener's start, and GetSystemDetails with "Refresh": clears the
// global OS, CPU, printer and disk records and fills them again from the
// system readers and the inventory, then fills what they left empty from
// MachineDetails. `capabilities` and `network` receive the request's own.
void GatherSystemInformation(PowerCapabilities& capabilities, NetworkInfo& network);
void GatherSystemInformation();

// Everything GetSystemDetails does before its writer: the state texts, the
// records (refreshed with "Refresh", any case, unless gathered less than
// kSystemDetailsReuse ago on the agent clock; else the system readers
// alone), the logged-on users, the boot time and the machine's address. An
// address looked up again also becomes HostIP and LastLocalIP.
std::unique_ptr<SystemDetailsInputs> PrepareSystemDetails(std::u16string_view type);
// GetSystemDetails: the prepared records in the system details reply.
std::u16string HandleGetSystemDetails(OperationCall& call);

// ---------------------------------------------------------------------------
// Savings

// Figures in kWh, CO2 in grams, percentage 0 to 100.
struct SavingsFigures {
  double saved = 0;
  double co2 = 0;
  double percent = 0;
  double actual = 0;
  double second = 0;  // the second consumption figure of today's savings
};

struct SavingsInputs {
  SavingsFigures today;     // today's savings so far (ZLVTodaysSaving)
  double dayConsumed = 0;   // the day's counters plus those of conf\ZLVSaving.txt
  double daySaved = 0;
  double lifetimeSaved = 0;     // PersistedTotals
  double lifetimeConsumed = 0;
};

// CO2 avoided per kWh saved, in grams.
inline constexpr double kCo2GramsPerKwh = 700.0;

// The figures of the discovery reply; saved and actual unrounded.
SavingsFigures DiscoverySavings(const SavingsInputs& inputs);
// The figures of the savings-till-date reply; saved and actual unrounded
// (saved 0 when the rounded figures leave no percentage, actual 0 when it
// rounds below 0).
SavingsFigures TillDateSavings(const SavingsInputs& inputs);
// "%04d-%02d-%02d" of `now`: the TillDate text.
std::u16string TillDateText(const platform::LocalTime& now);

// The inputs of both replies now: a finished day closed first (without a
// save), today's savings from the events file, today's processor energy (the
// counters and conf\ZLVSaving.txt) and the lifetime totals.
SavingsInputs GatherSavingsInputs();

// GetDiscoveryinfo and GetZelvaneSavingsTillDate.
std::u16string HandleGetDiscoveryinfo(OperationCall& call);
std::u16string HandleGetZelvaneSavingsTillDate(OperationCall& call);

}  // namespace zlv
