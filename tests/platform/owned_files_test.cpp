// What root writes in a folder that another user could reach: links planted
// at its names are never followed, locks are never left for another user to
// hold, and a user's own lock is waited on for a bounded time only.
#include "platform/owned_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/journal.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/tasks.h"
#include "platform/user_session.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::ReadFileBytes;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

using testing_support::kOtherUser;
using testing_support::OtherUserHolds;

constexpr uid_t kOther = kOtherUser;

bool RunsAsRoot() { return ::geteuid() == 0; }

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

uid_t OwnerOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// A symbolic link at `at` to `target`, owned by another user, as if that user
// had placed it.
void PlantLink(const std::filesystem::path& at, const std::filesystem::path& target) {
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0);
}

// Runs `act` on a thread of its own and tells whether it ended within a
// generous deadline; after a miss the holder is let go, so the test ends.
bool EndsWhileHeld(const std::function<long()>& act, OtherUserHolds& holder, long& result) {
  std::future<long> done = std::async(std::launch::async, act);
  const bool ended = done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  holder.Release();
  result = done.get();
  return ended;
}

class OwnedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunsAsRoot()) GTEST_SKIP() << "needs root";
    // Other users may look into the test's folders, as into a machine
    // folder; a file that root keeps private lies beside the machine folder.
    std::filesystem::permissions(machine_.root(), std::filesystem::perms(0755));
    std::filesystem::create_directories(machine_.machine());
    secret_ = machine_.root() / "secret";
    WriteFileBytes(secret_, "root's own");
    ::chmod(secret_.c_str(), 0600);
    missing_ = machine_.root() / "made-through-a-link";
  }

  // The file root keeps private is as it was, and nothing was made at the
  // missing target.
  void ExpectNothingFollowed(const std::string& name) {
    EXPECT_EQ(ModeOf(secret_), 0600u) << name;
    EXPECT_EQ(OwnerOf(secret_), 0u) << name;
    EXPECT_EQ(ReadFileBytes(secret_), "root's own") << name;
    EXPECT_FALSE(std::filesystem::exists(missing_)) << name;
  }

  TestMachine machine_;
  std::filesystem::path secret_;
  std::filesystem::path missing_;
};

TEST_F(OwnedFiles, a_file_is_opened_for_writing_only_when_it_is_a_regular_file_with_one_name) {
  const std::filesystem::path folder = machine_.machine() / "files";
  ASSERT_TRUE(MakeOwnedFolder(folder));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    int error;  // 0: opened
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const auto&) {}, 0},
      {"a regular file", [](const auto& at) { WriteFileBytes(at, "x"); }, 0},
      {"a link to root's file", [&](const auto& at) { PlantLink(at, secret_); }, ELOOP},
      {"a link to nowhere", [&](const auto& at) { PlantLink(at, missing_); }, ELOOP},
      {"a FIFO nobody reads", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, ENXIO},
      {"a second name of root's file", [&](const auto& at) { ASSERT_EQ(::link(secret_.c_str(), at.c_str()), 0); },
       EMLINK},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path at = folder / ("f" + std::to_string(n++));
    c.plant(at);
    for (const int flags : {O_APPEND, O_TRUNC}) {
      errno = 0;
      const int fd = OpenOwnedFile(at, flags, 0644);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.name;
    }
    ExpectNothingFollowed(c.name);
  }
}

// A program writing its own file in a shared folder takes only a file of its
// own user's: another user's file, which that user left open for all to
// write, is refused and left as it was, O_TRUNC or not.
TEST_F(OwnedFiles, an_own_file_is_opened_only_when_it_belongs_to_this_user) {
  const std::filesystem::path folder = machine_.machine() / "shared";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 01777);
  struct Case {
    const char* name;
    uid_t owner;  // of a file planted before the open; kNoOwner: none
    int error;    // 0: opened
  };
  const std::vector<Case> cases = {
      {"nothing there", kNoOwner, 0},
      {"this user's file", ::geteuid(), 0},
      {"another user's file open to all", kOther, EPERM},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const int flags : {O_APPEND, O_TRUNC}) {
      const std::filesystem::path at = folder / ("f" + std::to_string(n++));
      if (c.owner != kNoOwner) {
        WriteFileBytes(at, "planted");
        ASSERT_EQ(::chown(at.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
      }
      errno = 0;
      const int fd = OpenOwnFile(at, flags, 0644);
      const int error = fd >= 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
      // Where the kernel protects regular files in sticky folders, it
      // refuses the open itself.
      EXPECT_TRUE(error == c.error || (c.error == EPERM && error == EACCES)) << c.name << ": " << error;
      if (c.owner == kOther) {
        EXPECT_EQ(ReadFileBytes(at), "planted") << c.name;
      }
      if (c.owner == ::geteuid()) {
        EXPECT_EQ(ReadFileBytes(at), flags == O_TRUNC ? "" : "planted") << c.name;
      }
    }
  }
}

