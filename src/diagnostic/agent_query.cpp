#include "diagnostic/agent_query.h"

#include <array>
#include <span>

#include "common/agent_end.h"
#include "common/request_frame.h"
#include "common/xmlutils.h"
#include "platform/crypto.h"
#include "platform/net.h"

namespace zlv::diagnostic {
namespace {

// The group elements of the reply, in table order.
constexpr std::array<const char*, kDiagGroups> kGroupPatterns = {
    "//CPUInfo[0]/*", "//OSInfo[0]/*", "//NetworkInfo[0]/*", "//PowerCapabilities[0]/*"};

// Receives are asked for at most this many bytes at a time.
constexpr std::size_t kReceiveChunk = 10'000;

// Matches every SocketsStartup with one SocketsCleanup.
class SocketsLibrary {
 public:
  SocketsLibrary() : started_(platform::SocketsStartup() == 0) {}
  ~SocketsLibrary() {
    if (started_) platform::SocketsCleanup();
  }
  SocketsLibrary(const SocketsLibrary&) = delete;
  SocketsLibrary& operator=(const SocketsLibrary&) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

bool ReceiveFrame(platform::Socket& socket, platform::Clock& clock, std::u16string& reply) {
  FrameReader reader(kMaxAgentReplyBytes);
  std::string chunk(kReceiveChunk, '\0');
  while (reader.status() == FrameReader::Status::kNeedMore) {
    if (platform::WaitReadable(socket.fd(), clock, kAgentReplyTimeout) != platform::WaitResult::kReady) return false;
    const std::size_t wanted = std::min(chunk.size(), reader.Wanted());
    std::size_t received = 0;
    if (platform::Receive(socket, std::span<char>(chunk.data(), wanted), received) != platform::kErrorSuccess ||
        received == 0)
      return false;
    reader.Add(std::string_view(chunk.data(), received));
  }
  if (reader.status() != FrameReader::Status::kComplete) return false;
  reply = reader.Text();
  return true;
}

}  // namespace

std::u16string BuildAgentRequest(std::u16string_view operation, std::u16string_view agentId) {
  auto doc = CreateDom();
  if (!doc) return {};
  AddDeclaration(*doc);
  XmlNode root = AppendChild(*doc, "zlvp");
  if (!root) return {};
  root.append_attribute("version").set_value("1.0");
  AddWhiteSpaceToNode(root, kWsIndent1);
  XmlNode request = AppendChild(root, "request");
  if (!request) return {};
  AddWhiteSpaceToNode(request, kWsIndent1);
  AddTextElement(request, "MessageId", platform::NewGuidText().value_or(""));
  AddWhiteSpaceToNode(request, kWsIndent1);
  AddTextElement(request, "operation", operation);
  AddWhiteSpaceToNode(request, kWsNewline);
  AddTextElement(request, "AgentID", agentId);
  AddWhiteSpaceToNode(request, kWsNewline);
  AddTextElement(request, "reserve1", operation);
  AddWhiteSpaceToNode(request, kWsNewline);
  return SerializeXml(*doc).value_or(std::u16string());
}

bool QueryAgent(std::u16string& reply, int port, std::u16string_view agentId, platform::Clock& clock) {
  SocketsLibrary sockets;
  if (!sockets.started()) return false;
  const std::u16string request = BuildAgentRequest(u"GetSystemDetails", agentId);
  if (request.empty()) return false;
  const auto frame = EncodeFrame(request);
  if (!frame) return false;
  if (port <= 0 || port > 65535) return false;

  const platform::Endpoint agent{platform::kLoopbackAddress, static_cast<std::uint16_t>(port)};
  platform::Socket socket;
  if (platform::ConnectTcp(agent, socket) != platform::kErrorSuccess) return false;
  // A socket of another user at the agent's port is no agent: it gets no
  // request, and the report goes on as when no agent answers.
  if (const std::optional<std::string> refused = RefusedAgentEnd(socket, agent)) {
    DebugPrint("%s\n", refused->c_str());
    return false;
  }
  std::size_t sent = 0;
  if (platform::SendAll(socket, *frame, sent) != platform::kErrorSuccess || sent != frame->size()) return false;
  std::u16string text;
  if (!ReceiveFrame(socket, clock, text)) return false;
  platform::ShutdownBoth(socket);
  socket.Close();
  reply = std::move(text);
  return true;
}

void ReadAgentSystemDetails(std::u16string_view reply, DiagInfoTable& table) {
  auto doc = CreateDom();
  if (!doc) return;
  if (!LoadXmlText(*doc, reply).parsed()) return;
  DiagInfoTable read = table;
  bool anyRow = false;
  for (std::size_t group = 0; group < kDiagGroups; ++group) {
    // A selection that fails skips its group; the program keeps no log.
    const auto nodes = SelectNodes(*doc, kGroupPatterns[group]);
    if (!nodes) continue;
    std::size_t row = 0;
    for (const auto& selected : *nodes) {
      if (row == kDiagRows) break;
      const XmlNode node = selected.node();
      read.groups[group][row].name = platform::Utf8ToUtf16(node.name());
      read.groups[group][row].value = NodeText16(node);
      ++row;
      anyRow = true;
    }
  }
  // A reply without any of the groups (a failure reply) is no system
  // information: the report then gathers it here.
  if (!anyRow) return;
  read.AgentDataUsed = true;
  table = read;
}

}  // namespace zlv::diagnostic
