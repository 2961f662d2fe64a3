/*
 * Checks the savings report and the update download against local servers that record what they
 * receive. Savings figures are computed from plain numbers, then sent as a form; the update tests
 * post a request and look at the result code, the archive on disk and the log. The HTTPS tests
 * keep one order: make a CA, start the receiver, which picks its port, write the addresses and the
 * trust store, and only then call the code under test.
 */
#include "agent/reports/maker_reports.h"

#include <gtest/gtest.h>

#include "agent/accounting/energy_counters.h"
#include "reports_env.h"
#include "support/loopback.h"
#include "test_ca.h"

namespace {

using namespace zlv;
using reports_test::FormKeys;
using reports_test::FormValues;
using reports_test::Receiver;

class MakerReports : public reports_test::ReportsTest {
 protected:
  // The stored setting has the trust store first; here it comes last so that a test can leave it
  // out. A failed ASSERT_TRUE ends only this helper, and the calling test would go on.
  void UseServices(const std::string& updateUrl, const std::string& savingsUrl, const std::string& trustStore = "") {
    ASSERT_TRUE(platform::WriteOutsideServers({trustStore, updateUrl, savingsUrl}));
  }
};

DaySavings Today(float saved, float baseline, float offBaseline, float percent = 0, float co2 = 0) {
  DaySavings d;
  d.SavedKWh = saved;
  d.BaselineKWh = baseline;
  d.OffBaselineKWh = offBaseline;
  d.SavedPercent = percent;
  d.Co2Grams = co2;
  return d;
}

TEST_F(MakerReports, the_savings_figures_follow_the_lifetime_and_the_day) {
  struct Case {
    const char* name;
    DaySavings today;
    float lifetimeSaved, lifetimeConsumed;
    DayEnergy day;
    const char *saved, *percentage, *co2, *consumed;
  };
  // With a day of {0, 0} the lifetime totals are left out, and consumed is 4.0 - 1.5 = 2.500.
  // Under a negative lifetime total today's values stand too, but consumed is 4.000, the full
  // baseline. In the last row 1.0 - 2.0 is below 0: consumed, saved and percentage are 0, while
  // CO2 still follows today's saving, 2.0 x 700 = 1400.00.
  const std::vector<Case> cases = {
      // 3.0 + 0.2 + 0.1 - 1.5 + 400.0 and 100.0 + 1.5 + 0.1; 101.6 x 100 / 503.4; 101.6 x 700.
      {"worked example",
       Today(1.5F, 5.0F, 3.0F),
       100.0F,
       400.0F,
       {0.2F, 0.1F},
       "101.600",
       "20.18",
       "71120.00",
       "401.800"},
      {"no counters: today's figures",
       Today(1.5F, 4.0F, 3.0F),
       100.0F,
       400.0F,
       {0, 0},
       "1.500",
       "37.50",
       "1050.00",
       "2.500"},
      {"nothing at three decimals", Today(0.0F, 0.0F, 0.0F), 0, 0, {0, 0}, "0.000", "0.00", "0.00", "0.000"},
      {"a lifetime total below 0",
       Today(1.5F, 4.0F, 3.0F, 37.5F, 1050.0F),
       -1.0F,
       400.0F,
       {0.2F, 0.1F},
       "1.500",
       "37.50",
       "1050.00",
       "4.000"},
      {"consumed below 0 is sent as 0", Today(2.0F, 1.0F, 0.0F), 0, 0, {0, 0}, "0.000", "0.00", "1400.00", "0.000"},
  };
  for (const Case& c : cases) {
    const SavingsReportFigures f = ComputeSavingsReport(c.today, c.lifetimeSaved, c.lifetimeConsumed, c.day);
    EXPECT_EQ(platform::FormatC("%.03f", f.saved), c.saved) << c.name;
    EXPECT_EQ(platform::FormatC("%3.02f", f.percentage), c.percentage) << c.name;
    EXPECT_EQ(platform::FormatC("%.02f", f.co2), c.co2) << c.name;
    EXPECT_EQ(platform::FormatC("%.03f", f.consumed), c.consumed) << c.name;
  }
}

TEST_F(MakerReports, the_worked_example_reaches_the_savings_service_over_https) {
  const reports_test::TestCa ca = reports_test::MakeTestCa(machine.root());
  Receiver service(ca.certFile.string(), ca.keyFile.string());
  UseServices("", "https://" + service.Host() + "/savings", ca.caFile.string());
  const SavingsReportFigures figures = ComputeSavingsReport(Today(1.5F, 5.0F, 3.0F), 100.0F, 400.0F, {0.2F, 0.1F});
  EXPECT_EQ(PostSavingsReport(figures, ProxySettings{}), 1);
  // The receiver stores a request before it answers, so after a result of 1 the post is already in
  // the list and no wait is needed. The list is a copy taken under the lock.
  const auto posts = service.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/savings");
  // The order of the keys needs its own check, because FormValues puts them into a sorted map,
  // where it is lost.
  EXPECT_EQ(FormKeys(posts[0].body),
            (std::vector<std::string>{"ZLVCustomerId", "PRODUCTID", "ZLVOrderNo", "EmailID", "ZLVGUID", "LoginUser",
                                      "TimeStamp", "Date", "PowerSaved", "Percentage", "Co2", "PowerConsumed"}));
  auto v = FormValues(posts[0].body);
  EXPECT_EQ(v["ZLVCustomerId"], "C-42");
  EXPECT_EQ(v["PRODUCTID"], std::string(kProductCode));
  EXPECT_EQ(v["ZLVOrderNo"], "O-7");
  EXPECT_EQ(v["EmailID"], "it@example.org");
  EXPECT_EQ(v["ZLVGUID"], "agent-1");
  EXPECT_EQ(v["LoginUser"], "alice");
  EXPECT_EQ(v["TimeStamp"], "2026-03-02 08:00:00");
  EXPECT_EQ(v["Date"], "2026-03-02");
  EXPECT_EQ(v["PowerSaved"], "101.600");
  EXPECT_EQ(v["Percentage"], "20.18");
  EXPECT_EQ(v["Co2"], "71120.00");
  EXPECT_EQ(v["PowerConsumed"], "401.800");
}

TEST_F(MakerReports, a_service_whose_certificate_is_not_trusted_is_refused) {
  const reports_test::TestCa ca = reports_test::MakeTestCa(machine.root());
  Receiver service(ca.certFile.string(), ca.keyFile.string());
  // The system's CA store does not know the test CA.
  UseServices("", "https://" + service.Host() + "/savings");
  EXPECT_EQ(SendPowerSavingsData(ProxySettings{}), 0);
  EXPECT_TRUE(log.Has("Failed to send to Power saving"));
  EXPECT_TRUE(service.Posts().empty());
  // Nor is a certificate of another CA.
  std::filesystem::create_directories(machine.root() / "other");
  const reports_test::TestCa other = reports_test::MakeTestCa(machine.root() / "other");
  UseServices("", "https://" + service.Host() + "/savings", other.caFile.string());
  // The log is not checked again: the line of the first attempt is still in it and would match
  // whatever happened here.
  EXPECT_EQ(SendPowerSavingsData(ProxySettings{}), 0);
  EXPECT_TRUE(service.Posts().empty());
}

TEST_F(MakerReports, the_daily_report_posts_and_a_service_that_cannot_be_reached_leaves_it_due) {
  const reports_test::TestCa ca = reports_test::MakeTestCa(machine.root());
  Receiver service(ca.certFile.string(), ca.keyFile.string());
  UseServices("", "https://" + service.Host() + "/savings", ca.caFile.string());
  EXPECT_EQ(SendPowerSavingsData(ProxySettings{}), 1);
  ASSERT_EQ(service.Posts().size(), 1u);
  EXPECT_EQ(FormValues(service.Posts()[0].body)["Date"], "2026-03-02");

  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  UseServices("", "https://127.0.0.1:" + std::to_string(closed.port()) + "/savings", ca.caFile.string());
  EXPECT_EQ(SendPowerSavingsData(ProxySettings{}), 0);
  EXPECT_TRUE(log.Has("Failed to send to Power saving"));
  // Without a configured service nothing is opened: 0 without a line.
  log.Clear();
  UseServices("", "");
  EXPECT_EQ(SendPowerSavingsData(ProxySettings{}), 0);
  // This check depends on the log having been cleared, since the failed attempt before it wrote a
  // line with these words.
  EXPECT_FALSE(log.HasPart("Failed to send"));
}

TEST_F(MakerReports, the_update_result_follows_the_service_answer) {
  const reports_test::TestCa ca = reports_test::MakeTestCa(machine.root());
  Receiver service(ca.certFile.string(), ca.keyFile.string());
  UseServices("https://" + service.Host() + "/update", "", ca.caFile.string());
  const std::filesystem::path archive = machine.install() / "bin" / "UpdateFiles.zip";
  std::string big(1'200'000, '\0');
  // The bytes take the values 0 to 250 and repeat every 251. A lost 4096-byte block would shift
  // the pattern, as 4096 leaves 80 when divided by 251, and the zero bytes show that the answer is
  // not cut like a C string.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    const char* name;
    std::string answer;
    int status;
    int result;
    bool file;
  };
  // Status 200 alone does not decide: an answer starting with Failure means no update, and an
  // empty one counts as failed. With 500 the text of the page must not become the archive.
  const std::vector<Case> cases = {
      {"no newer version", "Failure", 200, kUpdateNone, false},
      {"no newer version, with more text", "Failure: up to date", 200, kUpdateNone, false},
      {"an archive of 1,200,000 bytes", big, 200, kUpdateStored, true},
      {"an error page of the service", "Internal error", 500, kUpdateFailed, false},
      {"an empty answer", "", 200, kUpdateFailed, false},
  };
  for (const Case& c : cases) {
    // Each case starts without an archive, or the one stored by the third case would still be
    // there for the two after it, which expect none.
    std::filesystem::remove(archive);
    service.Answer(c.answer, c.status);
    const std::string url = "https://" + service.Host() + "/update";
    EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, url, {}), c.result) << c.name;
    EXPECT_EQ(std::filesystem::exists(archive), c.file) << c.name;
    if (c.file) {
      EXPECT_EQ(testing_support::ReadFileBytes(archive), c.answer) << c.name;
    }
  }
  // A service that cannot be reached: the post was not sent.
  const testing_support::ClosedLoopbackPort nothingListens(SOCK_STREAM);
  const std::string closed = "https://127.0.0.1:" + std::to_string(nothingListens.port()) + "/update";
  EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, closed, {}), kUpdateNotSent);
  // An archive already there is not touched by a failed download.
  testing_support::WriteFileBytes(archive, "old");
  service.Answer("broken", 503);
  EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, "https://" + service.Host() + "/update", {}), kUpdateFailed);
  EXPECT_EQ(testing_support::ReadFileBytes(archive), "old");
}

