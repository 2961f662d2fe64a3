/*
 * Checks the service functions end to end on a TestMachine that each test gets afresh. A
 * configuration stored by CreateService is turned by StartService into a process start, which a
 * FakeProcessTable records in the tests that start a program. SetServiceStatus then plays the
 * service's own report, and QueryServiceStatus weighs that report against the processes that still
 * run. One test takes the service's side instead: it runs the dispatcher on a thread of this
 * process and sends it real controls. Fault switches, shared beyond a single test, make chosen
 * calls fail.
 */
#include "platform/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "support/deadline.h"
#include "support/fake_process_list.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::FakeProcessTable;
using testing_support::TestMachine;

// The default path is quoted and holds a space, so a start has to take the quotes off and keep
// "Program Files" in one piece.
ServiceConfig Config(std::string path = "\"C:\\Program Files\\Z\\bin\\ZelvaneService.exe\"") {
  ServiceConfig config;
  config.serviceType = kServiceWin32OwnProcess | kServiceInteractiveProcess;
  config.startType = kServiceAutoStart;
  config.binaryPath = std::move(path);
  return config;
}

class Services : public ::testing::Test {
 protected:
  // The switches outlive the fixture, so one left set would make calls fail in later tests. The
  // destructor also runs when an ASSERT ends a test early.
  ~Services() override { ServiceFaultSwitches().Clear(); }
  TestMachine machine_;
};

TEST_F(Services, a_created_service_keeps_its_configuration_and_refuses_a_second_of_its_name) {
  ServiceConfig config = Config();
  config.displayName = "ZELVANE";
  config.description = "what it does";
  ASSERT_EQ(CreateService("ZELVANE", config), kErrorSuccess);
  // Names are compared without regard to case: "zelvane" collides with "ZELVANE", and the query
  // below finds it as "Zelvane".
  EXPECT_EQ(CreateService("zelvane", Config()), kErrorServiceExists);

  ServiceConfig read;
  ASSERT_EQ(QueryServiceConfig("Zelvane", read), kErrorSuccess);
  // Own process (0x10) together with interactive (0x100), the two flags set by Config().
  EXPECT_EQ(read.serviceType, 0x110u);
  EXPECT_EQ(read.startType, kServiceAutoStart);
  EXPECT_EQ(read.binaryPath, config.binaryPath);
  EXPECT_EQ(read.description, "what it does");

  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus("ZELVANE", status), kErrorSuccess);
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_EQ(QueryServiceStatus("OTHER", status), kErrorServiceDoesNotExist);
}

TEST_F(Services, names_with_separators_are_refused) {
  // An empty name, both kinds of slash, the parent folder and a control character are each refused
  // with the same error.
  for (const char* name : {"", "a/b", "a\\b", "..", "tab\there"})
    EXPECT_EQ(CreateService(name, Config()), kErrorInvalidName) << name;
}

TEST_F(Services, a_config_change_keeps_what_it_is_told_not_to_change) {
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  // The first value is the service type and the second the start type. kServiceNoChange leaves the
  // stored type alone, so 0x110 is read back below while the start type becomes disabled.
  ASSERT_EQ(ChangeServiceConfig("ZELVANE", kServiceNoChange, kServiceDisabled, kServiceNoChange), kErrorSuccess);
  ServiceConfig read;
  QueryServiceConfig("ZELVANE", read);
  EXPECT_EQ(read.startType, kServiceDisabled);
  EXPECT_EQ(read.serviceType, 0x110u);
  EXPECT_EQ(StartService("ZELVANE"), kErrorServiceDisabled);
  EXPECT_EQ(ChangeServiceConfig("NONE", kServiceNoChange, kServiceAutoStart, kServiceNoChange),
            kErrorServiceDoesNotExist);
  // From here the same kind of change that succeeded above is denied, although the service exists
  // and the arguments are valid.
  ServiceFaultSwitches().changeConfig = 1;
  EXPECT_EQ(ChangeServiceConfig("ZELVANE", kServiceNoChange, kServiceAutoStart, kServiceNoChange),
            kErrorAccessDenied);
}

