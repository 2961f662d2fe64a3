/*
 * Drives the snooze and wake-up requests from request XML to their effects. An applied snooze
 * request must reach the reply, conf/SnoozeSettings.xml and the live record together, and a
 * refused one must leave the file and the record as they were. A wake-up request is parsed into a
 * record that goes to a replaceable sender hook, where the tests catch it instead of sending
 * anything. The live snooze record outlives a single test, so the fixture resets it on both sides
 * of each one.
 */
#include "agent/requests/snooze_requests.h"
#include "agent/settings/snooze_settings.h"

#include <gtest/gtest.h>

#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::Details;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// Builds the five fields in the order the handler expects them. The defaults 2, 5 and 10 are the
// numbers the golden file and the later checks rely on, so changing one here breaks those tests.
std::u16string SnoozeXml(std::string_view idle, std::string_view scheduler, std::string_view idleLead = "2",
                         std::string_view schedulerLead = "5", std::string_view snooze = "10") {
  return RequestXml("ApplySnoozeSettings",
                    Details({{"SnoozeForIdlePwrAction", std::string(idle)},
                             {"SnoozeForSchedulerPwrAction", std::string(scheduler)},
                             {"SnoozeNotifiTimeoutForIdlePwrAction", std::string(idleLead)},
                             {"SnoozeNotifiTimeoutForSchedulerPwrAction", std::string(schedulerLead)},
                             {"SnoozeTimeout", std::string(snooze)}}));
}

// Drops the field names and keeps the texts in reply order, so a comparison also fails when two
// fields change places.
std::vector<std::string> Texts(const testing_support::ReplyView& view) {
  std::vector<std::string> texts;
  for (const auto& [name, text] : view.details) texts.push_back(text);
  return texts;
}

class SnoozeRequests : public ::testing::Test {
 protected:
  // The reset before a test matters as much as the one after it: the test of a start without the
  // file expects empty switches and a zero timeout.
  void SetUp() override { ResetSnoozeSettings(); }
  void TearDown() override { ResetSnoozeSettings(); }
  TestMachine machine_;
};

TEST_F(SnoozeRequests, apply_stores_the_golden_file_and_get_answers_the_same_five) {
  const auto reply = HandleApplySnoozeSettings(MakeRequest(), SnoozeXml("Yes", "No"));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  // Compared byte for byte, so a change in the writer's layout or encoding fails here even when
  // the values still parse the same.
  EXPECT_EQ(machine_.ReadInstallFile("conf/SnoozeSettings.xml"), ReadFileBytes(FixturePath("settings/SnoozeSettings.xml")));
  const auto view = ReadReply(HandleGetSnoozeSettings(MakeRequest(), u""));
  EXPECT_EQ(Texts(view), (std::vector<std::string>{"Yes", "No", "2", "5", "10"}));
  EXPECT_EQ(view.details[4].first, "SnoozeTimeout");

  // Read back as a restart would.
  ResetSnoozeSettings();
  // The live record was just cleared, so the values checked below can only have come from the
  // file.
  LoadSnoozeSettings();
  const SnoozePwrSettings live = LiveSnoozeSettings().Get();
  EXPECT_EQ(live.SnoozeForIdlePwrAction.view(), u"Yes");
  EXPECT_EQ(live.SnoozeNotifiTimeoutForIdlePwrAction, 2);
  EXPECT_EQ(live.SnoozeNotifiTimeoutForSchedulerPwrAction, 5);
  EXPECT_EQ(live.SnoozeTimeout, 10);
}