// The download stops at the bound of what an update may unpack: an answer
// longer than it is refused with its line and leaves nothing (an archive
// already there stays), while one of exactly the bound is stored.
TEST_F(MakerReports, an_update_download_past_the_bound_is_stopped_and_refused) {
  const reports_test::TestCa ca = reports_test::MakeTestCa(machine.root());
  Receiver service(ca.certFile.string(), ca.keyFile.string());
  UseServices("https://" + service.Host() + "/update", "", ca.caFile.string());
  const std::filesystem::path archive = machine.install() / "bin" / "UpdateFiles.zip";
  const std::string url = "https://" + service.Host() + "/update";
  std::string big(1'200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  service.Answer(big, 200);

  EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, url, {}, big.size() - 1), kUpdateFailed);
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_TRUE(log.Has("Update download refused: more than 1199999 bytes"));

  testing_support::WriteFileBytes(archive, "old");
  // The bound is passed early in the answer. The old archive survives only if nothing replaces it
  // before the whole answer is accepted.
  EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, url, {}, 1000), kUpdateFailed);
  EXPECT_EQ(testing_support::ReadFileBytes(archive), "old");

  EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, url, {}, big.size()), kUpdateStored);
  EXPECT_EQ(testing_support::ReadFileBytes(archive), big);
}

