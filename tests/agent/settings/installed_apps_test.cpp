/*
 * Follows the inventory of installed applications from the registry scan, through an optional
 * upload, into conf/Application.xml and back. The file tests save and parse tables directly. The
 * request tests fill the emulated uninstall key, put a hook in the upload's place, call
 * ServeInstalledApplications and read the file again to see which rows were kept. The status
 * letter links these steps: the upload marks rows in the stored table, the save leaves out those
 * marked U, and the rest come back as I. The hooks are global, so the fixture resets them around
 * each test.
 */
#include "agent/requests/inventory_requests.h"
#include "agent/settings/installed_apps.h"

#include <gtest/gtest.h>
#include <memory>

#include "platform/clock.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::TestMachine;

// The parameter carries the kind of request: "Refresh" asks for a new inventory, and an empty one
// is the ordinary request.
ConsoleRequest Request(std::u16string_view type = u"") {
  ConsoleRequest r;
  r.MessageId = u"m-1";
  r.Parameter = type;
  return r;
}

void AddRow(InstalledAppTable& t, std::u16string_view publisher, std::u16string_view name,
            std::u16string_view version, std::u16string_view status) {
  // The old count is the free slot: the first row goes to slot 0 and leaves Count at 1. The date
  // is fixed so that the saved bytes can be compared with a stored file.
  const auto i = static_cast<std::size_t>(t.Count++);
  t.Publisher[i] = publisher;
  t.Name[i] = name;
  t.Version[i] = version;
  t.Date[i] = u"02-03-2026 08:00:00";
  t.Status[i] = status;
}

std::vector<std::u16string> Names(const InstalledAppTable& t) {
  std::vector<std::u16string> names;
  for (std::int32_t i = 0; i < t.Count; ++i) names.push_back(t.Name[static_cast<std::size_t>(i)].str());
  return names;
}

// Leaves the outcome and the reply aside, so callers judge by the rows alone. A missing file shows
// up as a count of 0.
std::unique_ptr<InstalledAppTable> ReadFile() {
  auto table = std::make_unique<InstalledAppTable>();
  std::u16string reply;
  ZLVInstalledApplicationParse(reply, *table, Request());
  return table;
}

TEST(InstalledAppsFile, golden_file_leaves_out_vanished_rows_and_marks_the_rest_installed) {
  TestMachine machine;
  auto table = std::make_unique<InstalledAppTable>();
  // The ampersand has to be escaped in the file and come back as a plain character.
  AddRow(*table, u"Example Corp", u"Editor & Tools", u"4.2.1", u"Y");
  // The small u counts as a vanished mark just like the capital one, so this row must not reach
  // the file.
  AddRow(*table, u"Gone Inc", u"Old Viewer", u"1.0", u"u");
  // Neither an empty publisher nor an empty status keeps a row out. With the row above gone, this
  // one comes back at index 1.
  AddRow(*table, u"", u"Calculator", u"10.0", u"");
  ASSERT_TRUE(ZLVInstalledApplicationSave(*table));
  EXPECT_EQ(machine.ReadInstallFile("conf/Application.xml"), ReadFileBytes(FixturePath("settings/Application.xml")));

  std::u16string reply;
  auto back = std::make_unique<InstalledAppTable>();
  ASSERT_EQ(ZLVInstalledApplicationParse(reply, *back, Request()), ReadOutcome::kRead);
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(Names(*back), (std::vector<std::u16string>{u"Editor & Tools", u"Calculator"}));
  EXPECT_EQ(back->Publisher[0].view(), u"Example Corp");
  EXPECT_EQ(back->Version[1].view(), u"10.0");
  EXPECT_EQ(back->Date[1].view(), u"02-03-2026 08:00:00");
  // Saved as Y and read back as I: the file does not keep the upload's mark.
  EXPECT_EQ(back->Status[0].view(), u"I");
}