TEST_F(Services, a_start_spawns_the_program_with_the_dispatcher_marker) {
  FakeProcessTable processes;
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  ASSERT_EQ(StartService("ZELVANE"), kErrorSuccess);
  ASSERT_EQ(processes.Starts().size(), 1u);
  const StartRequest request = processes.Starts()[0].request;
  EXPECT_EQ(request.program, "C:\\Program Files\\Z\\bin\\ZelvaneService.exe");
  // The marker carries the service's name as its value. It is what the dispatcher looks for to
  // tell a start by the manager from a start by hand.
  EXPECT_EQ(request.environment, std::vector<std::string>{"ZELVANE_SERVICE=ZELVANE"});

  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus("ZELVANE", status), kErrorSuccess);
  // A start returns before the service has reported anything, so the state stays pending until a
  // SetServiceStatus call. The pid is known already, and a second start is refused even in this
  // state.
  EXPECT_EQ(status.currentState, kServiceStartPending);
  EXPECT_EQ(status.processId, processes.Starts()[0].pid);
  EXPECT_EQ(StartService("ZELVANE"), kErrorServiceAlreadyRunning);
}

TEST_F(Services, the_machines_start_starts_the_automatic_services_only) {
  FakeProcessTable processes;
  ServiceConfig manual = Config("\"C:\\Z\\bin\\Manual.exe\"");
  manual.startType = kServiceDemandStart;
  ServiceConfig disabled = Config("\"C:\\Z\\bin\\Off.exe\"");
  disabled.startType = kServiceDisabled;
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  ASSERT_EQ(CreateService("MANUAL", manual), kErrorSuccess);
  ASSERT_EQ(CreateService("OFF", disabled), kErrorSuccess);
  ASSERT_EQ(CreateService("AUTO2", Config("\"C:\\Z\\bin\\Second.exe\"")), kErrorSuccess);
  ASSERT_EQ(StartService("AUTO2"), kErrorSuccess);  // runs already

  // The result names just the services this call started: MANUAL and OFF have other start types,
  // and AUTO2 is automatic but was started above.
  EXPECT_EQ(StartAutomaticServices(), std::vector<std::string>{"ZELVANE"});
  // Entry 0 is the start of AUTO2 made by the test itself, entry 1 is ZELVANE from the automatic
  // start.
  ASSERT_EQ(processes.Starts().size(), 2u);
  EXPECT_EQ(processes.Starts()[1].request.program, "C:\\Program Files\\Z\\bin\\ZelvaneService.exe");
  ServiceStatus status;
  QueryServiceStatus("MANUAL", status);
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_TRUE(StartAutomaticServices().empty()) << "a second start finds them running";
}

TEST_F(Services, a_service_whose_process_ended_without_a_report_reads_as_aborted) {
  FakeProcessTable processes;
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  ASSERT_EQ(StartService("ZELVANE"), kErrorSuccess);
  const std::uint32_t pid = processes.Starts()[0].pid;
  ServiceStatus running;
  // Stands in for the report a real service would make once it is up. The pid must be the started
  // one, since the query checks it against the process table.
  running.currentState = kServiceRunning;
  running.controlsAccepted = kServiceAcceptShutdown;
  running.processId = pid;
  ASSERT_EQ(SetServiceStatus("ZELVANE", running), kErrorSuccess);

  ServiceStatus status;
  QueryServiceStatus("ZELVANE", status);
  EXPECT_EQ(status.currentState, kServiceRunning);
  // No stopped status is reported here. The next query finds the pid gone and answers with a
  // stopped state, an abort code and pid 0 in place of the stored report.
  processes.Remove(pid);
  QueryServiceStatus("ZELVANE", status);
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_EQ(status.win32ExitCode, static_cast<std::uint32_t>(kErrorProcessAborted));
  EXPECT_EQ(status.processId, 0u);
}

TEST_F(Services, a_pid_taken_over_by_another_program_does_not_keep_the_service_running) {
  FakeProcessTable processes;
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  ASSERT_EQ(StartService("ZELVANE"), kErrorSuccess);
  processes.Remove(processes.Starts()[0].pid);
  // The status now names a pid that runs, but as another program than the
  // one started (ZelvaneService.exe).
  ServiceStatus status;
  status.currentState = kServiceRunning;
  // The pid exists, so a check for a live process alone would pass. The program name has to match
  // the configured one as well.
  status.processId = processes.Add("bash.exe");
  ASSERT_EQ(SetServiceStatus("ZELVANE", status), kErrorSuccess);
  QueryServiceStatus("ZELVANE", status);
  EXPECT_EQ(status.currentState, kServiceStopped);
}

