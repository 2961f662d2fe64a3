/*
 * Tests the upload of the agent's logs: SendAgentLogsToConsole gathers folders of the install and
 * the users' logs in a staging folder named after the host, zips it, posts it as a multipart form
 * and removes both. The fixture lays out an install tree with files that belong in the archive and
 * others that must stay out, such as links, a FIFO and the program itself. A test sends to a
 * loopback receiver, unpacks the bytes that arrived and compares names and contents. Tests on user
 * logs add files owned by another account, because the owner decides what is taken.
 */
#include "agent/reports/log_upload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/archive.h"
#include "platform/machine.h"
#include "reports_env.h"
#include "support/loopback.h"
#include "support/other_user.h"
#include "support/zip_files.h"

namespace {

using namespace zlv;
using reports_test::Receiver;
namespace fs = std::filesystem;

class LogUpload : public reports_test::ReportsTest {
 protected:
  // conf, dat and logs are to be sent, bin is not. Both links in logs lead to secret.txt, one
  // directly and one through the folder that holds it, so following either would put its text in
  // the archive. In the public folder only alice's file has both a log's name and a regular file
  // behind it; opening the FIFO for reading could block until someone writes to it.
  LogUpload() {
    machine.WriteInstallFile("conf/hconfig.xml", "<Hostsettings/>");
    machine.WriteInstallFile("dat/ZLVEvents03022026.txt", "\r\nQUptme # 2026/03/02 07:00:00");
    machine.WriteInstallFile("logs/ZLVAgentlogs.txt", "Infor InfoS:Main");
    machine.WriteInstallFile("logs/old/ZLVAgentlogs1.txt", "older");
    machine.WriteInstallFile("bin/ZelvaneAgentSe.exe", "program");
    secret_ = machine.root() / "secret.txt";
    testing_support::WriteFileBytes(secret_, "not to be sent");
    fs::create_symlink(secret_, machine.install() / "logs" / "link.txt");
    fs::create_symlink(machine.root(), machine.install() / "logs" / "linkdir");
    const fs::path docs = machine.machine() / "C" / "Users" / "Public" / "Documents";
    fs::create_directories(docs);
    testing_support::WriteFileBytes(docs / "aliceZLVUserLog.txt", "user log");
    testing_support::WriteFileBytes(docs / "other.txt", "other");
    testing_support::WriteFileBytes(docs / "ZLVUserLog.log", "not a txt");
    // What another user may put in the public folder under a log's name.
    fs::create_symlink(secret_, docs / "bobZLVUserLog.txt");
    ::mkfifo((docs / "carolZLVUserLog.txt").c_str(), 0666);
  }

  // The files of the archive the receiver got, by entry name, with their content.
  std::map<std::string, std::string> Unpacked(const std::string& archiveBytes) const {
    // Written under the root and not in the install folder, so reading the archive back does not
    // add to the folder that the tests check for leftovers.
    const fs::path file = machine.root() / "received.zip";
    testing_support::WriteFileBytes(file, archiveBytes);
    std::map<std::string, std::string> files;
    for (auto& [name, content] : testing_support::ReadZip(file))
      if (!name.ends_with('/')) files[name] = content;
    return files;
  }

