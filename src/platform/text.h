// Text as the suite holds it: fixed-width UTF-16 fields, 8-bit (UTF-8) text,
// conversions between them, ASCII case-insensitive comparison, and numbers
// formatted and parsed in the C locale whatever locale the process runs in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// ---------------------------------------------------------------------------
// Bounded copies

// Copies `src` into `dst`, which holds `capacity` units including the
// terminating NUL. Over-long text is cut to capacity - 1 units; a cut never
// separates the two halves of a surrogate pair. Returns the units copied
// (without the NUL). A capacity of 0 writes nothing.
std::size_t BoundedCopy(char16_t* dst, std::size_t capacity, std::u16string_view src);

// The 8-bit form: a cut never separates the bytes of one UTF-8 sequence.
std::size_t BoundedCopy(char* dst, std::size_t capacity, std::string_view src);

// A text field of fixed width, counted in units and including the terminator:
// a field of 10 units holds at most 9 characters. Assignment cuts over-long
// text (BoundedCopy); no write can pass the field's end.
template <class Char, std::size_t N>
class FixedText {
  static_assert(N > 0, "a field holds at least its terminator");

 public:
  static constexpr std::size_t kWidth = N;
  static constexpr std::size_t kMaxLength = N - 1;
  using View = std::basic_string_view<Char>;

  FixedText() { data_[0] = Char{}; }
  FixedText(View text) { assign(text); }  // NOLINT: implicit like the raw buffer it replaces

  FixedText& operator=(View text) {
    assign(text);
    return *this;
  }
  void assign(View text) { BoundedCopy(data_.data(), N, text); }
  void clear() { data_.fill(Char{}); }

  // The text up to the first NUL (or the whole field when a raw write left none).
  View view() const {
    std::size_t n = 0;
    while (n < N && data_[n] != Char{}) ++n;
    return View(data_.data(), n);
  }
  std::basic_string<Char> str() const { return std::basic_string<Char>(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return data_[0] == Char{}; }

  // Raw access for routines that fill the field in place; they must keep a NUL
  // inside the field.
  Char* data() { return data_.data(); }
  const Char* data() const { return data_.data(); }

  friend bool operator==(const FixedText& a, const FixedText& b) { return a.view() == b.view(); }
  friend bool operator==(const FixedText& a, View b) { return a.view() == b; }

 private:
  std::array<Char, N> data_{};
};

template <std::size_t N>
using WideField = FixedText<char16_t, N>;
template <std::size_t N>
using NarrowField = FixedText<char, N>;

// ---------------------------------------------------------------------------
// Conversions. Invalid input (a lone surrogate, a broken or over-long UTF-8
// sequence) becomes U+FFFD; nothing is dropped silently.

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// ---------------------------------------------------------------------------
// ASCII case-insensitive comparison, as the suite compares names and yes/no
// texts ("YES", "Yes", "yes"). Letters outside A-Z compare exactly.

char16_t AsciiLower(char16_t c);
char AsciiLower(char c);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Position of the first match of `needle`, or npos. An empty needle matches at 0.
std::size_t FindNoCase(std::u16string_view haystack, std::u16string_view needle);
std::size_t FindNoCase(std::string_view haystack, std::string_view needle);

// ---------------------------------------------------------------------------
// Numbers in the C locale.

// strtol semantics on a 32-bit long: leading white space, an optional sign,
// decimal digits up to the first other character; 0 when there are none;
// values beyond the int32 range saturate at its limits.
std::int32_t ParseInt32(std::string_view text);
std::int32_t ParseInt32(std::u16string_view text);

// strtod semantics in the C locale ("1.5", " -2e3", "inf"); 0.0 when no number
// starts the text. Text after the number is ignored.
double ParseDouble(std::string_view text);
double ParseDouble(std::u16string_view text);

// printf into a string, always with the C locale's decimal point.
std::string FormatC(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, converted to UTF-16 (the suite's swprintf of numbers).
std::u16string FormatC16(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