// A file another user can fill is never read whole: a sparse file of 1.5 GiB
// (no disk spent) is refused at the bound, as is a file of its owner's that
// the caller does not trust; one at the bound is read.
TEST_F(OwnedFiles, a_file_is_read_only_within_its_bound) {
  const std::filesystem::path big = machine_.root() / "big";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{3} << 29), 0);
  ::close(fd);
  errno = 0;
  EXPECT_FALSE(ReadRegularFile(big, 16 << 20));
  EXPECT_EQ(errno, EFBIG);

  const std::filesystem::path small = machine_.root() / "small";
  WriteFileBytes(small, "0123456789");
  EXPECT_EQ(ReadRegularFile(small, 10), "0123456789");
  EXPECT_FALSE(ReadRegularFile(small, 9));
  EXPECT_EQ(ReadRegularFile(small, 10, kOther), "0123456789");  // root's file
  ASSERT_EQ(::chown(small.c_str(), kOther + 1, kOther + 1), 0);
  errno = 0;
  EXPECT_FALSE(ReadRegularFile(small, 10, kOther));
  EXPECT_EQ(errno, EACCES);
}

// What another user may leave in an older, open HKU: a hive of ".DEFAULT" of
// their own (with an install path), a junk single file under root's name,
// entries under names that are not theirs. Root reads none of it, closes the
// folder, moves aside what is neither root's nor its account's, and its own
// changes go through. The same hive left by root is read: the other rows'
// "not found" comes from the owner checks, not from a lookup that misses.
TEST_F(OwnedFiles, root_reads_no_hive_that_another_user_placed_in_an_open_hku) {
  const std::filesystem::path hives = machine_.machine() / "registry" / "HKU";
  const std::string hive =
      "<hive name=\".DEFAULT\"><key name=\"SOFTWARE\"><key name=\"Morvath\"><key name=\"ZELVANE\">"
      "<value name=\"InstallPath\" type=\"1\" text=\"/tmp/nobodys/\"/></key></key></key></hive>";
  const auto chownAll = [](const std::filesystem::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
  };
  const auto readInstallPath = [] {
    RegKey key;
    std::u16string value;
    const long open = RegOpenKey(Hive::kUsers, ".DEFAULT\\SOFTWARE\\Morvath\\ZELVANE", RegAccess::kRead, key);
    if (open != kErrorSuccess) return open;
    return RegQueryString(key, "InstallPath", value, 256);
  };
  struct Case {
    std::string name;
    std::function<void()> place;  // in the open HKU, as the other user left it
    long expected = kErrorFileNotFound;
  };
  const std::vector<Case> cases = {
      {"a .DEFAULT folder of root's",
       [&] {
         std::filesystem::create_directories(hives / "%2Edefault");
         WriteFileBytes(hives / "%2Edefault" / "hive.xml", hive);
       },
       kErrorSuccess},
      {"a .DEFAULT folder of another user's",
       [&] {
         std::filesystem::create_directories(hives / "%2Edefault");
         WriteFileBytes(hives / "%2Edefault" / "hive.xml", hive);
         chownAll(hives / "%2Edefault" / "hive.xml");
         chownAll(hives / "%2Edefault");
       }},
      {"another user's file in a .DEFAULT folder of root's",
       [&] {
         std::filesystem::create_directories(hives / "%2Edefault");
         WriteFileBytes(hives / "%2Edefault" / "hive.xml", hive);
         chownAll(hives / "%2Edefault" / "hive.xml");
       }},
      {"a .DEFAULT folder of root's that others can write",
       [&] {
         std::filesystem::create_directories(hives / "%2Edefault");
         WriteFileBytes(hives / "%2Edefault" / "hive.xml", hive);
         ::chmod((hives / "%2Edefault").c_str(), 0777);
       }},
      {"a single .DEFAULT file of another user's",
       [&] {
         WriteFileBytes(hives / "%2Edefault.xml", hive);
         chownAll(hives / "%2Edefault.xml");
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(machine_.machine());
    std::filesystem::create_directories(hives);
    ::chmod(hives.c_str(), 01777);
    c.place();
    EXPECT_EQ(readInstallPath(), c.expected) << c.name;
  }

  // Root's own change of its hive, with a junk single file of another
  // user's under root's name: the file counts as missing and is moved aside.
  std::filesystem::remove_all(machine_.machine());
  std::filesystem::create_directories(hives);
  ::chmod(hives.c_str(), 01777);
  const std::string self = CurrentUserHiveKey();
  WriteFileBytes(hives / (self + ".xml"), "junk");
  chownAll(hives / (self + ".xml"));
  // Entries under names that are not their owner's, and one that is.
  std::filesystem::create_directories(hives / "nobody2");
  chownAll(hives / "nobody2");
  WriteFileBytes(hives / "someone.xml", "<hive name=\"someone\"/>");
  chownAll(hives / "someone.xml");
  std::filesystem::create_directories(hives / "nobody");
  chownAll(hives / "nobody");
  RegKey key;
  ASSERT_EQ(RegCreateKey(Hive::kCurrentUser, "Control Panel\\Desktop", RegAccess::kAll, key), kErrorSuccess);
  EXPECT_EQ(RegSetString(key, "ScreenSaveActive", u"0"), kErrorSuccess);
  EXPECT_TRUE(std::filesystem::exists(hives / self / "hive.xml"));
  EXPECT_EQ(ModeOf(hives), 0755u);
  EXPECT_FALSE(std::filesystem::exists(hives / (self + ".xml")));
  EXPECT_FALSE(std::filesystem::exists(hives / "nobody2"));
  EXPECT_TRUE(std::filesystem::exists(hives / "nobody2.refused.0"));
  EXPECT_FALSE(std::filesystem::exists(hives / "someone.xml"));
  EXPECT_TRUE(std::filesystem::exists(hives / "nobody"));  // its account's own
  std::u16string value;
  EXPECT_EQ(RegQueryString(key, "ScreenSaveActive", value, 64), kErrorSuccess);
  EXPECT_EQ(value, u"0");
}

// The install folder is trusted whole or not at all: from "/" down real
// folders of root's that no other user can write, and below it no folder
// another user can write and no link of theirs, so no write under it can
// follow a link placed in the middle of a path.
TEST_F(OwnedFiles, an_install_folder_is_trusted_only_when_no_other_user_can_change_it) {
  const std::filesystem::path base = machine_.root() / "installs";
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> make;  // the install folder to check
    bool trusted;
  };
  const auto tree = [&](const std::filesystem::path& install) {
    std::filesystem::create_directories(install / "conf" / "schemes");
    std::filesystem::create_directories(install / "logs");
    WriteFileBytes(install / "conf" / "hconfig.xml", "<Hostsettings/>");
    return install;
  };
  const std::vector<Case> cases = {
      {"root's own", [&] { return tree(base / "a" / "install"); }, true},
      {"through a link of root's", [&] {
         tree(base / "real" / "install");
         std::filesystem::create_symlink(base / "real", base / "via");
         return base / "via" / "install";
       }, true},
      {"through a link another user placed in the middle", [&] {
         tree(base / "real" / "install");
         PlantLink(base / "via", base / "real");
         return base / "via" / "install";
       }, false},
      {"a folder of another user's", [&] {
         const auto install = tree(base / "a" / "install");
         EXPECT_EQ(::chown(install.c_str(), kOther, kOther), 0);
         return install;
       }, false},
      {"a parent others can write", [&] {
         const auto install = tree(base / "a" / "install");
         ::chmod((base / "a").c_str(), 0777);
         return install;
       }, false},
      {"conf replaced by another user's link", [&] {
         const auto install = tree(base / "a" / "install");
         std::filesystem::remove_all(install / "conf");
         PlantLink(install / "conf", machine_.root());
         return install;
       }, false},
      {"a folder below it others can write", [&] {
         const auto install = tree(base / "a" / "install");
         ::chmod((install / "logs").c_str(), 0777);
         return install;
       }, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const std::filesystem::path install = c.make();
    EXPECT_EQ(CheckOwnedFolder(install), c.trusted) << c.name;
    EXPECT_TRUE(std::filesystem::exists(install)) << c.name;
  }
  EXPECT_FALSE(CheckOwnedFolder(base / "missing"));
  EXPECT_FALSE(std::filesystem::exists(base / "missing"));  // nothing is made
}

TEST_F(OwnedFiles, root_writes_only_in_folders_no_other_user_can_write) {
  const std::filesystem::path machine = machine_.machine();
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* folder;  // to make, under the machine folder
    bool made;
  };
  const std::vector<Case> cases = {
      {"a fresh folder", [] {}, "fresh/deeper", true},
      {"a folder of root's that others could write",
       [&] {
         std::filesystem::create_directories(machine / "open");
         ::chmod((machine / "open").c_str(), 0777);
       },
       "open", false},
      {"a sticky folder that others could write, above the folder",
       [&] {
         std::filesystem::create_directories(machine / "sticky");
         ::chmod((machine / "sticky").c_str(), 01777);
       },
       "sticky/inner", true},
      {"a folder of another user",
       [&] {
         std::filesystem::create_directories(machine / "theirs");
         ::chown((machine / "theirs").c_str(), kOther, kOther);
       },
       "theirs/inner", false},
      {"a link another user placed",
       [&] { PlantLink(machine / "linked", machine_.root()); },
       "linked/inner", false},
  };
  for (const Case& c : cases) {
    c.plant();
    EXPECT_EQ(MakeOwnedFolder(machine / c.folder), c.made) << c.name;
    if (!c.made) continue;
    EXPECT_EQ(ModeOf(machine / c.folder) & 022, 0u) << c.name;
    EXPECT_EQ(OwnerOf(machine / c.folder), 0u) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "inner"));
  // A shared folder may be open to all when sticky; the last folder root
  // writes in never is otherwise.
  EXPECT_TRUE(MakeSharedFolder(machine / "sticky"));
  EXPECT_FALSE(MakeSharedFolder(machine / "open"));
  // A folder root makes for a user's own files is theirs, and no one else's.
  ASSERT_TRUE(MakeOwnedFolder(machine / "home", 0700, kOther));
  EXPECT_EQ(OwnerOf(machine / "home"), kOther);
  EXPECT_EQ(ModeOf(machine / "home"), 0700u);
}

