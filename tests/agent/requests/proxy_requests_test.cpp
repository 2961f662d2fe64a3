/*
 * Checks how the proxy settings handlers and the agent's start-up share one password between three
 * places: the live record in memory, the "var12" registry value and conf/ProxyConfig.xml. A test
 * sends an apply request built by ApplyXml or writes the file itself, then compares the three
 * places. Restart empties the memory and loads again, so what is held afterwards can only have
 * come from the file or the registry. The product key has to exist before a password can be
 * stored, and the live record is shared by the tests, so the fixture prepares both for each test.
 */
#include "agent/requests/proxy_requests.h"

#include <gtest/gtest.h>

#include "agent/base/agent_identity.h"
#include "common/install_path.h"
#include "platform/registry.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::Details;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// Some tests search for parts of this value as literals ("Tr0ub", "Tr0ub4dor"). Change them
// together, or those searches would find nothing whatever the agent wrote.
constexpr std::string_view kPassword = "Tr0ub4dor&3";

std::u16string ApplyXml(std::string_view password, std::string_view save) {
  // The console escapes its texts; the password holds an ampersand.
  std::string escaped(password);
  // Only the first ampersand is escaped, so a password passed here may hold one at most, and no
  // "<". For kPassword the request carries "Tr0ub4dor&amp;3".
  if (const auto amp = escaped.find('&'); amp != std::string::npos) escaped.replace(amp, 1, "&amp;");
  return RequestXml("ApplyProxySettings", Details({{"UseProxy", "YES"}, {"ProxyServer", "proxy.corp.example"},
                                                   {"ProxyPort", "3128"}, {"UseAuthentication", "Yes"},
                                                   {"UserName", "jdoe"}, {"Password", escaped},
                                                   {"SavePassword", std::string(save)}}));
}

class ProxyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegKey key;
    // A fatal failure here makes gtest skip the test body, so no test runs without the key.
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    LiveProxySettings().Clear();
  }
  void TearDown() override { LiveProxySettings().Clear(); }

  // The results of the open and the query are not looked at: a missing key or value shows as an
  // empty vector, which the tests read as nothing stored.
  std::vector<std::uint8_t> Var12() const {
    platform::RegKey key;
    platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kRead, key);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    platform::RegQueryValue(key, "var12", type, data);
    return data;
  }
  // A restart of the agent: the live record is gone and the start-up reads it again.
  void Restart() {
    // Without this a password left in memory could pass for one that was loaded.
    LiveProxySettings().Clear();
    LoadProxySettings();
  }
  std::u16string Held() const { return LiveProxySettings().Copy()->Password.str(); }

  TestMachine machine_;
};

TEST_F(ProxyRequests, a_saved_password_survives_a_restart_sealed_in_var12_only) {
  const auto reply = HandleApplyProxySettings(MakeRequest(), ApplyXml(kPassword, "yes"));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(Held(), platform::Utf8ToUtf16(kPassword));
  const auto sealed = Var12();
  ASSERT_FALSE(sealed.empty());
  const std::string sealedBytes(sealed.begin(), sealed.end());
  EXPECT_EQ(sealedBytes.find("Tr0ub"), std::string::npos);
  // The same check for UTF-16 text, where each of these letters is followed by a zero byte. The
  // length 4 is needed because a string made from the bare literal would end at the first zero.
  EXPECT_EQ(sealedBytes.find(std::string("T\0r\0", 4)), std::string::npos);
  EXPECT_NE(machine_.ReadInstallFile("conf/ProxyConfig.xml").find("<Password/>"), std::string::npos);

  Restart();
  EXPECT_EQ(Held(), platform::Utf8ToUtf16(kPassword));
  const auto record = LiveProxySettings().Copy();
  EXPECT_EQ(record->ProxyServer.view(), u"proxy.corp.example");
  EXPECT_EQ(record->UserName.view(), u"jdoe");
  // Restored, not stored again: the file still has no password.
  EXPECT_NE(machine_.ReadInstallFile("conf/ProxyConfig.xml").find("<Password/>"), std::string::npos);
}

