#include "platform/fileversion.h"

#include <fstream>
#include <iterator>

namespace platform {
namespace {

constexpr std::size_t kRecordBytes = 52;  // thirteen 32-bit fields

std::uint32_t Le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

void PutLe32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::optional<FileVersion> FindFixedFileVersion(std::string_view bytes) {
  static constexpr char kSignature[] = {'\xBD', '\x04', '\xEF', '\xFE'};
  const std::string_view signature(kSignature, sizeof kSignature);
  for (std::size_t at = bytes.find(signature); at != std::string_view::npos; at = bytes.find(signature, at + 1)) {
    if (bytes.size() - at < 16) break;
    if (Le32(bytes, at + 4) != kFixedVersionStrucVersion) continue;
    const std::uint32_t ms = Le32(bytes, at + 8);
    const std::uint32_t ls = Le32(bytes, at + 12);
    return FileVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                       static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
  }
  return std::nullopt;
}

std::optional<FileVersion> ReadFileVersion(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxVersionScanBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return FindFixedFileVersion(bytes);
}

std::string FixedVersionRecord(const FileVersion& version) {
  std::string out;
  out.reserve(kRecordBytes);
  PutLe32(out, kFixedVersionSignature);
  PutLe32(out, kFixedVersionStrucVersion);
  const std::uint32_t ms = (std::uint32_t{version[0]} << 16) | version[1];
  const std::uint32_t ls = (std::uint32_t{version[2]} << 16) | version[3];
  PutLe32(out, ms);  // file version
  PutLe32(out, ls);
  PutLe32(out, ms);  // product version
  PutLe32(out, ls);
  while (out.size() < kRecordBytes) PutLe32(out, 0);  // flags, OS, type, subtype, date
  return out;
}

}  // namespace platform
