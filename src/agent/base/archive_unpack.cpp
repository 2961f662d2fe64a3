/*
 * Converts both UTF-16 paths to host paths and hands them to the platform's unzip.
 */
#include "agent/base/archive_unpack.h"

#include "common/xmlutils.h"
#include "platform/archive.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace zlv {

bool Unzip2Folder(std::u16string_view archivePath, std::u16string_view destination) {
  const platform::UnzipResult result = platform::UnzipToFolder(platform::HostPath(platform::Utf16ToUtf8(archivePath)),
                                                               platform::HostPath(platform::Utf16ToUtf8(destination)));
  // The reason for a failure goes no further than this line; the caller sees only false.
  if (!result.ok) DebugPrint("Unzip2Folder: %s\n", result.error.c_str());
  return result.ok;
}

}  // namespace zlv
