/*
 * Fixes the process's number format with one C library call.
 */
#include "console/client/numeric_locale.h"

#include <clocale>

namespace zlv::console {

bool UseCNumbers() { return std::setlocale(LC_NUMERIC, "C") != nullptr; }

}  // namespace zlv::console
