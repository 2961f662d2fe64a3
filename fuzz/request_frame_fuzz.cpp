// A request as a peer may send it: the bytes go through the frame reader in
// the pieces the input's first byte chooses, and a complete frame's text
// through the request parser, as the request server takes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/base/request_parse.h"
#include "common/reply_envelope.h"
#include "common/request_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  zlv::FrameReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (reader.Add(bytes.substr(at, piece)) != zlv::FrameReader::Status::kNeedMore) break;
  }
  if (reader.status() == zlv::FrameReader::Status::kComplete) {
    (void)reader.Wanted();
    zlv::ConsoleRequest request;
    zlv::xmlparse(reader.Text(), request, zlv::kParseRequest);
  }
  return 0;
}
