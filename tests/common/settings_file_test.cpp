/*
 * Checks how one table of field rules writes a flat settings record as XML and reads it back. The
 * mode picks the other end: kModeFile works on the file named by the layout, under the install
 * folder that TestMachine sets up, while kModeRequest works on the details of a console message.
 * Reading reports twice, through a ReadOutcome for the caller and through a reply text for the
 * console, and some failures leave that reply untouched. The fault switches are shared by the
 * whole process, so a test has to use up or clear what it sets.
 */
#include "common/settings_file.h"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::TestMachine;

// A small flat record in the shape of the suite's settings records.
struct Sample {
  // Holds four characters, and Port holds nine, one less than the size given. Longer text is cut,
  // as the over-long case below shows.
  platform::WideField<5> Flag;
  platform::WideField<10> Port;
  std::int32_t Count = 0;
};

// The path is spelled with a backslash while the tests use conf/sample.xml, and both have to name
// the same file under the install folder. Reading takes the children of the root named here, and
// loadMessage is what gets logged when the document does not parse.
constexpr SettingsFileLayout kSampleLayout{
    .relativePath = "conf\\sample.xml",
    .root = "Sample",
    .loadMessage = "failed to load SampleXml",
    .readerCatch = "#99\tCode:%s",
};

// The order is part of the file format: the writer emits the fields in this order and the reader
// matches children to rules by position. Moving a rule would put the values of existing files into
// the wrong fields.
const std::array<FieldRule<Sample>, 3> kRules{
    TextField<&Sample::Flag>("Flag"),
    TextField<&Sample::Port>("Port"),
    IntField<&Sample::Count>("Count"),
};

Sample Filled() {
  Sample s;
  s.Flag = u"Yes";
  s.Port = u"8080";
  s.Count = 7;
  return s;
}

ConsoleRequest Request() {
  ConsoleRequest r;
  r.MessageId = u"id-1";
  return r;
}

std::u16string StatusOf(const std::u16string& reply) {
  XmlDoc doc;
  if (!LoadXmlText(doc, reply).parsed()) return u"<none>";
  return NodeText16(doc.child("zlvp").child("response").child("status"));
}

// The request text is empty because file mode does not look at it.
ReadOutcome ReadFile(Sample& s, std::u16string& reply) {
  return ReadSettings<Sample>(kSampleLayout, kRules, u"", reply, s, kModeFile, Request());
}

TEST(SettingsFile, writer_golden_file_and_round_trip) {
  TestMachine machine;
  std::u16string unused;
  ASSERT_TRUE(WriteSettings<Sample>(kSampleLayout, kRules, Filled(), kModeFile, unused, Request()));
  EXPECT_EQ(machine.ReadInstallFile("conf/sample.xml"),
            "<?xml version='1.0'?>\n<Sample>\n\t<Flag>Yes</Flag>\n\t<Port>8080</Port>\n\t<Count>7</Count>\n\t</Sample>");
  // Starts from an empty record, so the values checked below must have come out of the file.
  Sample back;
  std::u16string reply;
  EXPECT_EQ(ReadFile(back, reply), ReadOutcome::kRead);
  EXPECT_EQ(back.Flag.view(), u"Yes");
  EXPECT_EQ(back.Port.view(), u"8080");
  EXPECT_EQ(back.Count, 7);
  EXPECT_EQ(StatusOf(reply), u"Success");
}

TEST(SettingsFile, reply_mode_renders_the_children_as_details) {
  std::u16string out;
  ASSERT_TRUE(WriteSettings<Sample>(kSampleLayout, kRules, Filled(), kModeRequest, out, Request()));
  // The fields stand directly in details, without the layout's root element around them. No
  // TestMachine is needed because this mode hands its result back as text.
  EXPECT_NE(out.find(u"<details>\n\t<Flag>Yes</Flag>\n\t<Port>8080</Port>\n\t<Count>7</Count>\n\t</details>\n\t</response>"),
            std::u16string::npos);
}

TEST(SettingsFile, save_condition_false_keeps_the_old_file) {
  TestMachine machine;
  machine.WriteInstallFile("conf/sample.xml", "old");
  std::u16string unused;
  // The last argument is the save condition. When it is false the call returns false and leaves
  // the file as it was; the other writes omit it and go ahead.
  EXPECT_FALSE(WriteSettings<Sample>(kSampleLayout, kRules, Filled(), kModeFile, unused, Request(), false));
  EXPECT_EQ(machine.ReadInstallFile("conf/sample.xml"), "old");
}

