/*
 * Carries out one administration word on the service, or hands the process to the service
 * dispatcher when no such word is given. The command line entry first makes sure the install
 * folder is known and then picks one operation. The operations that take a computer name open its
 * service manager before they touch the service, and most then check that the service exists.
 * Starting and stopping poll the reported status, using one shared clock for both pauses and time
 * limits. Outcomes are printed or logged, or the operation just ends; the exit code is 0 in each
 * case.
 */
#include "service/service_admin.h"

#include <cstdio>
#include <mutex>

#include "common/install_path.h"
#include "platform/services.h"
#include "platform/text.h"
#include "service/service_clock.h"
#include "service/service_log.h"
#include "service/service_messages.h"
#include "service/service_output.h"
#include "service/service_run.h"

namespace zlv::service {
namespace {

// The service exists on the manager (what opening it by name does).
long OpenService(std::string_view name) {
  // The configuration is thrown away; what callers need is the result code, which tells whether
  // the name is known.
  platform::ServiceConfig config;
  return platform::QueryServiceConfig(name, config);
}

// Follows the process's own link to its program file. An empty result means the link could not be
// read or the path has kModulePathMax or more characters, and the caller then creates nothing.
std::string OwnProgramPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string path = self.string();
  if (path.size() >= kModulePathMax) return {};
  return path;
}

std::uint64_t Ticks() { return ServiceClock().TickCount64(); }

}  // namespace

std::chrono::milliseconds PollPause(std::uint32_t waitHintMs) {
  // A tenth of the hint, held within the limits: a hint of 20000 ms proposes 2000 ms, and a hint
  // below 10 divides to 0 and is raised to kPollMin.
  const std::chrono::milliseconds tenth(waitHintMs / 10);
  return std::clamp(tenth, kPollMin, kPollMax);
}

// Prints nothing itself. The install command sets the description next, and that step reports when
// the manager or the service cannot be opened.
void CreateTheService(std::string_view computer) {
  const std::string path = OwnProgramPath();
  if (path.empty()) return;
  if (platform::OpenServiceManager(computer) != platform::kErrorSuccess) return;
  platform::ServiceConfig config;
  config.displayName = std::string(kServiceName);
  config.serviceType = platform::kServiceWin32OwnProcess | platform::kServiceInteractiveProcess;
  config.startType = platform::kServiceAutoStart;
  config.errorControl = platform::kServiceErrorNormal;
  // The quotes keep a path with spaces together as one program name.
  config.binaryPath = "\"" + path + "\"";
  platform::CreateService(kServiceName, config);
}

void SetServiceDescription(std::string_view computer, std::string_view name) {
  if (const long error = platform::OpenServiceManager(computer); error != platform::kErrorSuccess) {
    ServicePrint("OpenSCManager failed (%ld)\n", error);
    return;
  }
  if (const long error = OpenService(name); error != platform::kErrorSuccess) {
    ServicePrint("OpenService failed (%ld)\n", error);
    return;
  }
  if (platform::ChangeServiceDescription(name, kServiceDescription) == platform::kErrorSuccess)
    ServicePrint("Service description updated successfully.\n");
  else
    ServicePrint("ChangeServiceConfig2 failed\n");
}

