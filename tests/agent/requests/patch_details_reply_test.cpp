/*
 * Checks how the agent words its last-update line and builds the patch details reply. The wording
 * is tested first from plain arguments, then through values placed in the registry of a test
 * machine. The reply builder gets a ready-made text and file table, so its tests don't depend on
 * the registry.
 */
#include "agent/requests/patch_details_reply.h"

#include <gtest/gtest.h>

#include "common/install_path.h"
#include "platform/registry.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::ReadReply;
using testing_support::TestMachine;

TEST(PatchDetails, last_update_text_table) {
  struct Case {
    // False stands for a product key that could not be opened; the row using it still expects the
    // label, followed by no date.
    bool opened;
    std::string upgrade, install, patch;
    std::u16string text;
  };
  const Case cases[] = {
      {.opened = true, .upgrade = "2026-01-05", .install = "", .patch = "", .text = u"LastUpdated : 2026-01-05"},
      {.opened = true, .upgrade = "", .install = "2025-12-01", .patch = "", .text = u"InstalledDate : 2025-12-01"},
      {.opened = true, .upgrade = "2026-01-05", .install = "2025-12-01", .patch = "P-17",
       .text = u"LastUpdated : 2026-01-05 (P-17)"},
      {.opened = false, .upgrade = "", .install = "", .patch = "", .text = u"LastUpdated : "},
  };
  for (const Case& c : cases) EXPECT_EQ(LastUpdateText(c.opened, c.upgrade, c.install, c.patch), c.text);
  // The 255 limit covers the whole text, label included, so a 400-character date cannot fit.
  EXPECT_EQ(LastUpdateText(true, std::string(400, '9'), "", "").size(), 255u);
}

TEST(PatchDetails, last_update_from_the_product_key) {
  TestMachine machine;
  // Must run before the key is created: it covers the unopened case.
  EXPECT_EQ(ReadLastUpdate(), u"LastUpdated : ");
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  platform::RegSetStringA(key, "InstallDate", "2025-12-01");
  EXPECT_EQ(ReadLastUpdate(), u"InstalledDate : 2025-12-01");
  // InstallDate is still present here, so the changed label shows that the upgrade date takes
  // precedence.
  platform::RegSetStringA(key, "UpgradeDate", "2026-01-05");
  platform::RegSetStringA(key, "var14", "P-17");
  EXPECT_EQ(ReadLastUpdate(), u"LastUpdated : 2026-01-05 (P-17)");
}

TEST(PatchDetails, golden_reply_and_a_reply_without_files) {
  PatchFileTable files;
  files.FileName[0] = u"ZelvaneAgentSe.exe";
  files.FileVersion[0] = u"3.1.0.412";
  files.FileName[1] = u"HwSwitch64.exe";
  files.FileCount = 2;
  std::u16string reply;
  UpdatePatchdetailsDatainformation(reply, files, u"LastUpdated : 2026-01-05 (P-17)", MakeRequest());
  EXPECT_EQ(platform::Utf16ToUtf8(reply), ReadFileBytes(FixturePath("replies/patch_details.xml")));

  // Clearing the shared string lets the second reply be judged alone.
  reply.clear();
  UpdatePatchdetailsDatainformation(reply, PatchFileTable{}, u"InstalledDate : 2025-12-01", MakeRequest());
  EXPECT_EQ(ReadReply(reply).details,
            (std::vector<std::pair<std::string, std::string>>{{"LastUpdate", "InstalledDate : 2025-12-01"}}));
}

}  // namespace
