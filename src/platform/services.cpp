/*
 * Keeps a table of services in one XML file and moves each entry through stopped, pending and
 * running, on Linux. The manager's calls load the table, change a copy and, when they write, save
 * it under a file lock; starting a service spawns its program with a marker in the environment. In
 * the spawned program the dispatcher finds that marker, runs the service's main function on a
 * second thread and hands it controls that arrive over a Unix socket or as signals. The service
 * reports its status straight into the same table, where the manager's next call reads it. The
 * event log at the end is separate: one line of text for each event.
 */
#include "platform/services.h"

#include <fcntl.h>
#include <poll.h>
#include <pugixml.hpp>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/fault_switch.h"
#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// The environment variable that tells a spawned program which service it is.
constexpr const char* kDispatcherMarker = "ZELVANE_SERVICE";
// How long a caller waits for a service process to answer a control (real
// time: the handler runs at once on the dispatcher thread).
constexpr int kControlAnswerMs = 30'000;
// Counted in bytes, not characters, since ValidName compares it with the size of the name's
// string.
constexpr std::size_t kMaxServiceName = 256;
// The wait hint of a service just spawned: how long the manager gives its
// process to report for the first time.
constexpr std::uint32_t kFirstReportWaitMs = 30'000;

std::filesystem::path ServicesFolder() { return MachineFolder() / "services"; }
std::filesystem::path StoreFile() { return ServicesFolder() / "services.xml"; }
// Names match without regard to case, so the file name is lowered: "Spooler" and "SPOOLER" both
// lead to spooler.control. The caller and the service work out this path independently and must
// get the same one.
std::filesystem::path ControlSocketPath(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = AsciiLower(c);
  return ServicesFolder() / (lower + ".control");
}

// A service's name becomes a file name in ControlSocketPath, so separators, control characters and
// the two dot names are refused; any of them could lead out of the services folder or to an
// unusable name.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  // The cast matters where char is signed: a byte of a UTF-8 letter such as 0xC3 would be
  // negative, so below 0x20, and the name would be refused.
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return name != "." && name != "..";
}

// ---------------------------------------------------------------------------
// The store

struct ServiceEntry {
  std::string name;
  ServiceConfig config;
  ServiceStatus status;
  std::string image;  // image name of the running process, to tell it from a reused pid
  // Set by DeleteService; the entry stays in the store until its service has stopped and
  // DropDeleted removes it.
  bool deletePending = false;
};

// The store for one call. A change holds the store's lock, private to its
// owner (root), so that no other user can hold it; a read takes none, since
// the store is replaced whole.
class LockedStore {
 public:
  // A failure is kept in error_ instead of thrown, so the caller must look at error() before it
  // uses the store. The folder comes first because the lock file lies in it.
  explicit LockedStore(bool exclusive) : exclusive_(exclusive) {
    if (!exclusive) return;
    if (!MakeOwnedFolder(ServicesFolder())) {
      error_ = ErrorFromErrno(errno);
      return;
    }
    // The lock is a file of its own: services.xml is replaced at each save, and a lock on it would
    // stay with the replaced file.
    lock_.emplace(ServicesFolder() / "services.lock");
    if (!lock_->held()) error_ = ErrorFromErrno(lock_->error());
  }
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;

  // kErrorSuccess unless a change cannot take the lock.
  long error() const { return error_; }

