// The console's job table: the request that carries it, read back the way the
// agent reads it and through the agent's own reader and writer; the reading of
// the reply; the rows of the lists; the name and path rules; the programs of a
// job being edited.

#include "console/client/job_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/settings/scheduler_file.h"
#include "common/request_frame.h"
#include "common/xmlutils.h"
#include "platform/text.h"
#include "support/replies.h"

namespace zlv::console {
namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// Every element under `node` as "path=text" for leaves and "path" for
// elements with element children, in document order; the path starts below `node`.
void Flatten(XmlNode node, const std::string& prefix, std::vector<std::string>& out) {
  // Recursion follows document order, and callers compare the resulting vector element by element,
  // so the order of siblings is checked as well as their names and texts.
  for (XmlNode child : ElementChildren(node)) {
    const std::string path = prefix.empty() ? child.name() : prefix + "/" + child.name();
    // An element without element children counts as a leaf even when it could hold some. A job
    // without programs therefore shows its container as "Job_1/Action_1/RunTask_1=", and the first
    // program turns that line into a bare path followed by the lines below it.
    if (ElementChildren(child).empty()) {
      out.push_back(path + "=" + NodeText(child));
    } else {
      out.push_back(path);
      Flatten(child, path, out);
    }
  }
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain a fatal
// gtest assertion, so a failed parse is reported and the walk still runs. An empty result does not
// tell an empty details element from an absent one; a test that cares has to look for the element
// itself.
std::vector<std::string> DetailsOf(const std::u16string& request) {
  XmlDoc doc;
  EXPECT_TRUE(LoadXmlText(doc, request).parsed());
  std::vector<std::string> lines;
  Flatten(doc.child("zlvp").child("request").child("details"), "", lines);
  return lines;
}

// A repeat of 0 stands for no repetition and leaves flag, minutes and label all unset. Any other
// value sets the three together, so 120 gives Repeat true, RepeatMinutes 120 and the label "2
// Hours".
JobAction Program(std::u16string path, std::u16string parameters = {}, int repeat = 0, std::u16string end = {}) {
  JobAction a;
  a.ProgramPath = std::move(path);
  a.ProgramParameters = std::move(parameters);
  a.Repeat = repeat != 0;
  a.RepeatMinutes = repeat;
  a.RepeatLabel = repeat != 0 ? RepeatLabelOfMinutes(repeat) : u"";
  a.EndTime = std::move(end);
  return a;
}

// Weekdays counts from Sunday at 0, so indexes 1 and 5 are Monday and Friday. IdleLabel stays
// empty although IdleForMinutes is 15; the round trip compares against that empty label, while
// building a list row fills it in.
JobRecord WeeklyMonFri() {
  JobRecord job;
  job.JobName = u"Night off";
  job.JobDescription = u"Workday evenings";
  job.JobEnabled = true;
  job.StartTimeText = u"19:30:00";
  job.WeeklyKind = true;
  job.Weekdays[1] = true;
  job.Weekdays[5] = true;
  job.PowerOffFlag = true;
  job.PowerOffType = u"Hibernate";
  job.IdleForMinutes = 15;
  job.AppSensorFlag = true;
  return job;
}

// Months counts from January at 0, so index 2 is March. JobEnabled is left at its default and goes
// out as "No". Actions is indexed directly, so ActionCount has to be set by hand to match the
// entries filled; one program repeats and one does not, which covers both forms.
JobRecord MonthlyMarch() {
  JobRecord job;
  job.JobName = u"Backup";
  job.StartTimeText = u"02:15:00";
  job.MonthlyKind = true;
  job.Months[2] = true;
  job.MonthStartDay = u"05";
  job.MonthEndDay = u"20";
  job.ApplySchemeFlag = true;
  job.SchemeName = u"Max Saver";
  job.Actions[0] = Program(u"C:\\Tools\\backup.bat", u"/full", 120, u"18:00:00");
  job.Actions[1] = Program(u"C:\\Tools\\report.exe");
  job.ActionCount = 2;
  return job;
}

// Has no programs and no power-off, so it shows the smallest action block. The single DateText
// goes out twice, as StartDate and as EndDate.
JobRecord OnDate() {
  JobRecord job;
  job.JobName = u"Once";
  job.JobEnabled = true;
  job.StartTimeText = u"07:00:00";
  job.OnDateKind = true;
  job.DateText = u"2026-12-24";
  job.WakeUp = true;
  return job;
}

TEST(SchedulerRequest, weekly_monthly_and_on_date_jobs_go_out_element_by_element) {
  JobTable table;
  ASSERT_TRUE(AppendJob(table, WeeklyMonFri()));
  ASSERT_TRUE(AppendJob(table, MonthlyMarch()));
  ASSERT_TRUE(AppendJob(table, OnDate()));
  // The output string starts with text in it, so the build is tried on a string that is not empty.
  std::u16string out = u"stale";
  ASSERT_TRUE(BuildSchedulerRequest(out, table));
  // The job number is repeated in the names of the job's nested blocks, and a program's name is
  // the job number followed directly by the program number: APP_21 is program 1 of job 2. Actions
  // whose flag is off are left out altogether, but RunTask is written even with no program in it.
  // An absent repeat gives an empty RDelay, not 0.
  const std::vector<std::string> expected = {
      "Job_1",
      "Job_1/Name=Night off",
      "Job_1/Description=Workday evenings",
      "Job_1/EnabledFlag=Yes",
      "Job_1/Schedule_1",
      "Job_1/Schedule_1/StartTime=19:30:00",
      "Job_1/Schedule_1/StartDate=NULL",
      "Job_1/Schedule_1/EndDate=NULL",
      "Job_1/Schedule_1/Frequency_1",
      "Job_1/Schedule_1/Frequency_1/JobStart=Weekly",
      "Job_1/Schedule_1/Frequency_1/Sun=No",
      "Job_1/Schedule_1/Frequency_1/Mon=Yes",
      "Job_1/Schedule_1/Frequency_1/Tue=No",
      "Job_1/Schedule_1/Frequency_1/Wed=No",
      "Job_1/Schedule_1/Frequency_1/Thu=No",
      "Job_1/Schedule_1/Frequency_1/Fri=Yes",
      "Job_1/Schedule_1/Frequency_1/Sat=No",
      "Job_1/Action_1",
      "Job_1/Action_1/PowerOff_1",
      "Job_1/Action_1/PowerOff_1/type=Hibernate",
      "Job_1/Action_1/PowerOff_1/idlefor=15",
      "Job_1/Action_1/PowerOff_1/AppSensor=Yes",
      "Job_1/Action_1/RunTask_1=",
      "Job_2",
      "Job_2/Name=Backup",
      "Job_2/Description=",
      "Job_2/EnabledFlag=No",
      "Job_2/Schedule_2",
      "Job_2/Schedule_2/StartTime=02:15:00",
      "Job_2/Schedule_2/StartDate=05",
      "Job_2/Schedule_2/EndDate=20",
      "Job_2/Schedule_2/Frequency_2",
      "Job_2/Schedule_2/Frequency_2/JobStart=Monthly",
      "Job_2/Schedule_2/Frequency_2/Jan=No",
      "Job_2/Schedule_2/Frequency_2/Feb=No",
      "Job_2/Schedule_2/Frequency_2/Mar=Yes",
      "Job_2/Schedule_2/Frequency_2/Apr=No",
      "Job_2/Schedule_2/Frequency_2/May=No",
      "Job_2/Schedule_2/Frequency_2/Jun=No",
      "Job_2/Schedule_2/Frequency_2/Jul=No",
      "Job_2/Schedule_2/Frequency_2/Aug=No",
      "Job_2/Schedule_2/Frequency_2/Sep=No",
      "Job_2/Schedule_2/Frequency_2/Oct=No",
      "Job_2/Schedule_2/Frequency_2/Nov=No",
      "Job_2/Schedule_2/Frequency_2/Dec=No",
      "Job_2/Action_2",
      "Job_2/Action_2/ApplyScheme=Max Saver",
      "Job_2/Action_2/RunTask_2",
      "Job_2/Action_2/RunTask_2/APP_21",
      "Job_2/Action_2/RunTask_2/APP_21/Path=C:\\Tools\\backup.bat",
      "Job_2/Action_2/RunTask_2/APP_21/Parameters=/full",
      "Job_2/Action_2/RunTask_2/APP_21/RDelay=120",
      "Job_2/Action_2/RunTask_2/APP_21/REndTime=18:00:00",
      "Job_2/Action_2/RunTask_2/APP_22",
      "Job_2/Action_2/RunTask_2/APP_22/Path=C:\\Tools\\report.exe",
      "Job_2/Action_2/RunTask_2/APP_22/Parameters=",
      "Job_2/Action_2/RunTask_2/APP_22/RDelay=",
      "Job_2/Action_2/RunTask_2/APP_22/REndTime=",
      "Job_3",
      "Job_3/Name=Once",
      "Job_3/Description=",
      "Job_3/EnabledFlag=Yes",
      "Job_3/Schedule_3",
      "Job_3/Schedule_3/StartTime=07:00:00",
      "Job_3/Schedule_3/StartDate=2026-12-24",
      "Job_3/Schedule_3/EndDate=2026-12-24",
      "Job_3/Schedule_3/Frequency_3",
      "Job_3/Schedule_3/Frequency_3/JobStart=AST",
      "Job_3/Action_3",
      "Job_3/Action_3/PowerOn=Yes",
      "Job_3/Action_3/RunTask_3=",
  };
  EXPECT_EQ(DetailsOf(out), expected);

  // The envelope and the layout: one element a line, a tab per depth.
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, out).parsed());
  EXPECT_EQ(NodeText(doc.child("zlvp").child("request").child("operation")), "ApplySchedulerSettings");
  // The id is checked by its opening brace alone; the rest of it is not compared.
  EXPECT_EQ(doc.child("zlvp").child("request").child("MessageId").text().as_string()[0], '{');
  const std::string text = Utf16ToUtf8(out);
  // The parsed comparison above says nothing about whitespace, so the layout is looked up in the
  // raw text. Depth counts from zlvp at 0: Job_1 is at 3, Name at 4, and Mon, inside Schedule_1
  // and Frequency_1, at 6.
  EXPECT_NE(text.find("\n\t\t\t<Job_1>\n\t\t\t\t<Name>Night off</Name>"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\t\t\t\t\t\t<Mon>Yes</Mon>"), std::string::npos) << text;
}

TEST(SchedulerRequest, a_job_of_no_kind_goes_out_as_AST_with_NULL_dates_and_becomes_an_on_date_job) {
  JobTable table;
  JobRecord job;
  job.JobName = u"Kindless";
  job.DateText = u"2026-01-01";  // not sent: the dates follow the kind
  job.MonthStartDay = u"03";
  ASSERT_TRUE(AppendJob(table, job));
  std::u16string out;
  ASSERT_TRUE(BuildSchedulerRequest(out, table));
  const auto lines = DetailsOf(out);
  const std::vector<std::string> schedule(lines.begin() + 5, lines.begin() + 10);
  EXPECT_EQ(schedule, (std::vector<std::string>{"Job_1/Schedule_1/StartTime=", "Job_1/Schedule_1/StartDate=NULL",
                                                "Job_1/Schedule_1/EndDate=NULL", "Job_1/Schedule_1/Frequency_1",
                                                "Job_1/Schedule_1/Frequency_1/JobStart=AST"}));
  // Building a request is not read-only on the table: a job with no kind is marked as an on-date
  // job in the caller's own record, in line with the AST that was sent for it.
  EXPECT_TRUE(table.jobs[0].OnDateKind);
}

TEST(SchedulerRequest, an_empty_table_gives_an_empty_details_and_numbers_run_together) {
  JobTable table;
  std::u16string out;
  ASSERT_TRUE(BuildSchedulerRequest(out, table));
  EXPECT_TRUE(DetailsOf(out).empty());
  XmlDoc doc;
  ASSERT_TRUE(LoadXmlText(doc, out).parsed());
  // DetailsOf gives an empty vector for a missing element too, so the presence of details is
  // checked on its own.
  EXPECT_TRUE(doc.child("zlvp").child("request").child("details"));

  // Ten jobs of seven programs: the tenth job's first program is APP_101, the first's seventh APP_17.
  for (int i = 0; i < 10; ++i) {
    JobRecord job = OnDate();
    job.JobName = u"Job " + Utf8ToUtf16(std::to_string(i));
    for (int k = 0; k < 7; ++k) job.Actions[k] = Program(u"C:\\p" + Utf8ToUtf16(std::to_string(k)) + u".exe");
    job.ActionCount = 7;
    ASSERT_TRUE(AppendJob(table, job));
  }
  // Ten jobs fill the table; the eleventh is refused through the return value.
  EXPECT_FALSE(AppendJob(table, OnDate()));
  ASSERT_TRUE(BuildSchedulerRequest(out, table));
  const std::string text = Utf16ToUtf8(out);
  // Job and program numbers are joined without a separator. With at most seven programs to a job,
  // the last digit is the program and the digits before it are the job, so 101 reads as job 10,
  // program 1. The angle brackets in the search keep a longer name from matching.
  EXPECT_NE(text.find("<APP_101>"), std::string::npos);
  EXPECT_NE(text.find("<APP_17>"), std::string::npos);
  EXPECT_EQ(text.find("<APP_18>"), std::string::npos);
}

// A table at the editor's limits, texts full of characters that the XML
// escapes: longer than the console's old fixed buffer, still built whole and
// taken whole by the agent's reader.
TEST(SchedulerRequest, is_sized_by_its_content_and_the_agent_reads_it_whole) {
  JobTable table;
  for (int i = 0; i < 10; ++i) {
    JobRecord job = MonthlyMarch();
    job.JobName = u"J" + Utf8ToUtf16(std::to_string(i));
    // Each ampersand takes five characters once escaped as an entity, so 255 of them become 1,275
    // in one job and 12,750 over ten jobs. A buffer sized by the unescaped length would be too
    // small.
    job.JobDescription = std::u16string(255, u'&');
    job.SchemeName = std::u16string(49, u'<');
    for (int k = 0; k < 7; ++k)
      job.Actions[k] = Program(u"C:\\" + std::u16string(200, u'a') + Utf8ToUtf16(std::to_string(k)) + u".exe",
                               std::u16string(40, u'"'), 30, u"23:00:00");
    // The seven assignments overwrite the two programs that came with the fixture, and the count
    // has to rise from 2 to 7 or the later ones would not belong to the job.
    job.ActionCount = 7;
    ASSERT_TRUE(AppendJob(table, job));
  }
  std::u16string out;
  ASSERT_TRUE(BuildSchedulerRequest(out, table));
  // The lower bound keeps the test meaningful: if the sample data shrank, the size check would
  // fail instead of passing on a small request. The upper bound ties the largest table built here
  // to the limit on request text.
  EXPECT_GT(out.size(), 45'000u);
  EXPECT_LT(out.size(), kMaxRequestTextUnits);

  auto record = std::make_unique<SchedulerSettings>();
  std::u16string reply;
  ASSERT_EQ(XMLSchedulerParse(out, reply, *record, kModeRequest, testing_support::MakeRequest()), ReadOutcome::kRead);
  // The checks from here on look at the last job and its last program, index 9 and index 6,
  // because a text cut short on the way would lose its end first. They also compare unescaped
  // characters, so the escaping has to be undone exactly once.
  EXPECT_EQ(record->JobCount, 10);
  EXPECT_EQ(record->Description[9].view(), std::u16string(255, u'&'));
  EXPECT_EQ(record->RunTaskCount[9], 7);
  EXPECT_EQ(record->RunTaskTexts[9][6][kRunParameters].view(), std::u16string(40, u'"'));
}

// The agent's reader takes the request as the scheduler needs it, and its
// reply brings every job back as it went out.
TEST(SchedulerRequest, goes_through_the_agents_reader_and_writer_and_comes_back_the_same) {
  JobTable table;
  ASSERT_TRUE(AppendJob(table, WeeklyMonFri()));
  ASSERT_TRUE(AppendJob(table, MonthlyMarch()));
  ASSERT_TRUE(AppendJob(table, OnDate()));
  std::u16string request;
  ASSERT_TRUE(BuildSchedulerRequest(request, table));

  auto record = std::make_unique<SchedulerSettings>();
  std::u16string status;
  // The same envelope is handed to the reader and later to the writer.
  const ConsoleRequest envelope = testing_support::MakeRequest();
  ASSERT_EQ(XMLSchedulerParse(request, status, *record, kModeRequest, envelope), ReadOutcome::kRead);
  EXPECT_TRUE(IsSuccessReply(status));
  // What the agent's scheduler looks at.
  EXPECT_EQ(record->Frequency[0][0].view(), u"Weekly");
  // The frequency texts are stored by position, with JobStart at 0 and Sunday at 1, so index 2 is
  // Monday.
  EXPECT_EQ(record->Frequency[0][2].view(), u"Yes");
  // JobStart and the twelve months make 13.
  EXPECT_EQ(record->FrequencyCount[1], 13);
  EXPECT_EQ(record->StartDate[1].view(), u"05");
  EXPECT_EQ(record->EndDate[1].view(), u"20");
  EXPECT_EQ(record->PowerOffType[0].view(), u"Hibernate");
  EXPECT_EQ(record->idlefor[0].view(), u"15");
  EXPECT_EQ(record->appsensor[0].view(), u"Yes");
  EXPECT_EQ(record->RunTaskTexts[1][0][kRunRDelay].view(), u"120");
  EXPECT_EQ(record->PowerOn[2].view(), u"Yes");
  EXPECT_EQ(record->StartDate[2].view(), u"2026-12-24");

  std::u16string reply;
  ASSERT_TRUE(CreateSchedulerSettings(*record, kModeRequest, reply, envelope));
  JobTable back = ParseSchedulerSettings(reply);
  ASSERT_EQ(back.count, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Works on a copy, so that the table that was sent stays as it was. The first program of the
    // monthly job left with the label "2 Hours" and comes back with "120"; the minutes themselves
    // are equal on both sides.
    JobRecord expected = table.jobs[i];
    // The reply carries the repeat minutes as the label and no idle label.
    for (std::size_t k = 0; k < expected.ActionCount; ++k)
      expected.Actions[k].RepeatLabel =
          expected.Actions[k].Repeat ? Utf8ToUtf16(std::to_string(expected.Actions[k].RepeatMinutes)) : u"";
    // Compares whole records instead of chosen fields, so a value lost anywhere between the
    // builder, the agent's reader, its writer and the console's parser shows up here.
    EXPECT_EQ(back.jobs[i], expected);
  }
}

// ---------------------------------------------------------------------------
// The reply

std::u16string Reply(const std::string& details) {
  // Only the details vary between the tests; the status is Success each time.
  return Utf8ToUtf16("<?xml version='1.0'?><zlvp><response><MessageId>m</MessageId><status>Success</status><details>" +
                     details + "</details></response></zlvp>");
}

// The number n goes into both the element names and the job name, so several jobs can be joined
// into one reply. The dates are passed as whole elements because a monthly job carries day numbers
// where the others carry dates. EnabledFlag is written in lower case, which must still read as
// true.
std::string JobXml(int n, const std::string& frequency, const std::string& action,
                   const std::string& dates = "<StartDate>2026-05-01</StartDate><EndDate>2026-05-02</EndDate>") {
  const std::string s = std::to_string(n);
  return "<Job_" + s + "><Name>N" + s + "</Name><Description>D</Description><EnabledFlag>yes</EnabledFlag><Schedule_" +
         s + "><StartTime>10:00:00</StartTime>" + dates + "<Frequency_" + s + ">" + frequency + "</Frequency_" + s +
         "></Schedule_" + s + "><Action_" + s + ">" + action + "</Action_" + s + "></Job_" + s + ">";
}

TEST(SchedulerReply, the_number_of_frequency_children_decides_the_kind) {
  const std::string week = "<JobStart>Weekly</JobStart><Sun>YES</Sun><Mon>No</Mon><Tue>no</Tue><Wed>yes</Wed>"
                           "<Thu>No</Thu><Fri>No</Fri><Sat>Yes</Sat>";
  // The JobStart text is meaningless here on purpose: the thirteen children alone have to make the
  // job monthly. Eleven of the months share the name M, and December comes last, so that only
  // Months[11] is set.
  std::string month = "<JobStart>x</JobStart>";
  for (int m = 0; m < 12; ++m) month += m == 11 ? "<Dec>Yes</Dec>" : "<M>No</M>";
  // The four jobs have 1, 8, 13 and 2 frequency children. The first says Weekly and the last says
  // AST, and neither text is followed.
  const JobTable t = ParseSchedulerSettings(Reply(
      JobXml(1, "<JobStart>Weekly</JobStart>", "") + JobXml(2, week, "") +
      JobXml(3, month, "", "<StartDate>05</StartDate><EndDate>20</EndDate>") +
      JobXml(4, "<JobStart>AST</JobStart><Sun>Yes</Sun>", "")));
  ASSERT_EQ(t.count, 4u);
  // One child: on date, whatever JobStart says; the end date is dropped.
  EXPECT_TRUE(t.jobs[0].OnDateKind);
  EXPECT_FALSE(t.jobs[0].WeeklyKind);
  EXPECT_EQ(t.jobs[0].DateText, u"2026-05-01");
  EXPECT_TRUE(t.jobs[0].JobEnabled);
  EXPECT_TRUE(t.jobs[1].WeeklyKind);
  // YES, yes and Yes all count, on Sunday, Wednesday and Saturday, which are indexes 0, 3 and 6.
  EXPECT_EQ(t.jobs[1].Weekdays, (std::array<bool, 7>{true, false, false, true, false, false, true}));
  EXPECT_TRUE(t.jobs[2].MonthlyKind);
  EXPECT_EQ(t.jobs[2].MonthStartDay, u"05");
  EXPECT_EQ(t.jobs[2].MonthEndDay, u"20");
  EXPECT_TRUE(t.jobs[2].Months[11]);
  EXPECT_FALSE(t.jobs[2].Months[0]);
  // Two children: no kind; the next save sends it as AST with NULL dates.
  EXPECT_FALSE(t.jobs[3].OnDateKind || t.jobs[3].WeeklyKind || t.jobs[3].MonthlyKind);
  EXPECT_EQ(JobKindText(t.jobs[3]), u"");
}

TEST(SchedulerReply, actions_are_told_apart_by_name_and_repeats_of_no_number_are_none) {
  // The unknown element Other must be passed over without disturbing its neighbours. The sensor
  // element is spelled appsensor here, while the console's own request writes AppSensor. The three
  // programs cover a usable repeat, a zero and a text that is no number.
  const std::string action =
      "<PowerOn>No</PowerOn><ApplyScheme>Office</ApplyScheme><Other>x</Other>"
      "<PowerOff_1><type>Shutdown</type><idlefor>45</idlefor><appsensor>YES</appsensor></PowerOff_1>"
      "<RunTask_1><APP_11><Path>a.exe</Path><Parameters>-q</Parameters><RDelay>30</RDelay><REndTime>22:00:00</REndTime></APP_11>"
      "<APP_12><Path>b.bat</Path><Parameters/><RDelay>0</RDelay><REndTime/></APP_12>"
      "<APP_13><Path>c.bat</Path><Parameters/><RDelay>soon</RDelay><REndTime/></APP_13></RunTask_1>";
  const JobTable t = ParseSchedulerSettings(
      Reply(JobXml(1, "<JobStart>AST</JobStart>", action) + JobXml(2, "<JobStart>AST</JobStart>", "<PowerOff_2/>")));
  ASSERT_EQ(t.count, 2u);
  const JobRecord& job = t.jobs[0];
  EXPECT_TRUE(job.WakeUp);  // whatever the text
  EXPECT_TRUE(job.ApplySchemeFlag);
  EXPECT_EQ(job.SchemeName, u"Office");
  EXPECT_TRUE(job.PowerOffFlag);
  EXPECT_EQ(job.PowerOffType, u"Shutdown");
  EXPECT_EQ(job.IdleForMinutes, 45);
  EXPECT_TRUE(job.AppSensorFlag);
  ASSERT_EQ(job.ActionCount, 3u);
  // The fields are initialised in the order parameters, path, repeat flag, label, minutes, end
  // time, so the parameters come before the path. The label is the bare "30" from the reply, not
  // "30 Mins".
  EXPECT_EQ(job.Actions[0], (JobAction{u"-q", u"a.exe", true, u"30", 30, u"22:00:00"}));
  EXPECT_FALSE(job.Actions[1].Repeat);
  EXPECT_FALSE(job.Actions[2].Repeat);
  EXPECT_EQ(job.Actions[2].RepeatMinutes, 0);
  // A power-off element without children leaves the flag off.
  EXPECT_FALSE(t.jobs[1].PowerOffFlag);
}

TEST(SchedulerReply, counts_and_texts_are_bounded_by_the_table) {
  std::string jobs;
  // Two jobs more than the table holds; the surplus is dropped and the first ten are still
  // delivered.
  for (int n = 1; n <= 12; ++n) jobs += JobXml(n, "<JobStart>AST</JobStart>", "");
  JobTable t = ParseSchedulerSettings(Reply(jobs));
  EXPECT_EQ(t.count, 10u);

  std::string programs;
  // Nine programs, APP_11 to APP_19, of which seven fit.
  for (int k = 1; k <= 9; ++k) programs += "<APP_1" + std::to_string(k) + "><Path>p.exe</Path></APP_1" + std::to_string(k) + ">";
  const std::string longName(300, 'n');
  std::string job = JobXml(1, "<JobStart>AST</JobStart>",
                           "<RunTask_1>" + programs + "</RunTask_1><PowerOff_1><type>" + std::string(40, 't') +
                               "</type><idlefor>-5</idlefor></PowerOff_1>");
  // 15 is the length of "<Name>N1</Name>". If the helper stopped writing exactly that text, find
  // would return npos and replace would throw.
  job.replace(job.find("<Name>N1</Name>"), 15, "<Name>" + longName + "</Name>");
  t = ParseSchedulerSettings(Reply(job));
  ASSERT_EQ(t.count, 1u);
  EXPECT_EQ(t.jobs[0].ActionCount, 7u);
  EXPECT_EQ(t.jobs[0].JobName.size(), 99u);
  EXPECT_EQ(t.jobs[0].PowerOffType.size(), 14u);
  // A negative idle time is read as 0 and not kept.
  EXPECT_EQ(t.jobs[0].IdleForMinutes, 0);

  // Unreadable text and a valid reply without jobs both give a count of 0, so the count alone
  // cannot tell a failure from an empty list; IsSuccessReply makes that distinction.
  EXPECT_EQ(ParseSchedulerSettings(u"<not xml").count, 0u);
  EXPECT_EQ(ParseSchedulerSettings(Reply("")).count, 0u);
}

TEST(SchedulerReply, status_success_is_told_from_failure) {
  // Neither a message id nor a details element is needed for success; the status text decides.
  // Text that is no XML, and no text at all, count as failure.
  EXPECT_TRUE(IsSuccessReply(u"<zlvp><response><MessageId/><status>Success</status></response></zlvp>"));
  EXPECT_FALSE(IsSuccessReply(u"<zlvp><response><MessageId/><status>Failure</status><reason>x</reason></response></zlvp>"));
  EXPECT_FALSE(IsSuccessReply(u""));
  EXPECT_FALSE(IsSuccessReply(u"garbage"));
}

// ---------------------------------------------------------------------------
// Table operations

TEST(JobTableOps, remove_moves_later_jobs_up_and_bad_indexes_change_nothing) {
  JobTable table;
  for (const char16_t* name : {u"A", u"B", u"C"}) {
    JobRecord job = MonthlyMarch();
    job.JobName = name;
    ASSERT_TRUE(AppendJob(table, job));
  }
  // With three jobs the valid indexes are 0 to 2, so 3, the count itself, is the first one
  // refused.
  EXPECT_FALSE(RemoveJob(table, 3));
  EXPECT_FALSE(ReplaceJob(table, 3, OnDate()));
  ASSERT_TRUE(RemoveJob(table, 0));
  ASSERT_EQ(table.count, 2u);
  EXPECT_EQ(table.jobs[0].JobName, u"B");
  EXPECT_EQ(table.jobs[1].JobName, u"C");
  // The slot freed at the end is reset to a blank record, so nothing of the moved job stays behind
  // past the count.
  EXPECT_EQ(table.jobs[2], JobRecord{});

  // A replaced job keeps none of the old one's programs or flags.
  ASSERT_TRUE(ReplaceJob(table, 0, OnDate()));
  EXPECT_EQ(table.jobs[0], OnDate());

  // Turns a signed list position into a table index. Both -1 and a position equal to the count
  // give no index, so callers must check the optional before using it.
  EXPECT_EQ(MarkedIndex(-1, 2), std::nullopt);
  EXPECT_EQ(MarkedIndex(2, 2), std::nullopt);
  EXPECT_EQ(MarkedIndex(1, 2), 1u);
}

TEST(JobTableOps, copy_cuts_texts_to_their_fields_and_keeps_later_programs_of_the_destination) {
  JobRecord source = MonthlyMarch();
  source.JobName = std::u16string(150, u'x');
  source.Actions[0].ProgramPath = std::u16string(400, u'p');
  // Only the first program now belongs to the source, although its second entry is still filled.
  // After the copy the destination also has an entry beyond its ActionCount, so code reading a
  // record has to stop at the count. ReplaceJob, by contrast, leaves a record equal to the new
  // job.
  source.ActionCount = 1;
  JobRecord destination = MonthlyMarch();
  CopyJobRecord(source, destination);
  EXPECT_EQ(destination.JobName.size(), 99u);
  EXPECT_EQ(destination.Actions[0].ProgramPath.size(), 251u);
  EXPECT_EQ(destination.ActionCount, 1u);
  EXPECT_EQ(destination.Actions[1].ProgramPath, u"C:\\Tools\\report.exe");
}

// ---------------------------------------------------------------------------
// Lists and rows

TEST(JobLists, idle_and_repeat_labels_for_minutes_offered_and_not) {
  // The index is the list entry to select for a number of minutes, the label the text to show.
  // They are separate because a number that the list does not offer still has a label of its own.
  struct Case {
    std::int32_t minutes;
    std::u16string_view idle;
    std::size_t idleIndex;
    std::u16string_view repeat;
    std::size_t repeatIndex;
  };
  // An unlisted number selects the nearest lower entry: 25 idle minutes select index 6, the entry
  // for 20, yet are labelled "25 Mins". Below the first entry the index is 0, above the last it is
  // the last one. The lists differ, so 720 is "12 Hours" as a repeat but "720 Mins" as an idle
  // time, and negative minutes are shown as 0.
  const Case cases[] = {
      {2, u"2 Mins", 0, u"2 Mins", 0},        {5, u"5 Mins", 3, u"5 Mins", 0},
      {10, u"10 Mins", 4, u"10 Mins", 1},     {20, u"20 Mins", 6, u"20 Mins", 2},
      {30, u"30 Mins", 7, u"30 Mins", 3},     {45, u"45 Mins", 8, u"45 Mins", 3},
      {60, u"1 Hr", 9, u"1 Hour", 4},         {120, u"2 Hrs", 10, u"2 Hours", 5},
      {360, u"6 Hrs", 14, u"6 Hours", 9},     {720, u"720 Mins", 14, u"12 Hours", 15},
      {25, u"25 Mins", 6, u"25 Mins", 2},     {0, u"0 Mins", 0, u"0 Mins", 0},
      {99999, u"99999 Mins", 14, u"99999 Mins", 15}, {-7, u"0 Mins", 0, u"0 Mins", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(IdleLabelOfMinutes(c.minutes), c.idle);
    EXPECT_EQ(IdleIndexOfMinutes(c.minutes), c.idleIndex);
    EXPECT_EQ(RepeatLabelOfMinutes(c.minutes), c.repeat);
    EXPECT_EQ(RepeatIndexOfMinutes(c.minutes), c.repeatIndex);
  }
  EXPECT_EQ(IdleLabels().size(), 15u);
  // Going from index to minutes reverses the lookup only for offered values: 10 gives index 4 and
  // then 10 again, but 720 idle minutes give index 14 and come back as 360.
  EXPECT_EQ(IdleMinutesOfIndex(4), 10);
  EXPECT_EQ(IdleMinutesOfIndex(14), 360);
  EXPECT_EQ(RepeatLabels().size(), 16u);
  EXPECT_EQ(RepeatMinutesOfIndex(5), 120);
  EXPECT_EQ(RepeatMinutesOfIndex(15), 720);
}

TEST(JobLists, the_job_row_shows_the_seven_columns) {
  // Not const, because building the row also writes the idle label into the record, as checked
  // below.
  JobRecord weekly = WeeklyMonFri();
  JobListRow row = JobListRowOf(weekly);
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.cells, (std::array<std::u16string, 7>{u"Night off", u"Workday evenings", u"19:30:00", u"Weekly", u"0",
                                                       u"Hibernate", u"15 Mins"}));
  EXPECT_EQ(weekly.IdleLabel, u"15 Mins");

  JobRecord monthly = MonthlyMarch();
  // Without a power-off both of its columns show seven stars, and the fifth column is the number
  // of programs, here 2.
  row = JobListRowOf(monthly);
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.cells, (std::array<std::u16string, 7>{u"Backup", u"", u"02:15:00", u"Monthly", u"2", u"*******",
                                                       u"*******"}));
  JobRecord once = OnDate();
  EXPECT_EQ(JobListRowOf(once).cells[3], u"On Date(2026-12-24)");
  // A date shorter than ten characters is padded on the left: three characters get seven spaces.
  once.DateText = u"1-2";
  EXPECT_EQ(JobKindText(once), u"On Date(       1-2)");
}

TEST(JobLists, the_program_row_shows_stars_without_repetition) {
  // The program list uses four stars where the job list uses seven. Its columns are path, end time
  // and repeat label, which is not the order of the fields in the record.
  EXPECT_EQ(ProgramListRowOf(Program(u"C:\\a.exe")).cells,
            (std::array<std::u16string, 3>{u"C:\\a.exe", u"****", u"****"}));
  EXPECT_EQ(ProgramListRowOf(Program(u"C:\\a.exe", u"", 120, u"18:00:00")).cells,
            (std::array<std::u16string, 3>{u"C:\\a.exe", u"18:00:00", u"2 Hours"}));
}

TEST(JobLists, a_name_is_selected_exactly_first_and_by_its_beginning_only_as_a_fall_back) {
  // "Office Plus" stands before "Office" on purpose: a search that accepted beginnings at once
  // would stop at index 0 when asked for "office". Case is ignored, and an empty name selects
  // nothing although every name begins with it.
  const std::vector<std::u16string> names = {u"Office Plus", u"Office", u"Home"};
  EXPECT_EQ(SelectNameIndex(names, u"office"), 1u);
  EXPECT_EQ(SelectNameIndex(names, u"Office Plus"), 0u);
  EXPECT_EQ(SelectNameIndex(names, u"ho"), 2u);
  EXPECT_EQ(SelectNameIndex(names, u"Offi"), 0u);
  EXPECT_EQ(SelectNameIndex(names, u"Garden"), std::nullopt);
  EXPECT_EQ(SelectNameIndex(names, u""), std::nullopt);
  EXPECT_EQ(SelectNameIndex({}, u"Office"), std::nullopt);
}

TEST(JobLists, times_and_dates_read_back_only_when_whole) {
  EXPECT_EQ(ParseTimeOfDay(u"18:05:09"), (TimeOfDay{18, 5, 9}));
  // Blanks after the numbers and single digits are accepted, but all three parts must be there and
  // in range, so "12:30" and hour 24 are refused.
  EXPECT_EQ(ParseTimeOfDay(u"7 :5 :0"), (TimeOfDay{7, 5, 0}));
  EXPECT_EQ(ParseTimeOfDay(u"24:00:00"), std::nullopt);
  EXPECT_EQ(ParseTimeOfDay(u"12:30"), std::nullopt);
  EXPECT_EQ(ParseTimeOfDay(u""), std::nullopt);
  EXPECT_EQ(ParseDate(u"2026-03-05"), (CalendarDate{2026, 3, 5}));
  EXPECT_EQ(ParseDate(u"2026-13-05"), std::nullopt);
  // NULL is what a request carries in place of a date for a weekly job, so it has to read as no
  // date.
  EXPECT_EQ(ParseDate(u"NULL"), std::nullopt);
  EXPECT_EQ(FormatTimeOfDay({6, 0, 0}), u"06:00:00");
  EXPECT_EQ(FormatDate({2026, 3, 5}), u"2026-03-05");
  EXPECT_EQ(DayOfMonthText(5), u"05");
}

// ---------------------------------------------------------------------------
// Rules

TEST(JobRules, job_names) {
  // Letters, digits, blanks and underscores pass, but a blank may not stand first or last. A
  // hyphen is refused here though program paths allow it, and so is a letter outside ASCII such as
  // the a with diaeresis.
  const std::u16string_view invalid = u"Invalid Job Name";
  const struct {
    std::u16string_view name;
    std::optional<std::u16string_view> caption;
    std::u16string_view start;
  } cases[] = {
      {u"", u"No Job Name", u"Please enter a Job Name."},
      {u" Night", invalid, u"Job Name cannot begin"},
      {u"Night ", invalid, u"Job Name cannot end"},
      {u"Night-off", invalid, u"Job Name can contain only"},
      {u"Nacht\u00e4", invalid, u"Job Name can contain only"},
      {u"Night off_2", std::nullopt, u""},
      {u"x", std::nullopt, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    const auto refusal = CheckJobName(c.name);
    // Must be fatal: the lines below dereference the expected caption, which is empty for an
    // accepted name.
    ASSERT_EQ(refusal.has_value(), c.caption.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->caption, *c.caption);
      EXPECT_TRUE(refusal->text.starts_with(c.start)) << Utf16ToUtf8(refusal->text);
    }
  }
}

TEST(JobRules, a_duplicate_name_differs_only_in_case_and_the_edited_job_is_not_its_own_duplicate) {
  JobTable table;
  ASSERT_TRUE(AppendJob(table, WeeklyMonFri()));  // "Night off"
  ASSERT_TRUE(AppendJob(table, OnDate()));        // "Once"
  const auto refusal = CheckDuplicateJobName(table, u"NIGHT OFF");
  ASSERT_TRUE(refusal);
  // The message quotes the name as it was typed, "NIGHT OFF", not as the table stores it.
  EXPECT_EQ(refusal->text,
            u"Job with name ' NIGHT OFF ' already exists in the job list, please enter different name to this job");
  EXPECT_EQ(refusal->caption, u"Job with name already in the list ");
  // The last argument is the index of the job being edited, which is left out of the search. Index
  // 0 is "Night off" itself, so it passes; with index 1 the same name still collides with job 0.
  EXPECT_FALSE(CheckDuplicateJobName(table, u"Night off", 0u));
  EXPECT_TRUE(CheckDuplicateJobName(table, u"Night off", 1u));
  EXPECT_FALSE(CheckDuplicateJobName(table, u"Other"));
}

TEST(JobRules, program_paths) {
  // The extension is compared without regard to case, so ".BAT" passes. "exe" alone is shorter
  // than the four characters of ".exe", so the check of the ending has to cope with such short
  // texts. Forward slashes are refused along with the ampersand.
  const struct {
    std::u16string_view path;
    std::u16string_view caption;  // empty: accepted
    std::u16string_view start;
  } cases[] = {
      {u"C:\\Tools\\run.BAT", u"", u""},
      {u"C:\\Program Files (x86)\\My-App_2\\a+b.exe", u"", u""},
      {u"", u"No File Path", u"File Path input field is empty."},
      {u" C:\\a.exe", u"Invalid File Path", u".exe/.bat File Path cannot begin"},
      {u"C:\\a.exe ", u"Invalid File Path", u".exe/.bat File Path cannot end"},
      {u"C:\\a&b.exe", u"Invalid File Path", u".exe/.bat File Path can contain only"},
      {u"C:/a.exe", u"Invalid File Path", u".exe/.bat File Path can contain only"},
      {u"C:\\run.cmd", u"Invalid File Path", u".exe/.bat File Path should end with"},
      {u"exe", u"Invalid File Path", u".exe/.bat File Path should end with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    const auto refusal = CheckProgramPath(c.path);
    ASSERT_EQ(refusal.has_value(), !c.caption.empty());
    if (refusal) {
      EXPECT_EQ(refusal->caption, c.caption);
      EXPECT_TRUE(refusal->text.starts_with(c.start)) << Utf16ToUtf8(refusal->text);
    }
  }
  // No value means that every character is in the set; otherwise the result is the zero-based
  // position of the one outside it, here 2 for the x.
  EXPECT_EQ(HasCharOutsideSet(u"abc", u"abc"), std::nullopt);
  EXPECT_EQ(HasCharOutsideSet(u"abxc", u"abc"), 2u);
}

TEST(StagedProgramList, seven_programs_at_most_no_path_twice_and_bad_indexes_change_nothing) {
  StagedPrograms staged;
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(AddStagedProgram(staged, Program(u"C:\\p" + Utf8ToUtf16(std::to_string(k)) + u".exe")),
              StageResult::kAdded);
  // Paths are compared without regard to case, so this one matches p3.exe, and the count stays at
  // 6.
  EXPECT_EQ(AddStagedProgram(staged, Program(u"c:\\P3.EXE")), StageResult::kDuplicatePath);
  EXPECT_EQ(staged.count, 6u);
  // The seventh program is stored, and the result says that the list is now full. Callers must
  // treat both kAdded and kAddedLimitReached as success; only the next attempt gives kFull and
  // stores nothing.
  EXPECT_EQ(AddStagedProgram(staged, Program(u"C:\\last.bat")), StageResult::kAddedLimitReached);
  EXPECT_EQ(AddStagedProgram(staged, Program(u"C:\\more.bat")), StageResult::kFull);
  EXPECT_EQ(staged.count, 7u);

  // Update may give a program another's path.
  EXPECT_TRUE(UpdateStagedProgram(staged, 0, Program(u"C:\\p1.exe")));
  EXPECT_FALSE(UpdateStagedProgram(staged, 7, Program(u"C:\\x.exe")));

  EXPECT_FALSE(DeleteStagedProgram(staged, 7));
  EXPECT_EQ(staged.count, 7u);
  // Entries 0 and 1 both hold p1.exe after the update, so the deletion goes by index, not by path.
  // Later entries move up one place: p2.exe goes to 1, last.bat from 6 to 5, and the freed slot 6
  // is blanked.
  ASSERT_TRUE(DeleteStagedProgram(staged, 1));
  ASSERT_EQ(staged.count, 6u);
  EXPECT_EQ(staged.entries[1].ProgramPath, u"C:\\p2.exe");
  EXPECT_EQ(staged.entries[5].ProgramPath, u"C:\\last.bat");
  EXPECT_EQ(staged.entries[6], JobAction{});
  // The deletion made room for exactly one program, so this add reaches the limit again.
  EXPECT_EQ(AddStagedProgram(staged, Program(u"C:\\more.bat")), StageResult::kAddedLimitReached);

  EXPECT_EQ(DuplicateProgramRefusal(u"C:\\a.exe").text,
            u"Application ' C:\\a.exe ' already exists in this schedule, please enter different .exe\\.bat path.");
  EXPECT_EQ(ProgramLimitNotice().caption, u"Max Task limit reached.");
}

}  // namespace
}  // namespace zlv::console
