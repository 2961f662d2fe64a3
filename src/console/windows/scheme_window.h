// The "Power Scheme Settings" window: every power scheme the agent holds, on
// three pages (display and brightness, power-off options, processor and
// policy), with the commands that create, save, apply and delete a scheme and
// that open the policy window. The window stores nothing itself: every change
// is one request to the agent, after which the window fills itself again
// from the agent's state.
//
// It fills from a plain record (the scheme's slots in the agent's order) and
// hands a plain record back (SchemeForm) to the request builder; requests go
// through the console's link, on the user-interface thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>

#include "console/client/request_builders.h"
#include "console/windows/console_shell.h"
#include "console/windows/scheme_rules.h"

namespace zlv::console {

class PolicyWindow;

// ---------------------------------------------------------------------------
// Constants

// Command ids of the frame.
namespace scheme_ids {
inline constexpr int kTabControl = 1103;
inline constexpr int kSchemeList = 5001;
inline constexpr int kNewName = 5019;
inline constexpr int kCancel = 3010;
inline constexpr int kRefresh = 3011;
inline constexpr int kSaveAndApply = 3012;
inline constexpr int kSave = 3013;
inline constexpr int kEditSettings = 3014;
inline constexpr int kOk = 3015;
inline constexpr int kHelp = 3016;
inline constexpr int kNewScheme = 3017;
inline constexpr int kDeleteScheme = 3018;
inline constexpr int kApply = 3019;
// The display page.
inline constexpr int kDimList = 5004;
inline constexpr int kMonitorOffList = 5002;
inline constexpr int kLockList = 5003;
// The power-off page.
inline constexpr int kLogOffList = 5050;
inline constexpr int kStandbyList = 5048;
inline constexpr int kHibernateList = 5047;
inline constexpr int kShutdownRadio = 5017;
inline constexpr int kStandbyRadio = 5018;
inline constexpr int kCpuBox = 5009;
// The processor page.
inline constexpr int kPolicyList = 5035;
inline constexpr int kPolicyNew = 5036;
inline constexpr int kPolicyEdit = 5037;
inline constexpr int kPolicyDelete = 5038;
}  // namespace scheme_ids

inline constexpr std::u16string_view kCreateFailedText = u"Could not create the scheme.";
inline constexpr std::u16string_view kCreateFailedCaption = u"Create failed ";

// ---------------------------------------------------------------------------
// Records

// Whether the machine offers standby and hibernate (the battery reply's flags).
struct PowerAvailability {
  bool standby = false;
  bool hibernate = false;
};

// ---------------------------------------------------------------------------
// The window

class SchemeWindow {
 public:
  // Builds the controls into the shell's scheme window and its three pages,
  // and joins the shell's fill and reset hooks (after any hook set before).
  SchemeWindow(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter);
  ~SchemeWindow();
  SchemeWindow(const SchemeWindow&) = delete;
  SchemeWindow& operator=(const SchemeWindow&) = delete;

  // The main window's "&Power Scheme": page 0, read-only, the active scheme.
  void Open();

  // FillSchemeWindow: shows a scheme's 21 values; `availability` decides the
  // standby and hibernate lists.
  void Fill(const SchemeSettingsTable& scheme, PowerAvailability availability);
  // The same with the availability of the last battery reply.
  void Fill(const SchemeSettingsTable& scheme);
  void FillSchemeCombo(const NameTable& schemes);
  void FillPolicyCombo(const NameTable& policies);
  // ResetSchemeWindow: the values of a new scheme.
  void ResetToDefaults();
  void SetSchemeWindowEditable();
  void SetSchemeWindowReadOnly();
  void SwitchTab(int page);
  // The controls' values as the request builder takes them.
  SchemeForm ReadForm() const;

  // Commands, by control id, as the window's controls send them: a click,
  // or the selection change of a list made by the user.
  void FrameCommand(int id);
  void DisplayCommand(int id);
  void PowerOptionsCommand(int id);
  void ProcessorCommand(int id);

  // The screenshot mode's pictures of the window's states, into `folder`:
  // each page in the window ("AdvancedWClass-<page>.png"), and, when the
  // agent holds a policy, that policy in the policy window and its first rule
  // in the rule editor. The number of files written.
  int WriteScreenshots(const std::filesystem::path& folder);

