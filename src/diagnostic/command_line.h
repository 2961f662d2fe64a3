// The diagnostic program's entry: the report, the "Kill" mode or the "User"
// mode, chosen by the command line.
#pragma once

#include <string>
#include <vector>

#include "diagnostic/diagnostic_context.h"

namespace zlv::diagnostic {

// `arguments` are the program's arguments without its own path:
//   (none)            the report;
//   Kill <image>      ends the process of this machine named <image> (the
//                     word in any case);
//   <n> ... User ...  session action <n> (decimal; not a number: 0, which
//                     does nothing) when some argument contains "User"
//                     (case-sensitive). The program's path is not looked at,
//                     so a folder named "User" starts no action.
// Returns the program's exit code, 0.
int DiagnosticCommandLine(const std::vector<std::string>& arguments, DiagnosticContext& context);

}  // namespace zlv::diagnostic
