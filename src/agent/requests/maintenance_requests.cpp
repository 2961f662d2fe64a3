#include "agent/requests/maintenance_requests.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/audit_file.h"
#include "agent/base/gathering_stamp.h"
#include "agent/base/program_launch.h"
#include "agent/base/status_replies.h"
#include "agent/reports/archive_unpack.h"
#include "agent/reports/maker_reports.h"
#include "agent/reports/update_folders.h"
#include "agent/requests/event_dispatch.h"
#include "agent/requests/inventory_requests.h"
#include "agent/requests/patch_details_reply.h"
#include "agent/requests/reply_send.h"
#include "agent/requests/update_requests.h"
#include "agent/settings/proxy_record.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/file_replace.h"
#include "platform/outside_servers.h"
#include "platform/text.h"

namespace zlv {
namespace {

namespace fs = std::filesystem;

// The last listing of "bin" for GetPatchDetails; the request server's
// operation thread alone lists and reads it.
struct PatchDetailsListing {
  GatheringStamp gathered;
  FileListTable files;
};
PatchDetailsListing& ThePatchDetailsListing() {
  static PatchDetailsListing listing;
  return listing;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The setup of an unpacked update: the first file of the first folder.
std::optional<fs::path> SetupOf(const fs::path& staging) {
  FileListTable folders;
  if (!FindUpdteDirectorytree(platform::Utf8ToUtf16(staging.string()), folders, kListFolders) ||
      folders.count() == 0)
    return std::nullopt;
  const fs::path folder = staging / platform::Utf16ToUtf8(folders.names.front());
  FileListTable files;
  if (!FindUpdteDirectorytree(platform::Utf8ToUtf16(folder.string()), files, kListFiles) || files.count() == 0)
    return std::nullopt;
  return folder / platform::Utf16ToUtf8(files.names.front());
}

// Puts the checked files into bin all at once: a copy of bin with the new
// files over their namesakes is made beside it and then takes its place. On
// any failure bin stays as it was and the copy is removed.
bool InstallIntoBin(const fs::path& staging, const std::vector<std::string>& files, const fs::path& bin) {
  const fs::path next = bin.parent_path() / std::string(kUpdateNextBin);
  RemoveQuietly(next);
  std::error_code error;
  fs::copy(bin, next, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  for (auto it = files.begin(); !error && it != files.end(); ++it) {
    const fs::path file(*it);
    fs::create_directories((next / file).parent_path(), error);
    if (!error) fs::copy_file(staging / file, next / file, fs::copy_options::overwrite_existing, error);
  }
  if (!error) {
    if (const platform::ReplaceResult put = platform::ReplaceFolderWhole(bin, next); !put.ok())
      error = std::error_code(put.error, std::generic_category());
    else
      ForgetPatchDetailsListing();  // the new programs' versions show at once
  }
  if (error) {
    LogError("Update copy failed: %s", error.message().c_str());
    RemoveQuietly(next);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::u16string_view> UpdateResultReason(int result) {
  switch (result) {
    case kUpdateStored: return std::nullopt;
    case kUpdateNone: return kReasonLatestVersion;
    case kUpdateNotSent: return kReasonCheckNetwork;
    default: return kReasonUpdateFailed;  // kUpdateFailed, and any result not known
  }
}

std::u16string HandleGetPatchDetails(OperationCall& call) {
  PatchDetailsListing& last = ThePatchDetailsListing();
  if (!last.gathered.Within(kPatchDetailsReuse)) {
    last.files = FileListTable{};
    FindUpdteDirectorytree(platform::Utf8ToUtf16(InstallFile("bin").string()), last.files, kListFiles);
    Fileversiongetter(last.files);
    last.gathered.Mark();
  }
  const FileListTable& listed = last.files;
  PatchFileTable files;
  for (std::size_t i = 0; i < listed.count() && i < kPatchFileSlots; ++i) {
    files.FileName[i] = listed.names[i];
    files.FileVersion[i] = listed.versions[i];
    files.FileCount = static_cast<std::int32_t>(i + 1);
  }
  std::u16string reply;
  UpdatePatchdetailsDatainformation(reply, files, ReadLastUpdate(), call.request);
  return reply;
}

void ForgetPatchDetailsListing() {
  PatchDetailsListing& last = ThePatchDetailsListing();
  last.gathered.Clear();
  last.files = FileListTable{};
}

std::u16string HandleFetchAgentLogs(OperationCall& call) {
  PostEventCode(AgentEventCode::kLogUpload);
  return SuccessReply(call.request);
}

std::u16string HandleUpdateLocation(OperationCall& call) {
  if (auto reply = HandleUpdateLocation(call.request, call.requestXml)) return std::move(*reply);
  // Nothing stored: said so, where the console once waited for no answer.
  return FailureReply(u"", call.request);
}

std::u16string HandleGetInstalledApplicationsFirst(OperationCall& call) {
  return ServeInstalledApplications(call.request, call.requestXml, [&](std::u16string_view reply) {
    ZLVsenddata(reply, call.connection.socket);
    call.answered = true;
  });
}

std::u16string HandleCheckForUpdates(OperationCall& call) {
  WriteAuditCommand(call.request.operation.view(), call.peer);
  const ConsoleRequest record = UpdateRequestRecord(call.request, call.requestXml);
  const UpdateRequestFields fields{record.operation.str(), record.Parameter.str(), record.Parameter2.str(),
                                   record.AgentID.str()};
  const fs::path archive = InstallFile(kUpdateArchive);
  const fs::path bin = InstallFile("bin");
  const fs::path staging = bin.parent_path() / std::string(kUpdateStaging);
  // What the update may take of the disk, its copy of bin counted: the
  // download and the unpack are bounded by it.
  const std::uint64_t bound = UpdateUnpackBound(bin.parent_path(), bin);
  const int result = SendEventToUpdte(archive, LiveProxySettings().Get(), platform::ReadOutsideServers().updateUrl,
                                      fields, bound);
  if (const auto reason = UpdateResultReason(result)) {
    if (result != kUpdateNone && result != kUpdateNotSent && result != kUpdateFailed)
      LogError("Update service result %d", result);
    return FailureReply(*reason, call.request);
  }
  // Unpacked into a fresh folder, and only what the signed manifest lists,
  // each file checked against its digest: nothing of an update reaches bin
  // unchecked.
  RemoveQuietly(staging);
  std::error_code error;
  fs::create_directories(staging, error);
  const UpdateUnpack unpacked =
      error ? UpdateUnpack{.error = "the staging folder cannot be made"}
            : Unzip2Folder(platform::Utf8ToUtf16(archive.string()), platform::Utf8ToUtf16(staging.string()),
                           InstallFile(kPublisherKeyFile), UpdateUnpackBound(staging, bin));
  RemoveQuietly(archive);
  const auto setup = unpacked.ok ? SetupOf(staging) : std::nullopt;
  if (!setup) {
    LogError("Update refused: %s", !unpacked.ok ? unpacked.error.c_str() : "no setup in the archive");
    RemoveQuietly(staging);
    return FailureReply(kReasonUpdateFailed, call.request);
  }
  const fs::path installed = bin / fs::relative(*setup, staging);
  if (!InstallIntoBin(staging, unpacked.files, bin)) {
    RemoveQuietly(staging);
    return FailureReply(kReasonUpdateFailed, call.request);
  }
  RemoveQuietly(staging);
  ZLVsenddata(SuccessReply(call.request), call.connection.socket);
  call.answered = true;
  InvokeProcess(platform::Utf8ToUtf16(installed.string()), kSetupArguments);
  return {};
}

}  // namespace zlv
