// The soak run: the real service, agent and companion on a staged install and
// machine folder, under fast time, through a scripted session of working days;
// then the checks of what they left behind.
//
//   soak_driver --install DIR --machine DIR [--days N] [--scale S]
//
// The install and machine folders are staged by scripts/soak. The driver owns
// the rest: the ports, the origin of fast time, the service, the session
// (console.xml, input.log, control-events.log and the companion), the
// console's polls, the weekly shutdown job and the power-on after it, the
// process figures, the stop and the checks. It ends with
// 0 when every check passed.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/accounting/day_analysis.h"
#include "agent/base/day_files.h"
#include "agent/settings/power_cal_settings.h"
#include "common/install_path.h"
#include "console/client/agent_transport.h"
#include "console/client/job_table.h"
#include "console/client/request_builders.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/outside_servers.h"
#include "platform/services.h"
#include "platform/session.h"
#include "soak/soak_checks.h"
#include "soak/stand_ins.h"
#include "support/port_holder.h"
#include "support/test_child.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Options {
  fs::path install;
  fs::path machine;
  int days = 7;
  double scale = 240;
  // The agent has power actions: the lunch break reaches stand-by, and a
  // weekly job shuts the machine down in the evening.
  bool powerActions = false;
};

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteWhole(const fs::path& file, const std::string& text) {
  const fs::path temp = file.string() + ".soak";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, file);
}

void AppendLine(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
}

std::string ReplaceElement(std::string xml, const std::string& name, const std::string& value) {
  const std::string empty = "<" + name + "/>";
  if (const std::size_t at = xml.find(empty); at != std::string::npos)
    return xml.replace(at, empty.size(), "<" + name + ">" + value + "</" + name + ">");
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const std::size_t begin = xml.find(open);
  const std::size_t end = xml.find(close);
  if (begin == std::string::npos || end == std::string::npos) return xml;
  return xml.replace(begin + open.size(), end - begin - open.size(), value);
}

// The real epoch milliseconds at which the emulated clock reads `target`
// (real epoch milliseconds) `scale` times faster from now on.
std::int64_t OriginFor(std::int64_t nowMs, std::int64_t targetMs, double scale) {
  return nowMs - static_cast<std::int64_t>(static_cast<double>(targetMs - nowMs) / (scale - 1.0));
}

std::int64_t RealEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local midnight of the day after today, plus `minutes`, as epoch milliseconds.
std::int64_t TomorrowAt(int minutes) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = minutes;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

std::int64_t DayNumber(const platform::LocalTime& t) {
  return platform::DaysFromCivil(t.year, t.month, t.day);
}

// What the close of a day's file brought to the totals: its energy lines, and
// the power states' saving and off baseline as the close computes them, by
// the day's analysis (which its own tests pin) over the file as it stood at
// the close, before its energy lines, with the install's power figures and
// the machine's battery.
soak::ClosedDay ClosedDayOf(std::string_view text, const soak::DaySummary& summary,
                            const zlv::PowerCalSettings& installFigures, const platform::LocalTime& closedOn) {
  soak::ClosedDay day;
  day.consumed = summary.consumed;
  day.saved = summary.saved;
  const std::size_t energyLines = text.find("\nPwrcon # ");
  zlv::EventLineTable table;
  zlv::ReadEventText(text.substr(0, energyLines), table);
  zlv::MeasureDay(table, closedOn);
  zlv::PowerCalSettings figures = installFigures;
  zlv::FillMissingFigures(figures, platform::ReadOsIdentity().power.SystemBatteriesPresent != 0);
  const zlv::DaySavings savings = zlv::ComputeDaySavings(table, figures);
  day.statesSaved = savings.SavedKWh;
  day.offBaseline = savings.OffBaselineKWh;
  return day;
}

// The power figures the agent keeps in the install (the computed ones: the
// soak enters none of its own).
zlv::PowerCalSettings InstallPowerFigures(const fs::path& install) {
  zlv::SetInstallPath(install.string() + "/");
  zlv::PowerCalSettings figures;
  std::u16string reply;
  zlv::XmlPowerParse(u"", reply, figures, 0, zlv::kModeFile, zlv::ConsoleRequest{});
  return figures;
}

// The date of a day number of DaysFromCivil (days since 1970-01-01).
platform::LocalTime DateOfDayNumber(std::int64_t number) {
  const std::int64_t z = number + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  platform::LocalTime t{};
  t.day = static_cast<std::uint16_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<std::uint16_t>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<std::uint16_t>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

std::string DayFileDate(const platform::LocalTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%04d", t.month, t.day, t.year);
  return text;
}

// The pids of processes running `program`.
std::vector<pid_t> Running(const fs::path& program) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code exeError;
    if (fs::equivalent(entry.path() / "exe", program, exeError)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The process's figures, the least of a few looks a moment apart, so a thread
// or descriptor that lives for one request is not counted.
std::optional<soak::ProcessFigures> Figures(pid_t pid) {
  std::optional<soak::ProcessFigures> least;
  for (int look = 0; look < 5; ++look) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    auto figures = soak::ParseStatus(ReadWhole(proc / "status"));
    if (!figures) return least;
    std::error_code ec;
    int fds = 0;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++fds;
    figures->descriptors = fds;
    if (!least) {
      least = figures;
    } else {
      least->threads = std::min(least->threads, figures->threads);
      least->descriptors = std::min(least->descriptors, figures->descriptors);
      least->rssKb = std::min(least->rssKb, figures->rssKb);
    }
    std::this_thread::sleep_for(20ms);
  }
  return least;
}

// The program's pid; it ends with the driver. Everything it needs is made
// before the fork: the driver's stand-in servers run threads of their own.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output) {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> copies = arguments;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t driver = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  testing_support::EndWithTest(driver);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close(out);
  }
  ::execv(name.c_str(), argv.data());
  ::_exit(127);
}

