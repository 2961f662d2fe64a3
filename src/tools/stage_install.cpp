// stage-install: puts into the machine folder's registry what an installer of
// the suite writes, so that the programs start as on an installed machine,
// and names the user running it as the machine's console user when the
// machine folder names none yet (session/console.xml).
//   ZELVANE_MACHINE=<machine> stage-install <install folder>
// Values and a console session already there are kept. Exit status 0, or 1
// with a message.

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "tools/install_staging/install_staging.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: stage-install <install folder>\n");
    return 1;
  }
  zlv::InstallStaging staging;
  staging.installPath = argv[1];
  if (staging.installPath.back() != '/') staging.installPath.push_back('/');
  staging.productVersion =
      zlv::ProductVersionText(ZLV_VERSION_MAJOR, ZLV_VERSION_MINOR, ZLV_VERSION_PATCH, ZLV_VERSION_TWEAK);
  const long error = zlv::StageProductKey(staging, platform::SystemClock().Now());
  if (error != 0) {
    std::fprintf(stderr, "stage-install: the registry could not be written (error %ld)\n", error);
    return 1;
  }
  if (!zlv::StageConsoleSession()) {
    std::fprintf(stderr, "stage-install: the console session could not be written\n");
    return 1;
  }
  return 0;
}