TEST(InstalledAppsFile, six_hundred_applications_give_512_rows) {
  TestMachine machine;
  std::string text = "<zlvp version=\"1.0\"><response><details>";
  for (int i = 0; i < 600; ++i)
    text += "<Application><a>P</a><b>App " + std::to_string(i) + "</b><c>1</c><d>d</d><e>I</e></Application>";
  machine.WriteInstallFile("conf/Application.xml", text + "</details></response></zlvp>");
  const auto table = ReadFile();
  // The table is full at 512 rows. Applications 512 to 599 are dropped without turning the read
  // into a failure, and the first ones are those kept.
  ASSERT_EQ(table->Count, 512);
  EXPECT_EQ(table->Name[0].view(), u"App 0");
  EXPECT_EQ(table->Name[511].view(), u"App 511");
}

TEST(InstalledAppsFile, rows_count_every_child_of_details_and_short_applications_keep_their_fields) {
  TestMachine machine;
  machine.WriteInstallFile("conf/Application.xml",
                           "<zlvp><response><details><Application><a>P1</a><b>One</b></Application><Note>x</Note>"
                           "<Application><a>P2</a><b>Two</b><c>2.0</c><d>date</d><e>I</e><f>extra</f></Application>"
                           "</details></response></zlvp>");
  const auto table = ReadFile();
  // The count takes in the Note as well, which makes three. The rows themselves are filled by the
  // applications one after another, so Two sits in slot 1 and the empty row comes last, not in the
  // Note's place.
  ASSERT_EQ(table->Count, 3);
  EXPECT_EQ(Names(*table), (std::vector<std::u16string>{u"One", u"Two", u""}));
  // The first application ends after its name, which leaves its version empty. The sixth child of
  // the other one is ignored.
  EXPECT_TRUE(table->Version[0].empty());
  EXPECT_EQ(table->Status[1].view(), u"I");
}

TEST(InstalledAppsFile, a_missing_file_answers_mismatch_and_leaves_no_rows) {
  TestMachine machine;
  CapturingLog log;
  auto table = std::make_unique<InstalledAppTable>();
  std::u16string reply;
  EXPECT_EQ(ZLVInstalledApplicationParse(reply, *table, Request()), ReadOutcome::kNotParsed);
  EXPECT_EQ(ReadReply(reply).reason, "Query Message Mismatch");
  EXPECT_EQ(table->Count, 0);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load ApplicationXml"));
}

// ---------------------------------------------------------------------------
// The scan and the request

class InstalledApps : public ::testing::Test {
 protected:
  void SetUp() override { ResetInstalledAppHooks(); }
  void TearDown() override { ResetInstalledAppHooks(); }

  // Registers one application as an installer would, in a subkey of its own below the uninstall
  // key. An ASSERT that fails here leaves only this helper, not the test that called it.
  void AddApp(const std::string& subKey, std::vector<std::pair<std::string, std::u16string>> values) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, std::string(kUninstallKey) + "\\" + subKey,
                                     platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    for (const auto& [name, text] : values) platform::RegSetString(key, name, text);
  }
  // Each entry tries one rule of the scan. The KB subkey is an update, EditorCopy repeats Editor
  // in other letter case, and Braces has an identifier for a name, so these three are skipped.
  // ShortNames has one-character display values and falls back to "Viewer Pro" and "7.1". NoNames
  // has no name at all and is listed under its subkey.
  void InstallSample() {
    AddApp("Editor", {{"DisplayName", u"Editor"}, {"DisplayVersion", u"4.2"}, {"Publisher", u"Example Corp"}});
    AddApp("KB5001234", {{"DisplayName", u"Security Update"}, {"DisplayVersion", u"1.0"}});
    AddApp("EditorCopy", {{"DisplayName", u"EDITOR"}, {"DisplayVersion", u"4.2"}});
    AddApp("Braces", {{"DisplayName", u"{5F2A-11}"}, {"DisplayVersion", u"1.0"}});
    AddApp("ShortNames", {{"DisplayName", u"X"}, {"ProductName", u"Viewer Pro"}, {"DisplayVersion", u"7"},
                          {"ProductVersion", u"7.1"}});
    AddApp("NoNames", {{"DisplayVersion", u"0.9"}});
  }
  std::unique_ptr<InstalledAppTable> Scan() {
    platform::RegKey key;
    // An EXPECT, because an ASSERT can be used only in functions that return void.
    EXPECT_EQ(platform::RegOpenKey(platform::Hive::kLocalMachine, kUninstallKey, platform::RegAccess::kRead, key),
              platform::kErrorSuccess);
    auto table = std::make_unique<InstalledAppTable>();
    QueryAppKey(key, *table);
    return table;
  }

  TestMachine machine_;
};

