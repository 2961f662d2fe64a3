#include "agent/power/link_budget.h"
#include "agent/power/link_wire.h"

#include <gtest/gtest.h>

#include "agent/power/link_env.h"

namespace zlv {
namespace {

using namespace std::chrono_literals;
using testing_support::Peer;

constexpr std::uint16_t kAlicePort = 50001;  // the console user's program (uid 1000)
constexpr std::uint16_t kBobPort = 50002;    // another user's (uid 1001)
constexpr std::uint16_t kRootPort = 50003;
constexpr std::uint16_t kGonePort = 50004;   // a sender whose owner cannot be found

class Budget : public testing_support::LinkTest {
 protected:
  Budget() {
    transport->defaultOwner = std::nullopt;
    transport->SetOwner(kAlicePort, 1000);
    transport->SetOwner(kBobPort, 1001);
    transport->SetOwner(kRootPort, 0);
    transport->SetOwner(kGonePort, std::nullopt);
    // Registered by their logins (a login's action pauses a second), then a fresh second.
    Login("alice", kAlicePort);
    Login("bob", kBobPort);
    clock.fake.Advance(5s);
    transport->ClearSent();
  }
  std::size_t Answers(std::uint16_t port) const { return SentTo(port).size(); }
};

TEST_F(Budget, each_owner_has_its_datagrams_a_second_and_what_exceeds_it_is_dropped_unread) {
  const int budget = kLinkDatagramsPerOwnerPerSecond;
  struct Row {
    const char* name;
    std::chrono::milliseconds advance;  // on the clock, before the row
    std::uint16_t port;
    std::string datagram;
    int times;
    std::size_t answered;  // of this row's datagrams
  };
  const std::vector<Row> rows = {
      {"alice's second's worth: each answered", 0ms, kAlicePort, Event(LinkEvent::Interrupt, "alice"), budget,
       static_cast<std::size_t>(budget)},
      {"beyond it: dropped unread, an idle report too", 0ms, kAlicePort, Event(LinkEvent::IdleTime, "5"), 3, 0},
      {"bob is another owner: his budget is whole", 0ms, kBobPort, Event(LinkEvent::Interrupt, "bob"), 2, 2},
      {"root's datagrams are not counted", 0ms, kRootPort, Event(LinkEvent::UserNameQuery, "1"), budget + 5,
       static_cast<std::size_t>(budget + 5)},
      {"a sender of an unknown owner is refused unread, however often", 0ms, kGonePort,
       Event(LinkEvent::Interrupt, "alice"), budget + 5, 0},
      {"alice, still the same second", 999ms, kAlicePort, Event(LinkEvent::IdleTime, "5"), 1, 0},
      {"the next second: alice's budget is whole again", 1ms, kAlicePort, Event(LinkEvent::IdleTime, "6"), 1, 1},
  };
  for (const Row& row : rows) {
    clock.fake.Advance(row.advance);
    const std::size_t before = Answers(row.port);
    for (int i = 0; i < row.times; ++i) Take(row.datagram, Peer(row.port));
    EXPECT_EQ(Answers(row.port) - before, row.answered) << row.name;
  }
  ActOnWaitingEvents();
  // Only the idle report within the budget was acted on.
  EXPECT_EQ(idleRuns, (std::vector<std::int64_t>{6}));
  const std::string log = AgentLogText();
  const auto count = [&](const std::string& line) { return testing_support::Occurrences(log, line); };
  // One line for alice's dropped idle reports, however many, and one for
  // the unknown owner's datagrams, all refused before they were read.
  EXPECT_EQ(count("InfoS:UdpDatagramDropped\tKind:1\tPort:50001"), 1u) << log;
  EXPECT_EQ(count("InfoS:UdpPeerRefused\tKind:5\tPort:50004"), 1u) << log;
  EXPECT_EQ(count("InfoS:UdpDatagramDropped"), 1u) << log;
}

TEST(LeadingKind, reads_the_first_field_as_the_parser_does) {
  struct Case {
    std::string_view datagram;
    std::int32_t kind;
  };
  const std::vector<Case> cases = {
      {"000500142026", 5},      {"0016", 16},   {"12345", 1234}, {" 7x", 7}, {"-012", -12},
      {"+3", 3},                {"x0005", 0},   {"", 0},         {std::string_view("\0" "005", 4), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingKind(c.datagram), c.kind) << c.datagram;
}

}  // namespace
}  // namespace zlv
