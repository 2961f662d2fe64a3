/*
 * Pins both directions of the link's text datagrams byte by byte. Outgoing commands are formatted
 * from a command number, a stamp and a CommandValues, with the tail that ExtrasOf names for that
 * command. Incoming events are parsed into a ParsedEvent, and the parser's return value tells
 * whether the stamp is fresh by the time passed in. The last test joins the event encoder to the
 * parser, so a change to one that the other does not follow fails here.
 */
#include "agent/power/link_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/base/agent_events.h"
#include "support/fake_clock.h"

namespace {

using namespace zlv;
using testing_support::MakeTime;

const platform::LocalTime kStamp = MakeTime(2026, 3, 2, 8, 0, 5);

TEST(LinkWire, every_command_has_its_number_and_extras) {
  struct Case {
    int command;
    // The number goes out as the first two digits of the datagram, so it is held as a literal
    // here: renumbering a constant would change what the receiver reads.
    int number;
    CommandExtras extras;
  };
  const std::vector<Case> cases = {
      {DimCommand, 1, CommandExtras::kNone},
      {MonitorOffCommand, 2, CommandExtras::kNone},
      {StandbyCommand, 3, CommandExtras::kFlagsAndPassword},
      {BrightnessCommand, 4, CommandExtras::kNone},
      {HibernateCommand, 5, CommandExtras::kFlagsAndPassword},
      {LogoffCommand, 6, CommandExtras::kFlags},
      {ShutdownCommand, 7, CommandExtras::kFlags},
      {LockCommand, 8, CommandExtras::kNone},
      {TrackingPausedCommand, 9, CommandExtras::kNone},
      {ScreenSaverOffCommand, 10, CommandExtras::kNone},
      {ScreenSaverOnCommand, 11, CommandExtras::kNone},
      {LockAndMonitorOffCommand, 12, CommandExtras::kNone},
      {SessionStandbyCommand, 13, CommandExtras::kNone},
      {SessionHibernateCommand, 14, CommandExtras::kNone},
      {TransferScanCommand, 15, CommandExtras::kNone},
      {NoticeCommand, 16, CommandExtras::kNotice},
      {RestartCommand, 17, CommandExtras::kFlags},
      {DisableRegistryToolsCommand, 18, CommandExtras::kNone},
      {EnableRegistryToolsCommand, 19, CommandExtras::kNone},
      {ProxyQueryCommand, 20, CommandExtras::kNone},
      {ResetIdleCommand, 21, CommandExtras::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command, c.number);
    EXPECT_EQ(ExtrasOf(c.command), c.extras) << c.number;
  }
}

TEST(LinkWire, command_datagrams_are_byte_exact) {
  CommandValues v;
  v.idleBrightness = 30;
  v.workingBrightness = 80;
  // The two flags differ on purpose: they go out as "10", so swapping their order would show.
  v.checkActivities = 1;
  v.adminNotice = 0;
  v.passwordProtected = "Yes";
  v.noticeMinutes = 5;
  v.noticeText = "Current Time is : 08:00:05, System will StandBy in 5 minutes,\nPress OK to Cancel.|";
  struct Case {
    int command;
    std::string bytes;
  };
  // The first row reads as 01, idle brightness 030, working brightness 080, then the stamp
  // 20260302080005. Standby and hibernate add the two flags and the password word, logoff,
  // shutdown and restart the flags alone, and the notice "0005" for its minutes and then its text.
  // All rows share one set of values, so a tail given to the wrong command shows up as extra
  // bytes.
  const std::vector<Case> cases = {
      {DimCommand, "0103008020260302080005"},
      {StandbyCommand, "030300802026030208000510Yes"},
      {HibernateCommand, "050300802026030208000510Yes"},
      {LogoffCommand, "060300802026030208000510"},
      {ShutdownCommand, "070300802026030208000510"},
      {RestartCommand, "170300802026030208000510"},
      {NoticeCommand, "16030080202603020800050005" + v.noticeText},
      {ResetIdleCommand, "2103008020260302080005"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCommandDatagram(c.command, kStamp, v), c.bytes) << c.command;
}

TEST(LinkWire, notice_minutes_below_one_go_as_one_and_a_long_notice_is_cut_to_the_buffer) {
  CommandValues v;
  v.noticeMinutes = 0;
  v.noticeText = std::string(600, 'x');
  const std::string text = FormatCommandDatagram(NoticeCommand, kStamp, v);
  EXPECT_EQ(text.size(), kCommandDatagramBytes - 1);
  // The cut falls on the end of the text; the 26 characters before it stay whole: number, two
  // brightness values of 000, stamp, and minutes raised from 0 to 0001.
  EXPECT_EQ(text.substr(0, 26), "16000000202603020800050001");
  v.noticeMinutes = -4;
  v.noticeText = "n";
  EXPECT_EQ(FormatCommandDatagram(NoticeCommand, kStamp, v), "16000000202603020800050001n");
}

TEST(LinkWire, the_acknowledgement_is_25_in_network_byte_order) {
  // The length is given because the literal starts with NUL bytes and would otherwise make an
  // empty string. 0x19 is 25, in the last of the four bytes.
  EXPECT_EQ(std::string(kAckDatagram.data(), kAckDatagram.size()), std::string("\0\0\0\x19", 4));
}

// The clock stands at 08:00:00 on 2 March 2026, and the ages in the cases count back from there:
// 07:58:00 is 120 seconds old, 07:57:59 is 121.
class Parser : public ::testing::Test {
 protected:
  Parser() : clock_(MakeTime(2026, 3, 2, 8, 0, 0)) {}
  testing_support::FakeClock clock_;
};

TEST_F(Parser, freshness_payload_and_stamp_cases) {
  struct Case {
    const char* name;
    std::string datagram;
    int kind;
    int number;
    std::string text;
    int fresh;
  };
  // A datagram is four digits of kind, four more that no check here reads back, fourteen of stamp,
  // then the payload from offset 22. A stale or impossible stamp makes the result 0 but the
  // payload is still read, as with "alice" a day old. In the last row the length 32 covers 22 + 5
  // for "alice", the NUL, "bob" and the literal's own closing NUL.
  const std::vector<Case> cases = {
      {"fresh at 120 s", "00010004202603020758005", 1, 5, "", 1},
      {"stale at 121 s", "00010004202603020757595", 1, 5, "", 0},
      {"a stamp in the future is fresh", "00010004202603020805005", 1, 5, "", 1},
      {"a day old", "0002000620260301080000alice", 2, 0, "alice", 0},
      {"payload stops at white space", "0002001020260302080000al ice", 2, 0, "al", 1},
      {"payload stops at a tab", "0005001020260302080000bob\tx", 5, 0, "bob", 1},
      {"white space before the payload is skipped", "0009000620260302080000  carol", 9, 0, "carol", 1},
      {"a number payload is read as far as it goes", "0006000420260302080000100x", 6, 100, "", 1},
      {"a text of a number kind is no number", "0001000420260302080000abc", 1, 0, "", 1},
      {"month 13 is no stamp", "00010004202613020800005", 1, 5, "", 0},
      {"31 February is no stamp", "00010004202602310800005", 1, 5, "", 0},
      {"a short stamp", "0001000420260302", 1, 0, "", 0},
      {"no stamp at all", "00010004garbage", 1, 0, "", 0},
      {"nothing", "", 0, 0, "", 0},
      {"the datagram ends at its NUL", std::string("0002000620260302080000alice\0bob", 32), 2, 0, "alice", 1},
  };
  for (const Case& c : cases) {
    ParsedEvent e;
    // Values no row expects, so a field the parser leaves untouched fails the check; even the
    // empty datagram must reset all three.
    e.kind = -1;
    e.number = -1;
    e.text = "old";
    const int fresh = UdpRecicvedataParsing(e, c.datagram, clock_.Now());
    EXPECT_EQ(fresh, c.fresh) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.number, c.number) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
  }
}

TEST_F(Parser, the_stamp_is_read_field_by_field_and_a_long_text_is_cut_to_255_bytes) {
  ParsedEvent e;
  UdpRecicvedataParsing(e, "0003000020251231235958" + std::string(400, 'z'), clock_.Now());
  // The zeros in the third and last places are fields the fourteen digits do not carry. The stamp
  // is months old and still valid: validity and freshness are separate answers.
  EXPECT_EQ(e.stamp, (platform::LocalTime{2025, 12, 0, 31, 23, 59, 58, 0}));
  EXPECT_TRUE(e.stampValid);
  EXPECT_EQ(e.text, std::string(255, 'z'));
}

// What the companion's encoder sends, the agent reads back as it was meant.
TEST_F(Parser, reads_every_kind_as_the_shared_encoder_writes_it) {
  // What is read back can differ from what was sent, so it has its own fields. The proxy report
  // goes in as number 1 and text "proxy1:8080" and comes back as number 0 and text
  // "proxy1:8080Flag:1".
  struct Case {
    int kind;
    int number;
    std::string text;
    int readNumber;
    std::string readText;
  };
  const std::vector<Case> cases = {
      {LinkEvent::ActivityReport, 0, "", 0, ""},
      {LinkEvent::IdleTime, 12, "", 12, ""},
      {LinkEvent::LoginUser, 0, "alice", 0, "alice"},
      // The payload is one token: the transfer text is read up to its space.
      {LinkEvent::ActivityReportTransfer, 0, "Coping/Moving/Deleting/Download operation", 0,
       "Coping/Moving/Deleting/Download"},
      {LinkEvent::Ack, 26, "", 26, ""},
      {LinkEvent::Interrupt, 0, "bob", 0, "bob"},
      {LinkEvent::Reset, 100, "", 100, ""},
      {LinkEvent::UserNameQuery, 100, "", 100, ""},
      {LinkEvent::RemoteDesktop, 0, "carol", 0, "carol"},
      {LinkEvent::RemoteDesktopDisconnect, 100, "", 100, ""},
      {LinkEvent::SnoozeYes, 9, "", 9, ""},
      {LinkEvent::SnoozeNo, 0, "", 0, ""},
      {LinkEvent::ProxyReport, 1, "proxy1:8080", 0, "proxy1:8080Flag:1"},
  };
  // Thirty seconds before the fixture's clock, well within the 120 allowed, so every row must come
  // back fresh.
  const platform::LocalTime stamp = MakeTime(2026, 3, 2, 7, 59, 30);
  for (const Case& c : cases) {
    ParsedEvent e;
    const std::string datagram = BuildEventDatagram(c.kind, c.number, stamp, c.text) + std::string(1, '\0');
    EXPECT_EQ(UdpRecicvedataParsing(e, datagram, clock_.Now()), 1) << c.kind;
    EXPECT_TRUE(e.stampValid) << c.kind;
    EXPECT_EQ(e.stamp, (platform::LocalTime{2026, 3, 0, 2, 7, 59, 30, 0})) << c.kind;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.number, c.readNumber) << c.kind;
    EXPECT_EQ(e.text, c.readText) << c.kind;
  }
}

}  // namespace
