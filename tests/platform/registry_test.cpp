/*
 * Runs a registry built on files through its handle calls and checks both the results and the hive
 * files beneath them. Each test creates keys under the fixture's own TestMachine folder, changes
 * them through a handle, and then reads them back through that handle, a second one, or the file's
 * raw bytes. The fault switches belong to the process rather than to a test, so the fixture clears
 * them on both sides of each test. The later tests concern the parsed tree a process keeps of a
 * hive: they first read until no file is parsed, then let a forked process change the file, and
 * expect the next read to show the change.
 */
#include "platform/registry.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/file_replace.h"
#include "platform/text.h"
#include "support/test_env.h"
#include "support/test_child.h"

namespace {

using namespace platform;
using testing_support::ReadFileBytes;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

// Other tests open this key in different letter case, since lookups ignore case; this spelling is
// only the one it is created with.
constexpr std::string_view kProduct = "SOFTWARE\\Morvath\\ZELVANE";

// The current time in the unit of the registry's last-write times: 100-nanosecond ticks, shifted
// by a fixed offset from the system clock's own start. One second is 10,000,000 ticks. The
// division drops the remainder, so the result is never later than the clock reading it came from.
std::int64_t UtcFileTimeNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return 116444736000000000 + ns.count() / 100;
}

class Registry : public ::testing::Test {
 protected:
  // Cleared before as well as after: an ASSERT that fails leaves the test body at once, past any
  // Clear of its own, and a fault still armed would make calls fail in the next test.
  void SetUp() override { RegistryFaultSwitches().Clear(); }
  void TearDown() override { RegistryFaultSwitches().Clear(); }

  // Creates the key together with any missing parents and returns a handle with full access. It
  // uses EXPECT because a gtest ASSERT can't stand in a function that returns a value; after a
  // failure the test runs on with whatever handle the call left.
  RegKey Create(std::string_view path, Hive hive = Hive::kLocalMachine) {
    RegKey key;
    EXPECT_EQ(RegCreateKey(hive, path, RegAccess::kAll, key), kErrorSuccess);
    return key;
  }

  // gtest builds a new fixture object for each test, so each has a machine of its own. The hive
  // files lie under machine() / "registry", where tests read, damage or replace them directly.
  TestMachine machine_;
};

TEST_F(Registry, typed_values_read_back_as_written) {
  const RegKey key = Create(kProduct);
  // Zero bytes at the start and in the middle: storage that treated the data as text would cut it
  // short there.
  const std::vector<std::uint8_t> cipher = {0x00, 0x11, 0x00, 0x00, 0xFF};
  ASSERT_EQ(RegSetString(key, "InstallPath", u"C:\\Program Files\\Zelvane\\"), kErrorSuccess);
  ASSERT_EQ(RegSetStringA(key, "ZelvaneAgentID", "0123abcd"), kErrorSuccess);
  // The top bit is set, so a number that passed through a signed 32-bit form on its way to the
  // file or back would show here.
  ASSERT_EQ(RegSetDword(key, "ZLVID", 0xDEADBEEF), kErrorSuccess);
  ASSERT_EQ(RegSetBinary(key, "var12", cipher), kErrorSuccess);

  // A fresh handle reads what the file holds.
  RegKey again;
  // Each part of the path differs in letter case from the one created, and so does the first value
  // name read below; both must still be found.
  ASSERT_EQ(RegOpenKey(Hive::kLocalMachine, "software\\MORVATH\\zelvane", RegAccess::kRead, again), kErrorSuccess);
  std::u16string wide;
  EXPECT_EQ(RegQueryString(again, "installpath", wide, 256), kErrorSuccess);
  EXPECT_EQ(wide, u"C:\\Program Files\\Zelvane\\");
  std::string narrow;
  EXPECT_EQ(RegQueryStringA(again, "ZelvaneAgentID", narrow, 100), kErrorSuccess);
  EXPECT_EQ(narrow, "0123abcd");
  // The 8-bit write is stored in wide form, so the wide read sees it too.
  EXPECT_EQ(RegQueryString(again, "ZelvaneAgentID", wide, 100), kErrorSuccess);
  EXPECT_EQ(wide, u"0123abcd");
  std::uint32_t number = 0;
  EXPECT_EQ(RegQueryDword(again, "ZLVID", number), kErrorSuccess);
  EXPECT_EQ(number, 0xDEADBEEFu);
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(RegQueryValue(again, "var12", type, bytes), kErrorSuccess);
  EXPECT_EQ(type, kRegBinary);
  EXPECT_EQ(bytes, cipher);
  EXPECT_EQ(RegQueryValue(again, "ZelvaneAgentID", type, bytes), kErrorSuccess);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(bytes.size(), 18u);  // 8 UTF-16 units and the terminator

  // Text stays readable in the hive file.
  EXPECT_NE(ReadFileBytes(machine_.machine() / "registry/HKLM.xml").find("C:\\Program Files\\Zelvane\\"),
            std::string::npos);
}

