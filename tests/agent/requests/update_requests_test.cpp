/*
 * Checks how the children of an update request's details element become fields of a
 * ConsoleRequest, and how a location request ends up in the registry. The parsing tests look only
 * at the record and the log, while the location test runs the whole handler against a TestMachine
 * and reads the stored value back.
 */
#include "agent/requests/update_requests.h"

#include <gtest/gtest.h>

#include "common/install_path.h"
#include "platform/registry.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// Children are taken by position, whatever their tags: a fills operation, b Parameter, c
// Parameter2 and d AgentID, and a fifth is dropped. Fields without a child end up empty, so the
// old operation and agent do not leak into the record even when details is absent.
TEST(UpdateRequests, update_record_takes_four_children_keeps_the_message_id_and_clears_the_rest) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::u16string> fields;  // operation, Parameter, Parameter2, AgentID
  };
  const Case cases[] = {
      {.name = "no details", .body = "", .fields = {u"", u"", u"", u""}},
      {.name = "empty details", .body = "<details/>", .fields = {u"", u"", u"", u""}},
      {.name = "five children",
       .body = "<details><a>Other</a><b>2.1</b><c>P-9</c><d>patch-42</d><e>x</e></details>",
       .fields = {u"Other", u"2.1", u"P-9", u"patch-42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRequest request;
    request.MessageId = u"m-7";
    request.operation = u"CheckForUpdates";
    request.AgentID = u"old-agent";
    const ConsoleRequest record = UpdateRequestRecord(request, RequestXml("CheckForUpdates", c.body));
    EXPECT_EQ(record.MessageId.view(), u"m-7");
    EXPECT_EQ((std::vector<std::u16string>{record.operation.str(), record.Parameter.str(), record.Parameter2.str(),
                                           record.AgentID.str()}),
              c.fields);
  }
}

TEST(UpdateRequests, a_text_that_does_not_parse_leaves_the_fields_and_names_the_request) {
  CapturingLog log;
  ConsoleRequest record;
  record.Parameter = u"kept";
  // The element is never closed, so parsing fails before a field is touched. Each parser logs its
  // own text, which tells the two failures apart.
  xmlUpdateparsesettings(u"<details><a>", record);
  EXPECT_EQ(record.Parameter.view(), u"kept");
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load UpdateXml"));
  xmlLocationparse(u"not xml", record);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load LocationXml"));
}

TEST(UpdateRequests, location_stores_the_first_child_or_answers_nothing) {
  TestMachine machine;
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  ConsoleRequest request;
  request.MessageId = u"m-1";
  // The handler must take the location from the request's XML; this leftover must not be stored
  // when details has no children.
  request.Parameter = u"left from parsing";

  const auto reply = HandleUpdateLocation(
      request, RequestXml("UpdateLocation", "<details><a>Building 4, floor 2</a><b>ignored</b></details>"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  std::u16string stored;
  ASSERT_EQ(platform::RegQueryString(key, kLocationValue, stored, 1024), platform::kErrorSuccess);
  EXPECT_EQ(stored, u"Building 4, floor 2");

  // A one-character location gets no reply, just like empty or absent details.
  for (const char* body : {"<details><a>B</a></details>", "<details/>", ""}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(HandleUpdateLocation(request, RequestXml("UpdateLocation", body)));
  }
  // A failed registry write also yields no reply, so the caller is not told Success, and the first
  // location is expected to remain.
  platform::RegistryFaultSwitches().FailWrite("Location");
  EXPECT_FALSE(HandleUpdateLocation(request, RequestXml("UpdateLocation", "<details><a>Elsewhere</a></details>")));
  // The switches are reached through a global accessor, so they are cleared to keep the forced
  // failure from reaching later registry writes.
  platform::RegistryFaultSwitches().Clear();
  platform::RegQueryString(key, kLocationValue, stored, 1024);
  EXPECT_EQ(stored, u"Building 4, floor 2");
}

}  // namespace
