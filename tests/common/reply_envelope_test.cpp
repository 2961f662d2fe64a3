/*
 * Pins the text of the console replies, in places as exact bytes and elsewhere as the order of the
 * response's child elements. CreateSuccessXml and CreateFailureXml use one string both ways: it
 * goes in as the reason or pause text and comes out as the whole reply, so what it held before the
 * call matters. The long table test holds those two against BeginReply and FinishStatusReply,
 * which build the same reply through a document. Data replies take a separate route, where the
 * caller fills a details element between a begin and a finish call.
 */
#include "common/reply_envelope.h"

#include <gtest/gtest.h>

namespace {

using namespace zlv;

ConsoleRequest Request(std::u16string_view id, std::u16string_view agent = u"") {
  ConsoleRequest r;
  r.MessageId = id;
  r.AgentID = agent;
  return r;
}

// Uses EXPECT for the parse because gtest's ASSERT macros return without a value and so need a
// void function. A reply that lacks the expected elements gives an empty list, since a missing
// child is a null node in pugixml.
std::vector<std::string> ResponseChildren(const std::u16string& reply) {
  XmlDoc doc;
  EXPECT_TRUE(LoadXmlText(doc, reply).parsed());
  std::vector<std::string> names;
  for (XmlNode n : ElementChildren(doc.child("zlvp").child("response"))) names.emplace_back(n.name());
  return names;
}

TEST(ReplyEnvelope, plain_success_reply_bytes) {
  std::u16string text;
  CreateSuccessXml(text, 0, Request(u"m-1"));
  // With code 0 no further element follows status, yet its separator is still written, which
  // leaves a line holding a single tab ahead of the closing response tag.
  EXPECT_EQ(text,
            u"<?xml version='1.0'?>\n<zlvp version=\"1.0\">\n\t<response>\n\t<MessageId>m-1</MessageId>\n\t"
            u"<status>Success</status>\n\t\n\t</response>\n</zlvp>");
}

TEST(ReplyEnvelope, failure_reason_stands_at_position_two) {
  std::u16string text(kReasonMismatch);
  CreateFailureXml(text, Request(u"m-2"));
  // Positions count from zero: MessageId is 0, status is 1 and reason is 2.
  EXPECT_EQ(ResponseChildren(text), (std::vector<std::string>{"MessageId", "status", "reason"}));
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, text).parsed());
  EXPECT_EQ(NodeText(doc.child("zlvp").child("response").child("reason")), "Query Message Mismatch");
  EXPECT_EQ(NodeText(doc.child("zlvp").child("response").child("status")), "Failure");
}

TEST(ReplyEnvelope, agent_id_is_echoed_above_two_characters) {
  struct Case {
    std::u16string_view agent;
    std::vector<std::string> children;
  };
  // The limit lies between two and three characters: "ab" is left out, while "abc" is echoed and
  // brings an empty reserve1 with it. Both come after systemstatus, not before it.
  const Case cases[] = {
      {.agent = u"", .children = {"MessageId", "status", "systemstatus"}},
      {.agent = u"ab", .children = {"MessageId", "status", "systemstatus"}},
      {.agent = u"abc", .children = {"MessageId", "status", "systemstatus", "AgentID", "reserve1"}},
  };
  for (const auto& c : cases) {
    std::u16string text;
    CreateSuccessXml(text, 1, Request(u"m", c.agent));
    EXPECT_EQ(ResponseChildren(text), c.children);
  }
  std::u16string text;
  CreateSuccessXml(text, 1, Request(u"m", u"abc"));
  // Child names cannot show layout, so this pins reserve1 as a self-closing tag and the blank
  // indented line after it.
  EXPECT_NE(text.find(u"<AgentID>abc</AgentID>\n\t<reserve1/>\n\t\n\t</response>"), std::u16string::npos);
}

TEST(ReplyEnvelope, pause_status_carries_the_text_passed_in) {
  std::u16string text = u"Resumed";
  CreateSuccessXml(text, 2, Request(u"m"));
  EXPECT_NE(text.find(u"<Pausestatus>Resumed</Pausestatus>"), std::u16string::npos);
}