TEST_F(Registry, reads_fail_as_the_platform_does) {
  const RegKey key = Create(kProduct);
  // The limits below count bytes. Read wide, the text needs (4 + 1) * 2 = 10 bytes; read as 8-bit
  // text it needs 4 + 1 = 5. Each limit is tried at the exact size and at one less.
  ASSERT_EQ(RegSetString(key, "Text", u"abcd"), kErrorSuccess);  // 10 bytes with the terminator
  ASSERT_EQ(RegSetDword(key, "Number", 7), kErrorSuccess);
  struct Case {
    const char* what;
    long result;
    long expected;
  };
  std::u16string wide = u"kept";
  std::string narrow = "kept";
  std::uint32_t number = 99;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
  // The calls run while this list is being built, in the order written, and share the output
  // variables; the loop below only compares results already stored. Both reads into number fail,
  // which is why it can be checked afterwards, whereas wide and narrow are overwritten by the
  // reads that fit.
  const std::vector<Case> cases = {
      {.what = "exact fit", .result = RegQueryString(key, "Text", wide, 10), .expected = kErrorSuccess},
      {.what = "one byte short", .result = RegQueryString(key, "Text", wide, 9), .expected = kErrorMoreData},
      {.what = "8-bit exact fit", .result = RegQueryStringA(key, "Text", narrow, 5), .expected = kErrorSuccess},
      {.what = "8-bit short", .result = RegQueryStringA(key, "Text", narrow, 4), .expected = kErrorMoreData},
      {.what = "raw over limit", .result = RegQueryValue(key, "Text", type, bytes, 9), .expected = kErrorMoreData},
      {.what = "missing value", .result = RegQueryString(key, "None", wide, 10), .expected = kErrorFileNotFound},
      {.what = "text as number", .result = RegQueryDword(key, "Text", number), .expected = kErrorUnsupportedType},
      {.what = "number as text", .result = RegQueryStringA(key, "Number", narrow, 50),
       .expected = kErrorUnsupportedType},
      {.what = "closed key", .result = RegQueryDword(RegKey{}, "Number", number), .expected = kErrorInvalidHandle},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(number, 99u);  // failed reads leave their output alone

  RegKey missing;
  EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, "SOFTWARE\\Nobody", RegAccess::kRead, missing), kErrorFileNotFound);
  EXPECT_FALSE(missing.IsOpen());

  RegKey readOnly;
  ASSERT_EQ(RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kRead, readOnly), kErrorSuccess);
  // The value exists and could be changed through the first handle. The refusal comes from the
  // access this handle was opened with, not from the key.
  EXPECT_EQ(RegSetDword(readOnly, "Number", 1), kErrorAccessDenied);
  EXPECT_EQ(RegDeleteValue(readOnly, "Number"), kErrorAccessDenied);
}

TEST_F(Registry, enumerates_subkeys_alphabetically_with_last_write_times) {
  // The two clock readings enclose the creation of the parent and its four subkeys, so each
  // last-write time must fall between them, ends included.
  const std::int64_t before = UtcFileTimeNow();
  const RegKey uninstall = Create("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  for (const char* name : {"gamma", "Alpha", "KB123456", "beta"}) Create(std::string(uninstall.path()) + "\\" + name);
  const std::int64_t after = UtcFileTimeNow();

  std::vector<std::string> names;
  std::string name;
  std::int64_t written = 0;
  std::uint32_t index = 0;
  // The loop ends at the first error of whatever kind. The check after it repeats the call at the
  // same index, 4 when all went well, to show that the error was the end of the list and not a
  // failure.
  for (; RegEnumKey(uninstall, index, name, &written) == kErrorSuccess; ++index) {
    names.push_back(name);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
  }
  // The order ignores case. Plain byte order would put KB123456 second, ahead of beta and gamma,
  // because capitals sort before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "KB123456"}));
  EXPECT_EQ(RegEnumKey(uninstall, index, name), kErrorNoMoreItems);

  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(uninstall, info), kErrorSuccess);
  EXPECT_EQ(info.subKeys, 4u);
  EXPECT_EQ(info.values, 0u);

  // Setting a value moves the key's last-write time on, not its siblings'.
  RegKey beta = Create("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\beta");
  RegKeyInfo betaBefore;
  ASSERT_EQ(RegQueryInfoKey(beta, betaBefore), kErrorSuccess);
  ASSERT_EQ(RegSetStringA(beta, "DisplayName", "Beta"), kErrorSuccess);
  RegKeyInfo betaAfter;
  ASSERT_EQ(RegQueryInfoKey(beta, betaAfter), kErrorSuccess);
  // Not strictly greater: both times may fall on the same clock reading.
  EXPECT_GE(betaAfter.lastWrite, betaBefore.lastWrite);
  EXPECT_EQ(betaAfter.values, 1u);
}

TEST_F(Registry, current_user_is_a_subtree_of_users) {
  const RegKey desktop = Create("Control Panel\\Desktop", Hive::kCurrentUser);
  ASSERT_EQ(RegSetString(desktop, "ScreenSaveActive", u"0"), kErrorSuccess);
  RegKey viaUsers;
  // The same key reached by its full path under the users hive. A value written through the one
  // must be read through the other, as they are two names for one stored key.
  ASSERT_EQ(RegOpenKey(Hive::kUsers, CurrentUserHiveKey() + "\\Control Panel\\Desktop", RegAccess::kRead, viaUsers),
            kErrorSuccess);
  std::u16string text;
  EXPECT_EQ(RegQueryString(viaUsers, "ScreenSaveActive", text, 10), kErrorSuccess);
  EXPECT_EQ(text, u"0");
  RegKey defaultUser;
  // The default user's hive is separate from the current user's, so writing to the latter must not
  // bring this key into being.
  EXPECT_EQ(RegOpenKey(Hive::kUsers, ".DEFAULT\\Control Panel\\Desktop", RegAccess::kRead, defaultUser),
            kErrorFileNotFound);
}