  PolicyWindow& policyWindow() { return *policy_; }
  ConsoleWindow* window() const { return window_; }
  bool newSchemePending() const { return newSchemePending_; }

  // The controls (tests and the policy window read them).
  struct Controls {
    // Frame.
    QTabBar* tabs = nullptr;
    QGroupBox* schemeGroup = nullptr;
    QComboBox* schemeList = nullptr;
    QGroupBox* newNameGroup = nullptr;
    QLineEdit* newName = nullptr;
    QPushButton *deleteScheme = nullptr, *editSettings = nullptr, *cancel = nullptr, *saveAndApply = nullptr,
                *save = nullptr, *apply = nullptr, *ok = nullptr;
    QAction *newSchemeItem = nullptr, *helpItem = nullptr, *refreshItem = nullptr;
    // Display page.
    QSlider *workingBrightness = nullptr, *idleBrightness = nullptr;
    QComboBox *dim = nullptr, *monitorOff = nullptr, *lock = nullptr;
    QCheckBox* disableScreenSaver = nullptr;
    // Power-off page.
    QComboBox *hardDisk = nullptr, *logOff = nullptr, *standby = nullptr, *hibernate = nullptr, *shutdown = nullptr;
    QRadioButton *standbyRadio = nullptr, *shutdownRadio = nullptr;
    QGroupBox* standbyGroup = nullptr;
    QCheckBox *runScript = nullptr, *downloads = nullptr, *printer = nullptr, *cpuAbove = nullptr,
              *passwordProtect = nullptr;
    QComboBox* threshold = nullptr;
    QLineEdit* binFolder = nullptr;
    // Processor page.
    QComboBox* processorSpeed = nullptr;
    QComboBox* policyList = nullptr;
    QPushButton *policyNew = nullptr, *policyEdit = nullptr, *policyDelete = nullptr;
  } c;

 private:
  void BuildFrame();
  void BuildDisplayPage();
  void BuildPowerOptionsPage();
  void BuildProcessorPage();
  void JoinHooks();

  // One exchange; false (after the failure handler, unless `quiet`) when it failed.
  bool Send(const AgentChannel& channel, const std::u16string& request, std::u16string& reply, bool quiet = false);
  // The status of a status reply ("" when it is not one).
  static std::u16string StatusOf(std::u16string_view reply);
  void Warn(const Warning& warning);
  int Ask(std::u16string text, std::u16string caption, BoxIcon icon = BoxIcon::kExclamation,
          BoxButtons buttons = BoxButtons::kOk);

  // Each step only when its request succeeded; false when one failed.
  bool RefreshSchemeData(bool quiet = false);
  bool FetchPolicies(bool quiet = false);
  bool FetchCurrent(bool quiet = false);
  void ReselectMainSelector();
  void ReloadWindow();
  void CloseToMain();

  void SaveAndApply();
  void SaveNewScheme();
  void DeleteScheme();
  void ApplyScheme();
  void SchemePicked();
  void OnNewNameEdited();
  void EditPolicy();
  void DeletePolicy();

  void OnDimChanged();
  void OnMonitorOffChanged();
  void OnStandbyChanged();
  void ApplyLogoffToStandbyLists();
  void ApplyLogoffToShutdownList();
  void ShowShutdownChoice(bool shutdown);
  void UpdatePolicyButtons(bool editable);
  PowerAvailability Availability() const;
  int LogOffIndex() const;

  ConsoleShell& shell_;
  ExchangeLink& link_;
  Prompter& prompter_;
  ConsoleWindow* window_ = nullptr;
  QWidget* pages_[3] = {};
  std::unique_ptr<PolicyWindow> policy_;
  bool newSchemePending_ = false;
  bool editable_ = false;
  bool filling_ = false;  // programmatic changes send no commands
  // The two brightness levels the shown scheme holds when they are off the
  // track bar's scale; dropped when the user moves that bar.
  std::optional<std::u16string> keptWorking_;
  std::optional<std::u16string> keptIdle_;
};

}  // namespace zlv::console