TEST(ReplyEnvelope, echoed_texts_are_escaped_not_injected) {
  std::u16string text;
  // Written raw, this id would close its own element early and put a Failure status ahead of the
  // real one, with a stray closing tag behind it. The parse check and the status lookup, which
  // takes the first match, would each notice that.
  CreateSuccessXml(text, 0, Request(u"</MessageId><status>Failure</status>"));
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, text).parsed());
  EXPECT_EQ(NodeText(doc.child("zlvp").child("response").child("status")), "Success");
}

TEST(ReplyEnvelope, a_failed_step_leaves_the_text_unchanged) {
  std::u16string text = u"reason";
  // A switch set to 1 fails that step once and is then spent, so the second call below meets the
  // createDom fault alone. The text must still be the caller's reason after both.
  XmlFaultSwitches().serialize = 1;
  CreateFailureXml(text, Request(u"m"));
  EXPECT_EQ(text, u"reason");
  XmlFaultSwitches().createDom = 1;
  CreateSuccessXml(text, 0, Request(u"m"));
  EXPECT_EQ(text, u"reason");
}

// Status replies of plain texts are written without building the document:
// every reply must be the text the document serialises to, whatever the texts.
TEST(ReplyEnvelope, status_replies_are_the_documents_text_for_every_kind_of_text) {
  const std::u16string texts[] = {
      u"",
      u"m",
      u"ab",
      u"6f1c2a9e-0b7d-4c1e-9a53-2d1f0e8b7c44",
      u"a b~{}|`!#$%()*+,-./:;=?@[]^_",
      u"x&y",
      u"<tag>",
      u"a>b",
      u"say \"hi\"",
      u"it's",
      u"tab\there",
      u"line\r\nend",
      u"bell\x07",
      u"del\x7F",
      u"caf\u00e9",
      u"\u2028",
      u"\uFFFE",
      std::u16string(1, char16_t(0xD800)) + u"lone",
      u"\U0001F600",
      std::u16string(u"nul\0after", 9),
      std::u16string(255, u'z'),
  };
  // A document build that fails turns into "(none)", so it shows up as a mismatch instead of
  // reading an empty optional.
  const auto reference = [](const ConsoleRequest& request, std::string_view status, std::string_view extraName,
                            std::u16string_view extraText) {
    XmlDoc doc;
    const XmlNode response = BeginReply(doc, request, status, extraName, extraText);
    return FinishStatusReply(doc, response).value_or(u"(none)");
  };
  for (const std::u16string& id : texts) {
    for (const std::u16string& other : texts) {
      // The second text doubles as the agent, so agents below, at and above the length limit all
      // occur. With 21 texts this makes 21 * 21 * 2 = 882 requests, and four replies are compared
      // for each.
      for (const std::u16string_view agent : {std::u16string_view(), std::u16string_view(other)}) {
        const ConsoleRequest request = Request(id, agent);
        const std::string where = platform::Utf16ToUtf8(id) + " | " + platform::Utf16ToUtf8(other);
        std::u16string plain;
        CreateSuccessXml(plain, 0, request);
        EXPECT_EQ(plain, reference(request, "Success", {}, {})) << where;
        std::u16string up;
        CreateSuccessXml(up, 1, request);
        EXPECT_EQ(up, reference(request, "Success", "systemstatus", u"Up")) << where;
        std::u16string pause = other;
        CreateSuccessXml(pause, 2, request);
        EXPECT_EQ(pause, reference(request, "Success", "Pausestatus", other)) << where;
        std::u16string failure = other;
        CreateFailureXml(failure, request);
        EXPECT_EQ(failure, reference(request, "Failure", "reason", other)) << where;
      }
    }
  }
}

TEST(ReplyEnvelope, data_reply_puts_the_payload_in_details) {
  XmlDoc doc;
  // BeginDataReply hands back the details element, already in its place after the echoed fields.
  // The payload has to go in before FinishDataReply, which turns the document into text.
  XmlNode details = BeginDataReply(doc, Request(u"m", u"agent"));
  AddTextElementNewline(details, "A", u"1");
  auto text = FinishDataReply(doc, details);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            u"<?xml version='1.0'?>\n<zlvp version=\"1.0\">\n\t<response>\n\t<MessageId>m</MessageId>\n\t"
            u"<status>Success</status>\n\t<AgentID>agent</AgentID>\n\t<reserve1/>\n\t"
            u"<details>\n\t<A>1</A>\n\t</details>\n\t</response>\n</zlvp>");
}

}  // namespace
