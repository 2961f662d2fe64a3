/*
 * Checks how an application policy moves between its record, its own XML file under conf/policies
 * and the details of requests and replies. CreateAppsettings writes either form, and xmlappparse
 * reads either one: in file mode the scheme record names the policy, in request mode the XML comes
 * from the text passed in. The first child gives the policy name and the number of further
 * children gives the application count. AppNo_n fills Apps[n-1], and its fields are taken by
 * position. Names that would lead out of the folder, or to the list file in it, are refused.
 */
#include "agent/settings/policy_files.h"

#include <gtest/gtest.h>
#include <memory>

#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::TestMachine;

// Returns the record on the heap, as these tests do with policy records throughout: one rule alone
// holds eleven text fields 256 characters wide.
std::unique_ptr<Appctrlsettings> OfficeApps() {
  auto p = std::make_unique<Appctrlsettings>();
  p->PolicyName = u"Office apps";
  p->AppCount = 2;
  // The texts stand in the order of the fields array below. The lower-case "yes" among the
  // capitals lets the golden file show that the spelling is kept as entered.
  const std::u16string_view first[] = {u"winword.exe", u"Enabled", u"NO", u"NO",  u"yes", u"NO",
                                       u"NO",          u"NO",      u"NO", u"NO", u"Word processor"};
  // The empty description at the end takes an empty element through the round trip.
  const std::u16string_view second[] = {u"vlc.exe", u"Disabled", u"YES", u"NO", u"NO", u"YES",
                                        u"NO",      u"NO",       u"YES", u"NO", u""};
  AppRule* rules[] = {&p->Apps[0], &p->Apps[1]};
  const std::u16string_view* texts[] = {first, second};
  for (int a = 0; a < 2; ++a) {
    AppRule& r = *rules[a];
    // This order must match the texts above, and the bound of 11 below must match both lists.
    platform::WideField<256>* fields[] = {&r.Application_Name, &r.Rule_Status, &r.Dim_Monitor, &r.TO_Monitor,
                                          &r.Lock_Screen,      &r.TO_Harddisk, &r.Logoff,      &r.Standby,
                                          &r.Hibernate,        &r.Shutdown,    &r.Description};
    for (int i = 0; i < 11; ++i) *fields[i] = texts[a][i];
  }
  return p;
}

// Compares the rules below AppCount only, so leftovers in later slots and the AppRunning values do
// not count.
void ExpectSamePolicy(const Appctrlsettings& a, const Appctrlsettings& b) {
  EXPECT_EQ(a.PolicyName, b.PolicyName);
  // A failed ASSERT leaves this helper but not the test that called it. It keeps the loop from
  // running with counts that differ.
  ASSERT_EQ(a.AppCount, b.AppCount);
  for (std::size_t i = 0; i < static_cast<std::size_t>(a.AppCount); ++i) {
    const AppRule& x = a.Apps[i];
    const AppRule& y = b.Apps[i];
    EXPECT_EQ(x.Application_Name, y.Application_Name);
    EXPECT_EQ(x.Rule_Status, y.Rule_Status);
    EXPECT_EQ(x.Dim_Monitor, y.Dim_Monitor);
    EXPECT_EQ(x.TO_Monitor, y.TO_Monitor);
    EXPECT_EQ(x.Lock_Screen, y.Lock_Screen);
    EXPECT_EQ(x.TO_Harddisk, y.TO_Harddisk);
    EXPECT_EQ(x.Logoff, y.Logoff);
    EXPECT_EQ(x.Standby, y.Standby);
    EXPECT_EQ(x.Hibernate, y.Hibernate);
    EXPECT_EQ(x.Shutdown, y.Shutdown);
    EXPECT_EQ(x.Description, y.Description);
  }
}

// In file mode xmlappparse learns from Appsensorname which policy file to read, so this is the
// only field the tests have to set.
Powersettings SchemeNaming(std::u16string_view policy) {
  Powersettings s;
  s.Appsensorname = policy;
  return s;
}

TEST(PolicyFiles, file_golden_and_round_trip_of_every_field) {
  TestMachine machine;
  const auto policy = OfficeApps();
  std::u16string unused;
  ASSERT_TRUE(CreateAppsettings(*policy, kModeFile, unused, MakeRequest()));
  EXPECT_EQ(machine.ReadInstallFile("conf/policies/Office apps.xml"),
            testing_support::ReadFileBytes(testing_support::FixturePath("settings/Office apps.xml")));

  auto back = std::make_unique<Appctrlsettings>();
  back->AppRunning[0] = 1;  // the process scan's, left alone
  std::u16string reply;
  // The scheme spells the name in capitals while the file is called Office apps.xml, and the read
  // must still find it.
  EXPECT_EQ(xmlappparse(u"", reply, *back, kModeFile, SchemeNaming(u"OFFICE APPS"), MakeRequest()), ReadOutcome::kRead);
  ExpectSamePolicy(*back, *policy);
  EXPECT_EQ(back->AppRunning[0], 1);
  EXPECT_EQ(ReadReply(reply).status, "Success");
}

