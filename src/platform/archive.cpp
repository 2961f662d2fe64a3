/*
 * Reads and writes ZIP files through libzip. Open lists the entries once and keeps the handle;
 * Read then unpacks an entry by its index, piece by piece, into a sink, and ExtractNew is Read
 * with a sink that writes to a new file. ZipFolder goes the other way: it walks a tree, queues its
 * folders and files, and has zip_close write them out. Handles sit in owning pointers, so an early
 * return closes them, and an archive being built is then dropped unwritten.
 */
#include "platform/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool WriteAll(int fd, std::string_view bytes) {
  // write() may take fewer bytes than asked, so the rest is offered again. A result of 0 counts as
  // failure, or the loop might never end.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct ArchiveReader::Handle {
  std::unique_ptr<zip_t, ArchiveCloser> zip;
};

ArchiveReader::ArchiveReader(std::unique_ptr<Handle> handle, std::vector<ArchiveEntry> entries)
    : handle_(std::move(handle)), entries_(std::move(entries)) {}

// Defined here, where Handle is complete: the unique_ptr needs that to destroy it.
ArchiveReader::~ArchiveReader() = default;

std::unique_ptr<ArchiveReader> ArchiveReader::Open(const std::filesystem::path& path, std::string& error) {
  int openError = 0;
  auto handle = std::make_unique<Handle>();
  handle->zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!handle->zip) {
    error = "cannot open archive";
    return nullptr;
  }
  const zip_int64_t count = zip_get_num_entries(handle->zip.get(), 0);
  std::vector<ArchiveEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ArchiveEntry entry{.index = index};
    if (const char* name = zip_get_name(handle->zip.get(), index, ZIP_FL_ENC_GUESS)) entry.name = name;
    entry.isFolder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    // An entry whose size is not stated states 0: every byte it yields is more.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(handle->zip.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0)
      entry.declaredSize = stat.size;
    entries.push_back(std::move(entry));
  }
  return std::unique_ptr<ArchiveReader>(new ArchiveReader(std::move(handle), std::move(entries)));
}

EntryRead ArchiveReader::Read(const ArchiveEntry& entry, std::uint64_t limit, const EntrySink& sink) const {
  EntryRead read;
  std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(handle_->zip.get(), entry.index, 0));
  if (!in) {
    read.error = "cannot read entry " + entry.name;
    return read;
  }
  // The one buffer of the read, on the heap: the callers' threads have small stacks.
  const auto buffer = std::make_unique<char[]>(kArchivePiece);
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.get(), kArchivePiece);
    if (n < 0) {
      read.error = "damaged entry " + entry.name;
      return read;
    }
    if (n == 0) break;
    const auto size = static_cast<std::uint64_t>(n);
    // read.bytes never passes `limit`, so the subtraction cannot wrap. With a limit of 100000, a
    // first piece of 65536 leaves 34464; a second of 65536 is refused and bytes stays 65536.
    if (size > limit - read.bytes) {
      read.overLimit = true;
      read.error = "entry " + entry.name + " holds more than " + std::to_string(limit) + " bytes";
      return read;
    }
    // A refused piece leaves `error` empty, which ExtractNew relies on to tell this case from the
    // others.
    if (!sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return read;
    read.bytes += size;
  }
  read.ok = true;
  return read;
}

EntryRead ArchiveReader::ExtractNew(const ArchiveEntry& entry, const std::filesystem::path& target,
                                    std::uint64_t limit, const EntrySink& observe) const {
  EntryRead read;
  // O_EXCL makes this fail if anything stands at `target`, and the return below comes before the
  // unlink, so an existing file is not deleted.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    read.error = "cannot make " + target.string();
    return read;
  }
  bool written = true;
  read = Read(entry, limit, [&](std::string_view piece) {
    if (observe && !observe(piece)) return false;
    written = WriteAll(fd, piece);
    return written;
  });
  // close can report a write error that came late, so it counts as a failed write even when Read
  // succeeded.
  if (::close(fd) != 0) written = false;
  if (read.ok && written) return read;
  ::unlink(target.c_str());
  read.ok = false;
  if (!written)
    read.error = "cannot write " + target.string();
  else if (read.error.empty())
    read.error = "stopped while writing " + target.string();  // the observer refused a piece
  return read;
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
  // A path ending in a slash has an empty filename: for "a/host/" the name comes from the parent
  // path, giving "host".
  const std::filesystem::path root = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  const auto entryName = [&](const std::filesystem::path& path) {
    return (root / std::filesystem::relative(path, folder, ec)).generic_string();
  };
  // The root gets an entry of its own, so an empty folder still makes an archive; libzip writes no
  // file for one without entries.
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
    // Only a source is set up here; libzip reads the file's content during zip_close.
    zip_source_t* source = zip_source_file(zip.get(), it->path().c_str(), 0, -1);
    if (source == nullptr) {
      result.error = "cannot read " + it->path().string();
      return result;
    }
    if (zip_file_add(zip.get(), entryName(it->path()).c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // libzip takes over the source only when the add succeeds; after a failure it is still ours
      // to free.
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
  // A successful zip_close has freed the handle, so the pointer must let go or the closer would
  // free it twice.
  zip.release();
  result.ok = true;
  return result;
}

}  // namespace platform