TEST_F(Services, controls_that_the_service_cannot_take_are_refused_before_delivery) {
  FakeProcessTable processes;
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  ServiceStatus status;
  // The refusal depends on the state: a stopped service is not active, a pending one cannot accept
  // a control yet, and a running one is judged by the control and by what it accepts.
  EXPECT_EQ(ControlService("ZELVANE", kServiceControlStop, status), kErrorServiceNotActive);
  ASSERT_EQ(StartService("ZELVANE"), kErrorSuccess);
  // Still START_PENDING.
  EXPECT_EQ(ControlService("ZELVANE", kServiceControlStop, status), kErrorServiceCannotAcceptControl);
  ServiceStatus running;
  running.currentState = kServiceRunning;
  // Stop is left out, so it is refused below even though the service runs. Shutdown and power
  // events are refused too although they are accepted here, because ControlService does not take
  // them from a caller.
  running.controlsAccepted = kServiceAcceptShutdown | kServiceAcceptPowerEvent;
  running.processId = processes.Starts()[0].pid;
  SetServiceStatus("ZELVANE", running);
  EXPECT_EQ(ControlService("ZELVANE", kServiceControlStop, status), kErrorServiceCannotAcceptControl);
  EXPECT_EQ(ControlService("ZELVANE", kServiceControlShutdown, status), kErrorInvalidServiceControl);
  EXPECT_EQ(ControlService("ZELVANE", kServiceControlPowerEvent, status), kErrorInvalidServiceControl);
  // A refused control still fills in the current status.
  EXPECT_EQ(status.currentState, kServiceRunning);
}

TEST_F(Services, a_running_service_is_deleted_only_once_it_has_stopped) {
  FakeProcessTable processes;
  ServiceConfig dependent = Config();
  // Written in lower case on purpose: the dependency must still be matched to ZELVANE.
  dependent.dependencies = {"zelvane"};
  ASSERT_EQ(CreateService("ZELVANE", Config()), kErrorSuccess);
  ASSERT_EQ(CreateService("HELPER", dependent), kErrorSuccess);
  std::vector<std::string> dependents;
  ASSERT_EQ(EnumDependentServices("ZELVANE", false, dependents), kErrorSuccess);
  EXPECT_EQ(dependents, std::vector<std::string>{"HELPER"});
  // With true, just the active dependents are listed. HELPER was not started, so the list filled
  // above must come back empty.
  ASSERT_EQ(EnumDependentServices("ZELVANE", true, dependents), kErrorSuccess);
  EXPECT_TRUE(dependents.empty());

  ASSERT_EQ(StartService("ZELVANE"), kErrorSuccess);
  // Deleting a running service succeeds but just marks it. Until it is seen stopped the entry can
  // be queried, its name stays taken, and a second delete reports the mark.
  ASSERT_EQ(DeleteService("ZELVANE"), kErrorSuccess);
  EXPECT_EQ(DeleteService("ZELVANE"), kErrorServiceMarkedForDelete);
  EXPECT_EQ(CreateService("ZELVANE", Config()), kErrorServiceMarkedForDelete);
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus("ZELVANE", status), kErrorSuccess);

  processes.Remove(processes.Starts()[0].pid);
  QueryServiceStatus("ZELVANE", status);  // seen stopped: the entry goes
  EXPECT_EQ(QueryServiceStatus("ZELVANE", status), kErrorServiceDoesNotExist);
  // HELPER is stopped, so its entry goes at once, without a query in between.
  EXPECT_EQ(DeleteService("HELPER"), kErrorSuccess);
  EXPECT_EQ(QueryServiceStatus("HELPER", status), kErrorServiceDoesNotExist);
}

TEST_F(Services, only_this_computers_manager_opens) {
  EXPECT_EQ(OpenServiceManager(""), kErrorSuccess);
  EXPECT_EQ(OpenServiceManager("."), kErrorSuccess);
  // Zero filled and passed one byte short, so the name is terminated even if gethostname cuts it
  // off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(OpenServiceManager(std::string("\\\\") + host), kErrorSuccess);
  EXPECT_EQ(OpenServiceManager("\\\\elsewhere-host-name"), kErrorServerUnavailable);
  // The empty name opened above, so the denial comes from the switch and not from the name.
  ServiceFaultSwitches().openManager = 1;
  EXPECT_EQ(OpenServiceManager(""), kErrorAccessDenied);
}

