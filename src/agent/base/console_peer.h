// The dotted IPv4 address of the current console connection's peer. The
// request server sets it for each connection it accepts; the audit line of a
// console command shows it.
#pragma once

#include <string>

#include "common/live_record.h"

namespace zlv {

// Empty until the first console connection.
inline LiveRecord<std::string>& ConsolePeer() {
  static LiveRecord<std::string> peer;
  return peer;
}

}  // namespace zlv