TEST(PolicyFiles, reply_details_read_back_as_a_request) {
  const auto policy = OfficeApps();
  std::u16string reply;
  ASSERT_TRUE(CreateAppsettings(*policy, kModeRequest, reply, MakeRequest()));
  const auto view = ReadReply(reply);
  // One element for the policy name and one for each of the two applications.
  ASSERT_EQ(view.details.size(), 3u);
  EXPECT_EQ(view.details[0], (std::pair<std::string, std::string>{"PolicyName", "Office apps"}));
  EXPECT_EQ(view.details[2].first, "AppNo_2");
  auto back = std::make_unique<Appctrlsettings>();
  std::u16string status;
  // The reply is passed in unchanged as the request. An empty scheme record will do, because
  // request mode takes the policy from the text.
  EXPECT_EQ(xmlappparse(reply, status, *back, kModeRequest, Powersettings{}, MakeRequest()), ReadOutcome::kRead);
  ExpectSamePolicy(*back, *policy);
}

TEST(PolicyFiles, the_policy_none_in_any_case_reads_the_empty_policy) {
  TestMachine machine;
  machine.WriteInstallFile("conf/policies/(None).xml", "<Appctrlsettings><PolicyName>(None)</PolicyName></Appctrlsettings>");
  // With or without parentheses and in any of these cases, the name leads to the file (None).xml.
  // Its single child is the policy name, which leaves an application count of 0.
  for (std::u16string_view name : {u"none", u"NONE", u"None", u"(None)"}) {
    auto p = std::make_unique<Appctrlsettings>();
    std::u16string reply;
    EXPECT_EQ(xmlappparse(u"", reply, *p, kModeFile, SchemeNaming(name), MakeRequest()), ReadOutcome::kRead);
    EXPECT_EQ(p->PolicyName.view(), u"(None)");
    EXPECT_EQ(p->AppCount, 0);
  }
}

