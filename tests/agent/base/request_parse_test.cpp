/*
 * Checks how a request from the console becomes a ConsoleRequest and how the stored power scheme
 * is read back. With 1 as its last argument xmlparse reads the text it is given; with 0 it ignores
 * that text and reads the active scheme file, filling the same record. Either way the children
 * land in the fields by their position, and some names override the position.
 * ReadActiveSchemeState reads the same file into typed values and falls back to defaults and to
 * the address passed in.
 */
#include "agent/base/request_parse.h"

#include <gtest/gtest.h>

#include "agent/settings/active_scheme.h"
#include "platform/text.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::TestMachine;

// Puts the children into the envelope that xmlparse expects and converts the whole to UTF-16. The
// children are pasted in without escaping, so they have to be well-formed XML themselves.
std::u16string Request(std::string_view children) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><request>" + std::string(children) +
                               "</request></zlvp>");
}

TEST(RequestParse, children_fill_the_record_by_position_and_by_name) {
  // A field that a case leaves out is an empty view, so the checks below also prove that nothing
  // landed there.
  struct Case {
    const char* name;
    const char* children;
    std::u16string_view id, operation, parameter, parameter2, agent, reserve;
  };
  // Positions 1 to 6 fill MessageId, operation, Parameter, Parameter2, AgentID and reserve1. A
  // name containing "AgentID", in that letter case, goes to AgentID from any place up to the
  // seventh, and its position's own field stays empty. A details child uses up its position but
  // stores nothing, so after it <extra> is the fourth child and fills Parameter2. In the last case
  // <f> puts 6 into reserve1, the seventh child replaces it with "late", and the eighth is
  // ignored, so AgentID keeps 5.
  const Case cases[] = {
      {.name = "type, AgentID, reserve1 leave Parameter2 empty",
       .children = "<MessageId>m</MessageId><operation>GetSystemDetails</operation><type>Refresh</type>"
                   "<AgentID>abc</AgentID><reserve1>r</reserve1>",
       .id = u"m", .operation = u"GetSystemDetails", .parameter = u"Refresh", .agent = u"abc", .reserve = u"r"},
      {.name = "details keeps its place but is skipped",
       .children = "<MessageId>m</MessageId><operation>ApplyHostSettings</operation><details><a>1</a></details>"
                   "<AgentID>abc</AgentID>",
       .id = u"m", .operation = u"ApplyHostSettings", .agent = u"abc"},
      {.name = "a fourth child of another name after details fills Parameter2",
       .children = "<MessageId>m</MessageId><operation>op</operation><details/><extra>x</extra>",
       .id = u"m", .operation = u"op", .parameter2 = u"x"},
      {.name = "AgentID inside a longer name is the agent id",
       .children = "<MessageId>m</MessageId><operation>op</operation><myAgentIDx>id1</myAgentIDx>",
       .id = u"m", .operation = u"op", .agent = u"id1"},
      {.name = "agentid in lower case lands by position",
       .children = "<MessageId>m</MessageId><operation>op</operation><agentid>id2</agentid>",
       .id = u"m", .operation = u"op", .parameter = u"id2"},
      {.name = "another order lands by position",
       .children = "<operation>op</operation><MessageId>m</MessageId>",
       .id = u"op", .operation = u"m"},
      {.name = "positions 4 and 5 by position, 6 only by name",
       .children = "<a>1</a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g>",
       .id = u"1", .operation = u"2", .parameter = u"3", .parameter2 = u"4", .agent = u"5", .reserve = u"6"},
      {.name = "a seventh child named reserve1 is still taken, an eighth is not",
       .children = "<a>1</a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><reserve1>late</reserve1><AgentID>x</AgentID>",
       .id = u"1", .operation = u"2", .parameter = u"3", .parameter2 = u"4", .agent = u"5", .reserve = u"late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case; a used one would still hold the values of the case before in the
    // fields this one does not fill.
    ConsoleRequest r;
    EXPECT_EQ(xmlparse(Request(c.children), r, 1), ParseOutcome::kParsed);
    EXPECT_EQ(r.MessageId.view(), c.id);
    EXPECT_EQ(r.operation.view(), c.operation);
    EXPECT_EQ(r.Parameter.view(), c.parameter);
    EXPECT_EQ(r.Parameter2.view(), c.parameter2);
    EXPECT_EQ(r.AgentID.view(), c.agent);
    EXPECT_EQ(r.reserve1.view(), c.reserve);
  }
}

// Too long a value is no error: 400 characters are cut to 255, the parse still succeeds, and the
// field after it is filled as usual.
TEST(RequestParse, over_long_fields_are_cut_at_255_characters) {
  ConsoleRequest r;
  const std::string id(400, 'x');
  ASSERT_EQ(xmlparse(Request("<MessageId>" + id + "</MessageId><operation>op</operation>"), r, 1),
            ParseOutcome::kParsed);
  EXPECT_EQ(r.MessageId.size(), 255u);
  EXPECT_EQ(r.operation.view(), u"op");
}

TEST(RequestParse, text_that_is_not_xml_leaves_the_record_empty) {
  CapturingLog log;
  ConsoleRequest r;
  // The failure is reported twice, by the return value and by a log line, so a caller has to check
  // the outcome before it uses the record.
  EXPECT_EQ(xmlparse(u"GET / HTTP/1.0", r, 1), ParseOutcome::kNotParsed);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load QueryXml"));
  EXPECT_TRUE(r.MessageId.empty());
  EXPECT_TRUE(r.operation.empty());
}

TEST(RequestParse, file_mode_reads_the_active_scheme_file) {
  TestMachine machine;
  Powersettings active;
  active.PowerScheme = u"Night";
  active.Shutdownevntflag = 2;
  active.PowerCalcflag = 0;
  active.LocalIP = u"192.168.1.20";
  ASSERT_TRUE(StoreActscheme(active));
  // The stored file is compared with the fixture byte for byte, so a change in how StoreActscheme
  // lays out its XML, even in white space, needs a new fixture.
  EXPECT_EQ(machine.ReadInstallFile("conf/schemes/ActiveScheme.xml"),
            testing_support::ReadFileBytes(testing_support::FixturePath("settings/ActiveScheme.xml")));

  ConsoleRequest r;
  // The scheme's children go through the same positions as a request's: the name becomes
  // MessageId, the shutdown flag operation, the calculation flag Parameter and the address
  // Parameter2. The flags arrive as text, "2" and "0".
  EXPECT_EQ(xmlparse(u"ignored", r, 0), ParseOutcome::kParsed);
  EXPECT_EQ(r.MessageId.view(), u"Night");
  EXPECT_EQ(r.operation.view(), u"2");
  EXPECT_EQ(r.Parameter.view(), u"0");
  EXPECT_EQ(r.Parameter2.view(), u"192.168.1.20");
}

// A new TestMachine has no scheme file. The failed load is logged, but the caller still gets a
// usable state whose address is the one it passed in.
TEST(ActiveSchemeState, missing_file_gives_an_empty_name_and_zero_flags) {
  TestMachine machine;
  CapturingLog log;
  const ActiveSchemeState state = ReadActiveSchemeState("10.0.0.5");
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load QueryXml"));
  EXPECT_TRUE(state.ActiveSchemeName.empty());
  EXPECT_EQ(state.ShutdownEventFlag, 0);
  EXPECT_EQ(state.PowerCalcFlag, 0);
  EXPECT_EQ(state.LastLocalIP, "10.0.0.5");
}

TEST(ActiveSchemeState, placeholder_addresses_give_way_to_the_machines_own) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  const Case cases[] = {
      {.stored = "", .expected = "10.0.0.5"},
      {.stored = "127.0.0.1", .expected = "10.0.0.5"},
      {.stored = "0.0.0.0", .expected = "10.0.0.5"},
      {.stored = "192.168.1.20", .expected = "192.168.1.20"},
  };
  for (const auto& c : cases) {
    TestMachine machine;
    machine.WriteInstallFile("conf/schemes/ActiveScheme.xml",
                             std::string("<Morva><Name>Balanced</Name><Shutdownevntflag>1</Shutdownevntflag>"
                                         "<PowerCalcflag>x</PowerCalcflag><LocalIP>") +
                                 c.stored + "</LocalIP></Morva>");
    const ActiveSchemeState state = ReadActiveSchemeState("10.0.0.5");
    EXPECT_EQ(state.ActiveSchemeName, u"Balanced");
    EXPECT_EQ(state.ShutdownEventFlag, 1);
    EXPECT_EQ(state.PowerCalcFlag, 0);  // no number
    EXPECT_EQ(state.LastLocalIP, c.expected);
  }
}

}  // namespace