TEST_F(Registry, each_users_hive_is_a_folder_of_its_own) {
  const RegKey alice = Create("alice\\Software\\A", Hive::kUsers);
  const RegKey bob = Create("Bob\\Software\\B", Hive::kUsers);
  ASSERT_EQ(RegSetDword(bob, "n", 1), kErrorSuccess);
  const auto folder = machine_.machine() / "registry" / "HKU";
  // The folder is named in small letters although the key was created as "Bob". The bytes are kept
  // so that the write to the other user's hive can be shown to leave this file exactly as it was.
  const std::string bobBefore = ReadFileBytes(folder / "bob" / "hive.xml");
  ASSERT_FALSE(bobBefore.empty());
  ASSERT_EQ(RegSetDword(alice, "n", 2), kErrorSuccess);
  EXPECT_EQ(ReadFileBytes(folder / "bob" / "hive.xml"), bobBefore);  // another user's write leaves it alone
  EXPECT_FALSE(std::filesystem::exists(machine_.machine() / "registry" / "HKU.xml"));

  // HKEY_USERS' root lists the hives side by side, names as first written.
  RegKey users;
  ASSERT_EQ(RegOpenKey(Hive::kUsers, "", RegAccess::kAll, users), kErrorSuccess);
  std::string name;
  ASSERT_EQ(RegEnumKey(users, 0, name), kErrorSuccess);
  // Ordered without regard to case: by bytes "Bob" would come first. The names keep the capitals
  // they were created with, even though the folder names don't.
  EXPECT_EQ(name, "alice");
  ASSERT_EQ(RegEnumKey(users, 1, name), kErrorSuccess);
  EXPECT_EQ(name, "Bob");
  EXPECT_EQ(RegEnumKey(users, 2, name), kErrorNoMoreItems);
  // A key deleted from the root changes only its user's file.
  EXPECT_EQ(RegDeleteKey(users, "BOB\\Software\\B"), kErrorSuccess);
  RegKey gone;
  EXPECT_EQ(RegOpenKey(Hive::kUsers, "bob\\Software\\B", RegAccess::kRead, gone), kErrorFileNotFound);
  std::uint32_t value = 0;
  EXPECT_EQ(RegQueryDword(alice, "n", value), kErrorSuccess);
  EXPECT_EQ(value, 2u);
}

TEST_F(Registry, hives_of_the_older_single_users_file_are_still_read) {
  // Written before any key is opened, so the hive is found in the single file and has no folder
  // yet. The open below asks for it in other letter case.
  WriteFileBytes(machine_.machine() / "registry" / "HKU.xml",
                 "<hive name='HKU'><key name='.DEFAULT'><key name='Software'>"
                 "<value name='InstallPath' type='1' text='C:\\Z\\'/></key></key></hive>");
  RegKey key;
  ASSERT_EQ(RegOpenKey(Hive::kUsers, ".default\\Software", RegAccess::kAll, key), kErrorSuccess);
  std::u16string text;
  ASSERT_EQ(RegQueryString(key, "InstallPath", text, 256), kErrorSuccess);
  EXPECT_EQ(text, u"C:\\Z\\");
  // The first change moves the hive into a folder of its own, old values kept.
  ASSERT_EQ(RegSetDword(key, "n", 1), kErrorSuccess);
  // The folder name is the hive's name in small letters with its leading dot written as %2E.
  EXPECT_TRUE(std::filesystem::exists(machine_.machine() / "registry" / "HKU" / "%2Edefault" / "hive.xml"));
  ASSERT_EQ(RegQueryString(key, "InstallPath", text, 256), kErrorSuccess);
  RegKey users;
  ASSERT_EQ(RegOpenKey(Hive::kUsers, "", RegAccess::kRead, users), kErrorSuccess);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(users, info), kErrorSuccess);
  // Listing the hive once from the older file and once from its new folder would give 2 here.
  EXPECT_EQ(info.subKeys, 1u);
}

TEST_F(Registry, a_user_key_name_never_names_a_file_outside_the_hive_folder) {
  const std::string hklm = ReadFileBytes(machine_.machine() / "registry" / "HKLM.xml");
  // Names that would climb or branch if they were used as file paths unchanged. From registry/HKU,
  // "a/../../HKLM" leads to registry/HKLM and ".." to registry itself. They must still work as
  // ordinary key names, so each is written to and read back.
  for (const char* user : {"..", "a/../../HKLM", "x/y"}) {
    const RegKey key = Create(std::string(user) + "\\Software", Hive::kUsers);
    ASSERT_EQ(RegSetDword(key, "n", 7), kErrorSuccess) << user;
    std::uint32_t value = 0;
    EXPECT_EQ(RegQueryDword(key, "n", value), kErrorSuccess) << user;
  }
  EXPECT_EQ(ReadFileBytes(machine_.machine() / "registry" / "HKLM.xml"), hklm);
  // Only the users folder and files whose names begin with HKLM may stand here; anything else
  // would be a hive that was written outside its folder.
  for (const auto& entry : std::filesystem::directory_iterator(machine_.machine() / "registry"))
    EXPECT_TRUE(entry.path().filename() == "HKU" || entry.path().filename().string().starts_with("HKLM"))
        << entry.path();
}

