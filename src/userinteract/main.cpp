// ZelvaneUserInteract: the companion the agent starts in the user's session.
#include <cstdio>
#include <unistd.h>

#include "common/host_settings.h"
#include "common/install_path.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/text.h"
#include "platform/user_session.h"
#include "userinteract/startup.h"
#include "userinteract/user_log.h"

// Gathers the platform services, the settings and log paths and the command line, then leaves the
// whole run to RunProgram and returns its result. The services are held by main's own locals, so
// they stay alive until every thread RunProgram started has been joined.
int main(int argc, char** argv) {
  using namespace zlv::userinteract;
  platform::Clock& clock = platform::SystemClock();
  const auto input = platform::CreateInputSource(clock);
  const auto session = platform::CreateSessionInfo();
  const auto windows = platform::CreateWindowList();
  const auto gamma = platform::CreateGammaSink();
  const auto notices = platform::CreateNotices(clock);
  const auto actions = platform::CreateSessionActions();
  const platform::OsVersionInfo version = platform::ReadOsIdentity().version;

  SessionPlatform sessionPlatform{clock, *input, *session, *windows, *gamma, *notices, *actions};
  // Version 5.0 is Windows 2000, where the monitor asks the agent for the user name instead of
  // querying the session state.
  sessionPlatform.windows2000 = version.majorVersion == 5 && version.minorVersion == 0;
  sessionPlatform.exitProcess = [](int code) {
    // _exit skips the normal exit steps, stdio flushing among them, so buffered output has to be
    // written first.
    std::fflush(nullptr);
    ::_exit(code);
  };

  ProgramContext context{sessionPlatform, {}, std::nullopt, {}, {}, {}};
  platform::NarrowField<256> installPath;
  zlv::getenvname(installPath);
  context.installPath = std::string(installPath.view());
  // An empty or one-character path counts as unknown: installSettings stays empty and only the
  // public settings file is tried.
  if (installPath.view().size() > 1) {
    zlv::SetInstallPath(installPath.view());
    context.installSettings = zlv::InstallFile("conf\\hconfig.xml");
  }
  context.publicSettings = platform::HostPath(zlv::PublicHostSettingsPath(version.majorVersion));
  context.userLog = platform::HostPath(UserLogWindowsPath(platform::ProcessUserName(), version.majorVersion));

  // The command line as one text, as the platform hands it to a program.
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    // For "prog UDPPORT:5000 ZELVANEDEBUG" the port text becomes "5000 ZELV", which PortValue cuts
    // at the blank to 5000.
    line += argv[i];
  }
  return RunProgram(platform::Utf8ToUtf16(line), context);
}