int RunToEnd(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output) {
  const pid_t pid = Spawn(program, arguments, output);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `real` for the child to end; true when it did.
bool Reap(pid_t pid, std::chrono::milliseconds real) {
  const auto deadline = std::chrono::steady_clock::now() + real;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class Soak {
 public:
  explicit Soak(const Options& options) : o_(options) {}

  int Run();

 private:
  fs::path Bin(const char* name) const { return o_.install / "bin" / name; }
  fs::path Session() const { return o_.machine / "session"; }
  void Fail(const std::string& text) {
    std::printf("FAIL %s\n", text.c_str());
    ++failures_;
  }

  void Prepare();
  void LogOn();
  void LogOff();
  void Poll(const zlv::console::AgentChannel& channel, std::u16string_view operation);
  // Whether the agent came up on its ports.
  enum class AgentUp {
    kAnswers,  // it holds them itself and answers there
    kTaken,    // another program holds one of them
    kSilent,   // it did not answer within 30 seconds
  };
  AgentUp AgentAnswers();
  // Names `ports` in the install's hconfig.xml; the agent reads them at its start.
  void UsePorts(const testing_support::ProgramPorts& ports);
  void SendPowerOffJob();
  void FollowJournal();
  bool MachineAsleep() {
    FollowJournal();
    return asleep_;
  }
  bool MachineOff() {
    FollowJournal();
    return off_;
  }
  void PoweredOff(std::int64_t day);
  void PowerOn(std::int64_t day);
  bool PowerOffDay(std::int64_t day) const {
    return o_.powerActions && day >= 0 && day < o_.days && day % 7 == powerOffDay_ % 7;
  }
  void KeepSuspendScript(std::int64_t day, int minuteOfDay, int second, soak::SessionPhase phase);
  void SampleCompanion(std::optional<soak::ProcessFigures>& into);
  void SampleServiceAndAgent(std::map<std::string, soak::ProcessFigures>& into);
  std::optional<soak::Totals> ReadTotals() const {
    return soak::ParseTotals(ReadWhole(o_.install / "conf" / "PersistedTotals.xml"));
  }
  // Waits up to `real` for the service and the agent to have ended.
  bool SuiteEndedWithin(std::chrono::milliseconds real);
  void Stop();
  void Check();

  Options o_;
  int failures_ = 0;
  zlv::console::AgentAddress agent_;
  testing_support::ProgramPorts ports_;
  std::unique_ptr<platform::Clock> realClock_ = platform::CreateRealClock();
  pid_t companion_ = -1;
  platform::LocalTime start_{};
  std::int64_t firstDay_ = 0;
  std::vector<double> latenciesMs_;
  std::map<std::string, int> answered_;
  int unanswered_ = 0;
  int cutBySuspend_ = 0;
  std::optional<soak::ProcessFigures> companionFirst_, companionLast_;
  std::map<std::string, soak::ProcessFigures> baseline_, afterFirstDay_, end_;
  std::map<std::int64_t, soak::Totals> totalsAfterClose_;  // day number closed -> totals after it
  std::optional<soak::Totals> totalsAtStart_;
  std::vector<std::string> restarts_;
  std::uintmax_t journalOffset_ = 0;
  bool asleep_ = false;
  bool off_ = false;  // the scheduled shutdown has taken the machine down
  // What the session's idle spell now running reached, from the journal: the
  // companion's dimmed gamma ramp and the monitor turned off; and per run day
  // the spells that reached both. The day files are judged against these, on
  // the emulated clock, not against what an idle machine would have reached.
  bool spellDimmed_ = false;
  bool spellMonitorOff_ = false;
  bool inSpell_ = false;
  std::map<std::int64_t, int> spellsReached_;
  // The weekly shutdown: the run day whose weekday it falls on first, the
  // days it took the machine down, the days the machine was powered on again
  // and the run minute of the next power-on.
  std::int64_t powerOffDay_ = 0;
  std::vector<std::int64_t> shutdownDays_, powerOnDays_;
  int powerOnMinute_ = -1;
  int lastPowerOn_ = -1'000'000;  // run minute of the last power-on
  bool jobSent_ = false;
  int cutByPowerOff_ = 0;
  std::vector<pid_t> agentPids_;
  std::unique_ptr<soak::HttpsStandIn> https_;
  std::unique_ptr<soak::FrameStandIn> monitor_;
};

void Soak::Prepare() {
  // Ports of this run only: other suites may run on this host. Free only
  // when picked: the start makes sure the agent holds them itself.
  UsePorts(testing_support::FreshProgramPorts());
  const fs::path hconfig = o_.install / "conf" / "hconfig.xml";
  std::string xml = ReadWhole(hconfig);
  // The monitoring server: the stand-in's frames.
  monitor_ = std::make_unique<soak::FrameStandIn>();
  if (monitor_->running()) {
    xml = ReplaceElement(xml, "MonitoringIP", "127.0.0.1");
    xml = ReplaceElement(xml, "MonitoringTCPPort", std::to_string(monitor_->port()));
    xml = ReplaceElement(xml, "MonitoringIPEnable", "Yes");
  } else {
    Fail("the monitoring stand-in could not listen");
  }
  WriteWhole(hconfig, xml);

  // Fast time starts at 00:20 of tomorrow, so the run covers whole days:
  // its last day closes after the last midnight.
  const std::int64_t now = RealEpochMs();
  const std::int64_t origin = OriginFor(now, TomorrowAt(20), o_.scale);
  WriteWhole(o_.machine / "clock-origin", std::to_string(origin) + "\n");
  ::setenv("ZELVANE_MACHINE", o_.machine.c_str(), 1);
  ::setenv("ZELVANE_HOME", (o_.install.string() + "/").c_str(), 1);
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", o_.scale);
  ::setenv("ZELVANE_TIME_SCALE", scale, 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  // The update and savings services: one HTTPS stand-in with the run's own CA.
  https_ = std::make_unique<soak::HttpsStandIn>(o_.machine.parent_path() / "ca");
  if (https_->running()) {
    const std::string base = "https://127.0.0.1:" + std::to_string(https_->port());
    platform::WriteOutsideServers({https_->caFile().string(), base + "/update", base + "/savings"});
  } else {
    Fail("the HTTPS stand-in could not listen");
  }

  fs::create_directories(Session());
  platform::ConsoleSession none;  // nobody is logged on at night
  platform::WriteActiveConsoleSession(none);
  AppendLine(Session() / "input.log", "start");
  AppendLine(Session() / "control-events.log", "start");
}

void Soak::UsePorts(const testing_support::ProgramPorts& ports) {
  const fs::path hconfig = o_.install / "conf" / "hconfig.xml";
  std::string xml = ReadWhole(hconfig);
  xml = ReplaceElement(xml, "TCPPort", std::to_string(ports.tcp));
  xml = ReplaceElement(xml, "UDPPort", std::to_string(ports.udp));
  WriteWhole(hconfig, xml);
  ports_ = ports;
  agent_.port = ports.tcp;
  std::printf("ports: TCP %u, UDP %u\n", ports.tcp, ports.udp);
}

void Soak::LogOn() {
  platform::ConsoleSession session;
  session.sessionId = 1;
  session.userName = platform::ProcessUserName();
  session.uid = static_cast<std::uint32_t>(::getuid());
  platform::WriteActiveConsoleSession(session);
  companion_ = Spawn(Bin("ZelvaneUserInteract.exe"), {}, o_.install / "logs" / "soak-companion.out");
}

void Soak::LogOff() {
  AppendLine(Session() / "control-events.log", "logoff");
  // The user works up to the log-off: input goes on until the companion has
  // ended, so that no idle minute is reported on the way out.
  bool ended = companion_ <= 0;
  for (int i = 0; i < 250 && !ended; ++i) {
    AppendLine(Session() / "input.log", "key");
    ended = Reap(companion_, 40ms);
  }
  if (!ended) {
    Fail("the companion did not end at the log-off");
    ::kill(companion_, SIGKILL);
    Reap(companion_, 5s);
  }
  companion_ = -1;
  platform::WriteActiveConsoleSession(platform::ConsoleSession{});
}

void Soak::Poll(const zlv::console::AgentChannel& channel, std::u16string_view operation) {
  std::u16string request;
  zlv::console::BuildOperationRequest(request, operation);
  const auto begin = std::chrono::steady_clock::now();
  // The console waits in real time, as one started on a desktop would.
  zlv::console::ExchangeOptions options;
  options.clock = realClock_.get();
  options.wait = std::chrono::milliseconds(5'000);  // the answers come in milliseconds
  const zlv::console::ExchangeResult result = zlv::console::SendAgentRequest(channel, request, agent_, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  const std::string name(operation.begin(), operation.end());
  if (result.ok()) {
    latenciesMs_.push_back(ms);
    ++answered_[name];
  } else if (MachineAsleep()) {
    ++cutBySuspend_;  // the machine went to sleep while the request was under way
  } else if (MachineOff()) {
    ++cutByPowerOff_;  // the scheduled shutdown came while the request was under way
  } else {
    ++unanswered_;
    std::printf("no answer to %s (status %d)\n", name.c_str(), static_cast<int>(result.status));
  }
}

// How long the machine's next suspend lasts (whole emulated seconds, never
// below 5): a few minutes while the user is at work; in the evening until just
// after midnight, so that the day closes; after midnight until shortly before
// the user comes in; on the run's last night a minute.
void Soak::KeepSuspendScript(std::int64_t day, int minuteOfDay, int second, soak::SessionPhase phase) {
  int seconds = 300;
  if (phase == soak::SessionPhase::kLoggedOff) {
    if (day >= o_.days) seconds = 60;
    else if (minuteOfDay >= 12 * 60) seconds = (24 * 60 + 5 - minuteOfDay) * 60 - second;
    else seconds = (soak::kLogonMinute - 5 - minuteOfDay) * 60 - second;
  }
  const std::string line = std::to_string(std::max(seconds, 5)) + "\n";
  const fs::path script = o_.machine / "power" / "suspend-script";
  if (ReadWhole(script) == line) return;
  fs::create_directories(script.parent_path());
  WriteWhole(script, line);
}

// Follows the machine's journal: the machine is suspended while the newest
// power event of the service manager is a suspend (4) and no resume (7, 18)
// came after it; it is off from the power facility's shutdown on until the
// soak powers it on again.
void Soak::FollowJournal() {
  std::ifstream journal(o_.machine / "journal.log", std::ios::binary);
  journal.seekg(static_cast<std::streamoff>(journalOffset_));
  std::string line;
  while (std::getline(journal, line)) {
    if (journal.eof()) break;  // a line still being written: read again next time
    journalOffset_ += line.size() + 1;
    if (line.find("services: power event 4") != std::string::npos) asleep_ = true;
    if (line.find("services: power event 7") != std::string::npos ||
        line.find("services: power event 18") != std::string::npos)
      asleep_ = false;
    if (line.rfind("power: shutdown", 0) == 0) off_ = true;
    constexpr std::string_view kGamma = "display: gamma ramp set (entry 1 = ";
    if (line.rfind(kGamma, 0) == 0 && std::strtol(line.c_str() + kGamma.size(), nullptr, 10) < 256)
      spellDimmed_ = true;
    if (line.rfind("display: broadcast monitor off", 0) == 0) spellMonitorOff_ = true;
  }
}

// The install's agent answers only once the kernel names its process as the
// holder of both its ports: a program that answers there otherwise is
// another's, and its answers would be taken for this agent's.
Soak::AgentUp Soak::AgentAnswers() {
  std::u16string request;
  zlv::console::BuildOperationRequest(request, u"GetBatteryInfo");  // not counted as activity
  zlv::console::ExchangeOptions options;
  options.clock = realClock_.get();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<pid_t> agents = Running(Bin("ZelvaneAgentSe.exe"));
    const auto holder = testing_support::ProgramPortsHolder(ports_, agents.size() == 1 ? agents.front() : 0);
    if (holder == testing_support::PortHolder::kOther) return AgentUp::kTaken;
    if (holder == testing_support::PortHolder::kOurs &&
        zlv::console::SendAgentRequest(zlv::console::channels::SendGetBatteryInfo, request, agent_, options).ok())
      return AgentUp::kAnswers;
    std::this_thread::sleep_for(100ms);
  }
  return AgentUp::kSilent;
}

// The weekly job the console sets up on the first morning: a shutdown at
// kPowerOffMinute on the weekday of run day powerOffDay_, once the machine
// has been idle for two minutes (the user has logged off by then).
void Soak::SendPowerOffJob() {
  zlv::console::JobTable table;
  zlv::console::JobRecord job;
  job.JobName = u"Weekly shutdown";
  job.JobDescription = u"Shuts the machine down after work";
  job.JobEnabled = true;
  char start[16];
  std::snprintf(start, sizeof start, "%02d:%02d:00", soak::kPowerOffMinute / 60, soak::kPowerOffMinute % 60);
  job.StartTimeText = std::u16string(start, start + std::strlen(start));
  job.WeeklyKind = true;
  job.Weekdays[(start_.dayOfWeek + powerOffDay_) % 7] = true;
  job.PowerOffFlag = true;
  job.PowerOffType = u"Shutdown";
  job.IdleForMinutes = 2;
  zlv::console::AppendJob(table, job);
  std::u16string request;
  if (!zlv::console::BuildSchedulerRequest(request, table)) {
    Fail("the weekly shutdown job could not be built");
    return;
  }
  zlv::console::ExchangeOptions options;
  options.clock = realClock_.get();
  const zlv::console::ExchangeResult result =
      zlv::console::SendAgentRequest(zlv::console::channels::SendApplySchedulerSettings, request, agent_, options);
  if (!result.ok() || !zlv::console::IsSuccessReply(result.reply)) {
    Fail("the agent did not take the weekly shutdown job");
    return;
  }
  std::printf("weekly shutdown at %s on the weekday of run day %lld\n", start, static_cast<long long>(powerOffDay_));
}

// The scheduled shutdown has taken the machine down: the service and the
// agent end as the power facility ends them; the machine stays off until
// the next morning before the user comes in, or, after the run's last day,
// until shortly after midnight so that the day still closes within the run.
void Soak::PoweredOff(std::int64_t day) {
  shutdownDays_.push_back(day);
  if (!SuiteEndedWithin(60s)) Fail("the service and the agent did not end within a minute of the shutdown");
  const int next = day + 1 < o_.days ? soak::kPowerOnMinute : soak::kLastPowerOnMinute;
  powerOnMinute_ = static_cast<int>(day + 1) * 24 * 60 + next;
  std::printf("day %lld: shut down by the weekly job\n", static_cast<long long>(day));
}

// Powers the machine on again: the tick count starts anew and the machine's
// start brings up the automatic services, the service starts the agent.
void Soak::PowerOn(std::int64_t day) {
  platform::WriteMachineStart(o_.machine, RealEpochMs());
  const std::vector<std::string> started = platform::StartAutomaticServices();
  off_ = false;
  asleep_ = false;
  lastPowerOn_ = powerOnMinute_;
  powerOnMinute_ = -1;
  powerOnDays_.push_back(day);
  if (started.empty()) {
    Fail("the machine's start started no service");
    return;
  }
  switch (AgentAnswers()) {
    case AgentUp::kAnswers: break;
    case AgentUp::kTaken: Fail("another program held the agent's ports at the power-on"); break;
    case AgentUp::kSilent: Fail("the agent did not answer within 30 seconds of the power-on"); break;
  }
  agentPids_ = Running(Bin("ZelvaneAgentSe.exe"));
  const platform::LocalTime now = platform::SystemClock().Now();
  std::printf("day %lld: powered on at %02d:%02d\n", static_cast<long long>(day), now.hour, now.minute);
}

void Soak::SampleCompanion(std::optional<soak::ProcessFigures>& into) {
  if (companion_ > 0) into = Figures(companion_);
}

void Soak::SampleServiceAndAgent(std::map<std::string, soak::ProcessFigures>& into) {
  for (const char* program : {"ZelvaneService.exe", "ZelvaneAgentSe.exe"}) {
    const std::vector<pid_t> pids = Running(Bin(program));
    if (pids.size() != 1) {
      Fail(std::string(program) + ": " + std::to_string(pids.size()) + " running");
      continue;
    }
    if (auto figures = Figures(pids.front())) into[program] = *figures;
  }
}

bool Soak::SuiteEndedWithin(std::chrono::milliseconds real) {
  const auto deadline = std::chrono::steady_clock::now() + real;
  while (!Running(Bin("ZelvaneService.exe")).empty() || !Running(Bin("ZelvaneAgentSe.exe")).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void Soak::Stop() {
  if (companion_ > 0) LogOff();
  for (pid_t pid : Running(Bin("ZelvaneService.exe"))) ::kill(pid, SIGINT);
  if (SuiteEndedWithin(60s)) return;
  Fail("the service and the agent did not stop within a minute");
  for (const char* program : {"ZelvaneService.exe", "ZelvaneAgentSe.exe"})
    for (pid_t pid : Running(Bin(program))) ::kill(pid, SIGKILL);
}

int Soak::Run() {
  Prepare();
  const fs::path adminOut = o_.install / "logs" / "soak-admin.out";
  if (RunToEnd(Bin("ZelvaneService.exe"), {"install"}, adminOut) != 0) {
    Fail("the service could not be installed; see " + adminOut.string());
    return 1;
  }
  // A start whose ports another program holds is given up: the suite
  // stops and starts again on new ports.
  for (int start = 1;; ++start) {
    if (RunToEnd(Bin("ZelvaneService.exe"), {"start"}, adminOut) != 0) {
      Fail("the service could not be started; see " + adminOut.string());
      return 1;
    }
    const AgentUp up = AgentAnswers();
    if (up == AgentUp::kAnswers) break;
    Stop();
    if (up == AgentUp::kTaken && start < testing_support::kPortTries) {
      UsePorts(testing_support::FreshProgramPorts(ports_));
      continue;
    }
    Fail(up == AgentUp::kTaken ? "other programs held the agent's ports at each start"
                               : "the agent did not answer within 30 seconds of the service's start");
    return 1;
  }
  platform::Clock& clock = platform::SystemClock();
  start_ = clock.Now();
  firstDay_ = DayNumber(start_);
  // The weekly shutdown falls on the third day, or on the last of a shorter run.
  powerOffDay_ = std::min<std::int64_t>(2, o_.days - 1);
  std::printf("emulated start %04d-%02d-%02d %02d:%02d, %d days at %gx%s\n", start_.year, start_.month, start_.day,
              start_.hour, start_.minute, o_.days, o_.scale,
              o_.powerActions ? ", with power actions and a weekly shutdown" : "");
  std::fflush(stdout);
  totalsAtStart_ = ReadTotals();

  // The run ends at 01:00 of the day after its last day: every day has closed by then.
  const int endMinute = o_.days * 24 * 60 + 60;
  int lastInputSlot = -1, lastPollSlot = -1, closeSeenMinute = -1;
  std::int64_t loggedOnDay = -1, savingsDay = -1, totalsDay = firstDay_;
  bool baselineTaken = false;
  agentPids_ = Running(Bin("ZelvaneAgentSe.exe"));
  while (true) {
    const platform::LocalTime now = clock.Now();
    const std::int64_t day = DayNumber(now) - firstDay_;
    const int minuteOfDay = now.hour * 60 + now.minute;
    const int runMinute = static_cast<int>(day) * 24 * 60 + minuteOfDay;
    if (runMinute >= endMinute) break;

    // The machine: down after the scheduled shutdown, up again at its power-on.
    if (MachineOff()) {
      if (powerOnMinute_ < 0) PoweredOff(day);
      if (runMinute >= powerOnMinute_) PowerOn(day);
    }
    const bool off = off_;

    // The session.
    const soak::SessionPhase phase = day < o_.days ? soak::PhaseAt(minuteOfDay, o_.powerActions) : soak::SessionPhase::kLoggedOff;
    FollowJournal();
    if (phase == soak::SessionPhase::kIdle && !inSpell_) {
      inSpell_ = true;
      spellDimmed_ = spellMonitorOff_ = false;
    } else if (phase != soak::SessionPhase::kIdle && inSpell_) {
      inSpell_ = false;
      if (spellDimmed_ && spellMonitorOff_) ++spellsReached_[day];
    }
    if (phase != soak::SessionPhase::kLoggedOff && loggedOnDay != day && !off) {
      LogOn();
      loggedOnDay = day;
    }
    if (phase == soak::SessionPhase::kLoggedOff && companion_ > 0) {
      SampleCompanion(companionLast_);
      LogOff();
    }
    // Input every 20 seconds while the user works: never a whole idle minute.
    const int inputSlot = runMinute * 3 + now.second / 20;
    if (phase == soak::SessionPhase::kActive && inputSlot != lastInputSlot) {
      AppendLine(Session() / "input.log", "key");
      lastInputSlot = inputSlot;
    }
    if (day == 0 && minuteOfDay >= 11 * 60 && !companionFirst_) SampleCompanion(companionFirst_);

    if (o_.powerActions) KeepSuspendScript(day, minuteOfDay, now.second, phase);
    // The console sets up the weekly shutdown on the first morning.
    if (o_.powerActions && !jobSent_ && phase == soak::SessionPhase::kActive && minuteOfDay >= soak::kJobSetupMinute) {
      jobSent_ = true;
      SendPowerOffJob();
    }

    // The console: its status poll every eight minutes, the savings report once
    // a day; not while the machine sleeps or is off (the console with it).
    const bool asleep = MachineAsleep();
    if (asleep || off) lastPollSlot = runMinute / 8;
    if (runMinute / 8 != lastPollSlot) {
      lastPollSlot = runMinute / 8;
      Poll(zlv::console::channels::SendPauseStatus, u"PauseStatus");
      Poll(zlv::console::channels::SendGetBatteryInfo, u"GetBatteryInfo");
    }
    if (!asleep && !off && phase == soak::SessionPhase::kActive && minuteOfDay >= soak::kSavingsReportMinute &&
        savingsDay != day) {
      savingsDay = day;
      Poll(zlv::console::channels::SendGetSavingsTillDate, u"GetZelvaneSavingsTillDate");
    }

    // The totals after each close: read once the day's file has its energy
    // lines and a few minutes more have passed (the close writes the lines
    // first, then the totals). A day closes after midnight, or at the
    // power-on when the machine was off then.
    if (totalsDay < firstDay_ + day) {
      const fs::path file = o_.install / "dat" / ("ZLVEvents" + DayFileDate(DateOfDayNumber(totalsDay)) + ".txt");
      if (closeSeenMinute < 0 && soak::SummariseDayFile(ReadWhole(file)).pwrsavLines > 0) closeSeenMinute = runMinute;
      if (closeSeenMinute >= 0 && runMinute - closeSeenMinute >= 10) {
        if (auto totals = ReadTotals()) totalsAfterClose_[totalsDay] = *totals;
        ++totalsDay;
        closeSeenMinute = -1;
      }
    }
    // Threads and descriptors from the first evening on; memory from the end
    // of the first day on, once its close and its report (the first TLS
    // session, which sets up the TLS library once) are behind. A machine that
    // is off is sampled when it is on again and its programs have settled
    // (the service connects to the agent's pipe some minutes after the start).
    const bool settled = !off && runMinute - lastPowerOn_ >= 10;
    if (!baselineTaken && settled && (day > 0 || minuteOfDay >= 20 * 60)) {
      SampleServiceAndAgent(baseline_);
      baselineTaken = true;
    }
    if (afterFirstDay_.empty() && settled && day >= 1 && minuteOfDay >= 45) SampleServiceAndAgent(afterFirstDay_);
    const std::vector<pid_t> agents = Running(Bin("ZelvaneAgentSe.exe"));
    if (agents != agentPids_ && !agents.empty() && !off) {
      char when[64];
      std::snprintf(when, sizeof when, "day %lld %02d:%02d", static_cast<long long>(day), now.hour, now.minute);
      restarts_.push_back(when);
      agentPids_ = agents;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(60'000 / o_.scale / 10)));
  }
  if (o_.powerActions && MachineOff()) Fail("the machine was still off at the end of the run");
  if (!baselineTaken) SampleServiceAndAgent(baseline_);
  if (afterFirstDay_.empty()) SampleServiceAndAgent(afterFirstDay_);
  SampleServiceAndAgent(end_);
  for (const std::string& when : restarts_) Fail("the agent was started again at " + when);
  Stop();
  Check();
  return failures_ == 0 ? 0 : 1;
}

void Soak::Check() {
  std::printf("\n== day files\n");
  std::optional<soak::Totals> before = totalsAtStart_;
  if (!before) before = soak::Totals{};
  double sumConsumed = 0, sumSaved = 0, sumStatesSaved = 0, sumOffBaseline = 0;
  const zlv::PowerCalSettings figures = InstallPowerFigures(o_.install);
  std::map<std::string, int> standby;
  std::vector<std::string> dayFiles;
  for (int d = 0; d <= o_.days; ++d) {
    const std::int64_t number = firstDay_ + d;
    const platform::LocalTime date = DateOfDayNumber(number);

    const fs::path file = o_.install / "dat" / ("ZLVEvents" + DayFileDate(date) + ".txt");
    dayFiles.push_back(ReadWhole(file));
    const soak::DaySummary summary = soak::SummariseDayFile(dayFiles.back());
    soak::DayExpectation expected;
    expected.closed = d < o_.days;
    expected.idleSpells = d < o_.days ? spellsReached_[d] : 0;
    if (d < o_.days && spellsReached_[d] == 0)
      Fail(file.filename().string() + ": no idle spell of the session reached dim and monitor off");
    std::printf("%s: %d of %zu idle spells reached dim and monitor off\n", file.filename().c_str(), spellsReached_[d],
                std::size(soak::kIdleSpells));
    expected.powerActions = o_.powerActions;
    expected.shutdowns = static_cast<int>(std::count(shutdownDays_.begin(), shutdownDays_.end(), d));
    expected.poweredOn = std::count(powerOnDays_.begin(), powerOnDays_.end(), d) != 0;
    if (PowerOffDay(d) && expected.shutdowns == 0) Fail(file.filename().string() + ": the weekly shutdown did not come");
    std::string tags;
    for (const auto& [tag, count] : summary.tags) tags += " " + tag + "=" + std::to_string(count);
    std::printf("%s: Pwrcon %.3f Pwrsav %.3f;%s\n", file.filename().c_str(), summary.consumed, summary.saved,
                tags.c_str());
    if (!fs::exists(file)) Fail(file.filename().string() + ": missing");
    for (const char* tag : {"Sbtime", "Setime"}) {
      const auto found = summary.tags.find(tag);
      if (found != summary.tags.end()) standby[tag] += found->second;
    }
    for (const std::string& failure : soak::CheckDay(summary, expected)) Fail(file.filename().string() + ": " + failure);
    if (!expected.closed) continue;
    // Closed on a later day: the analysis spans the whole day.
    const soak::ClosedDay closed = ClosedDayOf(dayFiles.back(), summary, figures, DateOfDayNumber(number + 1));
    std::printf("%s: power states saved %.4f, off periods left on %.4f\n", file.filename().c_str(),
                closed.statesSaved, closed.offBaseline);
    sumConsumed += closed.consumed;
    sumSaved += closed.saved;
    sumStatesSaved += closed.statesSaved;
    sumOffBaseline += closed.offBaseline;
    const auto after = totalsAfterClose_.find(number);
    if (after == totalsAfterClose_.end()) {
      Fail(file.filename().string() + ": no lifetime totals after its close");
      continue;
    }
    for (const std::string& failure : soak::CheckDayIncrement(*before, after->second, closed))
      Fail(file.filename().string() + ": " + failure);
    before = after->second;
  }
  for (const std::string& failure : soak::CheckPowerLevelPairs(dayFiles)) Fail(failure);
  // Every stand-by ended (the last may still last when the run stops).
  if (standby["Setime"] != standby["Sbtime"] && standby["Setime"] + 1 != standby["Sbtime"])
    Fail("stand-by " + std::to_string(standby["Sbtime"]) + " times, ended " + std::to_string(standby["Setime"]) +
         " times");
  if (o_.powerActions) std::printf("stand-by: %d, ended: %d\n", standby["Sbtime"], standby["Setime"]);
  const std::optional<soak::Totals> final = ReadTotals();
  if (!final) {
    Fail("no lifetime totals at the end");
  } else {
    std::printf(
        "lifetime totals: saved %.4f consumed %.4f (days: Pwrsav %.3f, Pwrcon %.3f, power states saved %.4f, "
        "off periods left on %.4f)\n",
        final->saved, final->consumed, sumSaved, sumConsumed, sumStatesSaved, sumOffBaseline);
    // An orderly stop and the night after the last close add nothing.
    if (before && (final->saved != before->saved || final->consumed != before->consumed))
      Fail("the lifetime totals changed after the last close");
  }

  std::printf("\n== processes\n");
  for (const auto& [program, start] : baseline_) {
    const auto found = end_.find(program);
    if (found == end_.end()) {
      Fail(program + ": not running at the end");
      continue;
    }
    const soak::ProcessFigures& last = found->second;
    const auto firstDay = afterFirstDay_.find(program);
    const long rssStart = firstDay != afterFirstDay_.end() ? firstDay->second.rssKb : start.rssKb;
    std::printf("%s: RSS %ld -> %ld kB after the first day, %ld kB at the end; threads %d -> %d, "
                "descriptors %d -> %d\n",
                program.c_str(), start.rssKb, rssStart, last.rssKb, start.threads, last.threads, start.descriptors,
                last.descriptors);
    for (const std::string& failure : soak::CheckGrowth(program, start, last, std::nullopt)) Fail(failure);
    if (program == "ZelvaneAgentSe.exe") {
      soak::ProcessFigures memoryStart = last;
      memoryStart.rssKb = rssStart;
      for (const std::string& failure : soak::CheckGrowth(program, memoryStart, last, 0.10)) Fail(failure);
    }
  }
  if (companionFirst_ && companionLast_) {
    std::printf("ZelvaneUserInteract.exe: RSS %ld -> %ld kB, threads %d -> %d, descriptors %d -> %d\n",
                companionFirst_->rssKb, companionLast_->rssKb, companionFirst_->threads, companionLast_->threads,
                companionFirst_->descriptors, companionLast_->descriptors);
    for (const std::string& failure : soak::CheckGrowth("ZelvaneUserInteract.exe", *companionFirst_, *companionLast_, {}))
      Fail(failure);
  } else {
    Fail("the companion's figures were not taken");
  }

  std::printf("\n== logs\n");
  const std::string user = platform::ProcessUserName();
  const std::vector<fs::path> logs = {o_.install / "logs" / "ZLVAgentlogs.txt",
                                      o_.install / "logs" / "ZLVServicelogs.txt",
                                      o_.machine / "C" / "Users" / "Public" / "Documents" / (user + "ZLVUserLog.txt")};
  // The service waits for the pipe of the agent it started, however long the
  // agent's start-up takes under fast time: no "ErrorNo:PP" at any start.
  for (const fs::path& log : logs) {
    const std::vector<std::string> errors = soak::UnexpectedErrorLines(ReadWhole(log), {});
    std::printf("%s: %zu unexpected error lines\n", log.filename().c_str(), errors.size());
    for (std::size_t i = 0; i < errors.size() && i < 10; ++i) Fail(log.filename().string() + ": " + errors[i]);
  }

  std::printf("\n== reports\n");
  if (https_ && monitor_) {
    int savings = 0;
    for (const auto& [path, count] : https_->Posts()) {
      std::printf("HTTPS %s: %d posts\n", path.c_str(), count);
      if (path == "/savings") savings = count;
    }
    std::printf("monitoring: %d frames\n", monitor_->frames());
    // Each closed day is reported once, after its close.
    if (savings != o_.days)
      Fail(std::to_string(savings) + " savings reports for " + std::to_string(o_.days) + " closed days");
    if (monitor_->emptyFrames() != 0) Fail(std::to_string(monitor_->emptyFrames()) + " empty monitoring frames");
  }

  std::printf("\n== requests\n");
  std::size_t total = 0;
  for (const auto& [operation, count] : answered_) {
    std::printf("%s: %d answered\n", operation.c_str(), count);
    total += static_cast<std::size_t>(count);
  }
  if (cutBySuspend_ != 0) std::printf("cut short by a suspend: %d\n", cutBySuspend_);
  if (cutByPowerOff_ != 0) std::printf("cut short by the shutdown: %d\n", cutByPowerOff_);
  std::printf("answered %zu, unanswered %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", total, unanswered_,
              soak::Quantile(latenciesMs_, 0.50), soak::Quantile(latenciesMs_, 0.99),
              soak::Quantile(latenciesMs_, 1.0));
  if (unanswered_ != 0) Fail(std::to_string(unanswered_) + " requests unanswered");
  std::printf("\n%s: %d failed checks\n", failures_ == 0 ? "PASS" : "FAIL", failures_);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--power-actions") {
      options.powerActions = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[i + 1];
    if (key == "--install") options.install = value;
    else if (key == "--machine") options.machine = value;
    else if (key == "--days") options.days = std::atoi(value.c_str());
    else if (key == "--scale") options.scale = std::atof(value.c_str());
  }
  if (options.install.empty() || options.machine.empty() || options.days < 1 || options.scale <= 1) {
    std::fprintf(stderr,
                 "usage: soak_driver --install DIR --machine DIR [--days N >= 1] [--scale S > 1] [--power-actions]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Soak(options).Run();
}
