#include <algorithm>
#include "common/request_frame.h"

#include "platform/text.h"

namespace zlv {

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
  char* out = frame.data() + kFrameLengthBytes;
  for (const char16_t unit : xml) {
    *out++ = static_cast<char>(unit & 0xFF);
    *out++ = static_cast<char>(unit >> 8);
  }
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
  std::u16string text;
  if (status_ != Status::kComplete) return text;
  // Up to the first NUL unit: the text's end, or the terminating one.
  const std::size_t end = total_ - 2;
  std::size_t units = 0;
  for (std::size_t i = kFrameLengthBytes; i < end && (bytes_[i] != '\0' || bytes_[i + 1] != '\0'); i += 2) ++units;
  text.resize(units);
  for (std::size_t u = 0, i = kFrameLengthBytes; u < units; ++u, i += 2) {
    text[u] = static_cast<char16_t>(static_cast<unsigned char>(bytes_[i]) |
                                    (static_cast<unsigned char>(bytes_[i + 1]) << 8));
  }
  return text;
}

std::u16string FrameReader::PartialText() const {
  std::u16string text;
  if (total_ == 0 || status_ == Status::kBadLength || status_ == Status::kTooLarge) return text;
  const std::size_t end = std::min(bytes_.size(), total_ - 2);
  for (std::size_t i = kFrameLengthBytes; i + 1 < end; i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes_[i]) |
                                                (static_cast<unsigned char>(bytes_[i + 1]) << 8));
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace zlv