  // False means a store that is there but cannot be parsed. WithStore then stops, so that a
  // damaged store is not overwritten by an empty one.
  bool Load(std::vector<ServiceEntry>& entries) const {
    entries.clear();
    std::error_code ec;
    if (!std::filesystem::exists(StoreFile(), ec)) return true;
    pugi::xml_document doc;
    if (!doc.load_file(StoreFile().c_str())) return false;
    for (const pugi::xml_node s : doc.child("services").children("service")) {
      ServiceEntry e;
      e.name = s.attribute("name").value();
      e.config.displayName = s.attribute("display").value();
      e.config.serviceType = s.attribute("type").as_uint();
      e.config.startType = s.attribute("start").as_uint();
      e.config.errorControl = s.attribute("error").as_uint();
      e.config.binaryPath = s.attribute("path").value();
      e.config.account = s.attribute("account").value();
      e.config.description = s.attribute("description").value();
      for (const pugi::xml_node d : s.children("dependency")) e.config.dependencies.emplace_back(d.text().get());
      e.deletePending = s.attribute("deletePending").as_bool();
      const pugi::xml_node st = s.child("status");
      e.status.serviceType = e.config.serviceType;
      // An entry without a status, or without a state in it, reads as stopped; the other numbers
      // fall back to 0.
      e.status.currentState = st.attribute("state").as_uint(kServiceStopped);
      e.status.controlsAccepted = st.attribute("accepted").as_uint();
      e.status.win32ExitCode = st.attribute("exitCode").as_uint();
      e.status.serviceSpecificExitCode = st.attribute("specificExitCode").as_uint();
      e.status.checkPoint = st.attribute("checkPoint").as_uint();
      e.status.waitHint = st.attribute("waitHint").as_uint();
      e.status.processId = st.attribute("pid").as_uint();
      e.image = st.attribute("image").value();
      if (!e.name.empty()) entries.push_back(std::move(e));
    }
    return true;
  }

  // Refuses unless this object was opened for a change and got the lock; a save from a plain read
  // could undo another process's change made since the load.
  long Save(const std::vector<ServiceEntry>& entries) const {
    if (!exclusive_ || error_ != kErrorSuccess) return kErrorAccessDenied;
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("services");
    for (const ServiceEntry& e : entries) {
      pugi::xml_node s = root.append_child("service");
      s.append_attribute("name").set_value(e.name.c_str());
      s.append_attribute("display").set_value(e.config.displayName.c_str());
      s.append_attribute("type").set_value(e.config.serviceType);
      s.append_attribute("start").set_value(e.config.startType);
      s.append_attribute("error").set_value(e.config.errorControl);
      s.append_attribute("path").set_value(e.config.binaryPath.c_str());
      s.append_attribute("account").set_value(e.config.account.c_str());
      s.append_attribute("description").set_value(e.config.description.c_str());
      // Written only when set: Load reads a missing attribute as false.
      if (e.deletePending) s.append_attribute("deletePending").set_value(true);
      for (const std::string& d : e.config.dependencies) s.append_child("dependency").text().set(d.c_str());
      pugi::xml_node st = s.append_child("status");
      st.append_attribute("state").set_value(e.status.currentState);
      st.append_attribute("accepted").set_value(e.status.controlsAccepted);
      st.append_attribute("exitCode").set_value(e.status.win32ExitCode);
      st.append_attribute("specificExitCode").set_value(e.status.serviceSpecificExitCode);
      st.append_attribute("checkPoint").set_value(e.status.checkPoint);
      st.append_attribute("waitHint").set_value(e.status.waitHint);
      st.append_attribute("pid").set_value(e.status.processId);
      st.append_attribute("image").set_value(e.image.c_str());
    }
    // The whole text is made in memory first, so that the file can be replaced in one step and
    // readers, who take no lock, find either the old store or the new one.
    std::ostringstream text;
    doc.save(text, "  ");
    return ReplaceFileWhole(StoreFile(), text.str(), 0644) ? kErrorSuccess : kErrorAccessDenied;
  }

 private:
  bool exclusive_;
  long error_ = kErrorSuccess;
  // Held until the object goes, so that load, change and save make one step for other writers.
  // Empty for a read.
  std::optional<FileLock> lock_;
};

// The pointer leads into the vector: it is void once an entry is added or DropDeleted has run, so
// callers finish with it before that.
ServiceEntry* Find(std::vector<ServiceEntry>& entries, std::string_view name) {
  for (ServiceEntry& e : entries)
    if (EqualsNoCase(e.name, name)) return &e;
  return nullptr;
}

// True while the process recorded for the service still runs as the program
// that was started (a pid taken over by another program does not count).
bool ProcessRuns(const ServiceEntry& e) {
  // A pid of 0 stands for no process, as Refresh and a stopped report leave it.
  if (e.status.processId == 0) return false;
  // With no image recorded, the pid alone decides. Otherwise both must match: pid 812 recorded for
  // "agentd" does not count as running when 812 is now "bash".
  for (const ProcessEntry& p : MachineProcesses().List())
    if (p.pid == e.status.processId) return e.image.empty() || EqualsNoCase(p.imageName, e.image);
  return false;
}