TEST_F(Registry, a_hive_written_by_root_belongs_to_its_user_in_a_folder_only_they_and_root_can_write) {
  const passwd* nobody = ::getpwnam("nobody");
  // Handing files to another user needs root, so the test is skipped for an ordinary user or where
  // the account doesn't exist.
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const RegKey key = Create("nobody\\Control Panel\\Desktop", Hive::kUsers);
  ASSERT_EQ(RegSetStringA(key, "ScreenSaveActive", "1"), kErrorSuccess);
  const auto hives = machine_.machine() / "registry" / "HKU";
  struct stat info {};
  for (const auto& file : {hives / "nobody" / "hive.xml", hives / "nobody" / "hive.lock"}) {
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_uid, nobody->pw_uid) << file;
  }
  EXPECT_EQ(::stat((hives / "nobody" / "hive.lock").c_str(), &info), 0);
  // The mask drops the file type from st_mode and keeps the permission bits along with
  // set-user-ID, set-group-ID and sticky, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((hives / "nobody").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(hives.c_str(), &info), 0);
  // The folder above the users' own stays with root: others may enter and list it, but can't add,
  // rename or remove a user's folder in it.
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(Registry, volatile_keys_end_with_a_restart) {
  RegKey policies;
  bool created = false;
  // The first of the two last arguments asks for a volatile key, and the second reports whether
  // the call made the key or found it.
  ASSERT_EQ(RegCreateKey(Hive::kCurrentUser, "Software\\Policies\\System", RegAccess::kWrite, policies, true, &created),
            kErrorSuccess);
  EXPECT_TRUE(created);
  ASSERT_EQ(RegSetDword(policies, "DisableRegistryTools", 1), kErrorSuccess);
  RegKey child;
  // A lasting key can't hang below a volatile one, since its parent would be gone after a restart.
  // This call doesn't ask for a volatile key and is refused.
  EXPECT_EQ(RegCreateKey(Hive::kCurrentUser, "Software\\Policies\\System\\Lasting", RegAccess::kAll, child),
            kErrorChildMustBeVolatile);
  RegKey lasting = Create("Software\\Lasting", Hive::kCurrentUser);

  RegKey same;
  ASSERT_EQ(RegCreateKey(Hive::kCurrentUser, "Software\\Policies\\System", RegAccess::kAll, same, true, &created),
            kErrorSuccess);
  EXPECT_FALSE(created);

  RegDropVolatileKeys();
  RegKey gone;
  EXPECT_EQ(RegOpenKey(Hive::kCurrentUser, "Software\\Policies\\System", RegAccess::kRead, gone), kErrorFileNotFound);
  // Software\Policies came into being only as a parent of the volatile key, yet it stays: the
  // volatile mark applies to the key asked for, not to parents made on the way.
  EXPECT_EQ(RegOpenKey(Hive::kCurrentUser, "Software\\Policies", RegAccess::kRead, gone), kErrorSuccess);
  EXPECT_EQ(RegOpenKey(Hive::kCurrentUser, "Software\\Lasting", RegAccess::kRead, gone), kErrorSuccess);
  // A handle to a key that went away says so.
  std::uint32_t value = 0;
  // A handle opened before the drop gives a different error from a new open: the key was there and
  // has been deleted, rather than not found.
  EXPECT_EQ(RegQueryDword(policies, "DisableRegistryTools", value), kErrorKeyDeleted);
}

TEST_F(Registry, deletes_values_and_leaf_keys_only) {
  const RegKey parent = Create("SOFTWARE\\Parent");
  Create("SOFTWARE\\Parent\\Child\\Grandchild");
  ASSERT_EQ(RegSetDword(parent, "Start", 3), kErrorSuccess);
  EXPECT_EQ(RegDeleteValue(parent, "START"), kErrorSuccess);
  EXPECT_EQ(RegDeleteValue(parent, "Start"), kErrorFileNotFound);
  // A key that still has a subkey is refused, so a tree has to be deleted from its leaves up, as
  // the next two calls do.
  EXPECT_EQ(RegDeleteKey(parent, "Child"), kErrorAccessDenied);
  EXPECT_EQ(RegDeleteKey(parent, "Child\\Grandchild"), kErrorSuccess);
  EXPECT_EQ(RegDeleteKey(parent, "child"), kErrorSuccess);
  EXPECT_EQ(RegDeleteKey(parent, "Child"), kErrorFileNotFound);
}

