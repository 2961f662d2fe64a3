#include "agent/reports/log_upload.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <optional>
#include <string>

#include "agent/reports/archive_unpack.h"
#include "agent/base/os_version.h"
#include "agent/machine/machine_identity.h"
#include "agent/reports/report_post.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/name_validator.h"
#include "platform/archive.h"
#include "platform/http.h"
#include "platform/outside_servers.h"
#include "platform/owned_files.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {
namespace {

namespace fs = std::filesystem;

// The install folder's own folders, which a staging folder may never be.
constexpr std::u16string_view kInstallFolders[] = {u"bin", u"conf", u"dat", u"logs", u"docs"};

// Removes the staging folder and the archive when the upload ends, however it ends.
struct StagingCleanup {
  fs::path folder;
  fs::path archive;
  ~StagingCleanup() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    if (!archive.empty()) fs::remove(archive, ec);
  }
};

// Copies the regular files and folders of `from` into `to`; links and
// special files are passed over, never followed.
void CopyRegularTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return;
  fs::create_directories(to, ec);
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    const fs::file_status status = it->symlink_status(entryError);
    if (entryError) continue;
    const fs::path target = to / fs::relative(it->path(), from, entryError);
    if (entryError) continue;
    if (fs::is_directory(status)) {
      fs::create_directories(target, entryError);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, entryError);
    }
  }
}

// A user's log that the upload may take: where it lies and the user whose
// log its name says it is.
struct UserLog {
  fs::path file;
  std::string user;
};

// What of the users' logs is taken and what is left out.
struct UserLogBudget {
  std::uint64_t left = kUserLogsTotal;
  int filesLeftOut = 0;
  std::uint64_t bytesLeftOut = 0;
};

// The user a log's name claims: what comes before "ZLVUserLog".
std::string ClaimedUser(std::string_view name) {
  const std::size_t at = name.find("ZLVUserLog");
  return std::string(name.substr(0, at == std::string_view::npos ? 0 : at));
}

// The users' logs of this machine (the public documents from Vista on, the
// console user's own folder before).
std::vector<UserLog> FindUserLogs() {
  std::vector<UserLog> logs;
  platform::OsVersionInfo version;
  GetOsVersionInfo(version);
  if (IsVistaOrLater(version.majorVersion)) {
    FileListTable found;
    FindUserLogFiles(platform::Utf8ToUtf16(kPublicDocuments), found);
    const fs::path folder = platform::HostPath(kPublicDocuments);
    for (const std::u16string& name : found.names) {
      const std::string narrow = platform::Utf16ToUtf8(name);
      logs.push_back({folder / narrow, ClaimedUser(narrow)});
    }
    return logs;
  }
  platform::WideField<256> user;
  Findusername(user);
  if (!IsPlainFileName(user.view())) return logs;  // the name becomes part of a path
  const std::string name = platform::Utf16ToUtf8(user.view());
  logs.push_back(
      {platform::HostPath("C:\\Documents and Settings\\" + name + "\\" + name + "ZLVUserLog.txt"), name});
  return logs;
}

