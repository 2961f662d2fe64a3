// The collection of the agent's logs and settings into one archive and its
// upload to the enterprise console (the console's FetchAgentLogs, run on the
// event dispatch thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/reports/update_folders.h"

namespace zlv {

inline constexpr std::string_view kLogBoundary = "ZELVANELOGTRACE";
inline constexpr std::string_view kLogUploadAgent = "Post ZELVANE Log";
// Where the user-session program keeps its logs from Windows Vista on.
inline constexpr std::string_view kPublicDocuments = "C:\\Users\\Public\\Documents";
// The most of one user's log the upload takes (its newest part, the end of
// the file), and of all users' logs together: any user can write a file of
// any size under a log's name.
inline constexpr std::uint64_t kUserLogTail = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kUserLogsTotal = std::uint64_t{64} << 20;

// The files of `folder` (not folders) whose names hold ".txt" and
// "ZLVUserLog" (exact case), at most kFileListEntries. 1 when the folder was
// searched, 0 when it cannot be.
int FindUserLogFiles(std::u16string_view folder, FileListTable& table);

// The multipart head and tail around the archive of the host `hostName`.
std::string LogUploadHead(std::string_view hostName);
std::string LogUploadTail();

// Gathers conf, dat and logs of the install folder and the user-session
// program's logs into the staging folder <install>/<host name in lower
// case>, packs it into "<staging>.zip", removes the folder, and posts the
// archive as a multipart form to the console (through the environment's
// proxy, if any). The archive is removed on every path. Only regular files
// are copied, never through a link. A user's log ("<user>ZLVUserLog.txt")
// is taken only when it belongs to the user its name names, or to root; of
// each at most its last kUserLogTail bytes, and of all of them together at
// most kUserLogsTotal, copied piece by piece. What is left out is logged in
// one line: "Log upload left out <n> user log(s) and <m> byte(s)". Before
// staging, the free space must hold the staging folder and its archive
// (twice what is staged), else "Log upload refused: <needed> bytes needed,
// <free> free" and nothing is staged. 1 when the archive was posted, else 0.
int SendAgentLogsToConsole(std::u16string_view consoleHost, std::string_view hostName);

}  // namespace zlv