TEST(PolicyFiles, shapes_of_policy_documents) {
  struct Case {
    const char* name;
    std::string body;
    // Counts the children after the first one, whatever they are called: AppNo_1 and Other give 2,
    // although only Apps[0] is filled.
    std::int32_t count;
    // A text that a case leaves out is expected to be empty, so each row also checks that nothing
    // strayed into the other slots.
    std::u16string_view policy, app0, app0description, app1;
  };
  const Case cases[] = {
      {.name = "applications are found by number, not by place",
       .body = "<PolicyName>P</PolicyName><AppNo_2><a>second.exe</a></AppNo_2><AppNo_1><a>first.exe</a></AppNo_1>",
       .count = 2, .policy = u"P", .app0 = u"first.exe", .app1 = u"second.exe"},
      {.name = "an extra element counts as an application that stays empty",
       .body = "<PolicyName>P</PolicyName><AppNo_1><a>one.exe</a></AppNo_1><Other>x</Other>",
       .count = 2, .policy = u"P", .app0 = u"one.exe"},
      {.name = "the first child is the name whatever it is called",
       .body = "<Title>Named</Title>", .count = 0, .policy = u"Named"},
      {.name = "fields past the eleventh are ignored",
       .body = "<PolicyName>P</PolicyName><AppNo_1><a>a.exe</a><b/><c/><d/><e/><f/><g/><h/><i/><j/><k>desc</k>"
               "<l>twelfth</l></AppNo_1>",
       .count = 1, .policy = u"P", .app0 = u"a.exe", .app0description = u"desc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    // The file is always P.xml, while the name inside may differ: the third case reads P.xml and
    // ends up with the policy name Named.
    machine.WriteInstallFile("conf/policies/P.xml", "<Appctrlsettings>" + c.body + "</Appctrlsettings>");
    auto p = std::make_unique<Appctrlsettings>();
    std::u16string reply;
    EXPECT_EQ(xmlappparse(u"", reply, *p, kModeFile, SchemeNaming(u"P"), MakeRequest()), ReadOutcome::kRead);
    EXPECT_EQ(p->AppCount, c.count);
    EXPECT_EQ(p->PolicyName.view(), c.policy);
    EXPECT_EQ(p->Apps[0].Application_Name.view(), c.app0);
    EXPECT_EQ(p->Apps[0].Description.view(), c.app0description);
    // Checked even where the count is 1 or 0, since a slot beyond the count must be untouched in a
    // fresh record.
    EXPECT_EQ(p->Apps[1].Application_Name.view(), c.app1);
  }
}

TEST(PolicyFiles, five_fields_of_an_application_leave_the_other_six) {
  auto p = OfficeApps();
  const std::u16string request = testing_support::RequestXml(
      "SetPolicySettings",
      "<details><PolicyName>Q</PolicyName><AppNo_1><a>x.exe</a><b>Enabled</b><c>NO</c><d>NO</d><e>NO</e>"
      "</AppNo_1></details>");
  std::u16string reply;
  // The request has one application with five fields, so the count falls from 2 to 1 and the
  // fields from Application_Name to Lock_Screen are replaced.
  EXPECT_EQ(xmlappparse(request, reply, *p, kModeRequest, Powersettings{}, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(p->AppCount, 1);
  // This field held "yes" before, so the fifth child did reach it.
  EXPECT_EQ(p->Apps[0].Lock_Screen.view(), u"NO");
  EXPECT_EQ(p->Apps[0].TO_Harddisk.view(), u"NO");  // kept from before
  // The slot is not cleared first: x.exe now carries the description that belonged to winword.exe.
  // A request has to send all eleven fields to replace an application completely.
  EXPECT_EQ(p->Apps[0].Description.view(), u"Word processor");
}

TEST(PolicyFiles, details_without_children_answer_success_and_change_nothing) {
  auto p = OfficeApps();
  // Details without children and a request without details are treated alike. The record is shared
  // by both passes, so neither may change it.
  for (const char* body : {"<details/>", ""}) {
    std::u16string reply;
    EXPECT_EQ(xmlappparse(testing_support::RequestXml("SetPolicySettings", body), reply, *p, kModeRequest,
                          Powersettings{}, MakeRequest()),
              ReadOutcome::kRead);
    EXPECT_EQ(ReadReply(reply).status, "Success");
    EXPECT_EQ(p->PolicyName.view(), u"Office apps");
    EXPECT_EQ(p->AppCount, 2);
  }
}

TEST(PolicyFiles, more_than_sixty_applications_are_kept_within_the_record) {
  std::string body = "<details><PolicyName>Big</PolicyName>";
  // The numbers run five past the sixty applications that are kept.
  for (int n = 1; n <= 65; ++n) body += "<AppNo_" + std::to_string(n) + "><a>p" + std::to_string(n) + ".exe</a></AppNo_" + std::to_string(n) + ">";
  body += "</details>";
  auto p = std::make_unique<Appctrlsettings>();
  std::u16string reply;
  EXPECT_EQ(xmlappparse(testing_support::RequestXml("SetPolicySettings", body), reply, *p, kModeRequest,
                        Powersettings{}, MakeRequest()),
            ReadOutcome::kRead);
  EXPECT_EQ(p->AppCount, 60);
  // The last slot must hold number 60; applications 61 to 65 are dropped and do not overwrite it.
  EXPECT_EQ(p->Apps[59].Application_Name.view(), u"p60.exe");
}

TEST(PolicyFiles, missing_file_and_refused_names_are_a_mismatch) {
  TestMachine machine;
  // A well-formed policy is planted where the name "..\hconfig" would lead. If that name were
  // followed, the read would succeed and the record would be called Escaped.
  machine.WriteInstallFile("conf/hconfig.xml", "<Appctrlsettings><PolicyName>Escaped</PolicyName></Appctrlsettings>");
  // In turn: a policy without a file, a path out of the folder, an empty name, and the base name
  // of the policy list, which is no policy.
  for (std::u16string_view name : {u"Nothing", u"..\\hconfig", u"", u"ASPolicies"}) {
    CapturingLog log;
    auto p = std::make_unique<Appctrlsettings>();
    std::u16string reply;
    EXPECT_EQ(xmlappparse(u"", reply, *p, kModeFile, SchemeNaming(name), MakeRequest()), ReadOutcome::kNotParsed);
    // A refused name is logged and answered just like a missing file, so the caller sees a single
    // kind of failure.
    EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load PolicyXml"));
    EXPECT_EQ(ReadReply(reply).reason, "Query Message Mismatch");
    EXPECT_TRUE(p->PolicyName.empty());
  }
}

TEST(PolicyFiles, writer_refuses_a_name_outside_the_folder) {
  TestMachine machine;
  auto p = OfficeApps();
  // Two steps up from conf/policies is the install folder itself, which is where the last check
  // looks for evil.xml.
  p->PolicyName = u"..\\..\\evil";
  std::u16string unused;
  EXPECT_FALSE(CreateAppsettings(*p, kModeFile, unused, MakeRequest()));
  EXPECT_FALSE(std::filesystem::exists(machine.install() / "evil.xml"));
}

}  // namespace