  fs::path secret_;
};

TEST_F(LogUpload, the_logs_reach_the_console_as_one_archive_and_nothing_stays_behind) {
  Receiver console;
  // The result is 1 for a delivered archive and 0 for a failure or a refusal. The host name is
  // turned to lower case for the staging folder, the archive and the paths in it.
  EXPECT_EQ(SendAgentLogsToConsole(console.Host16(), "WorkPC-07"), 1);
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/Zelvane_Enterprise_Console/lib/utils/PostAgentLogs.php");
  EXPECT_EQ(posts[0].Header("Content-Type"), "multipart/form-data; boundary=ZELVANELOGTRACE");
  EXPECT_EQ(posts[0].Header("User-Agent"), "Post ZELVANE Log");
  ASSERT_EQ(posts[0].parts.size(), 1u);
  const reports_test::Part& part = posts[0].parts[0];
  EXPECT_EQ(part.name, "uploadedfile");
  EXPECT_EQ(part.filename, "workpc-07.zip");
  EXPECT_EQ(part.contentType, "application/octet-stream");
  const auto files = Unpacked(part.content);
  // Compared as a whole, so a link, a program file or another document in the archive fails the
  // test. Subfolders of logs keep their place, while user logs go directly under the host's
  // folder.
  const std::map<std::string, std::string> expected = {
      {"workpc-07/conf/hconfig.xml", "<Hostsettings/>"},
      {"workpc-07/dat/ZLVEvents03022026.txt", "\r\nQUptme # 2026/03/02 07:00:00"},
      {"workpc-07/logs/ZLVAgentlogs.txt", "Infor InfoS:Main"},
      {"workpc-07/logs/old/ZLVAgentlogs1.txt", "older"},
      {"workpc-07/aliceZLVUserLog.txt", "user log"},
  };
  EXPECT_EQ(files, expected);
  EXPECT_FALSE(fs::exists(machine.install() / "workpc-07"));
  EXPECT_FALSE(fs::exists(machine.install() / "workpc-07.zip"));
}

// The empty line in the head ends the part's headers. The CRLF that opens the tail belongs to the
// boundary and not to the file, so the zip's bytes arrive unchanged; the boundary must be the one
// named in the Content-Type of the post.
TEST_F(LogUpload, the_archive_stands_between_the_form_head_and_tail) {
  EXPECT_EQ(LogUploadHead("workpc-07"),
            "--ZELVANELOGTRACE\r\nContent-Disposition: form-data; name=\"uploadedfile\"; filename=\"workpc-07.zip\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(LogUploadTail(), "\r\n--ZELVANELOGTRACE--\r\n");
}

TEST_F(LogUpload, a_failed_upload_also_removes_the_staging_folder_and_the_archive) {
  const testing_support::ClosedLoopbackPort nothingListens(SOCK_STREAM);
  const std::u16string closed = platform::Utf8ToUtf16("127.0.0.1:" + std::to_string(nothingListens.port()));
  EXPECT_EQ(SendAgentLogsToConsole(closed, "WorkPC-07"), 0);
  // The failure has to be logged before the cleanup is judged: it shows that the upload was really
  // tried and the function did not stop earlier.
  EXPECT_TRUE(log.HasPart("ErrorN0:U4\tCode:"));
  EXPECT_FALSE(fs::exists(machine.install() / "workpc-07"));
  EXPECT_FALSE(fs::exists(machine.install() / "workpc-07.zip"));
}

TEST_F(LogUpload, a_host_name_that_cannot_be_a_staging_folder_is_refused) {
  Receiver console;
  // The staging folder is removed after the upload, so a name that matches a folder of the install
  // would take that folder with it; "BIN" shows that case does not matter. An empty name would
  // mean the install folder itself, ".." its parent, "a/b" a nested path, and "con" is a device
  // name on Windows.
  for (const char* name : {"", "BIN", "logs", "..", "a/b", "con"}) {
    EXPECT_EQ(SendAgentLogsToConsole(console.Host16(), name), 0) << name;
  }
  EXPECT_TRUE(console.Posts().empty());
  EXPECT_EQ(machine.ReadInstallFile("bin/ZelvaneAgentSe.exe"), "program");
  EXPECT_EQ(machine.ReadInstallFile("logs/ZLVAgentlogs.txt"), "Infor InfoS:Main");
}

TEST_F(LogUpload, before_vista_the_console_users_own_log_is_taken) {
  platform::OsIdentity os;
  // Version 5.1 is Windows XP, where profiles lie under "Documents and Settings". The identity is
  // written before the upload, since it decides which folder is searched.
  os.version.majorVersion = 5;
  os.version.minorVersion = 1;
  ASSERT_TRUE(platform::WriteOsIdentity(os));
  const fs::path home = machine.machine() / "C" / "Documents and Settings" / "alice";
  fs::create_directories(home);
  testing_support::WriteFileBytes(home / "aliceZLVUserLog.txt", "xp log");
  Receiver console;
  ASSERT_EQ(SendAgentLogsToConsole(console.Host16(), "desk"), 1);
  const auto files = Unpacked(console.Posts().at(0).parts.at(0).content);
  EXPECT_EQ(files.at("desk/aliceZLVUserLog.txt"), "xp log");
}

// What another user may leave in the public folder under logs' names:
// sparse files of 1.5 GiB (no disk spent) and files under other users' names.
// Only a log of the user its name names (or root's) is taken, and of that
// only its last kUserLogTail bytes, copied piece by piece; what is left out
// is one log line.
TEST_F(LogUpload, a_users_log_is_taken_only_as_its_own_and_only_its_tail) {
  const fs::path docs = machine.machine() / "C" / "Users" / "Public" / "Documents";
  constexpr off_t kHuge = off_t{3} << 29;  // 1.5 GiB
  const std::string end = "the newest line";
  // Writes only the 15 bytes of the last line, at offset 1610612736 - 15, and leaves the rest a
  // hole, so the file has its full size at almost no cost in disk. Giving it to another owner
  // needs root.
  const auto sparse = [&](const char* name, uid_t owner) {
    const fs::path file = docs / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), kHuge - static_cast<off_t>(end.size())),
              static_cast<ssize_t>(end.size()));
    ASSERT_EQ(::fchown(fd, owner, owner), 0);
    ::close(fd);
  };
  sparse("nobodyZLVUserLog.txt", testing_support::kOtherUser);
  sparse("nobody2ZLVUserLog.txt", testing_support::kOtherUser);  // no such account
  sparse("rootZLVUserLog.txt", testing_support::kOtherUser);     // root's name, nobody's file
  Receiver console;
  ASSERT_EQ(SendAgentLogsToConsole(console.Host16(), "desk"), 1);
  const auto files = Unpacked(console.Posts().at(0).parts.at(0).content);
  ASSERT_TRUE(files.contains("desk/nobodyZLVUserLog.txt"));
  const std::string& tail = files.at("desk/nobodyZLVUserLog.txt");
  EXPECT_EQ(tail.size(), kUserLogTail);
  EXPECT_TRUE(tail.ends_with(end));
  EXPECT_EQ(files.at("desk/aliceZLVUserLog.txt"), "user log");  // root's file under any name
  EXPECT_FALSE(files.contains("desk/nobody2ZLVUserLog.txt"));
  // The two refused files count as files only; the byte count in the log line is just the part cut
  // from the head of nobody's log. "other.txt" and "ZLVUserLog.log" are not counted, since their
  // names are not those of a user log.
  EXPECT_FALSE(files.contains("desk/rootZLVUserLog.txt"));
  // Left out: the two foreign files, the link and the FIFO, and the head of nobody's log.
  EXPECT_TRUE(log.Has("Log upload left out 4 user log(s) and " +
                      std::to_string(static_cast<std::uint64_t>(kHuge) - kUserLogTail) + " byte(s)",
                      zlv::kLogInfo));
  EXPECT_FALSE(fs::exists(machine.install() / "desk"));
}