TEST_F(Registry, fault_switches_fail_the_named_step) {
  const RegKey key = Create(kProduct);
  ASSERT_EQ(RegSetString(key, "InstallPath", u"C:\\Z\\"), kErrorSuccess);

  // An open that fails every time, only for that key of that hive.
  RegistryFaultSwitches().FailOpen(Hive::kLocalMachine, "Software\\Morvath\\Zelvane");
  RegKey opened;
  // Asked twice to show that this fault has no count and holds until Clear. Creating the key fails
  // as well, even though it already exists, while its parent and another hive still open.
  EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, opened), kErrorAccessDenied);
  EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, opened), kErrorAccessDenied);
  EXPECT_EQ(RegCreateKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, opened), kErrorAccessDenied);
  EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, "SOFTWARE", RegAccess::kAll, opened), kErrorSuccess);
  EXPECT_EQ(RegOpenKey(Hive::kUsers, "", RegAccess::kRead, opened), kErrorSuccess);
  RegistryFaultSwitches().Clear();

  // A read that fails twice, then works.
  RegistryFaultSwitches().FailRead("InstallPath", 2, kErrorMoreData);
  std::u16string text;
  EXPECT_EQ(RegQueryString(key, "InstallPath", text, 256), kErrorMoreData);
  EXPECT_EQ(RegQueryString(key, "InstallPath", text, 256), kErrorMoreData);
  EXPECT_EQ(RegQueryString(key, "InstallPath", text, 256), kErrorSuccess);
  EXPECT_EQ(text, u"C:\\Z\\");

  // A write that fails once and leaves the value as it was.
  RegistryFaultSwitches().FailWrite("ZLVID", 1, kErrorRegistryIo);
  // The value didn't exist before, so "left as it was" means that the read below doesn't find it.
  // The fault was armed for one write, and the same call then succeeds.
  EXPECT_EQ(RegSetDword(key, "ZLVID", 42), kErrorRegistryIo);
  std::uint32_t number = 0;
  EXPECT_EQ(RegQueryDword(key, "ZLVID", number), kErrorFileNotFound);
  EXPECT_EQ(RegSetDword(key, "ZLVID", 42), kErrorSuccess);
}

TEST_F(Registry, a_hive_that_cannot_be_saved_keeps_its_file_and_leaves_no_temporary_one) {
  const RegKey key = Create(kProduct);
  ASSERT_EQ(RegSetDword(key, "ZLVID", 1), kErrorSuccess);
  const std::filesystem::path hive = machine_.machine() / "registry/HKLM.xml";
  const std::string before = ReadFileBytes(hive);
  // The names in the hive's folder as a set, so that two listings compare equal whatever order the
  // directory gives them in.
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(hive.parent_path()))
      found.insert(entry.path().filename().string());
    return found;
  };
  const std::set<std::string> namesBefore = names();
  // Goes through the steps of replacing a file, creating, writing and renaming, by pointer to the
  // switch for each. Setting it to 1 arms one failure, which the next RegSetDword uses up; the old
  // bytes must survive and no extra file may remain, whichever step fails.
  for (std::atomic<int> FileReplaceFaultSwitches::*step :
       {&FileReplaceFaultSwitches::create, &FileReplaceFaultSwitches::write, &FileReplaceFaultSwitches::rename}) {
    FileReplaceFaults().*step = 1;
    EXPECT_EQ(RegSetDword(key, "ZLVID", 2), kErrorRegistryIo);
    EXPECT_EQ(ReadFileBytes(hive), before);
    EXPECT_EQ(names(), namesBefore);
  }
  std::uint32_t number = 0;
  EXPECT_EQ(RegQueryDword(key, "ZLVID", number), kErrorSuccess);
  // The handle must not answer 2 either: a change that never reached the file must not linger in
  // the tree the process keeps in memory.
  EXPECT_EQ(number, 1u);
}

TEST_F(Registry, a_damaged_hive_is_reported_and_left_alone) {
  // Broken in two ways: the elements are not all closed, and "zz" is not hexadecimal. Creating a
  // key must report this and not start a new hive over the file, which would destroy what could
  // still be recovered by hand.
  WriteFileBytes(machine_.machine() / "registry/HKLM.xml", "<hive><key name='x'><value name='v' hex='zz'/>");
  RegKey key;
  EXPECT_EQ(RegCreateKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, key), kErrorBadDatabase);
  EXPECT_EQ(ReadFileBytes(machine_.machine() / "registry/HKLM.xml"), "<hive><key name='x'><value name='v' hex='zz'/>");
  // The other hive is unaffected.
  EXPECT_EQ(RegCreateKey(Hive::kUsers, ".DEFAULT", RegAccess::kAll, key), kErrorSuccess);
}

TEST_F(Registry, two_processes_writing_at_once_lose_nothing) {
  constexpr int kEach = 60;
  const RegKey key = Create(kProduct);
  const pid_t test = ::getpid();
  // Both processes change the same hive file. If a write read the hive, added its value and stored
  // the whole again without keeping the other process out, one would put back a hive that lacks
  // the other's latest value.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing_support::EndWithTest(test);
    // The child process writes its own values through its own handle.
    RegKey own;
    // Failures are counted and returned as the exit status, because expectations recorded in the
    // child never reach the parent's gtest. The child leaves through _exit, so neither the rest of
    // the test run nor the fixture's destructor runs a second time in it.
    int failures = RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, own) != kErrorSuccess;
    for (int i = 0; i < kEach; ++i) failures += RegSetDword(own, "child" + std::to_string(i), i) != kErrorSuccess;
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(RegSetDword(key, "parent" + std::to_string(i), i), kErrorSuccess);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(key, info), kErrorSuccess);
  // 60 values from each process, 120 in all; a single lost write makes the count fall short.
  EXPECT_EQ(info.values, 2u * kEach);
  std::uint32_t value = 0;
  EXPECT_EQ(RegQueryDword(key, "child59", value), kErrorSuccess);
  EXPECT_EQ(value, 59u);
}