// The maker's services are reached over TLS only: a plain address, even of a
// service that answers, gets nothing and is named in the log.
TEST_F(MakerReports, update_and_savings_addresses_that_are_not_https_are_refused_unsent) {
  Receiver service;
  // A non-empty answer with status 200 would be stored as the archive, so a request that did get
  // through would also show up on disk.
  service.Answer("PK-an-archive");
  const std::filesystem::path archive = machine.install() / "bin" / "UpdateFiles.zip";
  // Upper case and a bare host and port are included, so the code has to require https rather than
  // rule out one spelling of http.
  for (const std::string scheme : {"http://", "HTTP://", "ftp://", ""}) {
    SCOPED_TRACE(scheme);
    log.Clear();
    const std::string update = scheme + service.Host() + "/update";
    const std::string savings = scheme + service.Host() + "/savings";
    UseServices(update, savings);
    EXPECT_EQ(SendEventToUpdte(archive, ProxySettings{}, update, {}), kUpdateFailed);
    EXPECT_FALSE(std::filesystem::exists(archive));
    EXPECT_TRUE(log.Has("Update address refused, https only: " + update));
    EXPECT_EQ(SendPowerSavingsData(ProxySettings{}), 0);
    EXPECT_TRUE(log.Has("Savings address refused, https only: " + savings));
    EXPECT_FALSE(log.HasPart("Failed to send"));
  }
  EXPECT_TRUE(service.Posts().empty());
}

