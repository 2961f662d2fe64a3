/*
 * Frames a reply, sends it and, as a separate call, closes the connection, so the sender chooses
 * when the exchange ends. Neither step returns an error to its caller; failures end in the log.
 */
#include "agent/requests/reply_send.h"

#include <cstdio>
#include <optional>

#include "agent/base/agent_frame.h"
#include "agent/requests/connection_lines.h"
#include "agent/requests/secret_mask.h"
#include "common/log.h"
#include "common/request_frame.h"
#include "platform/text.h"

namespace zlv {

void DebugXml(std::u16string_view xml) {
  // Tested first, so the masking and conversion cost nothing outside debug mode.
  if (TheFrameState().DebugFlag == 0) return;
  std::printf("%s\n", platform::Utf16ToUtf8(MaskSecretElements(xml)).c_str());
  // Flushed at once, since stdout may hold lines back when it is not a terminal.
  std::fflush(stdout);
}

void ZLVsenddata(std::u16string_view text, platform::Socket& socket) {
  Guarded("#9\tCode:%s", [&] {
    const auto frame = EncodeFrame(text);
    if (!frame) {
      LogError("ErrorN0:37\tCode:%d", platform::kSocketMessageTooLong);
      return;
    }
    std::size_t sent = 0;
    if (const long error = platform::SendAll(socket, *frame, sent); error != platform::kErrorSuccess) {
      // The peer left before its reply: its end is closed, so its owner is
      // no longer known.
      if (FirstConnectionLine(ConnectionLine::kReplyNotSent, std::nullopt, error, kLogError))
        LogError("ErrorN0:37\tCode:%ld", error);
      return;
    }
    // Reached only after SendAll succeeded, so a lost reply is not printed.
    DebugXml(text);
  });
}

void CloseServedConnection(platform::Socket& socket) {
  if (!socket.IsValid()) return;
  if (const long error = socket.Close(); error != platform::kErrorSuccess) LogError("ErrorN0:33\tCode:%ld", error);
}

}  // namespace zlv
