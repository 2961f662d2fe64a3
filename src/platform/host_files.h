// Small readers of the Linux text files the platform's facts come from
// (/proc, /sys, /etc): whole-file reads and the two layouts they use.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The whole file; nullopt (errno set) when it cannot be read.
std::optional<std::string> ReadHostFile(const std::filesystem::path& file);

// `text` without leading and trailing ASCII white space.
std::string TrimAscii(std::string_view text);

// "key<separator>value" lines, both sides trimmed; a value in double quotes
// loses them (os-release). Later keys replace earlier ones.
std::map<std::string, std::string> KeyValueLines(std::string_view text, char separator = '=');

// /proc/cpuinfo: one map per processor block ("key : value" lines, blocks
// separated by an empty line).
std::vector<std::map<std::string, std::string>> CpuinfoBlocks(std::string_view text);

}  // namespace platform
