// ZelvaneService.exe [install | start | stop | uninstall [computer]]
// Without an administration word the program is the service "ZELVANE" and
// waits for the service control manager.
#include <string>
#include <vector>

#include "platform/text.h"
#include "service/service_admin.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::Utf8ToUtf16(argv[i]));
  return zlv::service::ServiceCommandLine(arguments);
}
