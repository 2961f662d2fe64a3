#include "common/event_datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace {

using namespace zlv;
using testing_support::MakeTime;

// The bytes the companion has always sent for each kind: these pin the wire,
// whichever program encodes.
TEST(EventDatagram, each_kind_has_its_exact_bytes) {
  const platform::LocalTime stamp = MakeTime(2026, 3, 2, 8, 5, 9);
  struct Case {
    int kind;
    int number;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {LinkEvent::IdleTime, 12, "", "0001000420260302080509" "12"},
      {LinkEvent::LoginUser, 0, "alice", "0002000620260302080509" "alice"},
      {LinkEvent::ActivityReportTransfer, 0, "Coping/Moving/Deleting/Download operation",
       "0003004220260302080509" "Coping/Moving/Deleting/Download operation"},
      // The activity report sends "0" with length 1, whatever the number.
      {LinkEvent::ActivityReport, 0, "", "0000000120260302080509" "0"},
      {LinkEvent::ActivityReport, 7, "", "0000000120260302080509" "0"},
      {LinkEvent::Ack, 25, "", "0004000420260302080509" "25"},
      {LinkEvent::Ack, 26, "", "0004000420260302080509" "26"},
      {LinkEvent::Interrupt, 0, "bob", "0005000420260302080509" "bob"},
      {LinkEvent::Reset, 100, "", "0006000420260302080509" "100"},
      {LinkEvent::UserNameQuery, 100, "", "0007000420260302080509" "100"},
      {LinkEvent::RemoteDesktop, 0, "carol", "0009000620260302080509" "carol"},
      {LinkEvent::RemoteDesktopDisconnect, 100, "", "0010000420260302080509" "100"},
      {LinkEvent::SnoozeYes, 7, "", "0016000420260302080509" "7"},
      {LinkEvent::SnoozeNo, 3, "", "0017000420260302080509" "3"},
      // A number kind's length field is 4 whatever its digits; the text is ignored.
      {LinkEvent::IdleTime, 12345, "ignored", "0001000420260302080509" "12345"},
      // The proxy report's length counts the server text only.
      {LinkEvent::ProxyReport, 0, "", "0020000120260302080509" "Flag:0"},
      {LinkEvent::ProxyReport, 1, "proxy1:8080", "0020001220260302080509" "proxy1:8080Flag:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildEventDatagram(c.kind, c.number, stamp, c.text), c.expected) << c.kind;
}

TEST(EventDatagram, text_kinds_and_number_kinds) {
  const std::vector<int> text = {2, 3, 5, 9, 20};
  for (int kind = 0; kind <= 21; ++kind) {
    const bool expected = std::find(text.begin(), text.end(), kind) != text.end();
    EXPECT_EQ(EventCarriesText(kind), expected) << kind;
  }
}

}  // namespace
