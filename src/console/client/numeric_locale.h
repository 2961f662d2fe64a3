// Numbers travel and are stored with a decimal point, whatever the user's
// locale. The Qt console sets the process's locale from the environment when
// its application object is made; it calls UseCNumbers() right after, so that
// snprintf and strtod (here and in the shared code) keep the point while
// texts, collation and character classes stay the user's.
#pragma once

namespace zlv::console {

// Sets LC_NUMERIC to "C"; the other categories keep their settings. False
// when the C library refused (it never does for "C").
bool UseCNumbers();

}  // namespace zlv::console