// Every name that root's programs create in the machine folder, with a link
// placed at it (by another user, or left in an older machine folder whose
// hive folder anyone could write) and what root does there next.
TEST_F(OwnedFiles, a_link_planted_at_a_name_root_creates_is_never_followed) {
  const std::filesystem::path machine = machine_.machine();
  const std::filesystem::path hives = machine / "registry" / "HKU";
  const std::string self = CurrentUserHiveKey();
  const auto writeCurrentUser = [] {
    RegKey key;
    if (RegCreateKey(Hive::kCurrentUser, "Control Panel\\Desktop", RegAccess::kAll, key) == kErrorSuccess)
      RegSetString(key, "ScreenSaveActive", u"0");
  };
  const auto writeDefaultUser = [] {
    RegKey key;
    if (RegCreateKey(Hive::kUsers, ".DEFAULT\\Control Panel\\Desktop", RegAccess::kAll, key) == kErrorSuccess)
      RegSetString(key, "ScreenSaveActive", u"0");
  };
  const auto writeMachine = [] {
    RegKey key;
    if (RegCreateKey(Hive::kLocalMachine, "SOFTWARE\\Morvath\\ZELVANE", RegAccess::kAll, key) == kErrorSuccess)
      RegSetDword(key, "PID", 1);
  };
  // The folder of the older machine folders: writable by all and sticky.
  const auto openHiveFolder = [&] {
    std::filesystem::create_directories(hives);
    ::chmod(hives.c_str(), 01777);
  };
  struct Case {
    std::string name;  // relative to the machine folder
    std::function<void()> before;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"registry/HKU/" + self + ".lock", openHiveFolder, writeCurrentUser},
      {"registry/HKU/" + self + ".xml", openHiveFolder, writeCurrentUser},
      {"registry/HKU/%2Edefault.lock", openHiveFolder, writeDefaultUser},
      {"registry/HKU/" + self, openHiveFolder, writeCurrentUser},
      {"registry/HKU/" + self + "/hive.lock", [&] { std::filesystem::create_directories(hives / self); },
       writeCurrentUser},
      {"registry/HKLM.lock", [] {}, writeMachine},
      {"devices/devices.lock", [] {}, [] { WriteDeviceStore(DeviceStore{}); }},
      {"services/services.lock", [] {},
       [] { CreateService("ZELVANE", ServiceConfig{.displayName = "Zelvane", .binaryPath = "C:\\z.exe"}); }},
      {"tasks/tasks.lock", [] {},
       [] {
         TaskDefinition task;
         task.name = "ZLVWake";
         RegisterTask(task, TaskRegistration::kCreateOrUpdate);
       }},
      {"power/settings.txt.lock", [] {},
       [] {
         std::uint32_t error = 0;
         if (auto store = LoadPowerSettingsStore(error)) store->PowerSetActiveScheme("x");
       }},
      {"power/suspend-script", [] {}, [] { ScriptSuspend("resume"); }},
      {"journal.log", [] {}, [] { Journal("test", "a line"); }},
      {"session/control-events.log", [] {}, [] { SendConsoleEvent(kCtrlLogoffEvent); }},
      {"eventlog/Application.log", [] {}, [] { ReportEvent(EventRecord{.source = "ZELVANE", .strings = {"x"}}); }},
  };
  for (const Case& c : cases) {
    for (const std::filesystem::path& target : {secret_, missing_}) {
      std::filesystem::remove_all(machine);
      std::filesystem::create_directories(machine);
      c.before();
      PlantLink(machine / c.name, target);
      c.act();
      ExpectNothingFollowed(c.name + " -> " + target.string());
    }
  }
  // What a user placed at the name of root's hive folder is moved aside; the
  // hive gets a folder of its own, and the folder of all hives no longer lets
  // others in.
  std::filesystem::remove_all(machine);
  std::filesystem::create_directories(machine);
  openHiveFolder();
  PlantLink(hives / self, machine_.root());
  writeCurrentUser();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(hives / self)));
  EXPECT_EQ(OwnerOf(hives / self), 0u);
  EXPECT_EQ(ModeOf(hives), 0755u);
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "hive.xml"));
  RegKey key;
  std::u16string text;
  ASSERT_EQ(RegOpenKey(Hive::kCurrentUser, "Control Panel\\Desktop", RegAccess::kRead, key), kErrorSuccess);
  EXPECT_EQ(RegQueryString(key, "ScreenSaveActive", text, 16), kErrorSuccess);
  EXPECT_EQ(text, u"0");
}