// ---------------------------------------------------------------------------
// A process keeps the hives it has read; whatever else changes them is read.

// Another process of the test that does `work(round)` each time the test
// asks, as another program would between two reads of the test's.
class OtherProcess {
 public:
  // Forks at once, so the other process works on a copy of memory as it stood here, including
  // captured variables and any hive trees already kept; later changes in the test don't reach it,
  // only the round number does. Each side closes the pipe ends it doesn't use: while the child
  // held the writing end of its own input, it would never see that input end. If a pipe can't be
  // made, pid_ stays -1 and Run returns false.
  explicit OtherProcess(std::function<bool(int)> work) {
    int toChild[2] = {-1, -1};
    int toTest[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toTest, O_CLOEXEC) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      testing_support::EndWithTest(test);
      ::close(toChild[1]);
      ::close(toTest[0]);
      int round = 0;
      // Ends when the test closes its end of the pipe, as read then returns 0 instead of a whole
      // int.
      while (::read(toChild[0], &round, sizeof round) == sizeof round) {
        const char done = work(round) ? 1 : 0;
        if (::write(toTest[1], &done, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toTest[1]);
    to_ = toChild[1];
    from_ = toTest[0];
  }
  // The input must be closed before the wait: the child leaves its loop only when its input ends,
  // so waiting first would block for good.
  ~OtherProcess() {
    ::close(to_);  // the other process ends at the end of its input
    ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptors and wait for the same process a second time.
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // Does the work once in the other process: true when it was done.
  bool Run(int round = 0) {
    // Blocks until the answer byte arrives, so the change is complete when this returns and the
    // caller's next read comes after it. The result is false if there is no process, if the pipe
    // ended, or if the work itself reported failure.
    char done = 0;
    return pid_ > 0 && ::write(to_, &round, sizeof round) == sizeof round && ::read(from_, &done, 1) == 1 &&
           done == 1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Reads with `read` until a read parses no hive file: the process then
// answers from the tree it keeps (a file changed within the last tick of the
// kernel's file clock is read again until that tick is over). False when
// that did not come within the deadline.
bool UntilKept(const std::function<void()>& read) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The counter is compared around a single call of read. When it touches several hives, as one
    // caller's does, none of them may have been parsed, so all are kept by the time this returns
    // true.
    const std::uint64_t before = RegHiveFilesParsed();
    read();
    if (RegHiveFilesParsed() == before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The hive's text with `from` replaced by `to` (of the same length).
std::string WithReplaced(const std::filesystem::path& hive, std::string_view from, std::string_view to) {
  // Only the first match is replaced. Without a match the text comes back unchanged, so a caller
  // that needs a real change has to compare, as the in-place writer below does.
  std::string text = ReadFileBytes(hive);
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(Registry, a_reader_sees_each_value_another_process_has_just_written_at_the_same_size) {
  // Every value has seven digits, so the file keeps its size.
  constexpr std::uint32_t kFirst = 1000000;
  constexpr int kRounds = 40;
  const std::filesystem::path hive = machine_.machine() / "registry/HKLM.xml";
  const RegKey key = Create(kProduct);
  ASSERT_EQ(RegSetDword(key, "n", kFirst), kErrorSuccess);
  // Checked again after each change: with the size constant, a reader can't notice the new content
  // by the file's length.
  const auto size = std::filesystem::file_size(hive);
  struct Writer {
    const char* how;
    std::function<bool(int)> write;
  };
  const std::vector<Writer> writers = {
      {"through the registry, which replaces the file",
       [](int round) {
         RegKey own;
         return RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, own) == kErrorSuccess &&
                RegSetDword(own, "n", kFirst + round) == kErrorSuccess;
       }},
      {"through the registry twice: the second file may take the inode of the one read",
       [](int round) {
         RegKey own;
         return RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kAll, own) == kErrorSuccess &&
                RegSetDword(own, "n", kFirst + 500 + round) == kErrorSuccess &&
                RegSetDword(own, "n", kFirst + round) == kErrorSuccess;
       }},
      {"by hand, the file rewritten in place",
       [&](int round) {
         // The opening quote pins the match to the start of the number. In round 81, the first for
         // this writer, dword="1000080 becomes dword="1000081.
         const std::string edited = WithReplaced(hive, "dword=\"" + std::to_string(kFirst + round - 1),
                                                 "dword=\"" + std::to_string(kFirst + round));
         if (edited == ReadFileBytes(hive)) return false;
         WriteFileBytes(hive, edited);
         return true;
       }},
  };
  // Counts on across the writers, 40 rounds each, and never starts again: every round expects to
  // find kFirst + round - 1, which for a writer's first round is the last value of the writer
  // before it.
  int round = 0;
  for (const Writer& writer : writers) {
    OtherProcess other(writer.write);
    for (int i = 0; i < kRounds; ++i) {
      ++round;
      std::uint32_t value = 0;
      // Every other round the file stood long enough for its tree to be
      // kept; in the others the change follows the read at once.
      const auto read = [&] { ASSERT_EQ(RegQueryDword(key, "n", value), kErrorSuccess) << writer.how; };
      if (i % 2 == 0) {
        ASSERT_TRUE(UntilKept(read)) << writer.how;
      } else {
        read();
      }
      ASSERT_EQ(value, kFirst + round - 1) << writer.how;
      ASSERT_TRUE(other.Run(round)) << writer.how;
      ASSERT_EQ(std::filesystem::file_size(hive), size) << writer.how;
      // A single read with no waiting or retrying: the first read after the other process finished
      // must already give its value.
      ASSERT_EQ(RegQueryDword(key, "n", value), kErrorSuccess) << writer.how;
      ASSERT_EQ(value, kFirst + round) << writer.how << ", round " << round;
    }
  }
}

TEST_F(Registry, reads_after_another_process_changed_the_hive) {
  const std::filesystem::path hive = machine_.machine() / "registry/HKLM.xml";
  const std::string childPath = std::string(kProduct) + "\\Child";
  // One change made by the other process, and what the test's handles, all opened before it, must
  // then report. Each case starts from a hive built anew in the loop below.
  struct Case {
    const char* what;
    std::function<bool()> change;  // in the other process
    std::function<void(const RegKey& product, const RegKey& child, const RegKey& mine)> check;
  };
  // The other process's own handle (a closed one fails the change).
  const auto open = [](std::string_view path, Hive hive = Hive::kLocalMachine) {
    RegKey own;
    RegOpenKey(hive, path, RegAccess::kAll, own);
    return own;
  };
  // Gives the value, or the error code as text such as "error 1018", so that one comparison covers
  // both outcomes and a failed check shows the code.
  const auto text = [](const RegKey& key, std::string_view name) {
    std::u16string value;
    const long error = RegQueryString(key, name, value, 256);
    return error == kErrorSuccess ? value : u"error " + Utf8ToUtf16(std::to_string(error));
  };
  const std::vector<Case> cases = {
      {"a value set",
       [&] { return RegSetString(open(kProduct), "InstallPath", u"C:\\Elsewhere\\") == kErrorSuccess; },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         EXPECT_EQ(text(product, "InstallPath"), u"C:\\Elsewhere\\");
       }},
      {"a value deleted", [&] { return RegDeleteValue(open(kProduct), "n") == kErrorSuccess; },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         std::uint32_t n = 0;
         EXPECT_EQ(RegQueryDword(product, "n", n), kErrorFileNotFound);
         RegKeyInfo info;
         ASSERT_EQ(RegQueryInfoKey(product, info), kErrorSuccess);
         // The product key started with two values, and only the deleted one may be missing.
         EXPECT_EQ(info.values, 1u);
       }},
      {"a key deleted", [&] { return RegDeleteKey(open(kProduct), "Child") == kErrorSuccess; },
       [&](const RegKey& product, const RegKey& child, const RegKey&) {
         std::uint32_t m = 0;
         EXPECT_EQ(RegQueryDword(child, "m", m), kErrorKeyDeleted);
         RegKey again;
         EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, childPath, RegAccess::kRead, again), kErrorFileNotFound);
         std::string name;
         EXPECT_EQ(RegEnumKey(product, 0, name), kErrorNoMoreItems);
       }},
      {"a key added",
       [&] {
         RegKey added;
         return RegCreateKey(Hive::kLocalMachine, std::string(kProduct) + "\\Another", RegAccess::kAll, added) ==
                kErrorSuccess;
       },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         std::string name;
         ASSERT_EQ(RegEnumKey(product, 0, name), kErrorSuccess);
         EXPECT_EQ(name, "Another");
       }},
      {"the file replaced whole with another of the same size",
       [&] {
         return ReplaceFileWhole(hive, WithReplaced(hive, "C:\\Zelvane\\", "C:\\Zelvanf\\")).ok();
       },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         EXPECT_EQ(text(product, "InstallPath"), u"C:\\Zelvanf\\");
       }},
      {"the file rewritten in place at the same size",
       [&] {
         WriteFileBytes(hive, WithReplaced(hive, "C:\\Zelvane\\", "C:\\Zelvanf\\"));
         return true;
       },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         EXPECT_EQ(text(product, "InstallPath"), u"C:\\Zelvanf\\");
       }},
      {"the file removed", [&] { return ::unlink(hive.c_str()) == 0; },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         EXPECT_EQ(text(product, "InstallPath"), u"error 1018");  // kErrorKeyDeleted
         RegKey again;
         EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kRead, again), kErrorFileNotFound);
       }},
      {"a link to a copy of the file in its place",
       [&] {
         const auto copy = machine_.root() / "copy.xml";
         const auto link = machine_.machine() / "registry/link.xml";
         WriteFileBytes(copy, ReadFileBytes(hive));
         // The link is made under another name and then renamed over the hive, so the path is
         // never empty in between. The copy holds the same bytes as the hive did; what must make
         // the read fail is the link alone.
         return ::symlink(copy.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), hive.c_str()) == 0;
       },
       [&](const RegKey& product, const RegKey&, const RegKey&) {
         // A link is never followed: the hive reads as broken.
         EXPECT_EQ(text(product, "InstallPath"), u"error 1009");  // kErrorBadDatabase
         RegKey again;
         EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, kProduct, RegAccess::kRead, again), kErrorBadDatabase);
       }},
      {"a value of the current user's hive set",
       [&] { return RegSetString(open("Software\\Own", Hive::kCurrentUser), "Own", u"changed") == kErrorSuccess; },
       [&](const RegKey& product, const RegKey&, const RegKey& mine) {
         EXPECT_EQ(text(mine, "Own"), u"changed");
         // The machine's hive lies in another file and must read as before.
         EXPECT_EQ(text(product, "InstallPath"), u"C:\\Zelvane\\");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts aside what the last case left. Removing a link removes the link itself and not the file
    // it points to, so this also clears up after the link case.
    std::filesystem::remove(hive);
    std::filesystem::remove_all(machine_.machine() / "registry/HKU");
    const RegKey product = Create(kProduct);
    ASSERT_EQ(RegSetString(product, "InstallPath", u"C:\\Zelvane\\"), kErrorSuccess);
    ASSERT_EQ(RegSetDword(product, "n", 7), kErrorSuccess);
    const RegKey child = Create(childPath);
    ASSERT_EQ(RegSetDword(child, "m", 1), kErrorSuccess);
    const RegKey mine = Create("Software\\Own", Hive::kCurrentUser);
    ASSERT_EQ(RegSetString(mine, "Own", u"before"), kErrorSuccess);
    // Both hives read, and kept, before the other process changes one.
    ASSERT_TRUE(UntilKept([&] {
      EXPECT_EQ(text(product, "InstallPath"), u"C:\\Zelvane\\");
      EXPECT_EQ(text(mine, "Own"), u"before");
    }));
    // Started only after both hives are kept, so the check depends on the test's process noticing
    // the change, not on it reading the file for the first time.
    OtherProcess other([&](int) { return c.change(); });
    ASSERT_TRUE(other.Run());
    c.check(product, child, mine);
  }
}

