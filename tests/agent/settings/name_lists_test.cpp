/*
 * Checks how lists of scheme and policy names become list files and replies, and how those files
 * are read back. A test builds a NameList in memory, hands it to the append, remove or CreateXml
 * calls, and then compares the bytes in a TestMachine's install folder or the details of the
 * parsed reply. With CreateXml, the name to add or remove travels in the slot right behind the
 * counted names, so NameCount decides where it is looked for. The list kind picks both the file
 * and the element prefix, Scheme_ or App_.
 */
#include "agent/settings/name_lists.h"

#include <gtest/gtest.h>

#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::TestMachine;

// Nothing here checks for room, so the names given must fit the slots of the list.
NameList ListOf(std::initializer_list<std::u16string_view> names) {
  NameList list;
  for (auto name : names) list.Names[static_cast<std::size_t>(list.NameCount++)] = name;
  return list;
}

// Joining name and text lets one comparison cover the numbering, the texts and their order.
std::vector<std::string> DetailTexts(const std::u16string& reply) {
  std::vector<std::string> texts;
  for (const auto& [name, text] : ReadReply(reply).details) texts.push_back(name + "=" + text);
  return texts;
}

TEST(NameLists, appended_name_is_written_numbered_and_read_back) {
  TestMachine machine;
  // The two earlier names come from the list passed in, not from a file, and the new name becomes
  // element 3.
  ASSERT_TRUE(AppendNameToFile(ListOf({u"Balanced", u"Night"}), kSchemeNames, u"Office"));
  EXPECT_EQ(machine.ReadInstallFile("conf/schemes/PowerSchemes.xml"),
            testing_support::ReadFileBytes(testing_support::FixturePath("settings/PowerSchemes.xml")));
  NameList back;
  xmlPowerschOrAppparse(kSchemeNames, back);
  ASSERT_EQ(back.NameCount, 3);
  EXPECT_EQ(back.Names[0].view(), u"Balanced");
  EXPECT_EQ(back.Names[2].view(), u"Office");

  ASSERT_TRUE(AppendNameToFile(ListOf({}), kPolicyNames, u"Office apps"));
  EXPECT_EQ(machine.ReadInstallFile("conf/policies/ASPolicies.xml"),
            "<?xml version='1.0'?>\n<ASPolicyNames>\n\t<App_1>Office apps</App_1>\n\t</ASPolicyNames>");
}

TEST(NameLists, write_operation_writes_name_count_plus_one_names) {
  // NameCount 3 writes the operand slot too: four elements numbered 1 to 4.
  NameList list = ListOf({u"A", u"B", u"C"});
  list.Names[3] = u"D";
  std::u16string reply;
  ASSERT_TRUE(CreateXml(list, reply, kSchemeNames, kListWrite, kModeRequest, MakeRequest()));
  EXPECT_EQ(DetailTexts(reply), (std::vector<std::string>{"Scheme_1=A", "Scheme_2=B", "Scheme_3=C", "Scheme_4=D"}));
}

TEST(NameLists, list_reply_holds_exactly_the_names) {
  // Unlike the write operation, the reply leaves the slot behind the counted names out: three
  // names give three elements.
  EXPECT_EQ(DetailTexts(NameListReply(ListOf({u"A", u"B", u"C"}), kSchemeNames, MakeRequest())),
            (std::vector<std::string>{"Scheme_1=A", "Scheme_2=B", "Scheme_3=C"}));
  EXPECT_EQ(DetailTexts(NameListReply(ListOf({u"P"}), kPolicyNames, MakeRequest())), (std::vector<std::string>{"App_1=P"}));
  // An empty list is a valid answer, so the status is Success and the details simply have no
  // children.
  const std::u16string empty = NameListReply(ListOf({}), kPolicyNames, MakeRequest());
  EXPECT_EQ(ReadReply(empty).status, "Success");
  EXPECT_TRUE(ReadReply(empty).details.empty());
}

