// The console's icon in the notification area: icon 1001 while the agent
// runs, 1002 while it is paused, with a tip. Where the desktop has no
// notification area (offscreen included) the icon's record is kept and
// nothing is shown; the console runs on.
#pragma once

#include <memory>
#include <string>

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace zlv::console {

inline constexpr int kIconResumed = 1001;
inline constexpr int kIconPaused = 1002;

// The console's pictures, from its resource: icons 1001 and 1002 and the
// button pictures 9201 to 9207; a null icon for an id it does not have.
QIcon ConsoleIcon(int id);

class ConsoleTray {
 public:
  ConsoleTray();
  ~ConsoleTray();

  // Puts the icon into the notification area (when there is one).
  void Add(int iconId, const std::u16string& tip, QMenu* menu);
  // Changes the icon and the tip in place.
  void Modify(int iconId, const std::u16string& tip);
  void Remove();

  bool available() const { return icon_ != nullptr; }
  bool added() const { return added_; }
  int iconId() const { return iconId_; }
  const std::u16string& tip() const { return tip_; }
  // The tray's icon object; null where there is no notification area.
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
  bool added_ = false;
  int iconId_ = 0;
  std::u16string tip_;
};

}  // namespace zlv::console
