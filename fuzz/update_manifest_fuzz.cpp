// An update manifest as it arrives in a downloaded archive (its signature is
// checked first, but the parser is not to rely on the publisher): parsed in
// full, and what it accepts is held to the form the unpacking relies on.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent/reports/archive_unpack.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zlv::ManifestParse parse = zlv::ParseUpdateManifest(text);
  if (!parse.ok) {
    if (!parse.entries.empty() || parse.line == 0 || parse.error.empty()) __builtin_trap();
    return 0;
  }
  // Compared without regard to case, as the install folder matches names:
  // no two files, and no file where another path has a folder.
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const zlv::ManifestEntry& entry : parse.entries) {
    const std::string_view path = entry.path;
    if (path.empty() || path.front() == '/' || path.back() == '/') __builtin_trap();
    if (path.find_first_of(std::string_view("\\:\n\r\0", 5)) != std::string_view::npos) __builtin_trap();
    const std::string slashed = "/" + entry.path + "/";
    for (const char* part : {"/../", "/./", "//"})
      if (slashed.find(part) != std::string::npos) __builtin_trap();
    std::string lower(path);
    for (char& c : lower) c = platform::AsciiLower(c);
    if (!files.insert(lower).second) __builtin_trap();
    for (std::size_t at = lower.find('/'); at != std::string::npos; at = lower.find('/', at + 1))
      folders.insert(lower.substr(0, at));
  }
  for (const std::string& folder : folders)
    if (files.contains(folder)) __builtin_trap();
  return 0;
}
