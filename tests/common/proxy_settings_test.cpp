/*
 * Checks the proxy settings on their way to conf/ProxyConfig.xml, into a reply, and back from the
 * file or a request. The password runs through all of it: CreateProxyXml leaves its text out of
 * both outputs, while xmlparseCred fills the fields by position and touches only those for which a
 * child is present. As with the mode arguments used here, kModeFile needs a TestMachine and
 * kModeRequest works on strings alone.
 */
#include "common/proxy_settings.h"

#include <gtest/gtest.h>

#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// The password is filled in on purpose: the tests could not show that it is left out if there were
// none to leave out.
ProxySettings Sample() {
  ProxySettings p;
  p.UseProxy = u"YES";
  p.ProxyServer = u"proxy.corp.example";
  p.ProxyPort = u"3128";
  p.UseAuthentication = u"Yes";
  p.UserName = u"CORP\\jdoe";
  p.Password = u"s3cret!pw";
  p.SavePassword = u"Yes";
  return p;
}

TEST(ProxySettingsFile, golden_file_without_the_password_and_round_trip) {
  TestMachine machine;
  std::u16string unused;
  ASSERT_TRUE(CreateProxyXml(unused, Sample(), kModeFile, MakeRequest()));
  EXPECT_EQ(machine.ReadInstallFile("conf/ProxyConfig.xml"), ReadFileBytes(FixturePath("settings/ProxyConfig.xml")));

  ProxySettings back;
  // A value that must disappear: with an empty field to start from, the check on Password below
  // would pass even if the file had not touched it.
  back.Password = u"held";
  std::u16string reply;
  ASSERT_EQ(xmlparseCred(u"", back, kModeFile, reply, MakeRequest()), ReadOutcome::kRead);
  const ProxySettings want = Sample();
  EXPECT_EQ(back.UseProxy, want.UseProxy);
  EXPECT_EQ(back.ProxyServer, want.ProxyServer);
  EXPECT_EQ(back.ProxyPort, want.ProxyPort);
  EXPECT_EQ(back.UseAuthentication, want.UseAuthentication);
  EXPECT_EQ(back.UserName, want.UserName);
  EXPECT_EQ(back.SavePassword, want.SavePassword);
  // The file's empty Password replaces the field: the file never has one to give.
  EXPECT_TRUE(back.Password.empty());
  EXPECT_EQ(ReadReply(reply).status, "Success");
}

TEST(ProxySettingsFile, reply_carries_seven_children_and_an_empty_password) {
  std::u16string reply;
  ASSERT_TRUE(CreateProxyXml(reply, Sample(), kModeRequest, MakeRequest(u"agent-7")));
  // Searches the raw reply, not only the Password element, so the text would be found wherever it
  // had slipped in.
  EXPECT_EQ(reply.find(u"s3cret"), std::u16string::npos);
  const auto view = ReadReply(reply);
  EXPECT_EQ(view.response, (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
  // An ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(view.details.size(), 7u);
  EXPECT_EQ(view.details[1], (std::pair<std::string, std::string>{"ProxyServer", "proxy.corp.example"}));
  EXPECT_EQ(view.details[5], (std::pair<std::string, std::string>{"Password", ""}));
  EXPECT_EQ(view.details[6].second, "Yes");
}

TEST(ProxySettingsFile, request_fills_by_position_and_cuts_long_texts) {
  const std::string longServer(300, 's');
  ProxySettings p = Sample();
  std::u16string reply;
  // The names a to e mean nothing to the reader; only the order counts, so the 300 letters of b go
  // to ProxyServer and are cut to 255.
  const auto request = RequestXml("ApplyProxySettings", testing_support::Details({{"a", "NO"}, {"b", longServer},
                                                                                 {"c", "8080"}, {"d", "No"},
                                                                                 {"e", "bob"}}));
  ASSERT_EQ(xmlparseCred(request, p, kModeRequest, reply, MakeRequest()), ReadOutcome::kRead);
  EXPECT_EQ(p.UseProxy.view(), u"NO");
  EXPECT_EQ(p.ProxyServer.size(), 255u);
  EXPECT_EQ(p.UserName.view(), u"bob");
  // Five children: the password and its switch keep their values.
  EXPECT_EQ(p.Password.view(), u"s3cret!pw");
  // Password and its switch are the sixth and seventh children, past the end of this request.
  EXPECT_EQ(p.SavePassword.view(), u"Yes");
}

TEST(ProxySettingsFile, unreadable_text_or_missing_file_answers_mismatch_and_changes_nothing) {
  // A fresh install folder in which no ProxyConfig.xml has been written, which is what the
  // file-mode read below relies on.
  TestMachine machine;
  testing_support::CapturingLog log;
  ProxySettings p = Sample();
  std::u16string reply;
  // The elements are left open, so the text does not parse as XML, although a first value could be
  // made out.
  EXPECT_EQ(xmlparseCred(u"<details><a>NO", p, kModeRequest, reply, MakeRequest()), ReadOutcome::kNotParsed);
  EXPECT_EQ(ReadReply(reply).reason, "Query Message Mismatch");
  EXPECT_EQ(xmlparseCred(u"", p, kModeFile, reply, MakeRequest()), ReadOutcome::kNotParsed);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load ProxyXml"));
  // Compared after both failed reads, so neither the "NO" in the broken text nor the missing file
  // may have altered a field.
  EXPECT_EQ(p.ProxyServer, Sample().ProxyServer);
  EXPECT_EQ(p.Password, Sample().Password);
}

}  // namespace