// Brings an entry up to date with its process: a process that has gone
// without reporting SERVICE_STOPPED leaves a stopped service. True when changed.
bool Refresh(ServiceEntry& e) {
  // The state is tested first, so that the process list is not read for a service already stopped.
  if (e.status.currentState == kServiceStopped || ProcessRuns(e)) return false;
  e.status.currentState = kServiceStopped;
  // This exit code tells a process that vanished from one that reported its own stop, whose exit
  // code is left as reported.
  e.status.win32ExitCode = kErrorProcessAborted;
  e.status.controlsAccepted = 0;
  e.status.checkPoint = 0;
  e.status.waitHint = 0;
  e.status.processId = 0;
  return true;
}

// Drops the entries marked for deletion that have stopped.
void DropDeleted(std::vector<ServiceEntry>& entries) {
  // Moves entries within the vector, so pointers from Find must not be used after it.
  std::erase_if(entries,
                [](const ServiceEntry& e) { return e.deletePending && e.status.currentState == kServiceStopped; });
}

// Runs `body(entries)` under the lock; the store is saved when `body`
// returns success and `write` is set.
template <class Body>
long WithStore(bool write, Body&& body) {
  // The lock, if taken, is released when this returns, after the save. Anything that needs the
  // store again, in this process or in a service, belongs after the call and not inside `body`.
  LockedStore store(write);
  if (store.error() != kErrorSuccess) return store.error();
  std::vector<ServiceEntry> entries;
  if (!store.Load(entries)) return kErrorGenFailure;
  // The body works on a copy in memory. On an error the copy is dropped, along with whatever the
  // body had changed before it failed, such as a Refresh.
  const long result = body(entries);
  if (result != kErrorSuccess || !write) return result;
  return store.Save(entries);
}

// The program of a service's command line: its first word, quotes removed.
std::string ProgramOf(std::string_view binaryPath) {
  // The text goes through UTF-16 because SplitCommandLine works on it; an empty command line gives
  // an empty program name.
  const std::vector<std::u16string> words = SplitCommandLine(Utf8ToUtf16(binaryPath));
  return words.empty() ? std::string() : Utf16ToUtf8(words.front());
}

// ---------------------------------------------------------------------------
// Control messages: "<control> <event type>" one way, "<answer>" back.

long SendControl(std::string_view name, std::uint32_t control, std::uint32_t eventType) {
  const std::string path = ControlSocketPath(name).string();
  sockaddr_un address{};
  // The path needs room for its closing zero: sun_path has 108 bytes on Linux, so a path of 107
  // fits and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return kErrorServiceRequestTimeout;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  // The result stands unless an answer arrives, so a refused connection, a failed send and a
  // silent service all come out as a timeout.
  long result = kErrorServiceRequestTimeout;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string message = std::to_string(control) + " " + std::to_string(eventType);
    // SOCK_SEQPACKET keeps message bounds, so one send is one receive at the other end and the
    // text needs no terminator. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE that could end the caller.
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
      pollfd p{fd, POLLIN, 0};
      char answer[32] = {};
      if (::poll(&p, 1, kControlAnswerMs) == 1) {
        // One byte of the zeroed buffer is left over, so that strtol finds an end. A receive of 0
        // means the service closed without answering, which leaves the timeout in place.
        const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
        if (n > 0) result = std::strtol(answer, nullptr, 10);
      }
    }
  }
  ::close(fd);
  return result;
}

// ---------------------------------------------------------------------------
// The dispatcher of this process

struct Dispatcher {
  // Guards the three fields below, which the dispatcher's thread and the service's own threads
  // both use.
  std::mutex mutex;
  std::string name;  // empty outside a dispatcher
  ServiceControlHandler handler;
  // The controls last reported through SetServiceStatus, kept here so that a signal can be judged
  // without reading the store.
  std::uint32_t accepted = 0;
};

// One for the process, made at first use; the language makes that first use safe between threads.
Dispatcher& TheDispatcher() {
  static Dispatcher dispatcher;
  return dispatcher;
}

