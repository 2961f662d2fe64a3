// ZelvaneDiagnostic.exe: the diagnostic report of the suite and the machine,
// and the "Kill" and "User" modes.
#include <string>
#include <vector>

#include "diagnostic/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  zlv::diagnostic::DiagnosticContext context;
  return zlv::diagnostic::DiagnosticCommandLine(arguments, context);
}
