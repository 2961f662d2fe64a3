#include "agent/reports/log_upload.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/base/os_version.h"
#include "agent/machine/machine_identity.h"
#include "agent/reports/report_post.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/name_validator.h"
#include "platform/archive.h"
#include "platform/file_replace.h"
#include "platform/http.h"
#include "platform/outside_servers.h"
#include "platform/owned_files.h"
#include "platform/paths.h"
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

// A user's log lies in a folder of theirs: it is read without following a
// link or waiting on a FIFO that they may have put in its place.
void CopyRegularFile(const fs::path& file, const fs::path& folder) {
  const std::optional<std::string> bytes = platform::ReadRegularFile(file);
  if (bytes) platform::ReplaceFileWhole(folder / file.filename(), *bytes, 0644);
}

void CopyUserLogs(const fs::path& staging) {
  platform::OsVersionInfo version;
  GetOsVersionInfo(version);
  if (IsVistaOrLater(version.majorVersion)) {
    FileListTable logs;
    FindUserLogFiles(platform::Utf8ToUtf16(kPublicDocuments), logs);
    const fs::path folder = platform::HostPath(kPublicDocuments);
    for (const std::u16string& name : logs.names) CopyRegularFile(folder / platform::Utf16ToUtf8(name), staging);
    return;
  }
  platform::WideField<256> user;
  Findusername(user);
  if (!IsPlainFileName(user.view())) return;  // the name becomes part of a path
  const std::string name = platform::Utf16ToUtf8(user.view());
  CopyRegularFile(platform::HostPath("C:\\Documents and Settings\\" + name + "\\" + name + "ZLVUserLog.txt"), staging);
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

    StagingCleanup cleanup{InstallFile(host), InstallFile(host + ".zip")};
    std::error_code ec;
    fs::remove_all(cleanup.folder, ec);
    fs::remove(cleanup.archive, ec);
    for (const char* sub : {"conf", "dat", "logs"}) fs::create_directories(cleanup.folder / sub, ec);
    CopyRegularTree(InstallFile("logs"), cleanup.folder / "logs");
    CopyRegularTree(InstallFile("dat"), cleanup.folder / "dat");
    CopyRegularTree(InstallFile("conf"), cleanup.folder / "conf");
    CopyUserLogs(cleanup.folder);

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
