/*
 * Checks how the list of installed applications becomes form posts to the console. A fresh scan is
 * compared with the saved table, the differences become records ending in $#, and the tests split
 * the received DATA field back into records to compare them. Later tests cover the size limit, a
 * console that is unreachable or disabled, and the whole way from a request to the stored
 * inventory file.
 */
#include "agent/reports/software_upload.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/app/agent_seams.h"
#include "agent/requests/inventory_requests.h"
#include "platform/installed_packages.h"
#include "reports_env.h"
#include "support/loopback.h"
#include "support/replies.h"

namespace {

using namespace zlv;
using reports_test::FormValues;
using reports_test::Receiver;

class SoftwareUpload : public reports_test::ReportsTest {};

// Appends one row; the old Count is its index. The date is the same for each row, so whole records
// can be compared as text.
void Add(InstalledAppTable& t, std::u16string_view name, std::u16string_view version,
         std::u16string_view publisher = u"Pub", std::u16string_view status = u"") {
  const auto i = static_cast<std::size_t>(t.Count++);
  t.Publisher[i] = publisher;
  t.Name[i] = name;
  t.Version[i] = version;
  t.Date[i] = u"05-03-2012 14:07:09";
  t.Status[i] = status;
}

// Cuts after each $# and keeps the mark: "a|I$#b|U$#" gives "a|I$#" and "b|U$#", with start ending
// at 10, the length. Text after the last mark would leave start short of the end and fail the
// check below.
std::vector<std::string> Records(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = data.find("$#"); at != std::string::npos; at = data.find("$#", start)) {
    out.push_back(data.substr(start, at + 2 - start));
    start = at + 2;
  }
  EXPECT_EQ(start, data.size()) << data;
  return out;
}

TEST_F(SoftwareUpload, a_first_inventory_of_101_applications_goes_in_posts_of_100_and_1) {
  Receiver console;
  UseConsole(console.Host16());
  auto scan = std::make_unique<InstalledAppTable>();
  for (int i = 0; i < 101; ++i) Add(*scan, platform::FormatC16("App %d", i), u"1.0");
  auto saved = std::make_unique<InstalledAppTable>();
  EXPECT_TRUE(SendInstalledApplication(*scan, *saved, ProxySettings{}));
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/Zelvane_Enterprise_Console/lib/SoftwareAsset/GetSoftwareData.php");
  auto first = FormValues(posts[0].body);
  EXPECT_EQ(first["ZLVGUID"], "agent-1");
  const auto records = Records(first["DATA"]);
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records[0], "Pub|App 0|1.0|05-03-2012 14:07:09|I$#");
  EXPECT_EQ(Records(FormValues(posts[1].body)["DATA"]),
            std::vector<std::string>{"Pub|App 100|1.0|05-03-2012 14:07:09|I$#"});
  // The tables stay as they were.
  EXPECT_EQ(saved->Count, 0);
}

