// The agent binary on a machine folder with a short scheme (dim at 2
// minutes, monitor off at 3, stand-by at 4) and fast time, and a session
// program played by this test over UDP: it logs in, reports its idle minutes
// and answers the agent's commands. The agent dims, turns the monitor off and
// suspends the emulated machine, and its day file says so in order.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent_process.h"
#include "agent/power/link_wire.h"
#include "platform/clock.h"
#include "platform/held_clock.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/session.h"
#include "support/port_holder.h"
#include "support/session_event.h"

namespace {

using testing_support::AgentProcess;
using testing_support::ReadFileBytes;

// How long a report may take to be acknowledged on the held clock: the link
// answers at once and acts within its two-second pacing, and a report
// stands for a whole minute.
constexpr std::chrono::seconds kReportTakenWithin{5};

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(IdleStandbyProcess, idle_reports_bring_dim_monitor_off_and_a_stand_by) {
  AgentProcess agent;
  const std::filesystem::path schemePath = agent.install() / "conf" / "schemes" / "Balanced.xml";
  std::string scheme = ReadFileBytes(schemePath);
  Replace(scheme, "<Dimtime>5</Dimtime>", "<Dimtime>2</Dimtime>");
  Replace(scheme, "<Monitortime>10</Monitortime>", "<Monitortime>3</Monitortime>");
  Replace(scheme, "<StandBytime>30</StandBytime>", "<StandBytime>4</StandBytime>");
  Replace(scheme, "<Hibernatetime>60</Hibernatetime>", "<Hibernatetime>0</Hibernatetime>");
  std::ofstream(schemePath, std::ios::trunc) << scheme;

  // The machine's time moves only as the test lets it: each idle report is
  // taken before the minute it stands for passes.
  testing_support::HeldTime& time = agent.HoldTime();
  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();
  ASSERT_TRUE(time.RunUntil([&] { return agent.Log().find("InfoS:IdleTrack") != std::string::npos; }))
      << agent.Log();
  // The link logs its start before it binds its port; a report sent before
  // the bind would be lost, so the session program starts once the agent
  // holds the port (another program's socket there is not the agent).
  const platform::Endpoint to{platform::kLoopbackAddress, agent.udpPort()};
  ASSERT_TRUE(time.RunUntil([&] {
    return testing_support::DatagramHolder(agent.udpPort(), agent.pid()) == testing_support::PortHolder::kOurs;
  }))
      << agent.Log();

  // The session program's clock: the machine's held time.
  const auto clock = platform::OpenHeldClock(agent.machine());
  ASSERT_TRUE(clock);
  // One socket alone at its port, as the companion's: a port that another
  // socket shares is nobody's to the agent.
  platform::Socket socket;
  ASSERT_EQ(platform::CreateUdpSocket(socket), 0);
  ASSERT_EQ(platform::Bind(socket, {0, 0}), 0);  // every address, as the companion's socket is by its first send
  auto send = [&](int kind, std::string_view payload) {
    std::string datagram = testing_support::SessionEvent(kind, clock->Now(), payload);
    datagram.push_back('\0');
    platform::SendDatagram(socket, to, datagram);
  };
  std::vector<int> commands;
  int acknowledgements = 0;
  platform::DatagramBatch taken(1, 512);
  // Takes what the agent sent, answering every command; false when nothing was there.
  auto serveOne = [&] {
    taken.Clear();
    if (platform::ReceiveDatagramBatch(socket, taken, 1) != 0) return false;
    const char* buffer = taken.bytes(0).data();
    const std::size_t received = taken.bytes(0).size();
    if (received <= 4) {
      ++acknowledgements;
      return true;
    }
    const int command = std::stoi(std::string(buffer, 2));
    commands.push_back(command);
    if (command == zlv::DimCommand) {
      // The dim the session program is told: the scheme's idle brightness.
      platform::SetMachineFolder(agent.machine());
      platform::Journal("session", "dim to " + std::to_string(std::stoi(std::string(buffer + 2, 3))));
      platform::SetMachineFolder({});
    }
    if (command == zlv::StandbyCommand) {
      send(zlv::LinkEvent::ActivityReport, "0");
    } else {
      send(zlv::LinkEvent::Ack, "25");
    }
    return true;
  };
  // Sends an event and waits until the agent has acknowledged it. Time runs
  // meanwhile, but at most a few seconds, well inside the minute the report
  // stands for.
  auto report = [&](int kind, std::string_view payload) {
    const int before = acknowledgements;
    send(kind, payload);
    return time.RunUntil(
        [&] {
          while (serveOne()) {
          }
          return acknowledgements > before;
        },
        time.NowMs() + std::chrono::milliseconds(kReportTakenWithin).count());
  };
  // Lets `span` of time pass, answering every command that comes.
  auto serve = [&](std::chrono::milliseconds span) {
    const std::int64_t end = time.NowMs() + span.count();
    time.RunUntil(
        [&] {
          while (serveOne()) {
          }
          return time.NowMs() >= end;
        },
        end);
  };

  ASSERT_TRUE(report(zlv::LinkEvent::LoginUser, platform::ProcessUserName())) << agent.Log();
  serve(std::chrono::seconds(5));
  // Minute by minute until the agent orders the stand-by (the machine then sleeps).
  const auto standbyOrdered = [&] {
    return std::find(commands.begin(), commands.end(), zlv::StandbyCommand) != commands.end();
  };
  for (int minute = 1; minute <= 6 && !standbyOrdered(); ++minute) {
    ASSERT_TRUE(report(zlv::LinkEvent::IdleTime, std::to_string(minute))) << minute << agent.Log();
    serve(std::chrono::seconds(60));
  }

  ASSERT_TRUE(time.RunUntil([&] {
    platform::SetMachineFolder(agent.machine());
    const auto lines = platform::ReadJournal();
    platform::SetMachineFolder({});
    for (const std::string& line : lines)
      if (line.starts_with("power: stand-by")) return true;
    return false;
  })) << agent.Log();
  platform::SetMachineFolder(agent.machine());
  const auto journal = platform::ReadJournal();
  platform::SetMachineFolder({});
  const auto dimmed = std::find_if(journal.begin(), journal.end(),
                                   [](const std::string& line) { return line.starts_with("session: dim to "); });
  const auto suspended = std::find_if(journal.begin(), journal.end(),
                                      [](const std::string& line) { return line.starts_with("power: stand-by"); });
  ASSERT_NE(dimmed, journal.end());
  EXPECT_LT(dimmed, suspended);
  EXPECT_NE(std::find(commands.begin(), commands.end(), zlv::DimCommand), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), zlv::StandbyCommand), commands.end());

  const std::string events = agent.EventsFile();
  const std::size_t dim = events.find("Dstime");
  const std::size_t monitor = events.find("Mstime");
  const std::size_t standby = events.find("Sbtime");
  ASSERT_NE(dim, std::string::npos) << events;
  ASSERT_NE(monitor, std::string::npos) << events;
  ASSERT_NE(standby, std::string::npos) << events;
  EXPECT_LT(dim, monitor);
  EXPECT_LT(monitor, standby);
}

}  // namespace
