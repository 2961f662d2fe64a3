#include "platform/journal.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/owned_files.h"

namespace platform {

void Journal(std::string_view facility, std::string_view action) {
  std::string line;
  line.reserve(facility.size() + action.size() + 3);
  line.append(facility).append(": ").append(action).push_back('\n');
  const std::filesystem::path folder = MachineFolder();
  if (!MakeOwnedFolder(folder)) return;
  const int fd = OpenOwnedFile(folder / "journal.log", O_APPEND, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<std::string> ReadJournal() {
  std::vector<std::string> lines;
  std::ifstream in(MachineFolder() / "journal.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace platform
