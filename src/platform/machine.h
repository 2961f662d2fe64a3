// The emulated Windows machine: one folder (ZELVANE_MACHINE) shared by every
// program of the suite on this machine. Drive letters map to sub-folders of it
// ("C:\Users" -> <machine>/C/Users).
#pragma once

#include <filesystem>

namespace platform {

// The machine folder: the one set by SetMachineFolder, else ZELVANE_MACHINE,
// else "./machine". It need not exist yet.
std::filesystem::path MachineFolder();
// Points this process at another machine folder (tests: a temporary one).
void SetMachineFolder(const std::filesystem::path& folder);

}  // namespace platform