// Runs the service's handler on the calling thread, here the dispatcher's. Without a registered
// handler the control is refused.
long CallHandler(std::uint32_t control, std::uint32_t eventType, bool checkAccepted) {
  ServiceControlHandler handler;
  {
    Dispatcher& d = TheDispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.handler) return kErrorServiceCannotAcceptControl;
    // A control outside this table needs no flag and passes the check.
    const std::uint32_t need = control == kServiceControlStop         ? kServiceAcceptStop
                               : control == kServiceControlShutdown   ? kServiceAcceptShutdown
                               : control == kServiceControlParamChange ? kServiceAcceptParamChange
                               : control == kServiceControlPowerEvent ? kServiceAcceptPowerEvent
                                                                      : 0;
    if (checkAccepted && need != 0 && (d.accepted & need) == 0) return kErrorServiceCannotAcceptControl;
    // Copied so that the call is made after the mutex is released: a handler commonly reports
    // through SetServiceStatus, which takes the same mutex and would otherwise block forever.
    handler = d.handler;
  }
  return handler(control, eventType);
}

// Gives a listening socket or -1. The old file has to be unlinked first, since bind fails on a
// path that exists.
int ListenControlSocket(std::string_view name) {
  const std::filesystem::path file = ControlSocketPath(name);
  if (!MakeOwnedFolder(file.parent_path())) return -1;
  ::unlink(file.c_str());  // left by an earlier run of the service
  sockaddr_un address{};
  const std::string path = file.string();
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes one client from accept to answer before the dispatcher polls again, so a handler that runs
// long delays the next control and any signal.
void ServeOneControl(int listenFd) {
  const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  char message[64] = {};
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, kControlAnswerMs) == 1) {
    const ssize_t n = ::recv(client, message, sizeof message - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      // The first number leaves `end` at the blank, where the second begins: "4 7" gives control 4
      // and event type 7. A missing second number reads as 0.
      const auto control = static_cast<std::uint32_t>(std::strtoul(message, &end, 10));
      const auto eventType = static_cast<std::uint32_t>(std::strtoul(end, nullptr, 10));
      // The caller checked what the service accepts against the store.
      const std::string answer = std::to_string(CallHandler(control, eventType, false));
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  ::close(client);
}

}  // namespace

// ---------------------------------------------------------------------------
// The manager

long OpenServiceManager(std::string_view computer) {
  if (TakeFault(ServiceFaultSwitches().openManager)) return kErrorAccessDenied;
  std::string_view bare = computer;
  while (bare.starts_with('\\')) bare.remove_prefix(1);
  // An empty name, a dot and "localhost" all mean this machine, with or without leading
  // backslashes; so does its own host name, tested next. Any other computer counts as unreachable.
  if (bare.empty() || bare == "." || EqualsNoCase(bare, "localhost")) return kErrorSuccess;
  // Zeroed, with its last byte kept from gethostname, so that the name is terminated even if it
  // was cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && EqualsNoCase(bare, host)) return kErrorSuccess;
  return kErrorServerUnavailable;
}

long CreateService(std::string_view name, const ServiceConfig& config) {
  if (TakeFault(ServiceFaultSwitches().create)) return kErrorAccessDenied;
  if (!ValidName(name)) return kErrorInvalidName;
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    // Neither the name nor a display name given may be in use already, whatever the case of the
    // letters. An entry still waiting for its deletion blocks both, with an error of its own.
    for (const ServiceEntry& e : entries)
      if (EqualsNoCase(e.name, name) || (!config.displayName.empty() && EqualsNoCase(e.config.displayName,
                                                                                      config.displayName)))
        return e.deletePending ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    ServiceEntry e;
    e.name = std::string(name);
    e.config = config;
    if (e.config.displayName.empty()) e.config.displayName = e.name;
    e.status.serviceType = config.serviceType;
    entries.push_back(std::move(e));
    Journal("services", "create " + std::string(name));
    return kErrorSuccess;
  });
}

