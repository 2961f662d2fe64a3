/*
 * Tells root and the console user from other uids.
 */
#include "agent/base/console_user.h"

#include "platform/session.h"

namespace zlv {

bool IsRootOrConsoleUser(std::uint32_t uid, const std::optional<std::uint32_t>& consoleUser) {
  return uid == 0 || (consoleUser && *consoleUser == uid);
}

bool IsRootOrConsoleUser(std::uint32_t uid) {
  // Uid 0 is settled first, without looking up the console session.
  return uid == 0 || IsRootOrConsoleUser(uid, platform::ConsoleSessionUser().uid);
}

}  // namespace zlv