void StartServiceAndWait(std::string_view computer, std::string_view name) {
  platform::Clock& clock = ServiceClock();
  platform::ServiceStatus status;
  if (platform::OpenServiceManager(computer) != platform::kErrorSuccess ||
      OpenService(name) != platform::kErrorSuccess ||
      platform::QueryServiceStatus(name, status) != platform::kErrorSuccess)
    return;
  // Any state other than stopped or stopping is refused here, so a service that is paused or still
  // starting gets the same message as a running one.
  if (status.currentState != platform::kServiceStopped && status.currentState != platform::kServiceStopPending) {
    ServicePrint("Cannot start the service because it is already running\n");
    return;
  }
  // An earlier stop has to finish before the start request below is made.
  while (status.currentState == platform::kServiceStopPending) {
    const std::uint64_t start = Ticks();
    const std::uint32_t oldCheckPoint = status.checkPoint;
    clock.Sleep(PollPause(status.waitHint));
    if (platform::QueryServiceStatus(name, status) != platform::kErrorSuccess) return;
    if (status.checkPoint <= oldCheckPoint && Ticks() - start > status.waitHint) {
      ServicePrint("Timeout waiting for service to stop\n");
      return;
    }
  }
  if (platform::StartService(name) != platform::kErrorSuccess) return;
  // Asks again after the start request, because the status held so far is from before it; the loop
  // needs the new state, check point and hint.
  if (platform::QueryServiceStatus(name, status) != platform::kErrorSuccess) return;

  std::uint64_t start = Ticks();
  std::uint32_t oldCheckPoint = status.checkPoint;
  while (status.currentState == platform::kServiceStartPending) {
    clock.Sleep(PollPause(status.waitHint));
    if (platform::QueryServiceStatus(name, status) != platform::kErrorSuccess) break;
    // A rising check point shows progress and restarts the time limit. With a hint of 3000 ms a
    // slow start may take far longer in total, as long as no more than 3000 ms pass without a new
    // check point.
    if (status.checkPoint > oldCheckPoint) {
      start = Ticks();
      oldCheckPoint = status.checkPoint;
    } else if (Ticks() - start > status.waitHint) {
      // Leaves the loop but not the function, so that the state reached is still reported below.
      break;
    }
  }
  if (status.currentState == platform::kServiceRunning) {
    ServicePrint("Service started successfully.\n");
  } else {
    ServicePrint("Service not started. \n");
    ServicePrint("  Current State: %u\n", status.currentState);
    ServicePrint("  Exit Code: %u\n", status.win32ExitCode);
    ServicePrint("  Check Point: %u\n", status.checkPoint);
    ServicePrint("  Wait Hint: %u\n", status.waitHint);
  }
}

bool StopDependentServices(std::string_view name) {
  platform::Clock& clock = ServiceClock();
  // Taken once, before the loop: the dependents share one time limit and do not get a fresh one
  // each.
  const std::uint64_t start = Ticks();
  std::vector<std::string> dependents;
  if (platform::EnumDependentServices(name, true, dependents) != platform::kErrorSuccess) return false;
  for (const std::string& dependent : dependents) {
    platform::ServiceStatus status;
    // The first dependent that refuses ends the work with false; those after it are not asked, and
    // those already stopped stay stopped.
    if (platform::ControlService(dependent, platform::kServiceControlStop, status) != platform::kErrorSuccess)
      return false;
    while (status.currentState != platform::kServiceStopped) {
      clock.Sleep(std::chrono::milliseconds(status.waitHint));
      if (platform::QueryServiceStatus(dependent, status) != platform::kErrorSuccess) return false;
      // Tested before the time limit, so a dependent that has stopped by the last poll counts as
      // stopped even if it was late.
      if (status.currentState == platform::kServiceStopped) break;
      if (Ticks() - start > static_cast<std::uint64_t>(kDependentsTimeout.count())) return false;
    }
  }
  return true;
}

