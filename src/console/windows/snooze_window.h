// The Snooze Settings window: whether the user is warned before a power-off,
// how many minutes ahead, and for how long a scheduled power-off may be
// postponed. Read-only with "OK" and "Change"; "Change" opens the inputs and
// puts "Set" and "Cancel" in their places.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QWidget>

#include "console/client/reply_parsers.h"
#include "console/client/request_builders.h"
#include "console/windows/settings_services.h"
#include "console/windows/window_parts.h"

class QCheckBox;
class QComboBox;
class QPushButton;

namespace zlv::console {

inline constexpr int kSnoozeHelpCommand = 4066;
inline constexpr int kSnoozeRefreshCommand = 4067;

inline constexpr std::array<std::u16string_view, 5> kIdleNoticeItems = {u"1 Min", u"2 Mins", u"3 Mins", u"4 Mins",
                                                                        u"5 Mins"};
inline constexpr std::array<std::u16string_view, 5> kAlertTimeItems = {u"5 Mins", u"10 Mins", u"15 Mins", u"20 Mins",
                                                                       u"30 Mins"};
inline constexpr std::array<std::u16string_view, 5> kSnoozeDurationItems = {u"10 Mins", u"20 Mins", u"30 Mins",
                                                                            u"45 Mins", u"1 Hour"};

// What a snooze reply puts into the window; none leaves the controls as they are.
struct SnoozeFill {
  struct Idle {
    bool checked;
    int notice;  // index into kIdleNoticeItems
  };
  struct Scheduled {
    bool checked;
    int alert;     // index into kAlertTimeItems
    int duration;  // index into kSnoozeDurationItems
  };
  std::optional<Idle> idle;
  std::optional<Scheduled> scheduled;
};
SnoozeFill DecideSnoozeFill(const SnoozeSettingsTable& table);

// The durations offered after the alert time at `alertIndex`: only those
// longer than the alert time.
std::vector<std::u16string_view> NarrowedDurations(int alertIndex);
// The item to select after narrowing: the first whose text starts with
// `kept` (without regard to case), else 0.
int KeptSelection(const std::vector<std::u16string_view>& items, std::u16string_view kept);

class SnoozeWindow : public QWidget {
 public:
  explicit SnoozeWindow(SettingsServices& services, QWidget* parent = nullptr);

  // FillSnoozeControls.
  void Fill(const SnoozeSettingsTable& table);
  // GetSnoozeSettings; fills on success, the request-failed handler on failure.
  bool Fetch();
  // The "Snoo&ze" command: fetch (a failure shows the window anyway, as it
  // was), read-only, shown.
  void Open();
  void SetReadOnly();
  // The state after a failed request: read-only and no values kept.
  void Rest();
  void ReloadSnoozeSettings();
  SnoozeForm Form() const;

  void OnChange();
  void OnSet();
  void OnCancel();
  void OnOk();
  void OnCloseBox();
  void OnCommand(int command);

  struct Controls {
    QCheckBox *idleAlert, *scheduledAlert;
    QComboBox *idleNotice, *alertTime, *duration;
    QPushButton *ok, *change, *set, *cancel;
  };
  const Controls& controls() const { return c_; }
  // The texts the window paints, the ones inside a frame with its inner edge
  // as their right bound.
  static const std::vector<PaintedText>& Texts();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Narrow();
  void EnableInputs(bool enabled);

  SettingsServices& services_;
  Controls c_{};
  SnoozeSettingsTable table_;
};

}  // namespace zlv::console
