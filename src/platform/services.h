// The service control manager of the emulated machine and its event log.
//
// The manager's store is <machine>/services/services.xml: one element per
// installed service with its configuration and its last reported status.
// Every call takes the store's lock (flock on services.lock, so other
// processes of the machine wait too), reads the file, and a change replaces
// the file whole (temporary file, then rename).
//
// A service runs as a process that the manager spawns from the service's
// program path (its first word, quotes removed), with the dispatcher marker
// ZELVANE_SERVICE=<name> in its environment. In that process
// StartServiceCtrlDispatcher finds the marker, runs the service main on a
// thread of its own and serves the controls: ControlService and power events
// reach it over the socket <machine>/services/<name>.control; SIGTERM is the
// manager's SHUTDOWN (the machine goes down) and SIGINT its STOP. The
// process's reported state is kept in the store. A service process that has
// ended without reporting SERVICE_STOPPED is seen as stopped with
// kErrorProcessAborted.
//
// Power events: whoever emulates a suspend or resume (the power facility)
// calls PostPowerEvent; the manager hands SERVICE_CONTROL_POWEREVENT with
// that event type to every running service that accepts power events.
//
// The event log is <machine>/eventlog/Application.log, one line per event.
//
// Calls answer with the platform's error numbers. Service names are compared
// without regard to case; a name must pass the manager's own check (no path
// separators, no control characters, at most 256 characters).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// Service types.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;
inline constexpr std::uint32_t kServiceWin32 = 0x30;
inline constexpr std::uint32_t kServiceInteractiveProcess = 0x100;
// Start types.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
// Error control.
inline constexpr std::uint32_t kServiceErrorNormal = 1;
// ChangeServiceConfig: leave this setting as it is.
inline constexpr std::uint32_t kServiceNoChange = 0xFFFFFFFF;

// States.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Controls.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceControlPowerEvent = 13;

// Controls accepted.
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceAcceptParamChange = 0x8;
inline constexpr std::uint32_t kServiceAcceptPowerEvent = 0x40;

// Power event types (the event type of SERVICE_CONTROL_POWEREVENT).
inline constexpr std::uint32_t kPowerQuerySuspend = 0;
inline constexpr std::uint32_t kPowerQueryStandBy = 1;
inline constexpr std::uint32_t kPowerQuerySuspendFailed = 2;
inline constexpr std::uint32_t kPowerQueryStandByFailed = 3;
inline constexpr std::uint32_t kPowerSuspend = 4;
inline constexpr std::uint32_t kPowerStandBy = 5;
inline constexpr std::uint32_t kPowerResumeCritical = 6;
inline constexpr std::uint32_t kPowerResumeSuspend = 7;
inline constexpr std::uint32_t kPowerResumeStandBy = 8;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

// Error numbers of the manager.
inline constexpr long kErrorDependentServicesRunning = 1051;
inline constexpr long kErrorInvalidServiceControl = 1052;
inline constexpr long kErrorServiceRequestTimeout = 1053;
inline constexpr long kErrorServiceAlreadyRunning = 1056;
inline constexpr long kErrorServiceDisabled = 1058;
inline constexpr long kErrorServiceDoesNotExist = 1060;
inline constexpr long kErrorServiceCannotAcceptControl = 1061;
inline constexpr long kErrorServiceNotActive = 1062;
inline constexpr long kErrorFailedServiceControllerConnect = 1063;
inline constexpr long kErrorProcessAborted = 1067;
inline constexpr long kErrorServiceMarkedForDelete = 1072;
inline constexpr long kErrorServiceExists = 1073;
inline constexpr long kErrorInvalidName = 123;
inline constexpr long kErrorServerUnavailable = 1722;  // another computer's manager

// Event types of the event log.
inline constexpr std::uint16_t kEventLogError = 1;
inline constexpr std::uint16_t kEventLogWarning = 2;
inline constexpr std::uint16_t kEventLogInformation = 4;

// ---------------------------------------------------------------------------
// Records

struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = kServiceStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t processId = 0;  // 0 while stopped
};

struct ServiceConfig {
  std::string displayName;
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceDemandStart;
  std::uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPath;                 // the command line; its first word names the program
  std::vector<std::string> dependencies;  // services that must run first
  std::string account;                    // empty: the system account
  std::string description;
};

// ---------------------------------------------------------------------------
// The manager (caller's side)

// Opens the manager of `computer`: empty, ".", "localhost" or this host's
// name is this computer; any other name fails with kErrorServerUnavailable.
long OpenServiceManager(std::string_view computer);

