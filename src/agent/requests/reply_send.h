// The last step of a console exchange: the reply framed and sent, the
// connection closed.
#pragma once

#include <string_view>

#include "platform/net.h"

namespace zlv {

// Prints a request's or reply's XML in debug mode, its secrets masked: the
// proxy and BIOS passwords are never written anywhere.
void DebugXml(std::u16string_view xml);

// Frames `text` and sends it; a failure is logged "ErrorN0:37\tCode:%d" and
// the reply is lost.
void ZLVsenddata(std::u16string_view text, platform::Socket& socket);

// Closes an accepted connection once its exchange is over; a failed close is
// logged "ErrorN0:33\tCode:%ld". A connection already closed is left alone.
void CloseServedConnection(platform::Socket& socket);

}  // namespace zlv