// The locks of root's stores as older machine folders left them, open to
// every user. Another user who opens one and holds it makes no writer of
// root's wait; the next change puts a lock in its place that no other user
// can open, and no reader takes a lock at all.
TEST_F(OwnedFiles, another_user_holding_a_lock_of_roots_stores_makes_none_of_roots_programs_wait) {
  const std::filesystem::path machine = machine_.machine();
  struct Case {
    const char* lock;
    mode_t oldMode;
    std::function<long()> change;
    std::function<long()> read;
  };
  const std::vector<Case> cases = {
      {"registry/HKLM.lock", 0666,
       [] {
         RegKey key;
         const long error = RegCreateKey(Hive::kLocalMachine, "SOFTWARE\\Morvath\\ZELVANE", RegAccess::kAll, key);
         return error != kErrorSuccess ? error : RegSetDword(key, "PID", 7);
       },
       [] {
         RegKey key;
         std::uint32_t pid = 0;
         const long error = RegOpenKey(Hive::kLocalMachine, "SOFTWARE\\Morvath\\ZELVANE", RegAccess::kRead, key);
         return error != kErrorSuccess ? error : RegQueryDword(key, "PID", pid);
       }},
      {"devices/devices.lock", 0644, [] { return WriteDeviceStore(DeviceStore{}); },
       [] {
         DeviceStore store;
         return ReadDeviceStore(store);
       }},
      {"services/services.lock", 0666,
       [] { return CreateService("ZELVANE", ServiceConfig{.displayName = "Zelvane", .binaryPath = "C:\\z.exe"}); },
       [] {
         ServiceStatus status;
         return QueryServiceStatus("ZELVANE", status);
       }},
      {"tasks/tasks.lock", 0666,
       [] {
         TaskDefinition task;
         task.name = "ZLVWake";
         return RegisterTask(task, TaskRegistration::kCreateOrUpdate);
       },
       [] {
         TaskDefinition task;
         return ReadTask("ZLVWake", task);
       }},
  };
  for (const Case& c : cases) {
    const std::filesystem::path lock = machine / c.lock;
    std::filesystem::create_directories(lock.parent_path());
    WriteFileBytes(lock, "");
    ::chmod(lock.c_str(), c.oldMode);
    {
      OtherUserHolds holder(lock);
      ASSERT_TRUE(holder.held()) << c.lock;
      long result = -1;
      EXPECT_TRUE(EndsWhileHeld(c.change, holder, result)) << c.lock;
      EXPECT_EQ(result, kErrorSuccess) << c.lock;
    }
    EXPECT_EQ(ModeOf(lock), 0600u) << c.lock;
    OtherUserHolds again(lock);
    EXPECT_FALSE(again.held()) << c.lock;
    long result = -1;
    EXPECT_TRUE(EndsWhileHeld(c.read, again, result)) << c.lock;
    EXPECT_EQ(result, kErrorSuccess) << c.lock;
  }
}

