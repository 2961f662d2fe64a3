/*
 * Creates a QAction for each entry of one fixed table and routes clicks to handlers by id. An id
 * may stand in both the tray menu and the menu bar; it then has two actions but one handler, and
 * the setters change both so that the menus agree. A click passes through the lambda connected in
 * the constructor to Trigger, which looks the handler up at that moment, so handlers can be set
 * after the actions exist.
 */
#include "console/windows/action_registry.h"

namespace zlv::console {
namespace {

using namespace action_ids;
using enum MenuPlace;

// A trailing true makes an entry checkable. An id and place pair should occur once, since Action
// returns the first match.
constexpr ActionEntry kActions[] = {
    // The tray menu.
    {kTrayClose, kTray, u" Close"},
    {kTrayZelvane, kTray, u" Zelvane"},
    {3006, kTray, u"For &1 Hour", true},
    {3007, kTray, u"For &2 Hours", true},
    {3008, kTray, u"For &3 Hours", true},
    {3009, kTray, u"For &4 Hours", true},
    {3010, kTray, u"For &5 Hours", true},
    {kResume, kTray, u" Resume"},
    {kTrayHelp, kTray, u" Help"},
    {kTrayAbout, kTray, u" About"},
    {kWebSite, kTray, kWebAddress},
    // The menu bar.
    {kReinitialize, kMenuBar, u"Re&initialize"},
    {3006, kMenuBar, u"For &1 Hour", true},
    {3007, kMenuBar, u"For &2 Hours", true},
    {3008, kMenuBar, u"For &3 Hours", true},
    {3009, kMenuBar, u"For &4 Hours", true},
    {3010, kMenuBar, u"For &5 Hours", true},
    {kResume, kMenuBar, u"&Resume"},
    {kExitToTray, kMenuBar, u"&Exit to Tray"},
    {kClose, kMenuBar, u"&Close"},
    {kSystemInfo, kMenuBar, u"&System Info"},
    {kBatteryInfo, kMenuBar, u"&Battery Info"},
    {kSavingsReport, kMenuBar, u"&Power Savings Report"},
    {kPowerScheme, kMenuBar, u"&Power Scheme"},
    {kCommunicationPorts, kMenuBar, u"&Communication Ports"},
    {kProxy, kMenuBar, u"P&roxy Connection"},
    {kSystemSecurity, kMenuBar, u"&System Security"},
    {kJobScheduler, kMenuBar, u"&Job Scheduler"},
    {kSnooze, kMenuBar, u"Snoo&ze"},
    {kHelp, kMenuBar, u"&Help"},
    {kAbout, kMenuBar, u"&About"},
    {kUpdate, kMenuBar, u"&Update Zelvane"},
    {kWebSite, kMenuBar, u"&www.zelvane.example"},
    {kRefresh, kMenuBar, u"&Refresh"},
};

}  // namespace

std::span<const ActionEntry> ActionEntries() { return kActions; }

ActionRegistry::ActionRegistry(QObject* owner) {
  for (const ActionEntry& entry : kActions) {
    auto* action = new QAction(QString::fromUtf16(entry.text.data(), static_cast<qsizetype>(entry.text.size())), owner);
    action->setCheckable(entry.checkable);
    const int id = entry.id;
    // A checkable item does not check itself: the pause state decides.
    QObject::connect(action, &QAction::triggered, owner, [this, id, action] {
      // Qt has already flipped the check mark when it emits triggered, so this flips it back
      // before the handler runs. setChecked emits toggled, not triggered, so the lambda does not
      // call itself.
      if (action->isCheckable()) action->setChecked(!action->isChecked());
      Trigger(id);
    });
    actions_.emplace(entry.id, std::pair{entry.place, action});
  }
}

QAction* ActionRegistry::Action(int id, MenuPlace place) const {
  const auto [first, last] = actions_.equal_range(id);
  for (auto it = first; it != last; ++it)
    if (it->second.first == place) return it->second.second;
  // Reached when the id is unknown or has no entry in that place; callers have to expect null.
  return nullptr;
}

std::vector<QAction*> ActionRegistry::Actions(int id) const {
  std::vector<QAction*> found;
  const auto [first, last] = actions_.equal_range(id);
  for (auto it = first; it != last; ++it) found.push_back(it->second.second);
  return found;
}

void ActionRegistry::SetEnabled(std::initializer_list<int> ids, bool enabled) {
  for (const int id : ids) SetEnabled(id, enabled);
}

void ActionRegistry::SetEnabled(int id, bool enabled) {
  // Covers the id in both menus; an unknown id gives an empty list and changes nothing.
  for (QAction* action : Actions(id)) action->setEnabled(enabled);
}

void ActionRegistry::SetChecked(int id, bool checked) {
  for (QAction* action : Actions(id)) action->setChecked(checked);
}

bool ActionRegistry::IsEnabled(int id) const {
  const std::vector<QAction*> found = Actions(id);
  // Without this test an unknown id would pass the loop below and count as enabled.
  if (found.empty()) return false;
  for (const QAction* action : found)
    if (!action->isEnabled()) return false;
  return true;
}

bool ActionRegistry::IsChecked(int id) const {
  const std::vector<QAction*> found = Actions(id);
  // The first action can speak for both because SetChecked sets them alike and a click leaves the
  // mark as it was.
  return !found.empty() && found.front()->isChecked();
}

// An id has one handler: a second call replaces the first.
void ActionRegistry::OnTriggered(int id, std::function<void()> handler) { handlers_[id] = std::move(handler); }

void ActionRegistry::Trigger(int id) {
  const auto it = handlers_.find(id);
  // An id without a handler, or with an empty one, is ignored. The enabled state is not looked at
  // here.
  if (it != handlers_.end() && it->second) it->second();
}

}  // namespace zlv::console