TEST_F(Services, the_dispatcher_refuses_a_process_the_manager_did_not_start) {
  ::unsetenv("ZELVANE_SERVICE");
  bool ran = false;
  EXPECT_EQ(StartServiceCtrlDispatcher("ZELVANE", [&](const std::vector<std::string>&) { ran = true; }),
            kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  EXPECT_EQ(RegisterServiceCtrlHandler("ZELVANE", [](std::uint32_t, std::uint32_t) { return kErrorSuccess; }),
            kErrorServiceDoesNotExist);
}

// A service run in this process: the dispatcher hands controls and power
// events to its handler over the control socket.
TEST_F(Services, controls_and_power_events_reach_the_running_services_handler) {
  ServiceConfig config = Config();
  ASSERT_EQ(CreateService("TESTSVC", config), kErrorSuccess);
  ::setenv("ZELVANE_SERVICE", "TESTSVC", 1);

  // Guards `received`: the handler is called while `main` below is blocked waiting for the stop,
  // hence on another thread.
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> received;
  std::promise<void> running;
  std::promise<void> stopped;
  auto stoppedFuture = stopped.get_future();
  const auto main = [&](const std::vector<std::string>& arguments) {
    EXPECT_EQ(arguments, std::vector<std::string>{"TESTSVC"});
    // Registered before the running status is reported, so that a control let through by that
    // status finds a handler.
    RegisterServiceCtrlHandler("TESTSVC", [&](std::uint32_t control, std::uint32_t eventType) -> long {
      std::lock_guard lock(mutex);
      received.emplace_back(control, eventType);
      // A promise can be set just once, which holds because the test delivers a single stop.
      if (control == kServiceControlStop) stopped.set_value();
      return kErrorSuccess;
    });
    ServiceStatus status;
    status.currentState = kServiceRunning;
    // Parameter changes are not accepted, which is why that control is refused further down.
    // Interrogate needs no flag of its own.
    status.controlsAccepted = kServiceAcceptStop | kServiceAcceptPowerEvent;
    // No pid is filled in here, yet the query in the test reads this process's pid.
    SetServiceStatus("TESTSVC", status);
    // Set after the status is stored, so the test's thread cannot query before the service reads
    // as running.
    running.set_value();
    // A stop that never comes fails the checks below instead of hanging the run.
    EXPECT_EQ(stoppedFuture.wait_for(testing_support::kHangDeadline), std::future_status::ready);
    status.currentState = kServiceStopped;
    SetServiceStatus("TESTSVC", status);
  };
  // The dispatcher call lasts as long as the service does, so it needs its own thread while the
  // test sends controls. The join below waits for `main` to report stopped.
  std::thread dispatcher([&] { EXPECT_EQ(StartServiceCtrlDispatcher("TESTSVC", main), kErrorSuccess); });
  running.get_future().wait();
  EXPECT_EQ(std::getenv("ZELVANE_SERVICE"), nullptr) << "the marker is not passed on to what the service starts";

  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus("TESTSVC", status), kErrorSuccess);
  EXPECT_EQ(status.currentState, kServiceRunning);
  EXPECT_EQ(status.processId, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(ControlService("TESTSVC", kServiceControlInterrogate, status), kErrorSuccess);
  EXPECT_EQ(ControlService("TESTSVC", kServiceControlParamChange, status), kErrorServiceCannotAcceptControl);
  // Gives 1 with one running service that accepts power events, and 0 at the end once that service
  // has stopped.
  EXPECT_EQ(PostPowerEvent(kPowerResumeSuspend), 1);
  EXPECT_EQ(ControlService("TESTSVC", kServiceControlStop, status), kErrorSuccess);
  dispatcher.join();

  std::lock_guard lock(mutex);
  // The refused parameter change is missing since it was not delivered. Controls arrive with event
  // type 0, the power event with the posted value, all in the order sent.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {kServiceControlInterrogate, 0}, {kServiceControlPowerEvent, kPowerResumeSuspend}, {kServiceControlStop, 0}};
  EXPECT_EQ(received, expected);
  QueryServiceStatus("TESTSVC", status);
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_EQ(PostPowerEvent(kPowerSuspend), 0) << "a stopped service takes no power event";
}

TEST_F(Services, events_are_logged_one_line_each) {
  ASSERT_EQ(RegisterEventSource("ZELVANE"), kErrorSuccess);
  EventRecord record;
  record.source = "ZELVANE";
  record.eventId = 0xC0020001;
  // The tab would break the one-line form of a record, so it reads back as a space.
  record.strings = {"ZELVANE", "Start\tfailed with 5"};
  ASSERT_EQ(ReportEvent(record), kErrorSuccess);
  const std::vector<EventRecord> log = ReadEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, "ZELVANE");
  // The record sets no type, so an event is an error by default.
  EXPECT_EQ(log[0].type, kEventLogError);
  EXPECT_EQ(log[0].eventId, 0xC0020001u);
  EXPECT_EQ(log[0].strings, (std::vector<std::string>{"ZELVANE", "Start failed with 5"}));
  ServiceFaultSwitches().eventSource = 1;
  EXPECT_EQ(RegisterEventSource("ZELVANE"), kErrorAccessDenied);
}

}  // namespace