long ChangeServiceConfig(std::string_view name, std::uint32_t serviceType, std::uint32_t startType,
                         std::uint32_t errorControl) {
  if (TakeFault(ServiceFaultSwitches().changeConfig)) return kErrorAccessDenied;
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    if (e->deletePending) return kErrorServiceMarkedForDelete;
    // kServiceNoChange keeps the stored value, field by field. A new start type counts from the
    // next start; a running process is left alone.
    if (serviceType != kServiceNoChange) e->config.serviceType = serviceType;
    if (startType != kServiceNoChange) e->config.startType = startType;
    if (errorControl != kServiceNoChange) e->config.errorControl = errorControl;
    return kErrorSuccess;
  });
}

long ChangeServiceDescription(std::string_view name, std::string_view description) {
  if (TakeFault(ServiceFaultSwitches().changeConfig)) return kErrorAccessDenied;
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    e->config.description = std::string(description);
    return kErrorSuccess;
  });
}

// A read without the lock; `config` is left as it was when the service is not found.
long QueryServiceConfig(std::string_view name, ServiceConfig& config) {
  return WithStore(false, [&](std::vector<ServiceEntry>& entries) -> long {
    const ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    config = e->config;
    return kErrorSuccess;
  });
}

// Opens the store for a change although it is a query: Refresh may find the process gone, and that
// finding is saved for later callers.
long QueryServiceStatus(std::string_view name, ServiceStatus& status) {
  if (TakeFault(ServiceFaultSwitches().query)) return kErrorAccessDenied;
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    Refresh(*e);
    // Copied before DropDeleted, which may remove this very entry. A service marked for deletion
    // whose process died is thus reported as stopped once, and the next query finds no such
    // service.
    status = e->status;
    status.serviceType = e->config.serviceType;
    DropDeleted(entries);
    return kErrorSuccess;
  });
}

long StartService(std::string_view name) {
  if (TakeFault(ServiceFaultSwitches().start)) return kErrorAccessDenied;
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    if (e->deletePending) return kErrorServiceMarkedForDelete;
    // Without this, a service whose process died unreported would still look as if it ran and
    // could not be started again.
    Refresh(*e);
    if (e->status.currentState != kServiceStopped) return kErrorServiceAlreadyRunning;
    if (e->config.startType == kServiceDisabled) return kErrorServiceDisabled;
    StartRequest request;
    request.program = ProgramOf(e->config.binaryPath);
    request.commandLine = Utf8ToUtf16(e->config.binaryPath);
    // StartServiceCtrlDispatcher looks for this marker in the new process to know that it was
    // started as this service.
    request.environment.push_back(std::string(kDispatcherMarker) + "=" + e->name);
    std::uint32_t pid = 0;
    // On failure nothing is saved and the entry stays as it was in the store.
    if (const long error = MachineProcesses().Start(request, pid); error != kErrorSuccess) return error;
    // Clears what the last run left, above all the accepted controls: until the new process
    // reports, the entry accepts none. The lock is held from the spawn to the save, so the
    // process's first report cannot be written in between and then be overwritten by this pending
    // state.
    e->status = ServiceStatus{};
    e->status.serviceType = e->config.serviceType;
    e->status.currentState = kServiceStartPending;
    e->status.waitHint = kFirstReportWaitMs;
    e->status.processId = pid;
    // Recorded beside the pid for ProcessRuns; the service's own report may replace it.
    e->image = ImageNameOf(request.program);
    Journal("services", "start " + e->name + " " + std::to_string(pid));
    return kErrorSuccess;
  });
}

