// The frame of the request protocol, the same in both directions:
//
//   bytes 0-15    the frame's total length in bytes, "%08d", one UTF-16LE unit per digit
//   bytes 16-     the XML document, UTF-16LE, without byte-order mark
//   last 2 bytes  one UTF-16 NUL unit
//
// The total counts the whole frame (text bytes + 18). A receiver takes what
// the length states, and never more than it is ready to hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::size_t kFrameLengthBytes = 16;    // 8 digits of 2 bytes
inline constexpr std::size_t kFrameOverheadBytes = 18;  // the digits and the NUL unit
// A request's text holds at most 100,000 UTF-16 units with its NUL, so a
// request frame is at most 16 + 200,000 + 2 bytes.
inline constexpr std::size_t kMaxRequestTextUnits = 100'000;
inline constexpr std::size_t kMaxRequestFrameBytes = kFrameLengthBytes + 2 * kMaxRequestTextUnits + 2;
// The largest total that 8 digits can state; a longer reply cannot be framed.
inline constexpr std::size_t kMaxFrameBytes = 99'999'999;

// ---------------------------------------------------------------------------
// Functions

// The frame of `xml`; none when its total would need more than 8 digits.
std::optional<std::string> EncodeFrame(std::u16string_view xml);

// The total that a 16-byte header states; none unless it is 8 UTF-16LE
// decimal digits.
std::optional<std::size_t> DecodeFrameLength(std::string_view header);

// Assembles one frame from the pieces a connection delivers, by bytes.
class FrameReader {
 public:
  enum class Status {
    kNeedMore,   // the header or part of the text is still missing
    kComplete,   // the whole frame is in
    kBadLength,  // the header is not 8 digits, states less than 18 bytes, or an odd number
    kTooLarge,   // the header states more than the reader holds
  };

  explicit FrameReader(std::size_t maxTotal = kMaxRequestFrameBytes) : maxTotal_(maxTotal) {}

  // Adds received bytes; bytes past the stated total are ignored. Returns
  // the status after them; once it is not kNeedMore it no longer changes.
  Status Add(std::string_view bytes);
  Status status() const { return status_; }
  // How many bytes are still missing: the rest of the header, then the rest
  // of the frame.
  std::size_t Wanted() const;
  // The stated total; 0 before the header is in.
  std::size_t Total() const { return total_; }
  // A complete frame's text, up to its first NUL unit.
  std::u16string Text() const;
  // The text of what arrived of a frame cut short: the whole units after the
  // header, up to the first NUL unit; empty before the header is in.
  std::u16string PartialText() const;

 private:
  std::size_t maxTotal_;
  std::size_t total_ = 0;
  std::string bytes_;
  Status status_ = Status::kNeedMore;
};

}  // namespace zlv