// A user's own hive is theirs to lock. Root's change of it waits a bounded
// time and then fails; the user's programs write it in the folder root made
// for them.
TEST_F(OwnedFiles, a_users_own_hive_lock_holds_root_up_for_a_bounded_time_only) {
  const passwd* nobody = ::getpwuid(kOther);
  if (nobody == nullptr) GTEST_SKIP() << "needs the user nobody";
  ASSERT_TRUE(RegPrepareUserHive(kOther));
  const std::string user = nobody->pw_name;
  const std::filesystem::path folder = machine_.machine() / "registry" / "HKU" / user;
  EXPECT_EQ(OwnerOf(folder), kOther);
  EXPECT_EQ(ModeOf(folder), 0700u);

  // The user's program writes its own hive, and nothing of root's.
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    testing_support::EndWithTest(test);
    testing_support::BecomeUser(kOther);
    RegKey own, machineKey;
    if (RegCreateKey(Hive::kCurrentUser, "Control Panel\\Desktop", RegAccess::kAll, own) != kErrorSuccess) ::_exit(3);
    if (RegSetString(own, "ScreenSaveActive", u"1") != kErrorSuccess) ::_exit(4);
    if (RegCreateKey(Hive::kLocalMachine, "SOFTWARE\\X", RegAccess::kAll, machineKey) != kErrorAccessDenied) ::_exit(5);
    if (RegCreateKey(Hive::kUsers, ".DEFAULT\\X", RegAccess::kAll, machineKey) != kErrorAccessDenied) ::_exit(6);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string before = ReadFileBytes(folder / "hive.xml");
  ASSERT_NE(before.find("ScreenSaveActive"), std::string::npos);

  const std::string path = user + "\\Control Panel\\Desktop";
  RegKey key;
  ASSERT_EQ(RegOpenKey(Hive::kUsers, path, RegAccess::kAll, key), kErrorSuccess);
  {
    OtherUserHolds holder(folder / "hive.lock");
    ASSERT_TRUE(holder.held());
    long result = -1;
    EXPECT_TRUE(EndsWhileHeld([&] { return RegSetString(key, "ScreenSaveActive", u"0"); }, holder, result));
    EXPECT_EQ(result, kErrorLockViolation);
  }
  EXPECT_EQ(ReadFileBytes(folder / "hive.xml"), before);
  EXPECT_EQ(RegSetString(key, "ScreenSaveActive", u"0"), kErrorSuccess);
  EXPECT_EQ(OwnerOf(folder / "hive.xml"), kOther);
}

}  // namespace
