/*
 * Makes and reads ZIP archives with libzip, and changes bytes of finished archives to get states
 * that libzip would not write. StateEntrySize and RenameEntry both go through PatchEntry, which
 * loads the whole file, finds the entry's two headers, hands their offsets to a callback and saves
 * the result. Problems are reported as gtest failures. An ASSERT_ here returns from its own helper
 * only, so the calling test goes on unless it checks for a fatal failure.
 */
#include "support/zip_files.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <functional>

#include "support/test_env.h"

namespace testing_support {
namespace {

// Lowest byte first, as ZIP stores numbers: 0x12345678 becomes 78 56 34 12.
void PutLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Going through unsigned char keeps a byte of 0x80 or more from turning negative and spoiling the
// other half. Bytes 34 12 give 0x1234.
std::uint16_t Le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Calls `patch` with the offset of the entry's unpacked size and of its name,
// in its local header ("PK\3\4": size at 22, name length at 26, name at 30)
// and in the central directory ("PK\1\2": size at 24, name length at 28,
// name at 46), then writes the archive back.
void PatchEntry(const std::filesystem::path& path, std::string_view name,
                const std::function<void(std::string& bytes, std::size_t sizeAt, std::size_t nameAt)>& patch) {
  std::string bytes = ReadFileBytes(path);
  std::size_t patched = 0;
  // 46 bytes is the fixed part of a central header, so both length reads stay inside the data. A
  // local header is shorter, but the central directory follows it, so the bound does not skip one.
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    // The stated length must match too, or "a.txt" would also be found at the start of
    // "a.txt.bak".
    if (bytes.compare(at, 4, "PK\x03\x04", 4) == 0 && Le16(bytes, at + 26) == name.size() &&
        bytes.compare(at + 30, name.size(), name) == 0) {
      patch(bytes, at + 22, at + 30);
      ++patched;
    } else if (bytes.compare(at, 4, "PK\x01\x02", 4) == 0 && Le16(bytes, at + 28) == name.size() &&
               bytes.compare(at + 46, name.size(), name) == 0) {
      patch(bytes, at + 24, at + 46);
      ++patched;
    }
  }
  // One local and one central header make two. An unknown name gives 0 and a name held twice gives
  // 4, and then the file on disk stays as it was, because the write comes after this check.
  ASSERT_EQ(patched, 2u) << name;
  WriteFileBytes(path, bytes);
}

}  // namespace

void WriteZip(const std::filesystem::path& path, const ZipEntries& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only in zip_close,
    // so the strings in `entries` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(archive), 0);
}

ZipEntries ReadZip(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  // ASSERT_ needs a function that returns void, so this one returns by hand after the failed
  // EXPECT_.
  if (archive == nullptr) return {};
  ZipEntries entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    zip_file_t* file = name != nullptr ? zip_fopen_index(archive, index, 0) : nullptr;
    EXPECT_NE(file, nullptr) << path << " entry " << i;
    // What was read so far is dropped, so a test cannot take part of an archive for the whole.
    if (file == nullptr) {
      entries.clear();
      break;
    }
    std::string content;
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(file);
    // zip_fread ends with 0 at the end of the entry and with a negative number on an error, such
    // as a checksum that does not match.
    EXPECT_EQ(n, 0) << path << " " << name;
    entries.emplace_back(name, std::move(content));
  }
  zip_discard(archive);
  return entries;
}

void StateEntrySize(const std::filesystem::path& path, std::string_view name, std::uint32_t size) {
  PatchEntry(path, name, [&](std::string& bytes, std::size_t sizeAt, std::size_t) { PutLe32(bytes, sizeAt, size); });
}

void RenameEntry(const std::filesystem::path& path, std::string_view name, std::string_view newName) {
  // A name of another length would move the bytes behind it and break the offsets stored in the
  // archive.
  ASSERT_EQ(name.size(), newName.size());
  PatchEntry(path, name, [&](std::string& bytes, std::size_t, std::size_t nameAt) {
    bytes.replace(nameAt, newName.size(), newName);
  });
}

}  // namespace testing_support
