// The link's lines that a sender can cause over and over (a refused or
// malformed datagram, a full queue, a path that cannot open, a command
// that finds no program): each is written once per sender, kind and
// window, the further ones of the window counted in one line once it has
// ended (repeated_lines.h). Every part of the link writes its lines here;
// it owns the record of windows, under the record's own lock, and takes no
// other.
#pragma once

#include <cstdint>

#include "agent/base/repeated_lines.h"
#include "agent/power/link/link_records.h"

namespace zlv {

class LinkLines {
 public:
  LinkLines();
  LinkLines(const LinkLines&) = delete;
  LinkLines& operator=(const LinkLines&) = delete;

  // True when `line` for `who` (a program's EndpointKey, a user id, or 0
  // for a line about every command) and `kind` is the first of its window:
  // the caller writes it.
  bool First(link_records::OnceLine line, std::uint64_t who, std::int32_t kind);
  // Another user's report was acknowledged and starts nothing; one line
  // per user and kind, however often it comes
  // ("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u").
  void OtherUsersReport(std::int32_t kind, std::uint32_t owner);

 private:
  RepeatedLines lines_;
};

}  // namespace zlv