TEST_F(MakerReports, the_update_body_names_the_agent_or_the_product_the_console_asks_for) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  // The fixture loaded the agent state before these two values are written, so they reach the body
  // only if they are read after that.
  platform::RegSetString(key, "ProductName", u"Zelvane Agent");
  platform::RegSetString(key, "var14", u"P-9");
  struct Case {
    UpdateRequestFields request;
    std::map<std::string, std::string> values;
  };
  // With no product name, or with the console's, the agent describes itself and the other request
  // fields are ignored: 9.9, X and Y do not appear. Another name brings in the request's four
  // fields, and only AGENT_ID stays.
  const std::vector<Case> cases = {
      {{},
       {{"PRODUCT_NAME", "Zelvane Agent"},
        {"PRODUCT_VERSION", "3.1"},
        {"AGENT_ID", "agent-1"},
        {"PRODUCT_ID", std::string(kProductCode)},
        {"PATCH_ID", "P-9"}}},
      {{u"Zelvane Console", u"9.9", u"X", u"Y"},
       {{"PRODUCT_NAME", "Zelvane Agent"},
        {"PRODUCT_VERSION", "3.1"},
        {"AGENT_ID", "agent-1"},
        {"PRODUCT_ID", std::string(kProductCode)},
        {"PATCH_ID", "P-9"}}},
      {{u"Other & Co", u"2.0", u"OC-1", u"7"},
       {{"PRODUCT_NAME", "Other & Co"},
        {"PRODUCT_VERSION", "2.0"},
        {"AGENT_ID", "agent-1"},
        {"PRODUCT_ID", "OC-1"},
        {"PATCH_ID", "7"}}},
  };
  for (const Case& c : cases) {
    const std::string body = UpdateRequestBody(c.request);
    // The ampersand in the last product name tests the encoding: sent as it is, it would split the
    // pair and add a sixth key.
    EXPECT_EQ(FormKeys(body),
              (std::vector<std::string>{"PRODUCT_NAME", "PRODUCT_VERSION", "AGENT_ID", "PRODUCT_ID", "PATCH_ID"}));
    EXPECT_EQ(FormValues(body), c.values) << body;
  }
}

}  // namespace
