// One console per user, display and machine: the first console listens on a
// local socket named from the main window's class and title, the user, the
// display and the machine folder; a second start finds it, asks it to bring
// its main window back and ends. A socket left behind by a console that
// crashed answers no one and is removed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QLocalServer>

namespace zlv::console {

// The socket name for this process: "ZelvaneConsole-" and a digest of the
// class, the title, the user, the display and the machine folder.
QString InstanceName();

class SingleInstance {
 public:
  explicit SingleInstance(QString name = InstanceName());
  ~SingleInstance();

  // True when another console runs under the name: it was asked to restore
  // its main window. False when this process now holds the name; `restore`
  // then runs (on the user-interface thread) whenever a later start asks.
  bool AnotherIsRunning();
  void OnRestoreRequest(std::function<void()> restore) { restore_ = std::move(restore); }
  bool listening() const { return server_ != nullptr && server_->isListening(); }

 private:
  QString name_;
  std::unique_ptr<QLocalServer> server_;
  std::function<void()> restore_;
};

}  // namespace zlv::console
