// Request and reply XML as the agent prints it on standard output in debug
// mode: the secrets that requests carry are never printed.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zlv {

// The elements whose text is a secret: the proxy password of
// ApplyProxySettings and the BIOS password of ApplyDeviceSettings. Names are
// compared without regard to case and to a namespace prefix.
inline constexpr std::array<std::u16string_view, 2> kSecretElements{u"Password", u"BiosPassWord"};
// What stands in a secret element's place, whatever the secret's length.
inline constexpr std::u16string_view kSecretMask = u"********";

// `xml` with the content of every secret element (text, CDATA, anything
// nested) replaced by kSecretMask; an empty one stays empty and everything
// else is kept as it stands. A secret element is one of kSecretElements by
// name, and also, whatever its name, the element that the request's own
// reader takes the secret from: the readers of both requests take their
// children by place, so the password of a request is what stands at the
// password's place (found as the request parser and the reader find it, in
// a text that parses as they parse it). Text that is not well-formed is
// masked as far as it goes: a secret element left open is masked to the end.
std::u16string MaskSecretElements(std::u16string_view xml);

}  // namespace zlv
