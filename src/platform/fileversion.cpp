#include "platform/fileversion.h"

#include <array>
#include <fstream>
#include <string>
#include <string_view>

namespace platform {
namespace {

std::uint32_t LittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The key as it stands in a file: UTF-16LE with its terminator.
std::string KeyBytes() {
  std::string key;
  for (const char16_t c : std::u16string_view(kVersionInfoKey, std::size(kVersionInfoKey))) {
    key.push_back(static_cast<char>(c & 0xFF));
    key.push_back(static_cast<char>(c >> 8));
  }
  return key;
}

// The signature and the record version, as they stand in a file.
constexpr std::array<char, 8> kHead = {'\xBD', '\x04', '\xEF', '\xFE', '\x00', '\x00', '\x01', '\x00'};
constexpr std::size_t kRecordBytes = 24;  // the head and the file and product versions
constexpr std::size_t kMaxPadding = 3;

// The record after the key found at `at` in `text`. Looks at no more than
// RecordReach(key) bytes from `at`, so a piece of the file that holds them
// (or the file's end) decides as the whole file would.
std::optional<FixedFileVersion> RecordAfterKey(std::string_view text, std::size_t at, std::size_t keyBytes) {
  const std::string_view head(kHead.data(), kHead.size());
  std::size_t record = at + keyBytes;
  for (std::size_t pad = 0; pad < kMaxPadding && record < text.size() && text[record] == '\0'; ++pad) {
    if (text.substr(record, head.size()) == head) break;
    ++record;
  }
  if (text.substr(record, head.size()) != head || text.size() - record < kRecordBytes) return std::nullopt;
  const char* p = text.data() + record;
  return FixedFileVersion{LittleEndian32(p + 8), LittleEndian32(p + 12), LittleEndian32(p + 16),
                          LittleEndian32(p + 20)};
}

std::size_t RecordReach(const std::string& key) { return key.size() + kMaxPadding + kRecordBytes; }

}  // namespace

std::optional<FixedFileVersion> ReadFixedFileVersion(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxVersionedFileBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;

  static const std::string key = KeyBytes();
  const std::size_t reach = RecordReach(key);
  // The piece being searched: what was kept of the previous one (a key that
  // began near its end, or the bytes that may begin one), then the next
  // chunk. It never holds more than one chunk and `reach` bytes.
  std::string piece;
  piece.reserve(kVersionScanChunkBytes + reach);
  std::uintmax_t taken = 0;
  for (;;) {
    const std::size_t kept = piece.size();
    piece.resize(kept + kVersionScanChunkBytes);
    in.read(piece.data() + kept, static_cast<std::streamsize>(kVersionScanChunkBytes));
    const auto got = static_cast<std::size_t>(in.gcount());
    piece.resize(kept + got);
    if (in.bad()) return std::nullopt;
    taken += got;
    // A file that grew past the bound while it was read is searched no further.
    const bool end = got < kVersionScanChunkBytes || taken >= kMaxVersionedFileBytes;

    std::size_t undecided = std::string::npos;
    for (std::size_t at = piece.find(key); at != std::string::npos; at = piece.find(key, at + 1)) {
      if (!end && piece.size() - at < reach) {
        undecided = at;  // its record may run into the next chunk
        break;
      }
      if (auto version = RecordAfterKey(piece, at, key.size())) return version;
    }
    if (end) return std::nullopt;
    // Keep a key still undecided, else the bytes that may begin the next key.
    const std::size_t keepFrom = undecided != std::string::npos ? undecided : piece.size() - (key.size() - 1);
    piece.erase(0, keepFrom);
  }
}

}  // namespace platform
