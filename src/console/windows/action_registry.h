// The commands of the main window's menu bar and of the tray menu, by their
// ids. One id may stand in both menus (with its own text in each); enabling,
// graying or checking an id changes every place it stands, and a trigger from
// either runs the one handler of the id.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include <QAction>
#include <QObject>

namespace zlv::console {

// ---------------------------------------------------------------------------
// Ids

namespace action_ids {
inline constexpr int kTrayClose = 3001;
inline constexpr int kTrayHelp = 3002;
inline constexpr int kTrayAbout = 3003;
inline constexpr int kResume = 3004;
inline constexpr int kPause1Hour = 3006;  // 3006 to 3010: pause for 1 to 5 hours
inline constexpr int kPause5Hours = 3010;
inline constexpr int kTrayZelvane = 3011;
inline constexpr int kExitToTray = 9001;
inline constexpr int kPowerScheme = 9002;
inline constexpr int kAbout = 9003;
inline constexpr int kHelp = 9004;
inline constexpr int kWebSite = 9009;
inline constexpr int kSystemInfo = 9011;
inline constexpr int kClose = 9014;
inline constexpr int kRefresh = 9017;
inline constexpr int kJobScheduler = 9018;
inline constexpr int kUpdate = 9022;
inline constexpr int kCommunicationPorts = 9024;
inline constexpr int kBatteryInfo = 9025;
inline constexpr int kSavingsReport = 9030;
inline constexpr int kReinitialize = 9034;
inline constexpr int kProxy = 9035;
inline constexpr int kSystemSecurity = 9040;
inline constexpr int kSnooze = 9041;
}  // namespace action_ids

// The product's web address (the text of item 9009 and the page it opens).
inline constexpr std::u16string_view kWebAddress = u"www.zelvane.example";

// ---------------------------------------------------------------------------
// Records

enum class MenuPlace { kTray, kMenuBar };

struct ActionEntry {
  int id;
  MenuPlace place;
  std::u16string_view text;
  bool checkable = false;
};

// Every item of both menus, in menu order (the tray menu, then the menu bar).
std::span<const ActionEntry> ActionEntries();

// ---------------------------------------------------------------------------
// The registry

class ActionRegistry {
 public:
  // Makes an action for every entry of ActionEntries(), owned by `owner`.
  explicit ActionRegistry(QObject* owner);

  // The action of `id` in `place`; null when the id does not stand there.
  QAction* Action(int id, MenuPlace place) const;
  // Every action of `id`.
  std::vector<QAction*> Actions(int id) const;

  void SetEnabled(std::initializer_list<int> ids, bool enabled);
  void SetEnabled(int id, bool enabled);
  void SetChecked(int id, bool checked);
  // True when every action of the id is enabled (false for an unknown id).
  bool IsEnabled(int id) const;
  bool IsChecked(int id) const;

  // The handler of `id`, run on the user-interface thread when any of its
  // actions is triggered. Replaces the one before.
  void OnTriggered(int id, std::function<void()> handler);
  // Runs the handler of `id` as a trigger would (menus, tests).
  void Trigger(int id);

 private:
  std::multimap<int, std::pair<MenuPlace, QAction*>> actions_;
  std::map<int, std::function<void()>> handlers_;
};

}  // namespace zlv::console