TEST_F(InstalledApps, scan_takes_names_and_versions_with_their_fallbacks_and_skips_updates_and_repeats) {
  InstallSample();
  const auto table = Scan();
  // Subkeys come in the registry's alphabetical order.
  EXPECT_EQ(Names(*table), (std::vector<std::u16string>{u"Editor", u"NoNames", u"Viewer Pro"}));
  EXPECT_EQ(table->Publisher[0].view(), u"Example Corp");
  EXPECT_EQ(table->Version[1].view(), u"0.9");
  EXPECT_EQ(table->Version[2].view(), u"7.1");
  // The scan leaves the status empty, as marking rows is the upload's part.
  EXPECT_TRUE(table->Status[0].empty());

  platform::RegKey key;
  platform::RegOpenKey(platform::Hive::kLocalMachine, kUninstallKey, platform::RegAccess::kRead, key);
  std::string name;
  std::int64_t written = 0;
  // Index 1 is Editor, since Braces comes before it in the alphabet and takes index 0. Its last
  // write time is what the scan gives as the date, day first.
  ASSERT_EQ(platform::RegEnumKey(key, 1, name, &written), platform::kErrorSuccess);
  const platform::LocalTime t = platform::FromFileTime(written);
  EXPECT_EQ(table->Date[0].view(), platform::FormatC16("%02d-%02d-%04d %02d:%02d:%02d", t.day, t.month, t.year,
                                                       t.hour, t.minute, t.second));
}

TEST_F(InstalledApps, refresh_or_no_file_stores_the_whole_scan) {
  InstallSample();
  machine_.WriteInstallFile("conf/Application.xml",
                            "<zlvp><response><details><Application><a/><b>Stored</b><c>1</c><d/><e>I</e></Application>"
                            "</details></response></zlvp>");
  std::vector<int> storedCounts;
  TheInstalledAppHooks().SendInstalledApplication = [&](const InstalledAppTable&, InstalledAppTable& stored) {
    // Records how many stored rows the upload is given. It is 0 even though the file holds one, so
    // a refresh treats every scanned application as new.
    storedCounts.push_back(stored.Count);
    return true;
  };
  EXPECT_EQ(ReadReply(ServeInstalledApplications(Request(u"REFRESH"), u"", nullptr)).status, "Success");
  EXPECT_EQ(storedCounts, std::vector<int>{0});
  EXPECT_EQ(Names(*ReadFile()), (std::vector<std::u16string>{u"Editor", u"NoNames", u"Viewer Pro"}));
  EXPECT_EQ(ReadFile()->Status[2].view(), u"I");

  // Without the file, an ordinary request does the same as a refresh: the upload again gets no
  // stored rows and all three scanned applications are saved.
  std::filesystem::remove(machine_.install() / "conf" / "Application.xml");
  EXPECT_EQ(ReadReply(ServeInstalledApplications(Request(), u"", nullptr)).status, "Success");
  EXPECT_EQ(storedCounts, (std::vector<int>{0, 0}));
  EXPECT_EQ(ReadFile()->Count, 3);
}