TEST_F(SnoozeRequests, numbers_are_the_leading_integer_and_missing_ones_become_zero) {
  struct Case {
    std::u16string request;
    std::int32_t idleLead, schedulerLead, snooze;
  };
  // Leading blanks and trailing words are tolerated: "15 minutes" gives 15 and "  -3" gives -3,
  // while "ten" has no leading number and gives 0. The rows with fields named a to e show that
  // fields are taken by position and not by name, and that a sixth one is ignored.
  const Case cases[] = {
      {.request = SnoozeXml("Yes", "Yes", "15 minutes", "  -3", "ten"), .idleLead = 15, .schedulerLead = -3, .snooze = 0},
      {.request = RequestXml("ApplySnoozeSettings", Details({{"a", "Yes"}, {"b", "Yes"}})),
       .idleLead = 0, .schedulerLead = 0, .snooze = 0},
      {.request = RequestXml("ApplySnoozeSettings",
                             Details({{"a", "Yes"}, {"b", "Yes"}, {"c", "1"}, {"d", "2"}, {"e", "3"}, {"sixth", "9"}})),
       .idleLead = 1, .schedulerLead = 2, .snooze = 3},
  };
  for (const Case& c : cases) {
    // Starts from 7 everywhere, a value no row expects, so a number missing from the request is
    // seen to be set to 0 and not left over from before.
    LiveSnoozeSettings().Set({.SnoozeNotifiTimeoutForIdlePwrAction = 7, .SnoozeNotifiTimeoutForSchedulerPwrAction = 7,
                              .SnoozeTimeout = 7});
    EXPECT_EQ(ReadReply(HandleApplySnoozeSettings(MakeRequest(), c.request)).status, "Success");
    const SnoozePwrSettings live = LiveSnoozeSettings().Get();
    EXPECT_EQ(live.SnoozeNotifiTimeoutForIdlePwrAction, c.idleLead);
    EXPECT_EQ(live.SnoozeNotifiTimeoutForSchedulerPwrAction, c.schedulerLead);
    EXPECT_EQ(live.SnoozeTimeout, c.snooze);
  }
}

TEST_F(SnoozeRequests, a_switch_shorter_than_two_characters_is_refused_whole) {
  // Puts a good state in place first: switch "Yes" and timeout 10. Without it the checks for
  // unchanged settings below would have nothing to compare with.
  ASSERT_EQ(ReadReply(HandleApplySnoozeSettings(MakeRequest(), SnoozeXml("Yes", "No"))).status, "Success");
  const std::string file = machine_.ReadInstallFile("conf/SnoozeSettings.xml");
  struct Case {
    const char* name;
    std::u16string request;
    const char* reason;
  };
  // The refused requests carry 9 for their numbers, which differs from the stored 2, 5 and 10, so
  // a request applied only in part would show. Text that is not XML fails earlier and gets a
  // reason of its own.
  const Case cases[] = {
      {.name = "one character", .request = SnoozeXml("Y", "No", "9", "9", "9"), .reason = "XML is not full filled"},
      {.name = "empty", .request = SnoozeXml("", "No", "9", "9", "9"), .reason = "XML is not full filled"},
      {.name = "not xml", .request = u"SnoozeTimeout=9", .reason = "Query Message Mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = ReadReply(HandleApplySnoozeSettings(MakeRequest(), c.request));
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, c.reason);
    EXPECT_EQ(machine_.ReadInstallFile("conf/SnoozeSettings.xml"), file);
    const SnoozePwrSettings live = LiveSnoozeSettings().Get();
    EXPECT_EQ(live.SnoozeForIdlePwrAction.view(), u"Yes");
    EXPECT_EQ(live.SnoozeTimeout, 10);
  }
}

TEST_F(SnoozeRequests, writer_saves_only_with_both_switches_but_always_replies) {
  SnoozePwrSettings record;
  // One character is below the two that a switch needs, so the file mode returns false and writes
  // nothing, while the request mode still puts the same record into the reply.
  record.SnoozeForIdlePwrAction = u"Y";
  record.SnoozeForSchedulerPwrAction = u"No";
  std::u16string unused;
  EXPECT_FALSE(CreatePwrSnoozeSettXml(record, kModeFile, unused, MakeRequest()));
  EXPECT_FALSE(machine_.InstallFileExists("conf/SnoozeSettings.xml"));
  std::u16string reply;
  EXPECT_TRUE(CreatePwrSnoozeSettXml(record, kModeRequest, reply, MakeRequest()));
  EXPECT_EQ(Texts(ReadReply(reply)), (std::vector<std::string>{"Y", "No", "0", "0", "0"}));
}

TEST_F(SnoozeRequests, a_start_without_the_file_shows_no_notice) {
  CapturingLog log;
  LoadSnoozeSettings();
  const SnoozePwrSettings live = LiveSnoozeSettings().Get();
  EXPECT_TRUE(live.SnoozeForIdlePwrAction.empty());
  EXPECT_EQ(live.SnoozeTimeout, 0);
  // The missing file leaves its trace in the log alone, and the load goes on with the cleared
  // record.
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load SnoozeXml"));
}

// ---------------------------------------------------------------------------
// Wake-up targets

std::u16string WakeXml(const std::string& body) { return RequestXml("WakeUPNodes", "<details>" + body + "</details>"); }

std::string Targets(int n) {
  std::string list = "<WakeAddress>";
  for (int i = 0; i < n; ++i)
    list += "<Mac_IP>10.0.0." + std::to_string(i % 250) + "|00-1A-2B-3C-4D-" + std::to_string(10 + i % 80) + "</Mac_IP>";
  return list + "</WakeAddress>";
}

