// The console's requests on host settings, power schemes, application
// policies, the name lists and the scheduled jobs. Each takes the parsed
// request and the request text (whose `details` the readers take) and
// returns the reply text, never empty. A change is stored before the
// function returns; follow-ups go through the event slot, the scheduler's
// event and the hooks of settings_records.h.
//
// Refusals answer the failure reply with one of these reasons:
//   "Query Message Mismatch"           the text does not parse, or a scheme or
//                                      policy name is refused (name check, or
//                                      not in its list for a query or delete)
//   "XML is not full filled"           the record lacks what it needs to be stored
//   "PowerSchemeName Already Exist."   "PowerScheme Count Exceeded."
//   "PolicyName Already Exist."        "Policy Count Exceeded."
//   "Active Scheme Cannot be Deleted." "Active Policy Cannot be Deleted."
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/base/status_replies.h"
#include "common/reply_envelope.h"

namespace zlv {

// Host settings (conf\hconfig.xml).
std::u16string HandleGetCurrenthostsettings(const ConsoleRequest& request, std::u16string_view requestXml);
// Stored when Localhost and TCPPort hold at least 2 characters each; the new
// ports take effect at the agent's next start.
std::u16string HandleApplyHostSettings(const ConsoleRequest& request, std::u16string_view requestXml);

// Power schemes. The scheme name is the request's Parameter (`scheme`).
std::u16string HandleGetCurrentpowersettings(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleQueryPowerScheme(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleGetPowerSchemes(const ConsoleRequest& request, std::u16string_view requestXml);
// Makes the named scheme the active one; the active scheme's own name (any
// case) is answered with success and changes nothing.
std::u16string HandleApplyPowerScheme(const ConsoleRequest& request, std::u16string_view requestXml);
// Stores the scheme of `details` and makes it the active one, whatever its name.
std::u16string HandleApplyPowerSettings(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleCreateScheme(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleDeleteScheme(const ConsoleRequest& request, std::u16string_view requestXml);

// Application policies. The policy name is the request's Parameter
// (`PolicyName`, `policy`).
std::u16string HandleGetCurrentApplicationControl(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleQueryPolicy(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleGetPolicies(const ConsoleRequest& request, std::u16string_view requestXml);
// Stores the policy of `details` (a name and at least one application); the
// active policy in memory is not changed until its scheme is applied again.
std::u16string HandleSetPolicySettings(const ConsoleRequest& request, std::u16string_view requestXml);
std::u16string HandleCreatePolicy(const ConsoleRequest& request, std::u16string_view requestXml);
// As above; `stored` tells whether the policy's file and list entry were written.
std::u16string HandleCreatePolicy(const ConsoleRequest& request, std::u16string_view requestXml, bool& stored);
std::u16string HandleDeletePolicy(const ConsoleRequest& request, std::u16string_view requestXml);

// Scheduled jobs (conf\Scheduler.xml).
std::u16string HandleGetCurrentSchedulerSettings(const ConsoleRequest& request, std::u16string_view requestXml);
// Replaces every job: the old jobs' wake-up tasks are deleted, the file is
// written and read back, and the scheduler is started or told to re-read.
// Refused with "XML is not full filled" when a job with work has a name that
// is not one plain file name (it names a task) or a Monthly job's start or
// end day lies outside 1..31. A job that names a program to run makes the
// agent start it: unless `peerIsAdministrator` answers true (root or an
// administrator), the request is refused with "Authentication Failed" and
// `refused` set. The two-argument form grants no such right.
std::u16string HandleApplySchedulerSettings(const ConsoleRequest& request, std::u16string_view requestXml,
                                            const std::function<bool()>& peerIsAdministrator, bool& refused);
std::u16string HandleApplySchedulerSettings(const ConsoleRequest& request, std::u16string_view requestXml);

}  // namespace zlv