void StopServiceAndWait(std::string_view computer, std::string_view name) {
  platform::Clock& clock = ServiceClock();
  // One limit covers both waits below, the one for a stop already under way and the one for the
  // stop requested here.
  const std::uint64_t start = Ticks();
  const auto timedOut = [&] { return Ticks() - start > static_cast<std::uint64_t>(kStopTimeout.count()); };
  platform::ServiceStatus status;
  if (platform::OpenServiceManager(computer) != platform::kErrorSuccess ||
      OpenService(name) != platform::kErrorSuccess ||
      platform::QueryServiceStatus(name, status) != platform::kErrorSuccess ||
      status.currentState == platform::kServiceStopped)
    return;
  // If someone else's stop completes, there is nothing left to do and no message is printed. If
  // the service leaves the pending state without stopping, the function goes on to request a stop
  // itself.
  while (status.currentState == platform::kServiceStopPending) {
    clock.Sleep(PollPause(status.waitHint));
    if (platform::QueryServiceStatus(name, status) != platform::kErrorSuccess ||
        status.currentState == platform::kServiceStopped || timedOut())
      return;
  }
  // Dependents go first because a service that others still rely on cannot normally be stopped. A
  // false result does not end the function; the stop request is tried all the same.
  StopDependentServices(name);
  if (platform::ControlService(name, platform::kServiceControlStop, status) != platform::kErrorSuccess) return;
  while (status.currentState != platform::kServiceStopped) {
    clock.Sleep(std::chrono::milliseconds(status.waitHint));
    if (platform::QueryServiceStatus(name, status) != platform::kErrorSuccess) return;
    if (status.currentState == platform::kServiceStopped) break;
    if (timedOut()) {
      ServicePrint("Wait timed out %ld\n", platform::kErrorServiceRequestTimeout);
      return;
    }
  }
  ServicePrint("Service stopped successfully\n");
}

void DeleteTheService(std::string_view computer, std::string_view name) {
  if (const long error = platform::OpenServiceManager(computer); error != platform::kErrorSuccess) {
    ServiceLogError("ErrorNo:8\tCode:%ld", error);
    return;
  }
  if (const long error = OpenService(name); error != platform::kErrorSuccess) {
    ServiceLogError("ErrorNo:9\tCode:%ld", error);
    return;
  }
  platform::ServiceStatus status;
  if (platform::QueryServiceStatus(name, status) != platform::kErrorSuccess) return;
  // Only a stopped service is deleted; in another state it stays installed, without a message.
  // Nothing here stops it, so it has to be down by the time this is called.
  if (status.currentState == platform::kServiceStopped) platform::DeleteService(name);
}

int ServiceCommandLine(const std::vector<std::u16string>& arguments) {
  // Without arguments the word is empty, matches none of the administration words and so leads to
  // the dispatcher, as does an unknown word.
  const std::u16string word = arguments.empty() ? std::u16string() : arguments[0];
  const std::string computer = arguments.size() > 1 ? platform::Utf16ToUtf8(arguments[1]) : std::string();
  // The settings the messages read are under the install folder.
  if (InstallPath().empty()) {
    platform::NarrowField<256> found;
    getenvname(found);
    std::string path(found.view());
    // The folder gets a closing separator unless it has one of either kind. An empty name stays
    // empty, since a lone "/" would mean the root folder.
    if (!path.empty() && !path.ends_with('/') && !path.ends_with('\\')) path.push_back('/');
    SetInstallPath(path);
  }
  if (platform::EqualsNoCase(word, u"install")) {
    CreateTheService(computer);
    SetServiceDescription(computer, kServiceName);
  } else if (platform::EqualsNoCase(word, u"start")) {
    StartServiceAndWait(computer, kServiceName);
  } else if (platform::EqualsNoCase(word, u"stop")) {
    // The agent is told first and given kAdminPause to react before the service itself is stopped.
    SendServiceStopToAgent();
    ServiceClock().Sleep(kAdminPause);
    StopServiceAndWait(computer, kServiceName);
  } else if (platform::EqualsNoCase(word, u"uninstall")) {
    // The event is sent before the deletion, and the pause leaves time for it to take effect while
    // the service is still registered.
    SendUninstallEvent();
    ServiceClock().Sleep(kAdminPause);
    DeleteTheService(computer, kServiceName);
  } else if (const long error = platform::StartServiceCtrlDispatcher(kServiceName, ServiceEntry);
             error != platform::kErrorSuccess) {
    ReportServiceError("StartServiceCtrlDispatcher", error);
  }
  return 0;
}

}  // namespace zlv::service