TEST_F(Registry, an_unchanged_hive_is_parsed_once_and_a_change_of_the_process_own_is_read) {
  for (const Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser}) {
    SCOPED_TRACE(hive == Hive::kLocalMachine ? "HKLM" : "HKCU");
    const RegKey key = Create("Software\\Kept\\Key", hive);
    ASSERT_EQ(RegSetDword(key, "n", 1), kErrorSuccess);
    std::uint32_t value = 0;
    ASSERT_TRUE(UntilKept([&] { RegQueryDword(key, "n", value); }));
    // Taken once the tree is kept. The 400 calls below, four in each of 100 rounds, open, list and
    // query, and none of them may add to the count.
    const std::uint64_t parsed = RegHiveFilesParsed();
    for (int i = 0; i < 100; ++i) {
      RegKey opened;
      ASSERT_EQ(RegOpenKey(hive, "Software\\Kept", RegAccess::kRead, opened), kErrorSuccess);
      std::string name;
      ASSERT_EQ(RegEnumKey(opened, 0, name), kErrorSuccess);
      RegKeyInfo info;
      ASSERT_EQ(RegQueryInfoKey(key, info), kErrorSuccess);
      ASSERT_EQ(RegQueryDword(key, "n", value), kErrorSuccess);
      ASSERT_EQ(value, 1u);
    }
    EXPECT_EQ(RegHiveFilesParsed(), parsed);
    // The process's own write must show up in its next read too; the kept tree must not go on
    // answering 1.
    ASSERT_EQ(RegSetDword(key, "n", 2), kErrorSuccess);
    ASSERT_EQ(RegQueryDword(key, "n", value), kErrorSuccess);
    EXPECT_EQ(value, 2u);
  }
}

