/*
 * Checks the common layout of the replies and what becomes of them on failure. DataReply builds a
 * document from name and value pairs, and ReplyOrMismatch puts a failure answer in place of an
 * empty reply. The reply writers fill a string handed in by the caller and must not touch it
 * unless the whole document was made.
 */
#include "agent/base/status_replies.h"

#include <gtest/gtest.h>

#include "agent/requests/battery_reply.h"
#include "agent/requests/patch_details_reply.h"
#include "agent/requests/savings_replies.h"
#include "agent/requests/system_details_reply.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::ReadReply;

TEST(StatusReplies, data_reply_layout_with_and_without_the_extra_indent) {
  // An empty value is written as the self-closing <b/>. The white space is part of what is
  // checked: the third argument adds one more line break and tab before </details>.
  const auto plain = DataReply(MakeRequest(), {{"a", u"1"}, {"b", u""}});
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(u"<details>\n\t<a>1</a>\n\t<b/>\n\t</details>\n\t</response>\n</zlvp>"), std::u16string::npos);
  const auto extra = DataReply(MakeRequest(), {{"a", u"1"}}, true);
  ASSERT_TRUE(extra);
  EXPECT_NE(extra->find(u"<a>1</a>\n\t\n\t</details>"), std::u16string::npos);
}

TEST(StatusReplies, an_empty_reply_is_answered_as_a_mismatch) {
  const auto view = ReadReply(ReplyOrMismatch(u"", MakeRequest()));
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_EQ(ReplyOrMismatch(u"kept", MakeRequest()), u"kept");
}

TEST(StatusReplies, writers_leave_the_reply_as_it_was_when_the_document_fails) {
  testing_support::TestMachine machine;
  using Writer = std::function<void(std::u16string&)>;
  // Wraps writers with different parameters in one signature, so that the same loop can test them
  // all. A new reply writer needs only an entry here.
  const std::vector<std::pair<const char*, Writer>> writers{
      {"battery", [](std::u16string& r) { Batteryinfo(r, MakeRequest()); }},
      {"printers", [](std::u16string& r) { ConnectedPrinterInformation(r, PrinterNameTable{}, MakeRequest()); }},
      {"savings", [](std::u16string& r) { ZelvanePowerSaveInformation(SavingsTillDate{}, r, MakeRequest()); }},
      {"patch", [](std::u16string& r) { UpdatePatchdetailsDatainformation(r, PatchFileTable{}, u"x", MakeRequest()); }},
      {"monitor", [](std::u16string& r) { CreateMonitorXml(MonitorEvent{}, r); }},
      {"system", [](std::u16string& r) {
         auto cpu = std::make_unique<CPUInfo>();
         XmlSYSWriter(OSInfo{}, PowerCapabilities{}, *cpu, NetworkInfo{}, r, SystemStateTexts{}, MakeRequest(),
                      DiskInfo{});
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    for (auto* fault : {&XmlFaultSwitches().createDom, &XmlFaultSwitches().serialize}) {
      *fault = 1;
      // Text that no writer produces, so that a cleared, shortened or partly written reply would
      // be noticed.
      std::u16string reply = u"before";
      write(reply);
      EXPECT_EQ(reply, u"before");
      // Cleared after each fault, so that the two are tested one at a time and the last write
      // below runs without any.
      XmlFaultSwitches().Clear();
    }
    // The counterpart: the same writer with no fault set has to succeed. Otherwise a writer that
    // never wrote anything would pass the checks above.
    std::u16string reply;
    write(reply);
    EXPECT_EQ(ReadReply(reply).status, "Success");
  }
}

}  // namespace