TEST_F(InstalledApps, without_an_upload_a_stored_inventory_keeps_its_rows) {
  InstallSample();
  machine_.WriteInstallFile("conf/Application.xml",
                            "<zlvp><response><details><Application><a/><b>Stored</b><c>1</c><d/><e>I</e></Application>"
                            "</details></response></zlvp>");
  // No upload hook is set here. The scan finds three applications, but nothing has marked or added
  // rows, so the file still lists just the stored one.
  EXPECT_EQ(ReadReply(ServeInstalledApplications(Request(), u"", nullptr)).status, "Success");
  EXPECT_EQ(Names(*ReadFile()), std::vector<std::u16string>{u"Stored"});
}

TEST_F(InstalledApps, the_upload_marks_decide_what_the_file_keeps) {
  InstallSample();
  machine_.WriteInstallFile("conf/Application.xml",
                            "<zlvp><response><details>"
                            "<Application><a/><b>Editor</b><c>4.2</c><d/><e>I</e></Application>"
                            "<Application><a/><b>Removed</b><c>1</c><d/><e>I</e></Application>"
                            "</details></response></zlvp>");
  TheInstalledAppHooks().SendInstalledApplication = [](const InstalledAppTable& scan, InstalledAppTable& stored) {
    // Slots 0 and 1 are the stored Editor and Removed. The row added after them is the scan's
    // second, NoNames.
    stored.Status[0] = u"Y";
    stored.Status[1] = u"U";
    AddRow(stored, scan.Publisher[1].view(), scan.Name[1].view(), scan.Version[1].view(), u"Y");
    return true;
  };
  EXPECT_EQ(ReadReply(ServeInstalledApplications(Request(), u"", nullptr)).status, "Success");
  const auto file = ReadFile();
  // Removed is gone because of its U. Viewer Pro was scanned too, but the upload did not add it to
  // the stored table, so it is missing from the file.
  EXPECT_EQ(Names(*file), (std::vector<std::u16string>{u"Editor", u"NoNames"}));
  EXPECT_EQ(file->Status[1].view(), u"I");
}

TEST_F(InstalledApps, an_upload_not_delivered_leaves_the_stored_inventory_as_it_was) {
  InstallSample();
  const std::string stored =
      "<zlvp><response><details><Application><a/><b>Stored</b><c>1</c><d/><e>I</e></Application>"
      "</details></response></zlvp>";
  machine_.WriteInstallFile("conf/Application.xml", stored);
  TheInstalledAppHooks().SendInstalledApplication = [](const InstalledAppTable& scan, InstalledAppTable& table) {
    table.Status[0] = u"U";
    AddRow(table, scan.Publisher[0].view(), scan.Name[0].view(), scan.Version[0].view(), u"Y");
    // The hook has already changed the table when it reports failure. The file must stay the same
    // to the byte, so that neither the U nor the added row is taken over and the next request can
    // compare with the old inventory again.
    return false;
  };
  EXPECT_EQ(ReadReply(ServeInstalledApplications(Request(), u"", nullptr)).status, "Success");
  EXPECT_EQ(machine_.ReadInstallFile("conf/Application.xml"), stored);
}

// InstallSample is not called, so the uninstall key does not exist. The request has to stop before
// the upload and the save, or an empty scan would replace the stored inventory.
TEST_F(InstalledApps, no_uninstall_key_answers_try_later_and_touches_nothing) {
  machine_.WriteInstallFile("conf/Application.xml", "<zlvp/>");
  bool uploaded = false;
  TheInstalledAppHooks().SendInstalledApplication = [&](const InstalledAppTable&, InstalledAppTable&) {
    uploaded = true;
    return true;
  };
  const auto view = ReadReply(ServeInstalledApplications(Request(u"Refresh"), u"", nullptr));
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Please try after some time.");
  EXPECT_FALSE(uploaded);
  EXPECT_EQ(machine_.ReadInstallFile("conf/Application.xml"), "<zlvp/>");
}

}  // namespace
