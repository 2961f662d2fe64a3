/*
 * Checks that a scheduler record written as XML reads back the same, and that sparse, misplaced,
 * broken and oversized documents end in a defined outcome. A record built by ThreeJobs or by hand
 * goes through CreateSchedulerSettings, and XMLSchedulerParse reads the result into a second
 * record for comparison. In file mode the two meet at conf/Scheduler.xml and the text argument
 * stays empty; in request mode the text itself is passed on. Tests that use the file declare a
 * TestMachine first and reach the file through it.
 */
#include "agent/settings/scheduler_file.h"

#include <gtest/gtest.h>
#include <memory>

#include "platform/text.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// Fills the job's row from index 0 and sets the count to match. Nothing checks the length, so the
// list must fit the row; the longest used here is the monthly one with 13 entries. A shorter list
// over a longer one would leave the old tail in place beyond the new count.
void SetFrequency(SchedulerSettings& s, std::size_t job, std::initializer_list<std::u16string_view> entries) {
  std::size_t j = 0;
  for (auto entry : entries) s.Frequency[job][j++] = entry;
  s.FrequencyCount[job] = static_cast<std::int32_t>(j);
}

// An AST, a Weekly and a Monthly job, as the console makes them.
std::unique_ptr<SchedulerSettings> ThreeJobs() {
  // Fields not set below, such as Description[1], keep the record's default and take part in the
  // round trip as they are.
  auto s = std::make_unique<SchedulerSettings>();
  s->JobCount = 3;
  s->Name[0] = u"Wake once";
  s->Description[0] = u"One date";
  s->EnabledFlag[0] = u"Yes";
  s->StartTime[0] = u"07:30:00";
  s->StartDate[0] = u"2024-03-15";
  s->EndDate[0] = u"2024-03-15";
  SetFrequency(*s, 0, {u"AST"});
  s->PowerOn[0] = u"Yes";
  s->idlefor[0] = u"5";  // without a power-off type it is not written

  s->Name[1] = u"Workdays";
  s->EnabledFlag[1] = u"No";
  s->StartTime[1] = u"18:00:00";
  // NULL is a plain text here, not a missing value. The date fields carry a full date in the first
  // job, this word in the second and two digits in the third, and each must come back letter for
  // letter.
  s->StartDate[1] = u"NULL";
  s->EndDate[1] = u"NULL";
  // Eight entries: the kind of job, then Sunday to Saturday. The two No entries are therefore
  // Sunday and Saturday.
  SetFrequency(*s, 1, {u"Weekly", u"No", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"No"});
  s->ApplyScheme[1] = u"MaxPowerSaver";
  s->PowerOffType[1] = u"Shutdown";
  s->idlefor[1] = u"15";
  s->appsensor[1] = u"Yes";

  s->Name[2] = u"Backup";
  // The ampersand has to be escaped in the XML and come back as a single character, so this text
  // covers escaping in both directions.
  s->Description[2] = u"Monthly backup & report";
  s->EnabledFlag[2] = u"YES";
  s->StartTime[2] = u"02:15:00";
  s->StartDate[2] = u"01";
  s->EndDate[2] = u"28";
  SetFrequency(*s, 2,
               {u"Monthly", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes", u"Yes"});
  s->PowerOn[2] = u"No";
  // The count must match the paths filled in below, because writer and comparison go by it. The
  // second program has a path only, which covers empty program texts.
  s->RunTaskCount[2] = 2;
  s->Path[2][0] = u"C:\\Tools\\backup.bat";
  s->RunTaskTexts[2][0][kRunParameters] = u"/full";
  s->RunTaskTexts[2][0][kRunRDelay] = u"30";
  s->RunTaskTexts[2][0][kRunREndTime] = u"23:00:00";
  s->Path[2][1] = u"C:\\Tools\\report.exe";
  return s;
}

// Compares just the entries within the counts; slots beyond them may differ unnoticed. The counts
// are asserted because the loops index both records by them. A failed assertion leaves only this
// function, so the calling test runs on. A field added to the record needs a line here, or the
// round trips will not notice its loss.
void ExpectSameJobs(const SchedulerSettings& a, const SchedulerSettings& b) {
  ASSERT_EQ(a.JobCount, b.JobCount);
  for (std::size_t i = 0; i < static_cast<std::size_t>(a.JobCount); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.Name[i], b.Name[i]);
    EXPECT_EQ(a.Description[i], b.Description[i]);
    EXPECT_EQ(a.EnabledFlag[i], b.EnabledFlag[i]);
    EXPECT_EQ(a.StartTime[i], b.StartTime[i]);
    EXPECT_EQ(a.StartDate[i], b.StartDate[i]);
    EXPECT_EQ(a.EndDate[i], b.EndDate[i]);
    ASSERT_EQ(a.FrequencyCount[i], b.FrequencyCount[i]);
    for (std::size_t j = 0; j < static_cast<std::size_t>(a.FrequencyCount[i]); ++j)
      EXPECT_EQ(a.Frequency[i][j], b.Frequency[i][j]);
    EXPECT_EQ(a.PowerOn[i], b.PowerOn[i]);
    EXPECT_EQ(a.ApplyScheme[i], b.ApplyScheme[i]);
    EXPECT_EQ(a.PowerOffType[i], b.PowerOffType[i]);
    EXPECT_EQ(a.idlefor[i], b.idlefor[i]);
    EXPECT_EQ(a.appsensor[i], b.appsensor[i]);
    ASSERT_EQ(a.RunTaskCount[i], b.RunTaskCount[i]);
    for (std::size_t p = 0; p < static_cast<std::size_t>(a.RunTaskCount[i]); ++p) {
      EXPECT_EQ(a.Path[i][p], b.Path[i][p]);
      for (std::size_t t = 0; t < kRunTaskTexts; ++t) EXPECT_EQ(a.RunTaskTexts[i][p][t], b.RunTaskTexts[i][p][t]);
    }
  }
}

// Reads the details as an ApplySchedulerSettings request and checks the outcome. The check does
// not stop the test, so the record is returned even when the outcome is wrong. The reply starts
// out empty, so an empty replyOut means that the parser wrote none.
std::unique_ptr<SchedulerSettings> ReadRequest(std::string_view details, ReadOutcome expected,
                                               std::u16string* replyOut = nullptr) {
  auto s = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  EXPECT_EQ(XMLSchedulerParse(RequestXml("ApplySchedulerSettings", details), reply, *s, kModeRequest, MakeRequest()),
            expected);
  if (replyOut) *replyOut = reply;
  return s;
}

TEST(SchedulerFile, golden_file_with_an_ast_a_weekly_and_a_monthly_job) {
  TestMachine machine;
  const auto jobs = ThreeJobs();
  std::u16string unused;
  ASSERT_TRUE(CreateSchedulerSettings(*jobs, kModeFile, unused, MakeRequest()));
  // The comparison is byte for byte, so line breaks and element order count too. A change to the
  // written format needs a new fixture, which the reply test below also uses.
  EXPECT_EQ(machine.ReadInstallFile("conf/Scheduler.xml"),
            testing_support::ReadFileBytes(testing_support::FixturePath("settings/Scheduler.xml")));

  auto back = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  ASSERT_EQ(XMLSchedulerParse(u"", reply, *back, kModeFile, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(ReadReply(reply).status, "Success");
  auto expected = ThreeJobs();
  // Job 0 has an idle time of 5 but no PowerOffType, so the writer drops the value and the reader
  // finds nothing to restore.
  expected->idlefor[0] = u"";
  ExpectSameJobs(*back, *expected);
}

TEST(SchedulerFile, reply_wraps_the_jobs_in_details_and_reads_back_as_a_request) {
  const auto jobs = ThreeJobs();
  std::u16string reply;
  // The agent id has two characters, and the expected reply has no AgentID element. The next test
  // uses three characters and gets one.
  ASSERT_TRUE(CreateSchedulerSettings(*jobs, kModeRequest, reply, MakeRequest(u"ab")));
  const std::string text = platform::Utf16ToUtf8(reply);
  const std::string file = testing_support::ReadFileBytes(testing_support::FixturePath("settings/Scheduler.xml"));
  // Cuts the jobs out of the file fixture, from the first job up to the line break before the
  // closing root tag. The second argument of substr is a length, hence the subtraction. The reply
  // must then carry exactly the same job text as the file.
  const std::string jobsText = file.substr(file.find("<Job_1>"), file.find("\n</SchedulerSettings>") - file.find("<Job_1>"));
  EXPECT_EQ(text, "<?xml version='1.0'?>\n<zlvp version=\"1.0\">\n\t<response>\n\t<MessageId>m-1</MessageId>\n\t"
                  "<status>Success</status>\n\t<details>\n\t\n" + jobsText + "\n</details>\n</response>\n\t</zlvp>");

  auto back = std::make_unique<SchedulerSettings>();
  std::u16string status;
  // The reply goes back in unchanged as if it were a request, since both carry the jobs in a
  // details element.
  ASSERT_EQ(XMLSchedulerParse(reply, status, *back, kModeRequest, MakeRequest()), ReadOutcome::kRead);
  auto expected = ThreeJobs();
  expected->idlefor[0] = u"";
  ExpectSameJobs(*back, *expected);
}

// With an id of three characters, AgentID and reserve1 stand between status and details. The order
// is compared as well, and a record without jobs still yields a details element.
TEST(SchedulerFile, reply_echoes_an_agent_id_of_three_characters) {
  std::u16string reply;
  ASSERT_TRUE(CreateSchedulerSettings(SchedulerSettings{}, kModeRequest, reply, MakeRequest(u"abc")));
  EXPECT_EQ(ReadReply(reply).response, (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
}

// The count alone selects the names, not the word in the first entry. Up to 8 entries get JobStart
// and weekdays, so 3 gives JobStart, Sun, Mon; with 9 the same places are named after months,
// ending at Aug.
TEST(SchedulerFile, frequency_entries_are_named_by_their_count) {
  struct Case {
    std::int32_t count;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {.count = 0, .names = {}},
      {.count = 1, .names = {"JobStart"}},
      {.count = 3, .names = {"JobStart", "Sun", "Mon"}},
      {.count = 8, .names = {"JobStart", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}},
      {.count = 9, .names = {"JobStart", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug"}},
  };
  for (const auto& c : cases) {
    auto s = std::make_unique<SchedulerSettings>();
    s->JobCount = 1;
    // Only the count is set. The entries stay empty, yet an element is expected for each.
    s->FrequencyCount[0] = c.count;
    std::u16string reply;
    ASSERT_TRUE(CreateSchedulerSettings(*s, kModeRequest, reply, MakeRequest()));
    XmlDoc doc;
    ASSERT_TRUE(LoadXmlText(doc, reply).parsed());
    std::vector<std::string> names;
    for (XmlNode n : ElementChildren(doc.select_node("//Frequency_1").node())) names.emplace_back(n.name());
    EXPECT_EQ(names, c.names) << c.count;
  }
}

TEST(SchedulerFile, empty_details_are_accepted_as_no_jobs) {
  TestMachine machine;
  // The first turn has no details element at all, the second an empty one; both count as a valid
  // request for zero jobs.
  for (const char* details : {"", "<details/>"}) {
    std::u16string reply;
    const auto s = ReadRequest(details, ReadOutcome::kRead, &reply);
    EXPECT_EQ(s->JobCount, 0);
    EXPECT_EQ(ReadReply(reply).status, "Success");
  }
  std::u16string unused;
  ASSERT_TRUE(CreateSchedulerSettings(SchedulerSettings{}, kModeFile, unused, MakeRequest()));
  // Saving no jobs still writes a file, with an empty root element.
  EXPECT_EQ(machine.ReadInstallFile("conf/Scheduler.xml"), "<?xml version='1.0'?>\n<SchedulerSettings>\n</SchedulerSettings>");
}

// The three children that a job must begin with. A block appended after them is the job's fourth
// child, and the reader goes by that position.
const char* kHead = "<Name>J</Name><Description>D</Description><EnabledFlag>Yes</EnabledFlag>";

TEST(SchedulerFile, a_fourth_child_alone_reads_the_schedule_only) {
  // The fourth child is the action block, yet only the schedule is looked up,
  // by its number wherever it stands.
  auto s = ReadRequest(std::string("<details><Job_1>") + kHead +
                           "<Action_1><PowerOn>Yes</PowerOn></Action_1></Job_1></details>"
                           "<Schedule_1><StartTime>01:00:00</StartTime><StartDate>x</StartDate><EndDate>y</EndDate>"
                           "</Schedule_1>",
                       ReadOutcome::kRead);
  // The job is counted although its schedule stands outside the details element, beside it.
  EXPECT_EQ(s->JobCount, 1);
  EXPECT_EQ(s->StartTime[0].view(), u"01:00:00");
  EXPECT_EQ(s->EndDate[0].view(), u"y");
  EXPECT_EQ(s->FrequencyCount[0], 0);  // three schedule children: no frequency list
  // The action block does say Yes, but with only four children in the job it is left unread.
  EXPECT_TRUE(s->PowerOn[0].empty());
}

TEST(SchedulerFile, action_words_and_document_wide_blocks) {
  // Inside the schedule, children count by position: the first is the start time, whatever its
  // tag. The fourth child, here an empty f, is what makes the reader look for Frequency_1, which
  // stands in job 2. In the action block the names matter: PowerOnNow fills PowerOn, and the later
  // lower-case poweron does not replace it.
  const std::string job1 = std::string("<Job_1>") + kHead +
                           "<Schedule_1><a>09:00:00</a><b/><c/><f/></Schedule_1><Action_1>"
                           "<PowerOnNow>Yes</PowerOnNow><poweron>ignored</poweron><ApplyScheme>Night</ApplyScheme>"
                           "<PowerOff_1><type>Standby</type><idlefor>7</idlefor><AppSensor>Yes</AppSensor></PowerOff_1>"
                           "<RunTask_1><x/><y/><z/></RunTask_1></Action_1>"
                           // Job 2's schedule stands inside job 1 and still serves job 2.
                           "<Schedule_2><a>22:00:00</a></Schedule_2></Job_1>";
  const std::string job2 = std::string("<Job_2>") + kHead + "<Frequency_1><JobStart>AST</JobStart></Frequency_1></Job_2>";
  // The digits after APP_ are the job number followed by the program number, so APP_13 is the
  // third program of job 1. These blocks stand outside details and are found all the same.
  const std::string apps = "<APP_11><p>one.exe</p><q>-a</q><r>5</r><s>10:00:00</s></APP_11><APP_12/>"
                           "<APP_13><p>three.exe</p></APP_13>";
  auto s = ReadRequest("<details>" + job1 + job2 + "</details><extra>" + apps + "</extra>", ReadOutcome::kRead);
  ASSERT_EQ(s->JobCount, 2);
  EXPECT_EQ(s->PowerOn[0].view(), u"Yes");
  EXPECT_EQ(s->ApplyScheme[0].view(), u"Night");
  EXPECT_EQ(s->PowerOffType[0].view(), u"Standby");
  EXPECT_EQ(s->idlefor[0].view(), u"7");
  EXPECT_EQ(s->appsensor[0].view(), u"Yes");
  EXPECT_EQ(s->FrequencyCount[0], 1);  // the Frequency_1 inside job 2's element
  EXPECT_EQ(s->Frequency[0][0].view(), u"AST");
  // The three empty children of RunTask_1 only set the number of programs; the contents come from
  // the APP blocks.
  ASSERT_EQ(s->RunTaskCount[0], 3);
  EXPECT_EQ(s->Path[0][0].view(), u"one.exe");
  EXPECT_EQ(s->RunTaskTexts[0][0][kRunREndTime].view(), u"10:00:00");
  // An empty APP_12 keeps its slot, so the third program stays at index 2 instead of moving up.
  EXPECT_TRUE(s->Path[0][1].empty());
  EXPECT_EQ(s->Path[0][2].view(), u"three.exe");
  EXPECT_EQ(s->StartTime[1].view(), u"22:00:00");
}

// The first document has two children in its job. The second has all three, but its only job is
// numbered 2, so there is no Job_1. Both come back as an outcome with a log entry, not as an
// exception thrown at the caller.
TEST(SchedulerFile, a_job_without_its_three_leading_children_ends_the_read_without_reply) {
  for (const char* details : {"<details><Job_1><Name>a</Name><Description>b</Description></Job_1></details>",
                              "<details><Job_2><Name>a</Name><Description>b</Description><E>c</E></Job_2></details>"}) {
    CapturingLog log;
    std::u16string reply;
    ReadRequest(details, ReadOutcome::kException, &reply);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(log.Has("#36\tCode:catch"));
  }
}

// No file has been written, so file mode has nothing to load. Unlike the read that ends in
// kException, this one does make a reply, with a reason in it.
TEST(SchedulerFile, a_text_that_does_not_parse_is_a_mismatch) {
  TestMachine machine;
  CapturingLog log;
  auto s = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  EXPECT_EQ(XMLSchedulerParse(u"", reply, *s, kModeFile, MakeRequest()), ReadOutcome::kNotParsed);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load SchedulerXML"));
  EXPECT_EQ(ReadReply(reply).reason, "Query Message Mismatch");
  EXPECT_EQ(s->JobCount, 0);
}

// Documents beyond the record's room: 11 jobs, 8 programs, 14 entries,
// texts of 300 characters.
std::string OversizedJob(int n, int programs, int entries, const std::string& text) {
  // The same text goes into every leaf, so one long text tries the limit of each field at once.
  std::string job = "<Job_" + std::to_string(n) + "><Name>" + text + "</Name><Description>" + text +
                    "</Description><EnabledFlag>" + text + "</EnabledFlag><Schedule_" + std::to_string(n) + "><a>" +
                    text + "</a><b>" + text + "</b><c>" + text + "</c><Frequency_" + std::to_string(n) + ">";
  for (int e = 0; e < entries; ++e) job += "<e>" + text + "</e>";
  job += "</Frequency_" + std::to_string(n) + "></Schedule_" + std::to_string(n) + "><Action_" + std::to_string(n) +
         "><PowerOn>" + text + "</PowerOn><ApplyScheme>" + text + "</ApplyScheme><PowerOff_" + std::to_string(n) +
         "><t>" + text + "</t><i>" + text + "</i><s>" + text + "</s></PowerOff_" + std::to_string(n) + "><RunTask_" +
         std::to_string(n) + ">";
  for (int p = 1; p <= programs; ++p) {
    // Job and program numbers are joined without a separator: job 10, program 7 becomes APP_107.
    const std::string app = "APP_" + std::to_string(n) + std::to_string(p);
    job += "<" + app + "><a>" + text + "</a><b>" + text + "</b><c>" + text + "</c><d>" + text + "</d><e>" + text +
           "</e></" + app + ">";
  }
  return job + "</RunTask_" + std::to_string(n) + "></Action_" + std::to_string(n) + "></Job_" + std::to_string(n) + ">";
}

// Each case is read twice, as a request and as a file, because the two modes treat excess
// differently. The first case sits exactly on the limits and must pass in both, so a limit that is
// off by one shows up.
TEST(SchedulerFile, oversized_documents_never_pass_the_records_bounds) {
  // Longer than the 255 characters that a path keeps, the largest size checked below.
  const std::string text(300, 'x');
  struct Case {
    const char* name;
    int jobs, programs, entries;
    bool overLimit;
  };
  const Case cases[] = {
      {.name = "limits exactly", .jobs = 10, .programs = 7, .entries = 13, .overLimit = false},
      {.name = "eleven jobs", .jobs = 11, .programs = 1, .entries = 1, .overLimit = true},
      {.name = "eight programs", .jobs = 1, .programs = 8, .entries = 1, .overLimit = true},
      {.name = "fourteen entries", .jobs = 1, .programs = 1, .entries = 14, .overLimit = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jobs;
    for (int n = 1; n <= c.jobs; ++n) jobs += OversizedJob(n, c.programs, c.entries, text);

    // A request is refused whole.
    std::u16string reply;
    auto s = ReadRequest("<details>" + jobs + "</details>", c.overLimit ? ReadOutcome::kNotParsed : ReadOutcome::kRead,
                         &reply);
    EXPECT_EQ(ReadReply(reply).status, c.overLimit ? "Failure" : "Success");

    // A file is read as far as the record goes; every text is cut at its field.
    TestMachine machine;
    machine.WriteInstallFile("conf/Scheduler.xml", "<SchedulerSettings>" + jobs + "</SchedulerSettings>");
    auto f = std::make_unique<SchedulerSettings>();
    EXPECT_EQ(XMLSchedulerParse(u"", reply, *f, kModeFile, MakeRequest()), ReadOutcome::kRead);
    EXPECT_EQ(f->JobCount, std::min(c.jobs, 10));
    EXPECT_EQ(f->RunTaskCount[0], std::min(c.programs, 7));
    EXPECT_EQ(f->FrequencyCount[0], std::min(c.entries, 13));
    // The sizes are what each field keeps of the 300 characters: 34 for a name, 9 for a time, 4
    // for a sensor flag.
    EXPECT_EQ(f->Name[0].size(), 34u);
    EXPECT_EQ(f->StartTime[0].size(), 9u);
    EXPECT_EQ(f->appsensor[0].size(), 4u);
    EXPECT_EQ(f->Path[0][0].size(), 255u);
    EXPECT_EQ(f->RunTaskTexts[0][0][kRunREndTime].size(), 49u);
    // Index of the last entry kept: 14 entries are cut to 13, which gives 12. Each case has at
    // least one entry, so the unsigned subtraction cannot wrap.
    const std::size_t last = static_cast<std::size_t>(f->FrequencyCount[0]) - 1;
    EXPECT_EQ(f->Frequency[0][last].size(), 9u);

    // What was read writes back within the same limits.
    std::u16string unused;
    EXPECT_TRUE(CreateSchedulerSettings(*f, kModeFile, unused, MakeRequest()));
  }
}

}  // namespace
