/*
 * Sends a run down at most one of three paths by testing the arguments in a fixed order: an empty
 * list, then the Kill word, then a search for User.
 */
#include "diagnostic/command_line.h"

#include <algorithm>

#include "diagnostic/process_snapshot.h"
#include "diagnostic/report_writer.h"
#include "diagnostic/session_actions.h"
#include "platform/text.h"

namespace zlv::diagnostic {

int DiagnosticCommandLine(const std::vector<std::string>& arguments, DiagnosticContext& context) {
  if (arguments.empty()) {
    WriteDiagnosticReport(context);
    return 0;
  }
  if (platform::EqualsNoCase(arguments[0], "Kill")) {
    KillProcessByName(context, arguments.size() > 1 ? std::string_view(arguments[1]) : std::string_view());
    return 0;
  }
  const bool userMode = std::any_of(arguments.begin(), arguments.end(),
                                    [](const std::string& a) { return a.find("User") != std::string::npos; });
  // "3 User" runs action 3, while "Kill User" has already returned above.
  if (userMode) RunSessionAction(platform::ParseInt32(arguments[0]), *context.clock);
  return 0;
}

}  // namespace zlv::diagnostic