TEST_F(Registry, readers_on_other_threads_never_see_a_value_older_than_one_they_saw) {
  constexpr std::uint32_t kWrites = 150;
  constexpr int kReaders = 4;
  const RegKey key = Create(kProduct);
  ASSERT_EQ(RegSetDword(key, "n", 0), kErrorSuccess);
  std::atomic<bool> written{false};
  // What one reader thread saw. Each thread writes only its own element, the vector is not resized
  // once they run, and the test looks at it only after joining them, so no lock is needed.
  struct Seen {
    bool older = false;
    bool failed = false;
    std::uint32_t last = 0;
  };
  std::vector<Seen> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Seen& mine = seen[r];
      for (;;) {
        // The flag is taken before the read, not after it. A reader that leaves has therefore made
        // one read that began after the last write ended, which is what lets the final check
        // demand exactly kWrites. Testing the flag after the read could let a thread leave with
        // 149.
        const bool done = written;
        std::uint32_t value = 0;
        if (RegQueryDword(key, "n", value) != kErrorSuccess) {
          mine.failed = true;
        } else {
          mine.older = mine.older || value < mine.last;
          mine.last = value;
        }
        if (done) return;
      }
    });
  }
  std::uint32_t last = 0;
  while (last < kWrites && RegSetDword(key, "n", last + 1) == kErrorSuccess) ++last;
  // Set even if the loop above stopped at a failed write, since the readers would otherwise never
  // end.
  written = true;
  for (auto& reader : readers) reader.join();
  // Asserted only after the joins: leaving the test earlier would destroy threads that are still
  // joinable, which ends the whole process.
  ASSERT_EQ(last, kWrites);
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.failed);
    EXPECT_FALSE(s.older);
    EXPECT_EQ(s.last, kWrites);  // the read after the last write
  }
}

}  // namespace
