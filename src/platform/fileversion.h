// File versions: the fixed version record that a program file carries in its
// version resource, found by its signature wherever it lies in the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The four parts of a file version: major, minor, build, revision.
using FileVersion = std::array<std::uint16_t, 4>;

// The record's signature, and its structure version that must follow it.
inline constexpr std::uint32_t kFixedVersionSignature = 0xFEEF04BD;
inline constexpr std::uint32_t kFixedVersionStrucVersion = 0x00010000;
// Files larger than this are not searched (a version resource sits in the
// first megabytes of a program file).
inline constexpr std::uintmax_t kMaxVersionScanBytes = 64u * 1024 * 1024;

// The file version of the first well-formed fixed version record in `bytes`
// (signature, structure version 1.0, then the two 32-bit halves of the file
// version, all little-endian); none when there is none.
std::optional<FileVersion> FindFixedFileVersion(std::string_view bytes);

// The file version of `file`; none when it cannot be read, is larger than
// kMaxVersionScanBytes or carries no record.
std::optional<FileVersion> ReadFileVersion(const std::filesystem::path& file);

// The 52-byte fixed version record of `version` as it stands in a file
// (tests and staging build files with it).
std::string FixedVersionRecord(const FileVersion& version);

}  // namespace platform