TEST_F(SnoozeRequests, wake_up_nodes_hands_its_own_copy_of_the_targets_to_the_sender) {
  std::vector<std::shared_ptr<const WakeUPCtrlsettings>> started;
  // Keeps the shared pointer of every start, so the record of the first request can be looked at
  // again after the second one has been handled.
  TheWakeUpHooks().StartWakeOnLanSender = [&](std::shared_ptr<const WakeUPCtrlsettings> r) {
    started.push_back(std::move(r));
    return 0;
  };
  const auto reply = HandleWakeUPNodes(
      MakeRequest(), WakeXml("<Multi_Broad_Cast>10.0.0.255</Multi_Broad_Cast><UDPPortNumber>9</UDPPortNumber>"
                         "<StatusUpdate>Yes</StatusUpdate>" + Targets(2)));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->Multi_Broad_Cast.view(), u"10.0.0.255");
  EXPECT_EQ(started[0]->UDPPortNumber.view(), u"9");
  EXPECT_EQ(started[0]->StatusUpdate.view(), u"Yes");
  ASSERT_EQ(started[0]->WakeAddressCount, 2);
  EXPECT_EQ(started[0]->WakeAddress[1].view(), u"10.0.0.1|00-1A-2B-3C-4D-11");

  // A second request does not touch the targets of the first sender.
  HandleWakeUPNodes(MakeRequest(), WakeXml("<a>1.2.3.255</a><b>7</b><c/>" + Targets(1)));
  // With a single shared record the first entry would now show one target as well; it must still
  // show two.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]->WakeAddressCount, 2);
  EXPECT_EQ(started[1]->WakeAddressCount, 1);
}

TEST_F(SnoozeRequests, wake_up_nodes_edge_cases) {
  struct Case {
    const char* name;
    std::u16string request;
    const char* status;
    std::int32_t targets;
    const char16_t* broadcast;
    const char16_t* statusUpdate;
  };
  // A target count of -1 marks a request after which the sender must not be started. The limit is
  // 1000: one target more fails the whole request instead of cutting the list. In the row without
  // a list, the third field is taken as the list, so it yields no targets and the status field
  // stays empty.
  const Case cases[] = {
      // The last child is the target list even when it is not one.
      {.name = "three fields and no list", .request = WakeXml("<a>10.0.0.255</a><b>9</b><c>Yes</c>"),
       .status = "Success", .targets = 0, .broadcast = u"10.0.0.255", .statusUpdate = u""},
      {.name = "1000 targets", .request = WakeXml("<a/><b>9</b><c/>" + Targets(1000)), .status = "Success",
       .targets = 1000, .broadcast = u"", .statusUpdate = u""},
      {.name = "1001 targets", .request = WakeXml("<a/><b>9</b><c/>" + Targets(1001)), .status = "Failure",
       .targets = -1, .broadcast = u"", .statusUpdate = u""},
      {.name = "not xml", .request = u"<details>", .status = "Failure", .targets = -1, .broadcast = u"",
       .statusUpdate = u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so a record caught in an earlier case cannot pass for one of this
    // case.
    std::shared_ptr<const WakeUPCtrlsettings> started;
    TheWakeUpHooks().StartWakeOnLanSender = [&](std::shared_ptr<const WakeUPCtrlsettings> r) {
      started = std::move(r);
      return 0;
    };
    EXPECT_EQ(ReadReply(HandleWakeUPNodes(MakeRequest(), c.request)).status, c.status);
    if (c.targets < 0) {
      EXPECT_FALSE(started);
      continue;
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(started->WakeAddressCount, c.targets);
    EXPECT_EQ(started->Multi_Broad_Cast.view(), c.broadcast);
    EXPECT_EQ(started->StatusUpdate.view(), c.statusUpdate);
  }
}

TEST_F(SnoozeRequests, a_sender_that_cannot_start_is_logged_after_the_success) {
  CapturingLog log;
  // A result other than 0 means that the sender did not start. The reply stays a success all the
  // same, and the 11 turns up only as the code in the log line.
  TheWakeUpHooks().StartWakeOnLanSender = [](std::shared_ptr<const WakeUPCtrlsettings>) { return 11; };
  EXPECT_EQ(ReadReply(HandleWakeUPNodes(MakeRequest(), WakeXml("<a/>" + Targets(1)))).status, "Success");
  EXPECT_TRUE(log.Has("ErrorN0W:10\tCode:11"));
}

}  // namespace