long ControlService(std::string_view name, std::uint32_t control, ServiceStatus& status) {
  if (TakeFault(ServiceFaultSwitches().control)) return kErrorAccessDenied;
  // These are not for callers to send: a shutdown reaches the service as SIGTERM and a power event
  // through PostPowerEvent.
  if (control == kServiceControlShutdown || control == kServiceControlPowerEvent || control == 0)
    return kErrorInvalidServiceControl;
  ServiceStatus now;
  if (const long error = QueryServiceStatus(name, now); error != kErrorSuccess) return error;
  if (now.currentState == kServiceStopped) return kErrorServiceNotActive;
  const std::uint32_t need = control == kServiceControlStop         ? kServiceAcceptStop
                             : control == kServiceControlParamChange ? kServiceAcceptParamChange
                                                                     : 0;
  const bool pending = now.currentState == kServiceStartPending || now.currentState == kServiceStopPending;
  // While a start or stop is pending, an interrogate alone goes through. Otherwise the control's
  // flag must be among those the service last reported, and the caller gets the status that led to
  // the refusal.
  if ((pending && control != kServiceControlInterrogate) || (need != 0 && (now.controlsAccepted & need) == 0)) {
    status = now;
    return kErrorServiceCannotAcceptControl;
  }
  // Sent with the store's lock released, since the handler may report a new status and needs that
  // lock for it before it answers.
  const long answer = SendControl(name, control, 0);
  if (control == kServiceControlStop) Journal("services", "stop " + std::string(name));
  // Read again so that the caller sees what the handler reported; the value returned is still the
  // service's answer to the control.
  QueryServiceStatus(name, status);
  return answer;
}

long EnumDependentServices(std::string_view name, bool activeOnly, std::vector<std::string>& dependents) {
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    if (Find(entries, name) == nullptr) return kErrorServiceDoesNotExist;
    // Cleared only once the service is known, so an unknown name leaves the caller's list as it
    // was.
    dependents.clear();
    for (ServiceEntry& e : entries) {
      Refresh(e);
      // Looks at direct dependencies by service name. If C depends on B and B on A, asking for A
      // gives B and not C.
      const bool depends = std::any_of(e.config.dependencies.begin(), e.config.dependencies.end(),
                                       [&](const std::string& d) { return EqualsNoCase(d, name); });
      if (depends && (!activeOnly || e.status.currentState != kServiceStopped)) dependents.push_back(e.name);
    }
    return kErrorSuccess;
  });
}

long DeleteService(std::string_view name) {
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    if (e->deletePending) return kErrorServiceMarkedForDelete;
    Refresh(*e);
    // A stopped service goes at once, by the next line. One that still runs keeps its entry until
    // a stopped status is reported or a query finds its process gone.
    e->deletePending = true;
    DropDeleted(entries);
    // Uses the caller's name, because `e` may point at a removed entry by now.
    Journal("services", "delete " + std::string(name));
    return kErrorSuccess;
  });
}

std::vector<std::string> StartAutomaticServices() {
  std::vector<std::string> automatic;
  // The names are gathered first and started after this call ends, since StartService opens the
  // store for itself and takes its lock.
  WithStore(false, [&](std::vector<ServiceEntry>& entries) -> long {
    for (const ServiceEntry& e : entries)
      if (e.config.startType == kServiceAutoStart && !e.deletePending) automatic.push_back(e.name);
    return kErrorSuccess;
  });
  std::vector<std::string> started;
  for (const std::string& name : automatic)
    if (StartService(name) == kErrorSuccess) started.push_back(name);
  return started;
}

std::vector<std::uint32_t> RunningServiceProcesses() {
  std::vector<std::uint32_t> pids;
  // Opened for reading, so what Refresh finds corrects this copy only and is not saved; the call
  // needs no right to the lock.
  WithStore(false, [&](std::vector<ServiceEntry>& entries) -> long {
    for (ServiceEntry& e : entries) {
      Refresh(e);
      if (e.status.currentState != kServiceStopped && e.status.processId != 0) pids.push_back(e.status.processId);
    }
    return kErrorSuccess;
  });
  return pids;
}

int PostPowerEvent(std::uint32_t eventType) {
  std::vector<std::string> targets;
  // Picks the targets under the lock and sends after it is released, for the reason ControlService
  // does: a handler may report a status.
  WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    for (ServiceEntry& e : entries) {
      Refresh(e);
      if (e.status.currentState == kServiceRunning && (e.status.controlsAccepted & kServiceAcceptPowerEvent) != 0)
        targets.push_back(e.name);
    }
    return kErrorSuccess;
  });
  Journal("services", "power event " + std::to_string(eventType));
  // Counts the services that answered with success. They are asked one after another, and each may
  // take up to kControlAnswerMs to answer.
  int delivered = 0;
  for (const std::string& target : targets)
    if (SendControl(target, kServiceControlPowerEvent, eventType) == kErrorSuccess) ++delivered;
  return delivered;
}

