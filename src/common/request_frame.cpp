#include "common/request_frame.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace zlv {
namespace {

// UTF-16LE bytes and units. On a little-endian host a unit's bytes are the
// unit as it lies in memory, and the text moves in one copy.
void ToLittleEndian(std::u16string_view units, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, units.data(), units.size() * 2);
  } else {
    for (const char16_t unit : units) {
      *out++ = static_cast<char>(unit & 0xFF);
      *out++ = static_cast<char>(unit >> 8);
    }
  }
}

// The place of the first NUL unit of `units`, or its size: a word of four
// units at a time while none of them is 0 ((w - 0x0001...) & ~w & 0x8000...
// has a bit set just where a unit of w is 0), then one unit at a time.
std::size_t FirstNulUnit(std::u16string_view units) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 4 <= units.size(); i += 4) {
    std::memcpy(&word, units.data() + i, 8);
    if (((word - 0x0001000100010001u) & ~word & 0x8000800080008000u) != 0) break;
  }
  while (i < units.size() && units[i] != u'\0') ++i;
  return i;
}

// The units of `bytes` (an even count) up to the first NUL unit.
std::u16string FromLittleEndianToNul(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
  } else {
    for (std::size_t u = 0; u < text.size(); ++u)
      text[u] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * u]) |
                                      (static_cast<unsigned char>(bytes[2 * u + 1]) << 8));
  }
  text.resize(FirstNulUnit(text));
  return text;
}

}  // namespace

std::optional<std::string> EncodeFrame(std::u16string_view xml) {
  if (xml.size() > (kMaxFrameBytes - kFrameOverheadBytes) / 2) return std::nullopt;
  const std::size_t total = xml.size() * 2 + kFrameOverheadBytes;
  // Filled in place: the 8 length digits (at most kMaxFrameBytes), each a
  // UTF-16LE unit, the text's units, and the NUL unit the string ends with.
  std::string frame(total, '\0');
  std::size_t digits = total;
  for (std::size_t i = kFrameLengthBytes; i > 0; i -= 2) {
    frame[i - 2] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  ToLittleEndian(xml, frame.data() + kFrameLengthBytes);
  return frame;
}

std::optional<std::size_t> DecodeFrameLength(std::string_view header) {
  if (header.size() != kFrameLengthBytes) return std::nullopt;
  std::size_t total = 0;
  for (std::size_t i = 0; i < kFrameLengthBytes; i += 2) {
    const char digit = header[i];
    if (header[i + 1] != '\0' || digit < '0' || digit > '9') return std::nullopt;
    total = total * 10 + static_cast<std::size_t>(digit - '0');
  }
  return total;
}

FrameReader::Status FrameReader::Add(std::string_view bytes) {
  if (status_ != Status::kNeedMore) return status_;
  const std::size_t take = std::min(bytes.size(), Wanted());
  bytes_.append(bytes.substr(0, take));
  if (total_ == 0 && bytes_.size() >= kFrameLengthBytes) {
    const auto total = DecodeFrameLength(std::string_view(bytes_).substr(0, kFrameLengthBytes));
    // An odd total would end inside a UTF-16 unit.
    if (!total || *total < kFrameOverheadBytes || *total % 2 != 0) return status_ = Status::kBadLength;
    if (*total > maxTotal_) return status_ = Status::kTooLarge;
    total_ = *total;
    // No room is set aside for the stated total: the buffer grows with what
    // actually arrives, so a peer that claims much and sends little holds little.
    // The rest of this piece belongs to the frame.
    const std::size_t more = std::min(bytes.size() - take, Wanted());
    bytes_.append(bytes.substr(take, more));
  }
  if (total_ != 0 && bytes_.size() == total_) status_ = Status::kComplete;
  return status_;
}

std::size_t FrameReader::Wanted() const {
  if (status_ != Status::kNeedMore) return 0;
  if (total_ == 0) return kFrameLengthBytes - bytes_.size();
  return total_ - bytes_.size();
}

std::u16string FrameReader::Text() const {
  if (status_ != Status::kComplete) return {};
  // Up to the first NUL unit: the text's end, or the terminating one.
  return FromLittleEndianToNul(std::string_view(bytes_).substr(kFrameLengthBytes, total_ - kFrameOverheadBytes));
}

std::u16string FrameReader::PartialText() const {
  if (total_ == 0 || status_ == Status::kBadLength || status_ == Status::kTooLarge) return {};
  // The whole units that arrived, never the terminating one.
  const std::size_t end = std::min(bytes_.size(), total_ - 2);
  return FromLittleEndianToNul(std::string_view(bytes_).substr(kFrameLengthBytes, (end - kFrameLengthBytes) / 2 * 2));
}

}  // namespace zlv
