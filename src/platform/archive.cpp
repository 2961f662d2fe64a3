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

ZipResult ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  ZipResult result;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) {
    result.error = "not a folder";
    return result;
  }
  std::filesystem::remove(archive, ec);
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!zip) {
    result.error = "cannot create the archive";
    return result;
  }
  const std::filesystem::path root = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  const auto entryName = [&](const std::filesystem::path& path) {
    return (root / std::filesystem::relative(path, folder, ec)).generic_string();
  };
  if (zip_dir_add(zip.get(), (root.generic_string() + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    result.error = zip_strerror(zip.get());
    return result;
  }
  // The walk does not follow links; each entry's own type decides.
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (std::filesystem::is_directory(status)) {
      if (zip_dir_add(zip.get(), (entryName(it->path()) + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) break;
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) continue;
    zip_source_t* source = zip_source_file(zip.get(), it->path().c_str(), 0, -1);
    if (source == nullptr) {
      result.error = "cannot read " + it->path().string();
      return result;
    }
    if (zip_file_add(zip.get(), entryName(it->path()).c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      result.error = zip_strerror(zip.get());
      return result;
    }
    ++result.files;
  }
  if (ec) {
    result.error = ec.message();
    return result;
  }
  // zip_close writes the archive; only then does the file exist whole.
  if (zip_close(zip.get()) != 0) {
    result.error = zip_strerror(zip.get());
    std::filesystem::remove(archive, ec);
    return result;
  }
  zip.release();
  result.ok = true;
  return result;
}

}  // namespace platform