TEST_F(ProxyRequests, a_password_not_saved_lives_until_the_agent_stops) {
  // Stores a password first, so that the empty "var12" further down shows a removal and not merely
  // that nothing was written.
  HandleApplyProxySettings(MakeRequest(), ApplyXml(kPassword, "YES"));
  ASSERT_FALSE(Var12().empty());
  const auto reply = HandleApplyProxySettings(MakeRequest(), ApplyXml("other-pass", "No"));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(Held(), u"other-pass");
  // Choosing not to keep it drops what was kept before.
  EXPECT_TRUE(Var12().empty());
  Restart();
  EXPECT_EQ(Held(), u"");
}

TEST_F(ProxyRequests, an_empty_password_with_save_keeps_the_one_the_agent_holds) {
  HandleApplyProxySettings(MakeRequest(), ApplyXml(kPassword, "YES"));
  const auto sealed = Var12();
  // The console sends no password when the user changed only the port.
  const auto reply = HandleApplyProxySettings(MakeRequest(), ApplyXml("", "Yes"));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(Held(), platform::Utf8ToUtf16(kPassword));
  // The memory alone would not show that the empty password left "var12" intact; only a fresh
  // start does.
  Restart();
  EXPECT_EQ(Held(), platform::Utf8ToUtf16(kPassword));
  EXPECT_FALSE(sealed.empty());
}

