/*
 * Runs two repairs of the settings folders on a test install: the sweep that removes temporary
 * files of unfinished saves, and the pass that drops list entries whose file is gone. The tests
 * lay out files, call the repair and compare what it returned, what is left on disk and what it
 * logged. Lists are read back through the agent's own parser, so the names are judged as a later
 * load would see them.
 */
#include "agent/settings/settings_repair.h"

#include <gtest/gtest.h>

#include "agent/settings/name_lists.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::TestMachine;

// Copies just the first NameCount entries, because that count says how much of the list is filled.
std::vector<std::u16string> Listed(int kind) {
  NameList list;
  xmlPowerschOrAppparse(kind, list);
  std::vector<std::u16string> names;
  for (std::int32_t i = 0; i < list.NameCount; ++i) names.push_back(list.Names[static_cast<std::size_t>(i)].str());
  return names;
}

TEST(SettingsRepair, leftover_temp_files_of_the_settings_folders_and_logs_are_removed) {
  TestMachine machine;
  CapturingLog log;
  struct Case {
    const char* file;
    bool removed;
  };
  const Case cases[] = {
      {"conf/hconfig.xml.tmp.a1B2c3", true},
      {"conf/schemes/Night.xml.tmp.Zz9yX8", true},
      {"conf/policies/Games.xml.tmp.000000", true},
      {"conf/PowerCalculations/AutoPowerCalSet.xml.tmp.qwerty", true},
      {"logs/DebugInfo.txt.tmp.abcdef", true},
      // Not the form of a replace's temporary file, or not in these folders.
      {"conf/schemes/Night.xml.tmp", false},
      {"conf/schemes/Night.xml.tmp.abc", false},
      {"conf/schemes/Night.xml", false},
      {"conf/schemes/Night.tmp.xml", false},
      {"bin/Zelvane.vbs.tmp.abcdef", false},
  };
  for (const Case& c : cases) machine.WriteInstallFile(c.file, "x");
  const std::vector<std::string> removed = RemoveLeftoverTempFiles();
  std::size_t expected = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(machine.InstallFileExists(c.file), !c.removed) << c.file;
    expected += c.removed ? 1 : 0;
  }
  // Five of the ten rows are marked as removed, so five names must come back; a file reported
  // twice, or reported but kept, breaks the count.
  EXPECT_EQ(removed.size(), expected);
  EXPECT_TRUE(log.HasPart("Removed unfinished save "));
}

TEST(SettingsRepair, a_listed_name_without_its_file_is_dropped_and_an_unlisted_file_stays) {
  TestMachine machine;
  CapturingLog log;
  // Two of the four names must go. Gone has no file at all, while the fourth leads out of the
  // schemes folder to conf/hconfig.xml, which is written below so that its being there cannot save
  // the name.
  machine.WriteInstallFile("conf/schemes/PowerSchemes.xml",
                           "<PowerSchemeNames><Scheme_1>Balanced</Scheme_1><Scheme_2>Gone</Scheme_2>"
                           "<Scheme_3>Night</Scheme_3><Scheme_4>..\\hconfig</Scheme_4></PowerSchemeNames>");
  machine.WriteInstallFile("conf/schemes/Balanced.xml", "<Powersettings/>");
  machine.WriteInstallFile("conf/schemes/Night.xml", "<Powersettings/>");
  machine.WriteInstallFile("conf/schemes/Stray.xml", "<Powersettings/>");
  machine.WriteInstallFile("conf/hconfig.xml", "<Hostsettings/>");
  machine.WriteInstallFile("conf/policies/ASPolicies.xml", "<ASPolicyNames><App_1>Games</App_1></ASPolicyNames>");
  machine.WriteInstallFile("conf/policies/Games.xml", "<Appctrlsettings/>");
  // Taken before the call, so that even a rewrite with the same names but another layout would
  // show.
  const std::string policies = machine.ReadInstallFile("conf/policies/ASPolicies.xml");

  EXPECT_EQ(DropListedNamesWithoutFile(kSchemeNames), 2u);
  EXPECT_EQ(Listed(kSchemeNames), (std::vector<std::u16string>{u"Balanced", u"Night"}));
  EXPECT_TRUE(log.Has("Listed name without its file dropped: Gone", kLogInfo));
  EXPECT_TRUE(machine.InstallFileExists("conf/schemes/Stray.xml"));
  // A list whose names all have files is not rewritten.
  EXPECT_EQ(DropListedNamesWithoutFile(kPolicyNames), 0u);
  EXPECT_EQ(machine.ReadInstallFile("conf/policies/ASPolicies.xml"), policies);

  // Every name gone: the list is left empty.
  machine.WriteInstallFile("conf/policies/ASPolicies.xml", "<ASPolicyNames><App_1>Lost</App_1></ASPolicyNames>");
  EXPECT_EQ(DropListedNamesWithoutFile(kPolicyNames), 1u);
  EXPECT_TRUE(Listed(kPolicyNames).empty());
}

}  // namespace