// When another user took a user's log name, the companion logs under a name
// of its own ("<user>ZLVUserLog-<uid>.txt"): that log is taken as its user's,
// and one of the same form that another user made is not.
TEST_F(LogUpload, a_log_under_the_companions_own_name_is_taken_as_its_users) {
  const fs::path docs = machine.machine() / "C" / "Users" / "Public" / "Documents";
  // The content is the file's own name, so the check below also shows which file was copied.
  const auto owned = [&](const char* name, uid_t owner) {
    testing_support::WriteFileBytes(docs / name, name);
    ASSERT_EQ(::chown((docs / name).c_str(), owner, owner), 0);
  };
  owned("nobodyZLVUserLog-65534.txt", testing_support::kOtherUser);
  // The number in the name agrees with the user in it, so the name alone looks right; the file is
  // refused because its owner is someone else.
  owned("rootZLVUserLog-0.txt", testing_support::kOtherUser);  // root's name, nobody's file
  Receiver console;
  ASSERT_EQ(SendAgentLogsToConsole(console.Host16(), "desk"), 1);
  const auto files = Unpacked(console.Posts().at(0).parts.at(0).content);
  EXPECT_EQ(files.at("desk/nobodyZLVUserLog-65534.txt"), "nobodyZLVUserLog-65534.txt");
  EXPECT_FALSE(files.contains("desk/rootZLVUserLog-0.txt"));
}

TEST_F(LogUpload, user_log_files_are_found_by_their_names) {
  const fs::path folder = machine.root() / "docs";
  // A folder with a log's name must not be listed; only files count.
  fs::create_directories(folder / "dirZLVUserLog.txt");
  for (const char* name : {"bobZLVUserLog.txt", "ZLVUserLog.TXT", "zlvuserlog.txt", "xZLVUserLog.txt.bak"})
    testing_support::WriteFileBytes(folder / name, "x");
  FileListTable table;
  // The result is 1 although two names are found, so it says whether there are any and is not a
  // count. A missing folder gives 0 and no error.
  EXPECT_EQ(FindUserLogFiles(platform::Utf8ToUtf16(folder.string()), table), 1);
  // The match is on "ZLVUserLog.txt" anywhere in the name and heeds case: the ".bak" file is
  // listed, while "ZLVUserLog.TXT" and "zlvuserlog.txt" are not.
  EXPECT_EQ(table.names, (std::vector<std::u16string>{u"bobZLVUserLog.txt", u"xZLVUserLog.txt.bak"}));
  FileListTable none;
  EXPECT_EQ(FindUserLogFiles(platform::Utf8ToUtf16((folder / "missing").string()), none), 0);
}

}  // namespace