TEST_F(SoftwareUpload, changes_since_the_last_inventory_go_in_one_post_and_mark_the_saved_table) {
  Receiver console;
  UseConsole(console.Host16());
  auto scan = std::make_unique<InstalledAppTable>();
  Add(*scan, u"Editor", u"4.2");
  Add(*scan, u"viewer", u"2.0");  // the saved Viewer 1.0 was updated
  Add(*scan, u"New Tool", u"1.0");
  auto saved = std::make_unique<InstalledAppTable>();
  Add(*saved, u"EDITOR", u"4.2", u"Pub", u"I");
  Add(*saved, u"Viewer", u"1.0", u"Pub", u"I");
  Add(*saved, u"Gone", u"3", u"Pub", u"U");
  EXPECT_TRUE(SendInstalledApplication(*scan, *saved, ProxySettings{}));
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(
      Records(FormValues(posts[0].body)["DATA"]),
      (std::vector<std::string>{"Pub|viewer|2.0|05-03-2012 14:07:09|I$#", "Pub|New Tool|1.0|05-03-2012 14:07:09|I$#",
                                "Pub|Viewer|1.0|05-03-2012 14:07:09|U$#", "Pub|Gone|3|05-03-2012 14:07:09|U$#"}));
  // Three saved rows plus two new ones. Case does not matter in names, so EDITOR matches and gets
  // Y. Viewer 1.0 is not in the scan at that version and becomes U; Gone was U already and is sent
  // all the same. The scan's viewer 2.0 and New Tool are appended with Y.
  ASSERT_EQ(saved->Count, 5);
  const std::vector<std::u16string> statuses = {u"Y", u"U", u"U", u"Y", u"Y"};
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(saved->Status[i].view(), statuses[i]) << i;

  // Nothing changed since: nothing is sent.
  auto again = std::make_unique<InstalledAppTable>();
  Add(*again, u"Editor", u"4.2", u"Pub", u"I");
  // One table serves as both scan and saved list, so its row matches itself.
  EXPECT_TRUE(SendInstalledApplication(*again, *again, ProxySettings{}));
  EXPECT_EQ(console.Posts().size(), 1u);
}

TEST_F(SoftwareUpload, long_lists_are_split_between_records_never_inside_one) {
  const std::string record(400, 'r');
  // 80 records of 404 bytes make 32,320 bytes before encoding. That is fewer than the 100 records
  // one post held above, so here the size limit does the splitting.
  std::vector<std::string> records(80, record + "|I$#");
  const std::vector<std::string> bodies = SoftwareBodies("agent-1", records, 0);
  ASSERT_GT(bodies.size(), 1u);
  std::size_t total = 0;
  for (const std::string& body : bodies) {
    EXPECT_LE(body.size(), kMaxSoftwareBody);
    const auto data = FormValues(body)["DATA"];
    const auto parts = Records(data);
    for (const auto& part : parts) EXPECT_EQ(part, record + "|I$#");
    total += parts.size();
  }
  EXPECT_EQ(total, records.size());
}

TEST_F(SoftwareUpload, an_upload_not_delivered_is_reported_and_a_disabled_console_gets_nothing) {
  auto scan = std::make_unique<InstalledAppTable>();
  Add(*scan, u"Editor", u"4.2");
  auto saved = std::make_unique<InstalledAppTable>();
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  UseConsole(platform::Utf8ToUtf16("127.0.0.1:" + std::to_string(closed.port())));
  EXPECT_FALSE(SendInstalledApplication(*scan, *saved, ProxySettings{}));

  Receiver console;
  UseConsole(console.Host16(), u"No");
  // A disabled console counts as success, unlike the unreachable one above: there was nothing to
  // deliver.
  EXPECT_TRUE(SendInstalledApplication(*scan, *saved, ProxySettings{}));
  EXPECT_TRUE(console.Posts().empty());
}

TEST_F(SoftwareUpload, the_machines_packages_reach_the_console_and_are_stored_after_delivery) {
  ASSERT_TRUE(platform::SeedUninstallKey(testing_support::FixturePath("dpkg/status")));
  Receiver console;
  UseConsole(console.Host16());
  InstallRealHooks();
  ConsoleRequest request;
  request.MessageId = u"m-1";
  EXPECT_EQ(testing_support::ReadReply(ServeInstalledApplications(request, u"", nullptr)).status, "Success");
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto records = Records(FormValues(posts[0].body)["DATA"]);
  ASSERT_EQ(records.size(), 2u);
  // The nested finds locate the third bar, so publisher, name and version are compared while the
  // date and the status are left out.
  EXPECT_EQ(records[0].substr(0, records[0].find("|", records[0].find("|", records[0].find("|") + 1) + 1)),
            "Debian Adduser Developers|adduser|3.134");
  EXPECT_NE(machine.ReadInstallFile("conf/Application.xml").find("libzip4"), std::string::npos);
}

}  // namespace
