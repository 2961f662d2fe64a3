// What the power control and the job scheduler ask of the console request
// server above them (a seam: the top of the agent hands in the real one,
// tests a recording one): its door, closed around a suspend.
#pragma once

namespace zlv {

class ConsoleServer {
 public:
  virtual ~ConsoleServer() = default;
  // Opens (true) or closes the door of the console request server, as the
  // service's "Resume" word does.
  virtual void SetServerEnabled(bool enabled) = 0;
};

// Hands in `server` (nullptr: none, and nothing is asked). Only while no
// agent thread runs; the caller keeps it alive while it is in use.
void SetConsoleServer(ConsoleServer* server);

// The server handed in's door; nothing without one. Any thread may call it.
void SetConsoleServerEnabled(bool enabled);

}  // namespace zlv