TEST(NameLists, removing_a_name_drops_every_spelling_and_deletes_its_file) {
  TestMachine machine;
  machine.WriteInstallFile("conf/schemes/Office.xml", "<Powersettings/>");
  machine.WriteInstallFile("conf/schemes/Night.xml", "<Powersettings/>");
  // The comparison ignores case, so the operand "office" takes out both Office and OFFICE. The
  // survivors are numbered afresh: Night moves from place 3 to Scheme_2.
  ASSERT_TRUE(RemoveNameFromFile(ListOf({u"Day", u"Office", u"Night", u"OFFICE"}), kSchemeNames, u"office"));
  EXPECT_EQ(machine.ReadInstallFile("conf/schemes/PowerSchemes.xml"),
            "<?xml version='1.0'?>\n<PowerSchemeNames>\n\t<Scheme_1>Day</Scheme_1>\n\t<Scheme_2>Night</Scheme_2>\n\t"
            "</PowerSchemeNames>");
  EXPECT_FALSE(machine.InstallFileExists("conf/schemes/Office.xml"));
  EXPECT_TRUE(machine.InstallFileExists("conf/schemes/Night.xml"));
}

TEST(NameLists, remove_never_deletes_a_file_outside_the_folder) {
  TestMachine machine;
  machine.WriteInstallFile("conf/hconfig.xml", "keep");
  machine.WriteInstallFile("conf/policies/ASPolicies.xml", "<ASPolicyNames/>");
  // Seen from conf/policies, the first two names lead to conf/hconfig.xml, once with each
  // separator. The third is the base name of the list file, which lies inside the folder and must
  // survive too.
  for (std::u16string_view name : {u"..\\hconfig", u"../hconfig", u"ASPolicies"}) {
    NameList list = ListOf({u"A"});
    // Index 1 equals NameCount, which makes this the operand of the remove operation; NameCount
    // itself stays 1.
    list.Names[1] = name;
    std::u16string unused;
    CreateXml(list, unused, kPolicyNames, kListRemove, kModeFile, MakeRequest());
  }
  EXPECT_EQ(machine.ReadInstallFile("conf/hconfig.xml"), "keep");
  // The file started as an empty root, so finding A shows that the list was written and not
  // deleted afterwards.
  EXPECT_NE(machine.ReadInstallFile("conf/policies/ASPolicies.xml").find("<App_1>A</App_1>"), std::string::npos);
}

TEST(NameLists, reader_counts_children_and_keeps_within_the_slots) {
  struct Case {
    const char* name;
    std::string file;
    std::int32_t count;
  };
  std::string many = "<PowerSchemeNames>";
  // Five names more than there are slots, so a reader without a bound would write past the end of
  // Names.
  for (int i = 1; i <= 35; ++i) many += "<Scheme_" + std::to_string(i) + ">S" + std::to_string(i) + "</Scheme_" + std::to_string(i) + ">";
  many += "</PowerSchemeNames>";
  const Case cases[] = {
      {.name = "no children", .file = "<PowerSchemeNames>\n\t</PowerSchemeNames>", .count = 0},
      {.name = "names not looked at", .file = "<PowerSchemeNames><x>A</x><y>B</y></PowerSchemeNames>", .count = 2},
      {.name = "35 names fill the 30 slots", .file = many, .count = 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    machine.WriteInstallFile("conf/schemes/PowerSchemes.xml", c.file);
    NameList list;
    xmlPowerschOrAppparse(kSchemeNames, list);
    EXPECT_EQ(list.NameCount, c.count);
  }
}

TEST(NameLists, a_missing_list_leaves_the_count_and_a_full_list_takes_no_name) {
  TestMachine machine;
  CapturingLog log;
  NameList list = ListOf({u"A"});
  // The policy list file does not exist here. The reader logs the failure and keeps the caller's
  // count, so a count of 1 afterwards does not mean that one name was read.
  xmlPowerschOrAppparse(kPolicyNames, list);
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load ListXml"));
  EXPECT_EQ(list.NameCount, 1);

  NameList full;
  // Raising the count is enough to make the list full; the slots themselves stay unset.
  full.NameCount = static_cast<std::int32_t>(kNameSlots);
  EXPECT_FALSE(AppendNameToFile(full, kSchemeNames, u"One too many"));
  EXPECT_FALSE(machine.InstallFileExists("conf/schemes/PowerSchemes.xml"));
  std::u16string reply;
  // With the count at its limit there is no slot left to carry the operand, so CreateXml refuses.
  // RemoveNameFromFile takes the name as an argument and can still work on the same list.
  EXPECT_FALSE(CreateXml(full, reply, kSchemeNames, kListRemove, kModeFile, MakeRequest()));
  // A full list can still lose a name it holds.
  full.Names[0] = u"Gone";
  EXPECT_TRUE(RemoveNameFromFile(full, kSchemeNames, u"gone"));
}

}  // namespace