// ---------------------------------------------------------------------------
// The service's side

long StartServiceCtrlDispatcher(std::string_view name, const ServiceMain& serviceMain) {
  // Without the marker, or with another service's, the program was not started as this service and
  // the caller learns so at once. The name is also checked because it forms the socket's path.
  const char* marker = std::getenv(kDispatcherMarker);
  if (marker == nullptr || !EqualsNoCase(marker, name) || !ValidName(name))
    return kErrorFailedServiceControllerConnect;
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard lock(d.mutex);
    // The process runs one dispatcher at a time. The name must be set before the service's thread
    // starts, since RegisterServiceCtrlHandler refuses while it is empty.
    if (!d.name.empty()) return kErrorServiceAlreadyRunning;
    d.name = std::string(name);
  }
  // What the service starts is no service: the marker stays with this process.
  ::unsetenv(kDispatcherMarker);

  // SIGTERM (the machine shuts down) and SIGINT (a stop) are taken by this
  // thread alone: blocked here before the service's threads exist, they
  // inherit the mask.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  // Works because both signals are blocked above: they stay pending until read here, where
  // unblocked they would take their usual effect and end the process.
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  // If this or another descriptor is -1, poll passes over it, so the service still runs without
  // that source of controls.
  const int listenFd = ListenControlSocket(name);
  const int doneFd = ::eventfd(0, EFD_CLOEXEC);

  const std::string serviceName(name);
  std::thread main([&] {
    serviceMain({serviceName});
    // An eventfd takes exactly eight bytes, and a value above 0 makes it readable, which wakes the
    // loop below when the service's main function has returned.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(doneFd, &one, sizeof one);
  });

  for (;;) {
    pollfd fds[3] = {{doneFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at first, so that no further control is handed to a service whose main function has
    // already returned.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) ServeOneControl(listenFd);
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info{};
      // A signal has not passed ControlService's checks, so the accepted flags are tested here:
      // SIGTERM to a service that accepts a stop but no shutdown is read and dropped.
      if (::read(signalFd, &info, sizeof info) == sizeof info)
        CallHandler(info.ssi_signo == SIGTERM ? kServiceControlShutdown : kServiceControlStop, 0, true);
    }
  }
  // Before any clean-up, since the thread uses doneFd, serviceName and serviceMain by reference.
  main.join();

  if (listenFd >= 0) ::close(listenFd);
  std::error_code ec;
  // With the file gone, a later control fails at connect instead of waiting for an answer. A file
  // already missing is no error.
  std::filesystem::remove(ControlSocketPath(name), ec);
  if (signalFd >= 0) ::close(signalFd);
  if (doneFd >= 0) ::close(doneFd);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Dropping the name and handler makes late registrations fail and releases whatever the handler
  // had captured.
  std::lock_guard lock(d.mutex);
  d.name.clear();
  d.handler = nullptr;
  d.accepted = 0;
  return kErrorSuccess;
}

long RegisterServiceCtrlHandler(std::string_view name, ServiceControlHandler handler) {
  if (TakeFault(ServiceFaultSwitches().registerHandler)) return kErrorInvalidName;
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  // Works only while a dispatcher runs in this process, so from within the service's main
  // function. Registering again replaces the handler.
  if (d.name.empty() || !EqualsNoCase(d.name, name)) return kErrorServiceDoesNotExist;
  d.handler = std::move(handler);
  return kErrorSuccess;
}

