/*
 * Saves and restores the few values that outlive a run of the agent. Writing goes through a rule
 * table that picks four members of a Powersettings record; reading goes through xmlparse, which
 * puts the texts into a ConsoleRequest used only as a carrier. The table and ReadActiveSchemeState
 * describe the same four elements separately, so a change to one needs the matching change in the
 * other.
 */
#include "agent/settings/active_scheme.h"

#include <array>

#include "agent/base/request_parse.h"
#include "common/log.h"
#include "common/settings_file.h"

namespace zlv {
namespace {

const SettingsFileLayout kActiveSchemeFile{
    .relativePath = kActiveSchemeFilePath.data(),
    .root = "Morva",
    .loadMessage = "failed to load QueryXml",
    .readerCatch = "#36\tCode:%s",
};

const std::array<FieldRule<Powersettings>, 4> kActiveSchemeRules{
    TextField<&Powersettings::PowerScheme>("Name"),
    IntField<&Powersettings::Shutdownevntflag>("Shutdownevntflag"),
    IntField<&Powersettings::PowerCalcflag>("PowerCalcflag"),
    TextField<&Powersettings::LocalIP>("LocalIP"),
};

// Addresses that say nothing about where the machine is.
bool IsPlaceholderAddress(std::string_view ip) {
  return ip.empty() || platform::EqualsNoCase(ip, "127.0.0.1") || platform::EqualsNoCase(ip, "0.0.0.0");
}

}  // namespace

bool StoreActscheme(const Powersettings& record) {
  TraceScope trace("StoreActscheme");
  std::u16string unused;
  return WriteSettings<Powersettings>(kActiveSchemeFile, kActiveSchemeRules, record, kModeFile, unused,
                                      ConsoleRequest{});
}

ActiveSchemeState ReadActiveSchemeState(std::string_view machineIp) {
  ConsoleRequest record;
  xmlparse(u"", record, 0);
  ActiveSchemeState state;
  // MessageId, operation, Parameter and Parameter2 stand here for Name, Shutdownevntflag,
  // PowerCalcflag and LocalIP; no console request is involved.
  state.ActiveSchemeName = record.MessageId.str();
  state.ShutdownEventFlag = platform::ParseInt32(record.operation.view());
  state.PowerCalcFlag = platform::ParseInt32(record.Parameter.view());
  state.LastLocalIP = platform::Utf16ToUtf8(record.Parameter2.view());
  if (IsPlaceholderAddress(state.LastLocalIP)) state.LastLocalIP.assign(machineIp);
  return state;
}

}  // namespace zlv
