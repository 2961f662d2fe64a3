#include "platform/archive.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "platform/file_replace.h"

namespace platform {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

struct Entry {
  zip_uint64_t index = 0;
  std::filesystem::path relative;
  bool isFolder = false;
};

// The relative path of an entry name, or none when the name may not be unpacked.
bool SafeRelative(std::string_view name, std::filesystem::path& relative, bool& isFolder) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;  // a drive or a stream name
  isFolder = name.back() == '/' || name.back() == '\\';
  relative.clear();
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    relative /= std::string(part);
  }
  return !relative.empty();
}

bool WriteEntry(zip_t* archive, const Entry& entry, const std::filesystem::path& target, std::string& error) {
  std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(archive, entry.index, 0));
  if (!in) {
    error = "cannot read entry " + entry.relative.string();
    return false;
  }
  const ReplaceResult written = ReplaceFileStreamed(
      target,
      [&](const ReplaceWriter& write) {
        char buffer[64 * 1024];
        for (;;) {
          const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
          if (n < 0) {
            error = "damaged entry " + entry.relative.string();
            return false;
          }
          if (n == 0) return true;
          if (!write(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
        }
      },
      0755);
  if (written) return true;
  if (error.empty())
    error = (written.failedStep == ReplaceStep::kRename ? "cannot replace " : "cannot write ") + target.string();
  return false;
}

}  // namespace

UnzipResult UnzipToFolder(const std::filesystem::path& archivePath, const std::filesystem::path& destination) {
  UnzipResult result;
  std::error_code ec;
  if (!std::filesystem::is_directory(destination, ec)) {
    result.error = "destination is not a folder";
    return result;
  }
  int openError = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &openError));
  if (!archive) {
    result.error = "cannot open archive";
    return result;
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 1) {
    result.error = "empty archive";
    return result;
  }
  std::vector<Entry> entries;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
    Entry entry{.index = i};
    if (name == nullptr || !SafeRelative(name, entry.relative, entry.isFolder)) {
      result.error = std::string("refused entry name ") + (name != nullptr ? name : "(none)");
      return result;
    }
    entries.push_back(std::move(entry));
  }
  for (const auto& entry : entries) {
    const std::filesystem::path target = destination / entry.relative;
    if (entry.isFolder) {
      std::filesystem::create_directories(target, ec);
      if (ec) {
        result.error = "cannot make folder " + target.string();
        return result;
      }
      continue;
    }
    std::filesystem::create_directories(target.parent_path(), ec);
    if (!WriteEntry(archive.get(), entry, target, result.error)) return result;
    ++result.files;
  }
  result.ok = true;
  return result;
}

}  // namespace platform
