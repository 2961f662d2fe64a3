// Every message box, file dialog and help page of the console goes through
// one Prompter, so that tests answer them and nothing blocks. Called on the
// user-interface thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWidget;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// The results of a message box, as the console compares them.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
// A box with a time-out that ran out.
inline constexpr int kIdTimedOut = -1;

// ---------------------------------------------------------------------------
// Records

enum class BoxIcon { kNone, kInformation, kExclamation, kQuestion, kError };
enum class BoxButtons { kOk, kOkCancel, kYesNo };

struct MessageBox {
  QWidget* owner = nullptr;
  std::u16string text;
  std::u16string caption;
  BoxIcon icon = BoxIcon::kNone;
  BoxButtons buttons = BoxButtons::kOk;
  // Set: the box closes by itself after this time and answers kIdTimedOut.
  std::optional<std::chrono::milliseconds> timeout;
};

// An Open-file dialog: one filter, a title, a default extension and the
// folder it starts in; the file must exist.
struct OpenFileDialog {
  QWidget* owner = nullptr;
  std::u16string filterName;  // "Execute Files (*.exe)"
  std::u16string pattern;     // "*.exe"
  std::u16string title;
  std::u16string defaultExtension;
  std::u16string initialFolder;
};

// The console's two Open-file dialogs: an application for a policy rule
// (owner the Power Scheme Settings window) and the program of a scheduled job
// (owner the job window's second page). Both start in "c:\".
OpenFileDialog PolicyApplicationDialog(QWidget* owner);
OpenFileDialog JobProgramDialog(QWidget* owner);

// ---------------------------------------------------------------------------
// The prompter

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The box's result (kIdOk, kIdYes, ...), or kIdTimedOut.
  virtual int Message(const MessageBox& box) = 0;
  // Closes the box that Message shows for `box` (the very record handed to
  // Message, which is still running), as if its window were closed, and
  // leaves any box opened over it alone; false when that box is not open. A
  // timer of the caller uses it; the closed box's own result is then not used.
  virtual bool CloseBox(const MessageBox& box) {
    (void)box;
    return false;
  }
  // The chosen file's full path; none when the user cancelled.
  virtual std::optional<std::u16string> OpenFile(const OpenFileDialog& dialog) = 0;
  // Opens a help page; reports nothing when it cannot.
  virtual void ShowHelp(const std::filesystem::path& helpFile, std::u16string_view topic) = 0;
};

// Real boxes and dialogs (Qt Widgets).
std::unique_ptr<Prompter> CreateWidgetPrompter();

}  // namespace zlv::console
