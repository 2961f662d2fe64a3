// Application policies: programs during whose run the idle policy holds
// chosen power actions back. One file per policy, "conf\policies\<name>.xml":
//
//   <Appctrlsettings>
//   	<PolicyName>Office</PolicyName>
//   	<AppNo_1>
//   		<Application_Name>winword.exe</Application_Name> ... eleven fields ...
//   	</AppNo_1>
//   	</Appctrlsettings>
//
// The first child is the name whatever it is called; the applications are
// found by their numbered names (AppNo_1, AppNo_2, ...), not by place, and
// their fields by position. The same shape is the `details` of
// SetPolicySettings, CreatePolicy, GetCurrentApplicationControl and
// QueryPolicy. The policy "none" is the file "(None).xml".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/settings/scheme_files.h"
#include "common/name_validator.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

inline constexpr std::size_t kMaxApps = 60;
inline constexpr std::size_t kAppRuleFields = 11;

// One application. In an action column "NO" (any case) holds the action back
// while the program runs; any other text lets it happen.
struct AppRule {
  platform::WideField<256> Application_Name;  // executable file name
  platform::WideField<256> Rule_Status;       // "Enabled" switches the rule on
  platform::WideField<256> Dim_Monitor;
  platform::WideField<256> TO_Monitor;
  platform::WideField<256> Lock_Screen;
  platform::WideField<256> TO_Harddisk;  // stored and returned only
  platform::WideField<256> Logoff;
  platform::WideField<256> Standby;
  platform::WideField<256> Hibernate;
  platform::WideField<256> Shutdown;
  platform::WideField<256> Description;
};

struct Appctrlsettings {
  std::array<AppRule, kMaxApps> Apps;
  std::int32_t AppCount = 0;  // 0 to kMaxApps
  platform::WideField<256> PolicyName;
  // 1 while the program of the same index runs; the process scan writes it,
  // the reader and writer leave it alone.
  std::array<std::int32_t, kMaxApps> AppRunning{};
};

// The file of a policy, or none when the name is refused by the name check.
std::optional<std::filesystem::path> PolicyFilePath(std::u16string_view name, NameUse use);

// Mode 1 reads the `details` of `requestText`; any other mode reads the policy
// that `scheme`'s Appsensorname names ("none", any case, reads "(None).xml").
// Applications past the 60th and fields past the eleventh are ignored. Leaves
// the success reply after a complete read (also when the root has no element
// children: then the record stays as it was), or the failure "Query Message
// Mismatch" when the document does not parse (a missing file or a refused
// name included) or has no node list; no reply after a failed DOM step, a
// numbered query without a list, or an exception ("#36\tCode:catch"). Callers
// clear the record first.
ReadOutcome xmlappparse(std::u16string_view requestText, std::u16string& reply, Appctrlsettings& record, int mode,
                        const Powersettings& scheme, const ConsoleRequest& request);

// Mode 0 saves the file named by PolicyName (nothing is written for a name the
// name check refuses); any other mode writes the data reply into `output`.
// True when a file was saved or a reply made.
bool CreateAppsettings(const Appctrlsettings& record, int mode, std::u16string& output, const ConsoleRequest& request);

}  // namespace zlv