long SetServiceStatus(std::string_view name, const ServiceStatus& status) {
  {
    Dispatcher& d = TheDispatcher();
    std::lock_guard lock(d.mutex);
    // Done before the store is written, so signals follow the new flags even if the store cannot
    // be changed. Outside a dispatcher the name is empty and nothing is kept.
    if (EqualsNoCase(d.name, name)) d.accepted = status.controlsAccepted;
  }
  return WithStore(true, [&](std::vector<ServiceEntry>& entries) -> long {
    ServiceEntry* e = Find(entries, name);
    if (e == nullptr) return kErrorServiceDoesNotExist;
    // The type belongs to the configuration, so the stored one is put back over whatever the
    // service reported.
    const std::uint32_t serviceType = e->config.serviceType;
    e->status = status;
    e->status.serviceType = serviceType;
    // A pid of 0 means the calling process. Its image is then read from the running executable,
    // which may differ from the command line's first word, for instance when that is a symbolic
    // link; ProcessRuns would otherwise take the service for gone.
    if (status.processId == 0) {
      e->status.processId = static_cast<std::uint32_t>(::getpid());
      std::error_code ec;
      e->image = ImageNameOf(std::filesystem::read_symlink("/proc/self/exe", ec).string());
    }
    // After the block above, which may just have filled in a pid: a stopped service must not keep
    // one.
    if (status.currentState == kServiceStopped) e->status.processId = 0;
    DropDeleted(entries);
    return kErrorSuccess;
  });
}

// ---------------------------------------------------------------------------
// The event log

namespace {

std::filesystem::path EventLogFile() { return MachineFolder() / "eventlog" / "Application.log"; }

// Tabs part the fields of a log line and line ends part the records, so either inside a text would
// break it up when read back. Each becomes one blank.
std::string Flat(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

// Prepares the log's folder and keeps no list of sources; ReportEvent takes any source.
long RegisterEventSource(std::string_view source) {
  if (TakeFault(ServiceFaultSwitches().eventSource)) return kErrorAccessDenied;
  if (source.empty()) return kErrorInvalidParameter;
  return MakeOwnedFolder(EventLogFile().parent_path()) ? kErrorSuccess : ErrorFromErrno(errno);
}

long ReportEvent(const EventRecord& record) {
  const LocalTime t = SystemClock().Now();
  std::string line = FormatC("%04u-%02u-%02u %02u:%02u:%02u\t", t.year, t.month, t.day, t.hour, t.minute, t.second);
  // The order that ReadEventLog relies on: time, source, type, category, event id, then the
  // strings. The id is in hexadecimal, so 26 is written as 0x0000001A.
  line += Flat(record.source) + "\t" + std::to_string(record.type) + "\t" + std::to_string(record.category) + "\t" +
          FormatC("0x%08X", record.eventId);
  for (const std::string& s : record.strings) line += "\t" + Flat(s);
  line += "\n";
  if (!MakeOwnedFolder(EventLogFile().parent_path())) return ErrorFromErrno(errno);
  const int fd = OpenOwnedFile(EventLogFile(), O_APPEND, 0644);
  if (fd < 0) return ErrorFromErrno(errno);
  // The line goes out in one write to a file opened for appending, so that lines from several
  // processes do not overwrite each other. A partial write counts as a failure.
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return n == static_cast<ssize_t>(line.size()) ? kErrorSuccess : kErrorGenFailure;
}

// Gives the records in the order they were written; a log that cannot be opened gives none.
std::vector<EventRecord> ReadEventLog() {
  std::vector<EventRecord> records;
  std::ifstream in(EventLogFile());
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      // For the last field `tab` is npos, and the length that results is larger than what is left,
      // so substr takes the rest of the line.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // A line short of the five fixed fields is no whole record and is passed over. With exactly
    // five, the record has no strings.
    if (fields.size() < 5) continue;
    EventRecord r;
    // Field 0, the time, is not carried into the record.
    r.source = fields[1];
    r.type = static_cast<std::uint16_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
    r.category = static_cast<std::uint16_t>(std::strtoul(fields[3].c_str(), nullptr, 10));
    // Base 16 accepts the 0x prefix that ReportEvent writes.
    r.eventId = static_cast<std::uint32_t>(std::strtoul(fields[4].c_str(), nullptr, 16));
    r.strings.assign(fields.begin() + 5, fields.end());
    records.push_back(std::move(r));
  }
  return records;
}

// Each switch is named here, so a new one must be added to be cleared with the rest.
void ServiceFaults::Clear() {
  openManager = 0;
  create = 0;
  changeConfig = 0;
  query = 0;
  start = 0;
  control = 0;
  registerHandler = 0;
  eventSource = 0;
}

// One set for the whole process: a switch set through this reference is the one the calls above
// test.
ServiceFaults& ServiceFaultSwitches() {
  static ServiceFaults faults;
  return faults;
}

}  // namespace platform