TEST(SettingsFile, reader_takes_children_by_position) {
  struct Case {
    const char* name;
    std::string file;
    ReadOutcome outcome;
    std::u16string_view flag, port;
    std::int32_t count;
    std::u16string_view status;
  };
  // An absent child and an empty one differ. An absent one keeps the starting value, so a lone
  // <a>No</a> leaves "1" and 2 in the other fields, while <a/> overwrites its field with empty
  // text. A wrong root counts as a record without children, hence Success, whereas text that is
  // not well-formed changes no field and gives Failure.
  const Case cases[] = {
      {"other names in the same order", "<Sample><X>No</X><Y>99</Y><Z>3</Z></Sample>", ReadOutcome::kRead, u"No",
       u"99", 3, u"Success"},
      {"fewer children keep the trailing fields", "<Sample><a>No</a></Sample>", ReadOutcome::kRead, u"No", u"1",
       2, u"Success"},
      {"more children are ignored", "<Sample><a>No</a><b>5</b><c>4</c><d>x</d><e>y</e></Sample>",
       ReadOutcome::kRead, u"No", u"5", 4, u"Success"},
      {"no whitespace at all", "<Sample><a>N</a><b>6</b></Sample>", ReadOutcome::kRead, u"N", u"6", 2, u"Success"},
      {"empty elements read as empty text", "<Sample><a/><b></b></Sample>", ReadOutcome::kRead, u"", u"", 2,
       u"Success"},
      {"wrong root reads nothing but succeeds", "<Other><a>No</a></Other>", ReadOutcome::kRead, u"Yes", u"1", 2,
       u"Success"},
      {"over-long text is cut at the field", "<Sample><a>Yesterday</a><b>123456789012345</b></Sample>",
       ReadOutcome::kRead, u"Yest", u"123456789", 2, u"Success"},
      {"not well-formed", "<Sample><a>No</Sample>", ReadOutcome::kNotParsed, u"Yes", u"1", 2, u"Failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    machine.WriteInstallFile("conf/sample.xml", c.file);
    Sample s;
    // These starting values are not the defaults, so a field that was left alone can be told from
    // one that was cleared or zeroed.
    s.Flag = u"Yes";
    s.Port = u"1";
    s.Count = 2;
    std::u16string reply;
    EXPECT_EQ(ReadFile(s, reply), c.outcome);
    EXPECT_EQ(s.Flag.view(), c.flag);
    EXPECT_EQ(s.Port.view(), c.port);
    EXPECT_EQ(s.Count, c.count);
    EXPECT_EQ(StatusOf(reply), c.status);
  }
}

TEST(SettingsFile, missing_file_logs_and_fails_without_touching_the_record) {
  TestMachine machine;
  CapturingLog log;
  Sample s = Filled();
  std::u16string reply;
  // A file that is not there counts as one that did not parse, not as a failed load call, and so
  // it still gets a log line and a reply with a reason.
  EXPECT_EQ(ReadFile(s, reply), ReadOutcome::kNotParsed);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load SampleXml"));
  EXPECT_EQ(StatusOf(reply), u"Failure");
  EXPECT_NE(reply.find(u"<reason>Query Message Mismatch</reason>"), std::u16string::npos);
  EXPECT_EQ(s.Port.view(), u"8080");
}

TEST(SettingsFile, request_mode_reads_details_and_keeps_absent_fields) {
  Sample s = Filled();
  std::u16string reply;
  const std::u16string request =
      u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>id-1</MessageId>"
      u"<operation>ApplySample</operation><details><Flag>No</Flag></details></request></zlvp>";
  // One child in details changes one field, and Port keeps the value it had before the call. A
  // request can therefore send part of a record.
  EXPECT_EQ(ReadSettings<Sample>(kSampleLayout, kRules, request, reply, s, kModeRequest, Request()), ReadOutcome::kRead);
  EXPECT_EQ(s.Flag.view(), u"No");
  EXPECT_EQ(s.Port.view(), u"8080");
  EXPECT_EQ(StatusOf(reply), u"Success");

  // Without details nothing changes and the reply is still a success.
  Sample t = Filled();
  const std::u16string bare = u"<zlvp><request><MessageId>1</MessageId><operation>x</operation></request></zlvp>";
  EXPECT_EQ(ReadSettings<Sample>(kSampleLayout, kRules, bare, reply, t, kModeRequest, Request()), ReadOutcome::kRead);
  EXPECT_EQ(t.Flag.view(), u"Yes");
  EXPECT_EQ(StatusOf(reply), u"Success");
}

TEST(SettingsFile, failed_steps_end_without_a_reply) {
  TestMachine machine;
  machine.WriteInstallFile("conf/sample.xml", "<Sample><a>No</a><b>5</b></Sample>");
  struct Case {
    // Points into the one shared set of switches, so that the loop can set a different one for
    // each case.
    std::atomic<int>* fault;
    ReadOutcome outcome;
  };
  auto& f = XmlFaultSwitches();
  // The steps are listed in the order in which a read reaches them. Unlike a document that does
  // not parse, they end the read with no reply at all, and getItem fails before the first field is
  // stored, so the record stays whole.
  const Case cases[] = {
      {&f.createDom, ReadOutcome::kNoDocument},
      {&f.loadCall, ReadOutcome::kLoadFailed},
      {&f.getItem, ReadOutcome::kStepFailed},
  };
  for (const auto& c : cases) {
    *c.fault = 1;
    Sample s = Filled();
    std::u16string reply = u"untouched";
    EXPECT_EQ(ReadFile(s, reply), c.outcome);
    EXPECT_EQ(reply, u"untouched");
    EXPECT_EQ(s.Flag.view(), u"Yes");
  }
  // A switch left set would make a step fail in whichever test runs next.
  f.Clear();
}

TEST(SettingsFile, the_load_step_takes_the_request_text_or_the_file_by_mode) {
  TestMachine machine;
  machine.WriteInstallFile("conf/sample.xml", "<Sample><a>file</a></Sample>");
  const std::filesystem::path file = machine.install() / "conf/sample.xml";
  struct Case {
    const char* name;
    int mode;
    std::u16string text;
    bool callFails;
    // Compared as an optional, so an outcome that appears where none is expected fails the case
    // too.
    std::optional<ReadOutcome> outcome;  // empty: loaded
    const char* root;                    // of the loaded document
    const char* debugLine;               // part of the HRCALL line printed
  };
  // A failing call and text that does not parse are separate outcomes. The debug lines name load
  // for the file and loadXML for the request text, which shows that the mode chose the right call
  // even though it failed.
  const std::vector<Case> cases = {
      {.name = "request", .mode = kModeRequest, .text = u"<R><a>text</a></R>", .root = "R"},
      {.name = "file_ignores_the_text", .mode = kModeFile, .text = u"<R/>", .root = "Sample"},
      {.name = "request_not_parsed", .mode = kModeRequest, .text = u"<R>", .outcome = ReadOutcome::kNotParsed},
      {.name = "file_call_fails", .mode = kModeFile, .callFails = true, .outcome = ReadOutcome::kLoadFailed,
       .debugLine = "= pXMLDom->load(var, &status)"},
      {.name = "request_call_fails", .mode = kModeRequest, .text = u"<R/>", .callFails = true,
       .outcome = ReadOutcome::kLoadFailed, .debugLine = "= pXMLDom->loadXML(xmldata, &status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    // Writing 0 matters as well: it clears the switch for the cases that are meant to load.
    XmlFaultSwitches().loadCall = c.callFails ? 1 : 0;
    XmlDoc doc;
    std::u16string reply = u"untouched";
    ::testing::internal::CaptureStdout();
    const auto outcome = LoadSettingsDocument(doc, c.text, c.mode, file, "failed to load SampleXml", reply, Request());
    // The line about a failed call goes to standard output and not to the log. Capture ends before
    // the checks, so that their own messages are not swallowed.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome, c.outcome);
    if (c.root != nullptr) {
      EXPECT_STREQ(doc.document_element().name(), c.root);
    }
    if (c.debugLine != nullptr) {
      EXPECT_NE(printed.find(c.debugLine), std::string::npos) << printed;
    }
    if (c.outcome == ReadOutcome::kNotParsed) {
      EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load SampleXml"));
      EXPECT_EQ(StatusOf(reply), u"Failure");
    } else {
      // A loaded document or a failed call leaves no reply and no line.
      EXPECT_EQ(reply, u"untouched");
      EXPECT_TRUE(log.Lines().empty());
    }
  }
  XmlFaultSwitches().Clear();
}

TEST(SettingsFile, no_node_list_is_a_mismatch) {
  TestMachine machine;
  machine.WriteInstallFile("conf/sample.xml", "<Sample/>");
  CapturingLog log;
  // Without the fault this file would give an empty list and a Success reply. Having no list at
  // all is different: it is logged and answered with Failure, while a failed getItem ends without
  // a reply.
  XmlFaultSwitches().selectNodes = 1;
  Sample s;
  std::u16string reply;
  EXPECT_EQ(ReadFile(s, reply), ReadOutcome::kNoNodeList);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:Error while calling selectNodes "));
  EXPECT_EQ(StatusOf(reply), u"Failure");
}

}  // namespace