// A user's log, opened without following a link or waiting on a FIFO that
// another user may have put in its place, when it belongs to the user its
// name claims or to root (else -1); its size goes to `size`.
int OpenUserLog(const UserLog& log, std::uint64_t& size) {
  const int fd = platform::OpenRegularFile(log.file);
  if (fd < 0) return -1;
  struct stat info {};
  const std::optional<std::uint32_t> claimed = log.user.empty() ? std::nullopt : platform::UserIdOf(log.user);
  if (::fstat(fd, &info) != 0 || (info.st_uid != 0 && (!claimed || info.st_uid != *claimed))) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

// How much of the users' logs the upload will stage (for the space check).
std::uint64_t PlannedUserLogBytes(const std::vector<UserLog>& logs) {
  std::uint64_t planned = 0;
  for (const UserLog& log : logs) {
    std::uint64_t size = 0;
    const int fd = OpenUserLog(log, size);
    if (fd < 0) continue;
    ::close(fd);
    planned += std::min(size, kUserLogTail);
  }
  return std::min(planned, kUserLogsTotal);
}

// Copies the end of a user's log into `folder` piece by piece, within the
// budget; what it leaves out is counted there.
void CopyUserLog(const UserLog& log, const fs::path& folder, UserLogBudget& budget) {
  std::uint64_t size = 0;
  const int fd = OpenUserLog(log, size);
  if (fd < 0) {
    // A file that is gone, or was never a regular file, is no log to leave out.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(log.file, ec))) ++budget.filesLeftOut;
    return;
  }
  const std::uint64_t take = std::min({size, kUserLogTail, budget.left});
  if (take == 0 && size > 0) {
    ::close(fd);
    ++budget.filesLeftOut;
    budget.bytesLeftOut += size;
    return;
  }
  const int out = platform::OpenOwnedFile(folder / log.file.filename(), O_EXCL | O_TRUNC, 0644);
  if (out < 0) {
    ::close(fd);
    ++budget.filesLeftOut;
    return;
  }
  std::vector<char> buffer(std::size_t{1} << 16);
  off_t at = static_cast<off_t>(size - take);
  std::uint64_t copied = 0;
  while (copied < take) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), take - copied));
    const ssize_t n = ::pread(fd, buffer.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank meanwhile
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    at += n;
    copied += static_cast<std::uint64_t>(n);
  }
  ::close(out);
  ::close(fd);
  budget.left -= copied;
  budget.bytesLeftOut += size - copied;
}

void CopyUserLogs(const std::vector<UserLog>& logs, const fs::path& staging) {
  UserLogBudget budget;
  for (const UserLog& log : logs) CopyUserLog(log, staging, budget);
  if (budget.filesLeftOut > 0 || budget.bytesLeftOut > 0)
    LogInfo("Log upload left out %d user log(s) and %llu byte(s)", budget.filesLeftOut,
            static_cast<unsigned long long>(budget.bytesLeftOut));
}

// Feeds the multipart body: head, the archive's bytes, tail.
class MultipartSource {
 public:
  MultipartSource(std::string head, std::ifstream& archive, std::string tail)
      : head_(std::move(head)), archive_(archive), tail_(std::move(tail)) {}
  std::size_t Read(char* buffer, std::size_t capacity) {
    if (headAt_ < head_.size()) return Take(head_, headAt_, buffer, capacity);
    if (!archiveDone_) {
      archive_.read(buffer, static_cast<std::streamsize>(capacity));
      const auto got = static_cast<std::size_t>(archive_.gcount());
      if (got > 0) return got;
      archiveDone_ = true;
    }
    return Take(tail_, tailAt_, buffer, capacity);
  }

 private:
  static std::size_t Take(const std::string& text, std::size_t& at, char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, text.size() - at);
    text.copy(buffer, n, at);
    at += n;
    return n;
  }
  std::string head_;
  std::ifstream& archive_;
  std::string tail_;
  std::size_t headAt_ = 0;
  std::size_t tailAt_ = 0;
  bool archiveDone_ = false;
};

}  // namespace

