// ZIP archives made by tests (what a download may hold, honest or hostile)
// and read by tests (what the programs packed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// (name, content); a name ending in "/" is a folder entry.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a deflated ZIP archive of the entries, in order, at `path`.
void WriteZip(const std::filesystem::path& path, const ZipEntries& entries);

// Every entry of the archive at `path`, in order, with its content (read
// by libzip, apart from the product's reader); a test failure and none when
// the archive or an entry cannot be read.
ZipEntries ReadZip(const std::filesystem::path& path);

// Makes the archive at `path` state `size` as the unpacked size of its entry
// `name`, in the entry's local header and in the central directory, as a
// hostile archive may; the data stays as it was.
void StateEntrySize(const std::filesystem::path& path, std::string_view name, std::uint32_t size);

// Renames the entry `name` of the archive at `path` to `newName`, of the
// same length, where libzip would refuse (a second entry of a name that is
// already there).
void RenameEntry(const std::filesystem::path& path, std::string_view name, std::string_view newName);

}  // namespace testing_support
