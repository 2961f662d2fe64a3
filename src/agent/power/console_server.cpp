/*
 * Keeps one process-wide pointer to a console server it does not own and passes door changes on to
 * it.
 */
#include "agent/power/console_server.h"

#include <atomic>

namespace zlv {
namespace {

std::atomic<ConsoleServer*>& HandedIn() {
  static std::atomic<ConsoleServer*> server{nullptr};
  return server;
}

}  // namespace

void SetConsoleServer(ConsoleServer* server) { HandedIn() = server; }

void SetConsoleServerEnabled(bool enabled) {
  if (ConsoleServer* server = HandedIn().load()) server->SetServerEnabled(enabled);
}

}  // namespace zlv
