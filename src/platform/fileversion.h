// The version resource of a program file. On the host a program carries it
// in its bytes as the platform lays it out: the key "VS_VERSION_INFO" in
// UTF-16 with its terminator, padding to a 32-bit boundary, then the fixed
// file version record (VS_FIXEDFILEINFO: the signature 0xFEEF04BD, the
// record version 0x00010000, the file and product versions, each as a most
// and a least significant 32-bit word, all little-endian). A program declares
// it with ZLV_FILE_VERSION_RESOURCE. A file without it has no version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::uint32_t kFixedFileInfoStrucVersion = 0x00010000;
// The key before the record, terminator included.
inline constexpr char16_t kVersionInfoKey[] = u"VS_VERSION_INFO";
// Files are searched up to this size: our programs are far smaller, and a
// huge file is not searched for a version it would not carry.
inline constexpr std::uintmax_t kMaxVersionedFileBytes = 256ull * 1024 * 1024;
// A file is searched this many bytes at a time, never held whole: a program
// with its debug information runs to tens of megabytes, and any local user
// may ask for the versions of every program under bin.
inline constexpr std::size_t kVersionScanChunkBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Records

struct FixedFileVersion {
  std::uint32_t fileVersionMS = 0;  // major in the high word, minor in the low
  std::uint32_t fileVersionLS = 0;  // build in the high word, revision in the low
  std::uint32_t productVersionMS = 0;
  std::uint32_t productVersionLS = 0;
};

// ---------------------------------------------------------------------------
// Functions

// The first fixed file version record of `file`, read kVersionScanChunkBytes
// at a time up to the record; none when the file cannot be read, is larger
// than kMaxVersionedFileBytes or holds no record.
std::optional<FixedFileVersion> ReadFixedFileVersion(const std::filesystem::path& file);

}  // namespace platform

namespace platform {

// The resource's head as a program embeds it (VS_VERSIONINFO up to and with
// the fixed record).
struct VersionResource {
  std::uint16_t length;
  std::uint16_t valueLength;
  std::uint16_t type;
  char16_t key[16];
  std::uint16_t padding;
  std::uint32_t fixed[13];
};
static_assert(sizeof(VersionResource) == 92);

}  // namespace platform

// Embeds a version resource in the program that expands it (at namespace
// scope, once per program).
#define ZLV_FILE_VERSION_RESOURCE(major, minor, build, revision)                                              \
  [[gnu::used]] alignas(4) static const ::platform::VersionResource zlv_version_resource = {                   \
      sizeof(::platform::VersionResource), 52, 0, u"VS_VERSION_INFO", 0,                                      \
      {::platform::kFixedFileInfoSignature, ::platform::kFixedFileInfoStrucVersion, ((major) << 16) | (minor), \
       ((build) << 16) | (revision), ((major) << 16) | (minor), ((build) << 16) | (revision), 0x3F, 0,         \
       0x00040004, 1, 0, 0, 0}}
