#include "platform/journal.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/owned_files.h"

namespace platform {
namespace {

constexpr const char* kJournalFile = "journal.log";
constexpr const char* kOlderJournalFile = "journal.log.1";

// Moves the journal open as `fd` aside when it is still the one at
// `current`: another process may have moved it a moment ago and begun a
// new one, which is then left alone. True when it was moved.
bool MoveAside(int fd, const std::filesystem::path& current, const std::filesystem::path& older) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0 || ::lstat(current.c_str(), &named) != 0) return false;
  if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) return false;
  return ::rename(current.c_str(), older.c_str()) == 0;
}

}  // namespace

void Journal(std::string_view facility, std::string_view action) {
  std::string line;
  line.reserve(facility.size() + action.size() + 3);
  line.append(facility).append(": ").append(action).push_back('\n');
  const std::filesystem::path folder = MachineFolder();
  if (!MakeOwnedFolder(folder)) return;
  const std::filesystem::path current = folder / kJournalFile;
  int fd = OpenOwnedFile(current, O_APPEND, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) + line.size() > kJournalRotateBytes &&
      MoveAside(fd, current, folder / kOlderJournalFile)) {
    ::close(fd);
    fd = OpenOwnedFile(current, O_APPEND, 0644);
    if (fd < 0) return;
  }
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<std::string> ReadJournal() {
  std::vector<std::string> lines;
  for (const char* name : {kOlderJournalFile, kJournalFile}) {
    std::ifstream in(MachineFolder() / name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

}  // namespace platform
