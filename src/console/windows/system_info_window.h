// The System Information window: what the agent knows about the machine, on
// five tab pages, each a two-column list with a picture: processor and
// memory, power capabilities, operating system, network adapters, physical
// and logical disks. Read-only; "&Refresh" asks the agent again.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/windows/settings_services.h"

class QPushButton;
class QTabBar;
class QTreeWidget;

namespace zlv::console {

inline constexpr int kSysInfoRefreshCommand = 9015;
inline constexpr int kSysInfoHelpCommand = 9016;
inline constexpr int kSysInfoPageCount = 5;
inline constexpr std::array<std::u16string_view, kSysInfoPageCount> kSysInfoTabs = {
    u"CPU Info", u"Power Capabilities", u"OS Info", u"Network Info", u"Disk Info"};

// The OS page's pictures: the monitor by its state (OS row 8), the logo by
// the OS name (OS row 0); 0 for no logo.
int MonitorPicture(std::u16string_view monitorState);
int OsLogoPicture(std::u16string_view osName);

// One page: its list(s) and its picture.
class SystemInfoPage : public QWidget {
 public:
  // `page` 0 to 4; the disk page (4) has two lists.
  SystemInfoPage(int page, QWidget* parent);
  void Fill(const std::vector<SystemDetailsTables::Row>& rows, QTreeWidget* list);
  QTreeWidget* list() const { return list_; }
  QTreeWidget* logicalList() const { return logical_; }
  // The OS page's monitor state and OS name, for its pictures.
  void SetOs(std::u16string_view monitorState, std::u16string_view osName);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int page_;
  QTreeWidget* list_ = nullptr;
  QTreeWidget* logical_ = nullptr;
  int picture_ = 0;
  int logo_ = 0;
};

class SystemInfoWindow : public QWidget {
 public:
  // `pages` are the five page windows, in tab order (each gets its page).
  SystemInfoWindow(SettingsServices& services, std::array<QWidget*, kSysInfoPageCount> pages,
                   QWidget* parent = nullptr);

  // The six lists from `details`.
  void FillLists(const SystemDetailsTables& details);
  // SwitchSysInfoTab: the tab and its page shown, the other pages hidden.
  void SwitchTab(int page);
  int currentPage() const;
  // GetSystemDetails of type "Refresh"; the request-failed handler on failure.
  bool Refresh();
  // OK and the close box.
  void OnClose();
  void OnCommand(int command);

  // A fetched table (the shell keeps it).
  std::function<void(const SystemDetailsTables&)> onFetched;
  // The close asks the refresh worker for the details in the background.
  std::function<void()> refreshInBackground;

  SystemInfoPage* page(int i) const { return pages_[static_cast<std::size_t>(i)]; }
  QTabBar* tabs() const { return tabs_; }
  QPushButton* ok() const { return ok_; }

 private:
  SettingsServices& services_;
  std::array<QWidget*, kSysInfoPageCount> frames_;
  std::array<SystemInfoPage*, kSysInfoPageCount> pages_{};
  QTabBar* tabs_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace zlv::console
