#include "agent/power/scheme_change.h"

#include <string>
#include <utility>

#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/power/link_wire.h"
#include "agent/power/machine_power_settings.h"
#include "agent/power/power_settings.h"
#include "agent/power/session_sender.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/settings_records.h"
#include "common/link_commands.h"
#include "common/reply_envelope.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The policy of `scheme` from its file; a policy that does not read leaves
// the cleared record, as at start-up.
std::unique_ptr<Appctrlsettings> ReadPolicyOf(const Powersettings& scheme) {
  auto policy = std::make_unique<Appctrlsettings>();
  std::u16string unused;
  xmlappparse(u"", unused, *policy, kModeFile, scheme, ConsoleRequest{});
  return policy;
}

// Everything but the session program's commands; runs under the lock.
SchemeChangeOutcome RecordAndApply(Powersettings& scheme, SchemeRecording recording,
                                   std::unique_ptr<Appctrlsettings> policy, const std::function<void()>& recorded) {
  const auto lock = LockActiveSchemeChanges();
  AgentSettings& settings = Settings();
  const auto live = settings.ActiveScheme.Copy();
  // The active-scheme file's values belong to no scheme: they stay as the
  // live scheme holds them now.
  scheme.LocalIP = live->LocalIP;
  scheme.Shutdownevntflag = live->Shutdownevntflag;
  scheme.PowerCalcflag = live->PowerCalcflag;

  const bool newName = !IsActiveSchemeName(scheme.PowerScheme.view());
  const bool record = recording == SchemeRecording::kAlways || newName;
  if (!policy && !platform::EqualsNoCase(live->Appsensorname.view(), scheme.Appsensorname.view()))
    policy = ReadPolicyOf(scheme);

  // Recorded first: a scheme the next start would not find active is
  // applied nowhere.
  if (record && !StoreActscheme(scheme)) return SchemeChangeOutcome::kNotRecorded;
  if (record) {
    settings.ActiveSchemeName.Replace(platform::WideField<256>(scheme.PowerScheme.view()));
    if (recorded) recorded();
  }
  settings.ActiveScheme.Replace(scheme);
  if (policy) settings.ActivePolicy.Replace(std::move(policy));
  TheMachinePowerSettings().SetActScheme(scheme, TheFrameState().Windows2000Mode, kSchemeApply);
  return record ? SchemeChangeOutcome::kAppliedUnderNewName : SchemeChangeOutcome::kApplied;
}

}  // namespace

SchemeChangeOutcome MakeSchemeActive(Powersettings scheme, SchemeRecording recording, SchemeCommands commands,
                                     std::unique_ptr<Appctrlsettings> policy, const std::function<void()>& recorded) {
  const SchemeChangeOutcome outcome = RecordAndApply(scheme, recording, std::move(policy), recorded);
  if (outcome == SchemeChangeOutcome::kNotRecorded) return outcome;
  // The lock is free from here on.
  switch (commands) {
    case SchemeCommands::kSendNow:
      // The brightness command carries the live scheme's working brightness,
      // the new one's unless a later change came meanwhile.
      SendToUser(BrightnessCommand, kSendToConsoleUser);
      screensaver(scheme);
      break;
    case SchemeCommands::kPostToDispatch:
      PostEventCode(AgentEventCode::kSchemeApplied);
      break;
  }
  return outcome;
}

}  // namespace zlv