int FindUserLogFiles(std::u16string_view folder, FileListTable& table) {
  TraceScope trace("FindUserLogFiles", TraceScope::Style::kSpacedColon);
  return Guarded("#103\tCode:%s", 0, [&] {
    if (folder.size() > kLongestListedFolder) WriteLogLine("Directory path is too long", kLogError);
    std::error_code ec;
    fs::directory_iterator it(platform::HostPath(platform::Utf16ToUtf8(folder)), ec);
    if (ec) return 0;
    std::vector<std::u16string> found;
    for (const auto& entry : it) {
      if (fs::is_directory(entry.symlink_status(ec))) continue;
      const std::u16string name = platform::Utf8ToUtf16(entry.path().filename().string());
      if (name.find(u".txt") == std::u16string::npos || name.find(u"ZLVUserLog") == std::u16string::npos) continue;
      found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    for (std::u16string& name : found) {
      if (table.names.size() >= kFileListEntries) break;
      table.names.push_back(std::move(name));
      table.versions.emplace_back();
    }
    return 1;
  });
}

std::string LogUploadHead(std::string_view hostName) {
  return platform::FormatC(
      "--%.*s\r\nContent-Disposition: form-data; name=\"uploadedfile\"; filename=\"%.*s.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      static_cast<int>(kLogBoundary.size()), kLogBoundary.data(), static_cast<int>(hostName.size()), hostName.data());
}

std::string LogUploadTail() {
  return platform::FormatC("\r\n--%.*s--\r\n", static_cast<int>(kLogBoundary.size()), kLogBoundary.data());
}

int SendAgentLogsToConsole(std::u16string_view consoleHost, std::string_view hostNameIn) {
  return Guarded("ErrorN0:UPload Catch\tCode:0", 0, [&] {
    std::string host(hostNameIn);
    for (char& c : host) c = platform::AsciiLower(c);
    if (host.empty()) return 0;
    // The host name becomes the staging folder's name beside bin, conf, dat
    // and logs, which are removed whole afterwards: only a plain name that is
    // not one of the install folder's own.
    const std::u16string wideHost = platform::Utf8ToUtf16(host);
    if (!IsPlainFileName(wideHost)) return 0;
    for (const std::u16string_view own : kInstallFolders)
      if (platform::EqualsNoCase(wideHost, own)) return 0;

    // The staging folder and its archive each hold about what is staged.
    const std::vector<UserLog> userLogs = FindUserLogs();
    const std::uint64_t staged = FolderBytes(InstallFile("logs")) + FolderBytes(InstallFile("dat")) +
                                 FolderBytes(InstallFile("conf")) + PlannedUserLogBytes(userLogs);
    std::error_code ec;
    const fs::space_info space = fs::space(InstallFile(""), ec);
    if (!ec && space.available / 2 < staged) {
      LogError("Log upload refused: %llu bytes needed, %llu free", static_cast<unsigned long long>(staged * 2),
               static_cast<unsigned long long>(space.available));
      return 0;
    }

    StagingCleanup cleanup{InstallFile(host), InstallFile(host + ".zip")};
    fs::remove_all(cleanup.folder, ec);
    fs::remove(cleanup.archive, ec);
    for (const char* sub : {"conf", "dat", "logs"}) fs::create_directories(cleanup.folder / sub, ec);
    CopyRegularTree(InstallFile("logs"), cleanup.folder / "logs");
    CopyRegularTree(InstallFile("dat"), cleanup.folder / "dat");
    CopyRegularTree(InstallFile("conf"), cleanup.folder / "conf");
    CopyUserLogs(userLogs, cleanup.folder);

    const platform::ZipResult packed = platform::ZipFolder(cleanup.folder, cleanup.archive);
    fs::remove_all(cleanup.folder, ec);
    std::ifstream archive(cleanup.archive, std::ios::binary);
    if (!packed.ok || !archive) {
      LogError("ErrorN0:U1\tCode:%d", packed.ok ? errno : 2);
      return 0;
    }
    const std::uintmax_t size = fs::file_size(cleanup.archive, ec);
    if (ec || size == 0) {
      LogError("ErrorN0:U11\tCode:%d", ec.value());
      return 0;
    }

    const std::string head = LogUploadHead(host);
    const std::string tail = LogUploadTail();
    MultipartSource source(head, archive, tail);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = ConsoleUrl(consoleHost, kLogsPage);
    request.headers = {"Content-Type: multipart/form-data; boundary=" + std::string(kLogBoundary),
                       "User-Agent: " + std::string(kLogUploadAgent), "Accept: */*"};
    // The upload takes the system's proxy, not the agent's proxy settings.
    request.environmentProxy = true;
    request.caFile = platform::ReadOutsideServers().trustStore;
    request.bodySize = head.size() + static_cast<std::size_t>(size) + tail.size();
    request.bodySource = [&source](char* buffer, std::size_t capacity) { return source.Read(buffer, capacity); };
    platform::HttpResponse response;
    const long error = platform::SendHttpRequest(request, response);
    if (error == platform::kErrorHttpCannotConnect || error == platform::kErrorHttpNameNotResolved ||
        error == platform::kErrorHttpInvalidUrl) {
      LogError("ErrorN0:U4\tCode:%ld", error);
      return 0;
    }
    if (error != platform::kErrorSuccess) {
      LogError("ErrorN0:U7\tCode:%ld", error);
      return 0;
    }
    return 1;
  });
}

}  // namespace zlv
