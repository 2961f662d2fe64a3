/*
 * Wraps another link and adds a message box for failures a channel has its own text for.
 * ChannelNoticeBox picks the box from the channel's notice and the exchange status; Exchange shows
 * or posts it and hands the inner result back unchanged.
 */
#include "console/windows/notice_link.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace zlv::console {

std::optional<MessageBox> ChannelNoticeBox(const AgentChannel& channel, ExchangeStatus status) {
  // A box needs both halves to match: a kConnectFailed channel that ends with kClosed gets none,
  // and its caller sees just the status.
  switch (channel.notice) {
    case ChannelNotice::kNone:
      return std::nullopt;
    case ChannelNotice::kStartupFailed:
      if (status != ExchangeStatus::kStartupFailed) return std::nullopt;
      return MessageBox{.text = std::u16string(kStartupFailedText),
                        .caption = std::u16string(kStartupFailedText),
                        .icon = BoxIcon::kExclamation};
    case ChannelNotice::kConnectFailed:
      if (status != ExchangeStatus::kConnectFailed) return std::nullopt;
      return MessageBox{.text = std::u16string(kServiceNotStartedText),
                        .caption = std::u16string(kConnectClosedCaption),
                        .icon = BoxIcon::kExclamation};
    case ChannelNotice::kClosedWithoutReply:
      if (status != ExchangeStatus::kClosed) return std::nullopt;
      return MessageBox{.text = std::u16string(kServiceNotRunningText),
                        .caption = std::u16string(kConnectClosedCaption),
                        .icon = BoxIcon::kInformation};
    case ChannelNotice::kFrameFailed:
      if (status != ExchangeStatus::kNoFrame) return std::nullopt;
      return MessageBox{.text = std::u16string(kFrameFailedText),
                        .caption = std::u16string(kFrameFailedCaption),
                        .icon = BoxIcon::kExclamation};
  }
  return std::nullopt;
}

ExchangeResult NoticeLink::Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) {
  ExchangeResult result = inner_.Exchange(channel, request, wakeFd);
  if (const std::optional<MessageBox> box = ChannelNoticeBox(channel, result.status)) {
    QCoreApplication* application = QCoreApplication::instance();
    // The null test must come first, because the thread comparison dereferences the application.
    // Without an application there is no event loop to post to, so the box is shown directly. The
    // posted call holds a copy of the box, since the local one ends with this function, but only a
    // pointer to the prompter, which must still exist when the event runs.
    if (application == nullptr || QThread::currentThread() == application->thread()) {
      prompter_.Message(*box);
    } else {
      // Boxes belong to the user-interface thread; the worker does not wait
      // for the user's answer.
      QMetaObject::invokeMethod(
          application, [prompter = &prompter_, shown = *box] { prompter->Message(shown); }, Qt::QueuedConnection);
    }
  }
  return result;
}

}  // namespace zlv::console
