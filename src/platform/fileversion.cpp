#include "platform/fileversion.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/host_files.h"

namespace platform {
namespace {

std::uint32_t LittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

std::optional<FixedFileVersion> ReadFixedFileVersion(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxVersionedFileBytes) return std::nullopt;
  const auto bytes = ReadHostFile(file);
  if (!bytes) return std::nullopt;
  // The key, then the signature and the record version, as they stand in the file.
  std::string key;
  for (const char16_t c : std::u16string_view(kVersionInfoKey, std::size(kVersionInfoKey))) {
    key.push_back(static_cast<char>(c & 0xFF));
    key.push_back(static_cast<char>(c >> 8));
  }
  constexpr std::array<char, 8> kHead = {'\xBD', '\x04', '\xEF', '\xFE', '\x00', '\x00', '\x01', '\x00'};
  constexpr std::size_t kRecordBytes = 24;  // the head and the file and product versions
  constexpr std::size_t kMaxPadding = 3;
  const std::string_view text(*bytes);
  const std::string_view head(kHead.data(), kHead.size());
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t record = at + key.size();
    for (std::size_t pad = 0; pad < kMaxPadding && record < text.size() && text[record] == '\0'; ++pad) {
      if (text.substr(record, head.size()) == head) break;
      ++record;
    }
    if (text.substr(record, head.size()) != head || text.size() - record < kRecordBytes) continue;
    const char* p = text.data() + record;
    return FixedFileVersion{LittleEndian32(p + 8), LittleEndian32(p + 12), LittleEndian32(p + 16),
                            LittleEndian32(p + 20)};
  }
  return std::nullopt;
}

}  // namespace platform
