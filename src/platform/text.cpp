#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one UTF-8 sequence at text[i]; advances i past it. A malformed
// sequence yields U+FFFD and consumes its maximal valid prefix (at least one
// byte), as the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;   // no over-long forms
    if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (int k = 1; k < length; ++k) {
    if (i >= text.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(text[i]);
    if (k == 1 ? (b < lo || b > hi) : !IsContinuation(b)) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

// Appends `text` decoded (see DecodeUtf8). Each byte yields at most one
// unit (a 4-byte sequence yields two), so the room is made once.
void DecodeUtf8Into(std::u16string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char16_t* at = out.data() + start;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = DecodeUtf8(text, i);
    if (cp < 0x10000) {
      *at++ = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      *at++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *at++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

// Writes `cp` as UTF-8 at `at`; the byte after it.
char* PutUtf8(char* at, char32_t cp) {
  if (cp < 0x80) {
    *at++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *at++ = static_cast<char>(0xC0 | (cp >> 6));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *at++ = static_cast<char>(0xE0 | (cp >> 12));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *at++ = static_cast<char>(0xF0 | (cp >> 18));
    *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return at;
}

// Appends `text` encoded; a lone surrogate becomes U+FFFD. A unit takes at
// most 3 bytes (a pair 4), so the room is made once.
void EncodeUtf8Into(std::string& out, std::u16string_view text) {
  const std::size_t start = out.size();
  out.resize(start + 3 * text.size());
  char* at = out.data() + start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      at = PutUtf8(at, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      at = PutUtf8(at, kReplacement);
    } else {
      at = PutUtf8(at, c);
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Runs `f` with the C locale in force on this thread only.
template <class F>
auto WithCLocale(F&& f) {
  const locale_t previous = uselocale(CLocale());
  struct Restore {
    locale_t previous;
    ~Restore() { uselocale(previous); }
  } restore{previous};
  return f();
}

std::string VFormat(const char* format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  const int n = WithCLocale([&] { return std::vsnprintf(small, sizeof small, format, copy); });
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  WithCLocale([&] { return std::vsnprintf(out.data(), out.size(), format, args); });
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Narrows UTF-16 digits and signs for the number parsers; anything outside
// ASCII ends the number, as it would for wcstol.
std::string AsciiPrefix(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0x7F) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::size_t BoundedCopy(char16_t* dst, std::size_t capacity, std::u16string_view src) {
  if (capacity == 0) return 0;
  std::size_t n = std::min(src.size(), capacity - 1);
  if (n < src.size() && n > 0 && IsHighSurrogate(src[n - 1]) && IsLowSurrogate(src[n])) --n;
  std::char_traits<char16_t>::copy(dst, src.data(), n);
  dst[n] = u'\0';
  return n;
}

std::size_t BoundedCopy(char* dst, std::size_t capacity, std::string_view src) {
  if (capacity == 0) return 0;
  std::size_t n = std::min(src.size(), capacity - 1);
  if (n < src.size()) {
    // Step back over continuation bytes to the start of the cut sequence.
    while (n > 0 && IsContinuation(static_cast<unsigned char>(src[n]))) --n;
  }
  std::char_traits<char>::copy(dst, src.data(), n);
  dst[n] = '\0';
  return n;
}

namespace {

// Copies the leading ASCII run of `from` into `to` (room for all of `from`),
// widening or narrowing each unit; its length. A word of eight bytes at a
// time while all of it is ASCII, then one unit at a time.
std::size_t CopyLeadingAscii(std::string_view from, char16_t* to) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 8 <= from.size(); i += 8) {
    std::memcpy(&word, from.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0) break;
    for (std::size_t k = 0; k < 8; ++k) to[i + k] = static_cast<char16_t>(from[i + k]);
  }
  for (; i < from.size() && static_cast<unsigned char>(from[i]) < 0x80; ++i) to[i] = static_cast<char16_t>(from[i]);
  return i;
}

std::size_t CopyLeadingAscii(std::u16string_view from, char* to) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 4 <= from.size(); i += 4) {
    std::memcpy(&word, from.data() + i, 8);  // four units, whatever the byte order
    if ((word & 0xFF80FF80FF80FF80u) != 0) break;
    for (std::size_t k = 0; k < 4; ++k) to[i + k] = static_cast<char>(from[i + k]);
  }
  for (; i < from.size() && from[i] < 0x80; ++i) to[i] = static_cast<char>(from[i]);
  return i;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  // Most texts are ASCII throughout: their leading ASCII run is copied as it
  // is, and only what follows it is decoded.
  std::u16string out(text.size(), u'\0');
  out.resize(CopyLeadingAscii(text, out.data()));
  if (out.size() < text.size()) DecodeUtf8Into(out, text.substr(out.size()));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  // As Utf8ToUtf16: the leading ASCII run is copied as it is.
  std::string out(text.size(), '\0');
  out.resize(CopyLeadingAscii(text, out.data()));
  if (out.size() < text.size()) EncodeUtf8Into(out, text.substr(out.size()));
  return out;
}

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

namespace {
template <class Char>
bool EqualsNoCaseT(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

template <class Char>
std::size_t FindNoCaseT(std::basic_string_view<Char> haystack, std::basic_string_view<Char> needle) {
  if (needle.size() > haystack.size()) return std::basic_string_view<Char>::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualsNoCaseT(haystack.substr(i, needle.size()), needle)) return i;
  return std::basic_string_view<Char>::npos;
}
}  // namespace

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return EqualsNoCaseT(a, b); }
bool EqualsNoCase(std::string_view a, std::string_view b) { return EqualsNoCaseT(a, b); }
std::size_t FindNoCase(std::u16string_view h, std::u16string_view n) { return FindNoCaseT(h, n); }
std::size_t FindNoCase(std::string_view h, std::string_view n) { return FindNoCaseT(h, n); }

std::int32_t ParseInt32(std::string_view text) {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) value = kLimit;  // saturated; keep consuming digits
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(value);
}

std::int32_t ParseInt32(std::u16string_view text) { return ParseInt32(AsciiPrefix(text)); }

double ParseDouble(std::string_view text) {
  const std::string owned(text.substr(0, text.find('\0')));
  return strtod_l(owned.c_str(), nullptr, CLocale());
}

double ParseDouble(std::u16string_view text) { return ParseDouble(AsciiPrefix(text)); }

std::string FormatC(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormat(format, args);
  va_end(args);
  return out;
}

std::u16string FormatC16(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormat(format, args);
  va_end(args);
  return Utf8ToUtf16(out);
}

}  // namespace platform