// kErrorServiceExists when a service of that name (or a display name) exists.
long CreateService(std::string_view name, const ServiceConfig& config);
// Changes type, start type and error control; kServiceNoChange keeps one.
long ChangeServiceConfig(std::string_view name, std::uint32_t serviceType, std::uint32_t startType,
                         std::uint32_t errorControl);
long ChangeServiceDescription(std::string_view name, std::string_view description);
long QueryServiceConfig(std::string_view name, ServiceConfig& config);
// The status; a process that ended without reporting SERVICE_STOPPED reads
// as stopped with kErrorProcessAborted.
long QueryServiceStatus(std::string_view name, ServiceStatus& status);

// Spawns the service's program with the dispatcher marker and reports it
// START_PENDING. kErrorServiceAlreadyRunning unless stopped;
// kErrorServiceDisabled for a disabled one; the spawn's error otherwise.
long StartService(std::string_view name);
// Hands `control` to the running service's handler and answers its status
// afterwards. kErrorServiceNotActive when it does not run;
// kErrorServiceCannotAcceptControl when it is pending or does not accept the
// control; kErrorInvalidServiceControl for SHUTDOWN and POWEREVENT, which
// only the machine sends; kErrorServiceRequestTimeout when the process does
// not answer.
long ControlService(std::string_view name, std::uint32_t control, ServiceStatus& status);
// The services that name `name` among their dependencies (only those not
// stopped when `activeOnly`).
long EnumDependentServices(std::string_view name, bool activeOnly, std::vector<std::string>& dependents);
// A stopped service is removed at once; a running one is marked and removed
// when it is next seen stopped (kErrorServiceMarkedForDelete on a second call).
long DeleteService(std::string_view name);

// What the machine's start does with the manager: starts every installed
// service whose start type is automatic, in the store's order, and answers
// the names of those it started (one that runs already is left alone).
// Tests call it to start an emulated machine.
std::vector<std::string> StartAutomaticServices();

// The process ids of the services that run (the power facility's shutdown
// hands them the manager's SHUTDOWN first).
std::vector<std::uint32_t> RunningServiceProcesses();

// The machine's power facility: hands POWEREVENT `eventType` to every running
// service that accepts power events. Returns how many took it.
int PostPowerEvent(std::uint32_t eventType);

// ---------------------------------------------------------------------------
// The service's side (the process the manager spawned)

// The handler of a service: (control, event type) -> its answer, which
// ControlService passes on (kErrorSuccess normally).
using ServiceControlHandler = std::function<long(std::uint32_t control, std::uint32_t eventType)>;
using ServiceMain = std::function<void(const std::vector<std::string>& arguments)>;

// Connects this process to the manager as service `name` and runs `serviceMain`
// on a new thread; serves controls and the signals until the service reports
// SERVICE_STOPPED or its main returns, then returns kErrorSuccess.
// kErrorFailedServiceControllerConnect when this process was not started by
// the manager as `name` (no dispatcher marker).
long StartServiceCtrlDispatcher(std::string_view name, const ServiceMain& serviceMain);
// Registers the handler of the running service `name`; kErrorServiceDoesNotExist
// outside a dispatcher of that name.
long RegisterServiceCtrlHandler(std::string_view name, ServiceControlHandler handler);
// Stores the status the service reports (its process id is this process's).
long SetServiceStatus(std::string_view name, const ServiceStatus& status);

// ---------------------------------------------------------------------------
// The event log

struct EventRecord {
  std::string source;
  std::uint16_t type = kEventLogError;
  std::uint16_t category = 0;
  std::uint32_t eventId = 0;
  std::vector<std::string> strings;
};

// kErrorSuccess when the source can write to the log.
long RegisterEventSource(std::string_view source);
// Appends one event (one line written whole).
long ReportEvent(const EventRecord& record);
// The log's events, oldest first (tests).
std::vector<EventRecord> ReadEventLog();

// ---------------------------------------------------------------------------
// Fault switches (tests): each counter makes that many of the next calls fail.
struct ServiceFaults {
  std::atomic<int> openManager{0};      // OpenServiceManager: kErrorAccessDenied
  std::atomic<int> create{0};           // CreateService: kErrorAccessDenied
  std::atomic<int> changeConfig{0};     // ChangeServiceConfig, ChangeServiceDescription: kErrorAccessDenied
  std::atomic<int> query{0};            // QueryServiceStatus: kErrorAccessDenied
  std::atomic<int> start{0};            // StartService: kErrorAccessDenied
  std::atomic<int> control{0};          // ControlService: kErrorAccessDenied
  std::atomic<int> registerHandler{0};  // RegisterServiceCtrlHandler: kErrorInvalidName
  std::atomic<int> eventSource{0};      // RegisterEventSource: kErrorAccessDenied
  void Clear();
};
ServiceFaults& ServiceFaultSwitches();

}  // namespace platform
