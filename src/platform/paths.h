// Windows paths on the host. The suite forms paths from Windows templates
// ("%Sconf\schemes\%s.xml"); these helpers turn them into host paths and find
// existing names without regard to case, as Windows does.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// A whole Windows path: "X:\a\b" becomes <machine>/X/a/b; any other text has
// its "\" turned into "/". Each component that does not exist as written but
// exists in another case is taken in that case.
std::filesystem::path HostPath(std::string_view windowsPath);

// A host folder (used as given, such as the install folder) joined with a
// Windows relative path ("conf\hconfig.xml"), whose "\" alone are mapped.
std::filesystem::path HostPath(std::string_view hostFolder, std::string_view windowsRelative);

}  // namespace platform
