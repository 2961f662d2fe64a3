// What the settings and information windows need from around them: the
// agent exchange, the message boxes, the request-failed handler of the
// window and the way back to the main window. The shell's window set fills
// it; tests answer it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QString>

#include "console/client/agent_transport.h"
#include "console/report/power_consumption_rules.h"
#include "console/windows/prompter.h"

class QWidget;

namespace zlv::console {

// The caption of a refused apply; its text is kUnableToSetText.
inline constexpr std::u16string_view kErrorCaption = u"Error";

struct SettingsServices {
  // One exchange with the agent (blocks the user-interface thread).
  std::function<ExchangeResult(const AgentChannel&, std::u16string_view request)> send;
  // Message boxes; must be set.
  Prompter* prompter = nullptr;
  // The window's request-failed handler (hides the window, the disconnected look).
  std::function<void()> connectionLost;
  // Enables and activates the main window after the window was hidden.
  std::function<void()> backToMain;
  // Opens the help page `topic` of the product's help file.
  std::function<void(std::u16string_view topic)> help;
};

inline QString ToQ(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::u16string FromQ(const QString& text) { return text.toStdU16String(); }

// A warning box owned by `owner`.
inline void Warn(SettingsServices& services, QWidget* owner, std::u16string_view text, std::u16string_view caption) {
  services.prompter->Message({.owner = owner,
                              .text = std::u16string(text),
                              .caption = std::u16string(caption),
                              .icon = BoxIcon::kExclamation});
}

}  // namespace zlv::console
