// What the power control and the job scheduler ask of the console request
// server above them (a seam: the top of the agent hands in the real one,
// tests a recording one): its door closed around a suspend, and the reply to
// the console request that a power action answers itself.
#pragma once

#include <string_view>

namespace zlv {

class ConsoleServer {
 public:
  virtual ~ConsoleServer() = default;
  // Opens (true) or closes the door of the console request server, as the
  // service's "Resume" word does.
  virtual void SetServerEnabled(bool enabled) = 0;
  // Sends the reply of the console request `messageId` (the success or
  // failure envelope with `reason`).
  virtual void ReplyToConsole(bool success, std::u16string_view reason, std::u16string_view messageId) = 0;
};

// Hands in `server` (nullptr: none, and nothing is asked). Only while no
// agent thread runs; the caller keeps it alive while it is in use.
void SetConsoleServer(ConsoleServer* server);

// The server handed in's calls; nothing without one. Any thread may call them.
void SetConsoleServerEnabled(bool enabled);
void ReplyToConsole(bool success, std::u16string_view reason, std::u16string_view messageId);

}  // namespace zlv
