/*
 * Reads files into memory and cuts their text into trimmed key and value strings. The two parsers
 * do no I/O and report no errors: a line without a separator is skipped. Both walk the text with
 * the same offset loop and pass keys and values through TrimAscii.
 */
#include "platform/host_files.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {

std::optional<std::string> ReadHostFile(const std::filesystem::path& file) {
  // Cleared first, so that a stale value from an earlier call is not taken for the reason this
  // open failed.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == 0) errno = ENOENT;
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  // Reading a directory opens but yields nothing and fails.
  if (in.bad()) {
    if (errno == 0) errno = EIO;
    return std::nullopt;
  }
  return out.str();
}

std::string TrimAscii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::map<std::string, std::string> KeyValueLines(std::string_view text, char separator) {
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  // With "a=1\n" (size 4) the second pass starts at 4, sees an empty line and sets `at` to 5,
  // which ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto split = line.find(separator);
    if (split == std::string_view::npos) continue;
    std::string key = TrimAscii(line.substr(0, split));
    std::string value = TrimAscii(line.substr(split + 1));
    // The length check leaves a lone quote alone; blanks inside the quotes survive because
    // trimming came first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!key.empty()) values[key] = value;
  }
  return values;
}

std::vector<std::map<std::string, std::string>> CpuinfoBlocks(std::string_view text) {
  std::vector<std::map<std::string, std::string>> blocks;
  std::map<std::string, std::string> block;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = TrimAscii(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) {
      if (!block.empty()) blocks.push_back(std::move(block));
      // A moved-from map has unspecified content, so it is cleared before the next block fills it.
      block.clear();
      continue;
    }
    const auto split = line.find(':');
    if (split == std::string::npos) continue;
    block[TrimAscii(std::string_view(line).substr(0, split))] = TrimAscii(std::string_view(line).substr(split + 1));
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

}  // namespace platform