// Each row sets up "var12" and the file, starts the agent twice and checks after each start. In
// "seal" the file holds s3cret with Yes: the first start moves it to "var12" and blanks the file,
// and the second gets it from there. In "not_saved" the file is blanked too but nothing is stored,
// so the second start holds an empty password. In "not_saved_empty" the stored password is neither
// used nor deleted.
TEST_F(ProxyRequests, the_start_moves_the_password_between_the_file_and_var12) {
  struct Case {
    const char* name;
    const char* save;        // SavePassword in the file
    const char* inFile;      // Password in the file
    const char16_t* stored;  // sealed in "var12" before the start; nullptr: nothing
    std::u16string held;     // the password in memory after the start
    const char16_t* after;   // what "var12" gives back after the start; nullptr: nothing
    std::u16string next;     // the password in memory after one more start
  };
  const std::vector<Case> cases = {
      {.name = "restore", .save = "YES", .inFile = "", .stored = u"from-store", .held = u"from-store",
       .after = u"from-store", .next = u"from-store"},
      {.name = "restore_any_case", .save = "yes", .inFile = "", .stored = u"from-store", .held = u"from-store",
       .after = u"from-store", .next = u"from-store"},
      {.name = "nothing_stored", .save = "YES", .inFile = "", .stored = nullptr, .held = u"", .after = nullptr,
       .next = u""},
      {.name = "not_saved_empty", .save = "", .inFile = "", .stored = u"from-store", .held = u"",
       .after = u"from-store", .next = u""},
      {.name = "seal", .save = "Yes", .inFile = "s3cret", .stored = nullptr, .held = u"s3cret", .after = u"s3cret",
       .next = u"s3cret"},
      // Also a one-character password is sealed and taken out of the file.
      {.name = "one_character", .save = "YES", .inFile = "x", .stored = nullptr, .held = u"x", .after = u"x",
       .next = u"x"},
      {.name = "not_saved", .save = "NO", .inFile = "s3cret", .stored = nullptr, .held = u"s3cret", .after = nullptr,
       .next = u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RegKey key;
    platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
    // The rows share one machine, so what the row before left in "var12" must go first.
    platform::RegDeleteValue(key, "var12");
    if (c.stored != nullptr) EncryptCredString(c.stored, u"YES");
    // The element names are deliberately not the real ones: the fields are taken by their place,
    // so the second element must arrive as ProxyServer. A file that the agent writes again has the
    // real names, such as Password.
    const std::string file = std::string("<ProxySettings><a>YES</a><b>p.example</b><c>80</c><d>Yes</d><e>u</e><f>") +
                             c.inFile + "</f><g>" + c.save + "</g></ProxySettings>";
    machine_.WriteInstallFile("conf/ProxyConfig.xml", file);

    Restart();
    EXPECT_EQ(Held(), c.held);
    platform::WideField<512> sealed;
    // Despite its name, the field receives the opened text. It is compared only when the call
    // reports that something was stored.
    ASSERT_EQ(RestoreCredString(sealed), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(sealed.str(), c.after);
    }
    const std::string written = machine_.ReadInstallFile("conf/ProxyConfig.xml");
    if (*c.inFile == '\0') {
      EXPECT_EQ(written, file) << "a file without a password is not written again";
    } else {
      EXPECT_NE(written.find("<Password/>"), std::string::npos);
      // Searched with its tag, because the bare "x" of "one_character" also occurs in "p.example".
      EXPECT_EQ(written.find(std::string("<Password>") + c.inFile), std::string::npos);
    }
    EXPECT_EQ(LiveProxySettings().Copy()->ProxyServer.view(), u"p.example");
    Restart();
    EXPECT_EQ(Held(), c.next);
  }
}

TEST_F(ProxyRequests, no_reply_file_or_log_line_ever_carries_the_password) {
  CapturingLog log;
  std::vector<std::u16string> replies;
  replies.push_back(HandleApplyProxySettings(MakeRequest(), ApplyXml(kPassword, "YES")));
  replies.push_back(HandleGetCurrentProxySettings(MakeRequest(), u""));
  // A request that breaks off, so that the failure reply and its log lines are searched as well.
  replies.push_back(HandleApplyProxySettings(MakeRequest(), u"<details><a>"));
  Restart();
  replies.push_back(HandleGetCurrentProxySettings(MakeRequest(), u""));
  // If no password were held, its absence from the replies below would prove nothing.
  ASSERT_EQ(Held(), platform::Utf8ToUtf16(kPassword));
  for (const auto& reply : replies) {
    // The search stops before the ampersand, so it matches whether the rest is written escaped or
    // plain.
    EXPECT_EQ(reply.find(u"Tr0ub4dor"), std::u16string::npos) << platform::Utf16ToUtf8(reply);
  }
  const auto view = ReadReply(replies[3]);
  // Must be fatal, since the next lines index into the details. They keep the order of the
  // request: 4 is UserName, 5 is Password.
  ASSERT_EQ(view.details.size(), 7u);
  EXPECT_EQ(view.details[5].second, "");
  EXPECT_EQ(view.details[4].second, "jdoe");
  EXPECT_EQ(machine_.ReadInstallFile("conf/ProxyConfig.xml").find("Tr0ub4dor"), std::string::npos);
  for (const auto& [kind, line] : log.Lines()) EXPECT_EQ(line.find("Tr0ub4dor"), std::string::npos) << line;
}

TEST_F(ProxyRequests, a_request_that_does_not_parse_changes_nothing) {
  HandleApplyProxySettings(MakeRequest(), ApplyXml(kPassword, "YES"));
  const std::string file = machine_.ReadInstallFile("conf/ProxyConfig.xml");
  const auto sealed = Var12();
  // The text asks for NO, so the YES still held at the end shows that none of it was taken.
  const auto view = ReadReply(HandleApplyProxySettings(MakeRequest(), u"UseProxy=NO"));
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_EQ(machine_.ReadInstallFile("conf/ProxyConfig.xml"), file);
  EXPECT_EQ(Var12(), sealed);
  EXPECT_EQ(LiveProxySettings().Copy()->UseProxy.view(), u"YES");
}

TEST_F(ProxyRequests, a_start_without_the_file_goes_without_a_proxy) {
  // No file has been written at this point. UseProxy then stays empty rather than becoming "NO",
  // and Copy still gives a record to read.
  LoadProxySettings();
  const auto record = LiveProxySettings().Copy();
  EXPECT_TRUE(record->UseProxy.empty());
  EXPECT_TRUE(record->ProxyServer.empty());
  EXPECT_TRUE(record->Password.empty());
}

}  // namespace
