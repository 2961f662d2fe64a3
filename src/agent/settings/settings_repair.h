// What a crash in the middle of a save can leave, put right at start.
//
// Files are replaced through a temporary file in the same folder; a crash
// between its creation and its rename leaves that file behind. Lists are
// written after the files they name are created and before the files they
// no longer name are removed, so a crash leaves at worst a file that no list
// names (left alone: it harms nothing and may be a user's copy), and never a
// listed name without its file, unless the files were removed by hand.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zlv {

// Removes the leftover temporary files of replaces ("<name>.tmp.XXXXXX")
// under conf\ (all its folders) and directly in logs\, each logged
// "Removed unfinished save %s". Returns their paths.
std::vector<std::string> RemoveLeftoverTempFiles();

// Drops from the list file of `kind` (kSchemeNames or kPolicyNames) every
// name whose scheme or policy file does not exist, each logged "Listed name
// without its file dropped: %s", and saves the list when one was dropped.
// Returns how many were dropped. Call before the lists are read.
std::size_t DropListedNamesWithoutFile(int kind);

// Both, for both lists: the start-up's repair step.
void RepairSettingsFiles();

}  // namespace zlv
