#include "userinteract/agent_link.h"

#include <algorithm>
#include <cstdio>

#include "common/agent_end.h"
#include "platform/text.h"

namespace zlv::userinteract {
namespace {

// A datagram's text as one log line: up to its terminator, with control
// characters shown as '?'.
std::string LoggableText(std::string_view bytes) {
  std::string text(bytes.substr(0, bytes.find('\0')));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// The log line of each kind that has one.
const char* LogLineOf(int kind) {
  switch (kind) {
    case LinkEvent::IdleTime: return "IdleTime event";
    case LinkEvent::LoginUser: return "LoginUser event";
    case LinkEvent::Ack: return "Ack event";
    case LinkEvent::Interrupt: return "Interrupt event";
    case LinkEvent::Reset: return "Reset event";
    case LinkEvent::UserNameQuery: return "Getting User Name";
    case LinkEvent::RemoteDesktop: return "Remote Desktop";
    case LinkEvent::RemoteDesktopDisconnect: return "Remote Desktop Disconnect";
    case LinkEvent::SnoozeYes:
    case LinkEvent::SnoozeNo: return "Snooze";
    case LinkEvent::ProxyReport: return "ProxySettings Event";
    default: return nullptr;
  }
}

enum class Rule { kOnce, kThree, kUntilAnswered, kTextAnswer };

Rule RuleOf(int kind) {
  switch (kind) {
    case LinkEvent::Ack:
    case LinkEvent::ProxyReport: return Rule::kOnce;
    case LinkEvent::LoginUser: return Rule::kUntilAnswered;
    case LinkEvent::UserNameQuery: return Rule::kTextAnswer;
    default: return Rule::kThree;
  }
}

}  // namespace

std::u16string NormalisedUserName(std::u16string_view name) {
  if (const auto slash = name.rfind(u'\\'); slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
  std::u16string lower(name);
  for (char16_t& c : lower) c = platform::AsciiLower(c);
  return lower;
}

AgentLink::AgentLink(platform::Clock& clock, platform::SessionInfo& session, UserLog& log)
    : clock_(clock), session_(session), log_(log), agentPort_(clock), readerStop_(clock) {}

AgentLink::~AgentLink() { StopReader(); }

DatagramKind ClassifyDatagram(std::string_view bytes) {
  if (bytes.size() == kNumberDatagramBytes && bytes[0] == '\0') return DatagramKind::kNumber;
  if (bytes.size() < kCommandHeadBytes) return DatagramKind::kText;
  for (std::size_t i = 0; i < kCommandHeadBytes; ++i) {
    // The agent writes each level with "%03d": a level below 0 begins with its sign ("-02").
    const bool levelStart = i == kIdleLevelAt || i == kWorkingLevelAt;
    if ((bytes[i] < '0' || bytes[i] > '9') && !(levelStart && bytes[i] == '-')) return DatagramKind::kText;
  }
  return DatagramKind::kCommand;
}

int AgentLink::Connect(std::string_view address, int port) {
  socketFd_ = -1;
  if (const int error = platform::SocketsStartup(); error != 0) LogError("ErrorNo:3\tCode:%d", error);
  platform::Socket socket;
  if (const long error = platform::CreateUdpSocket(socket); error != 0) {
    LogError("ErrorNo:4\tCode:%d", static_cast<int>(error));
  } else {
    socketFd_ = socket.Release();
  }
  agentAddress_.address = platform::ParseDottedAddress(address).value_or(0);
  agentAddress_.port = static_cast<std::uint16_t>(port);
  AgentPort = port;
  if (const int fd = socketFd_.load(); fd >= 0 && !reader_.joinable()) {
    readerStop_.PollFd();  // made before the thread waits on it
    reader_ = std::thread([this, fd] { ReaderThread(fd); });
  }
  return 0;
}

void AgentLink::StopReader() {
  readerStop_.Set();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void AgentLink::StopWaits() {
  {
    std::lock_guard lock(inboxMutex_);
    stopping = true;
  }
  answerArrived_.notify_all();
  commandArrived_.notify_all();
  clock_.Wake();
}

void AgentLink::CloseSocket() {
  // The stop paths may meet (a log-off command, then the console's log-off
  // event): the socket and the sockets library are released by the first.
  if (closed_.exchange(true)) return;
  // The reader ends before its socket goes, so it never waits on a closed
  // (or reused) descriptor.
  StopReader();
  const int fd = socketFd_.exchange(-1);
  platform::Socket socket(fd);
  if (const long error = socket.Close(); error != 0) LogError("ErrorNo:34\tCode:%d", static_cast<int>(error));
  if (const int error = platform::SocketsCleanup(); error != 0) LogError("ErrorNo:35\tCode:%d", error);
}

bool AgentLink::IsAgent(const platform::Endpoint& from, int fd, std::uint64_t emptyBefore) {
  if (from.address != platform::kLoopbackAddress || from.port != static_cast<std::uint16_t>(AgentPort.load()))
    return false;
  // The socket the agent's port names is the one this socket's datagrams to
  // it reach: asked for from this socket's own port, as it sends.
  platform::Socket socket(fd);
  const bool agent = agentPort_.FromAgent(socket, from, emptyBefore);
  socket.Release();
  return agent;
}

bool AgentLink::MaySend(const platform::Socket& socket) {
  // Without a socket every send fails anyway, with the lines of Connect.
  if (!socket.IsValid()) return true;
  // Asked before every datagram: a port outlives its program, and another
  // user's program may hold it by the next send.
  const std::optional<std::string> refusal = agentPort_.BeforeSend(socket, agentAddress_);
  std::lock_guard lock(refusalMutex_);
  if (!refusal) {
    refusal_.clear();
    return true;
  }
  // Once for as long as the same holder keeps the port.
  if (*refusal != refusal_) LogError("%s", refusal->c_str());
  refusal_ = *refusal;
  return false;
}

void AgentLink::ReaderThread(int fd) {
  const int wake = readerStop_.PollFd();
  for (;;) {
    // Sleeps until a datagram comes or the link stops: nothing is due in between.
    if (platform::WaitReadableOrWoken(fd, wake) != platform::WaitResult::kReady) return;
    // Then reads until the socket is found empty: what comes after that
    // came after every look at the agent's port that ended before it.
    for (;;) {
      if (readerStop_.IsSet()) return;
      char buffer[kDatagramBytes] = {};
      std::size_t received = 0;
      platform::Endpoint from;
      // Read before the receive: what it takes came after that empty look.
      const std::uint64_t emptyBefore = agentPort_.EmptySince();
      const std::uint64_t before = agentPort_.Mark();
      platform::Socket socket(fd);
      const long error = platform::ReceiveDatagram(socket, std::span<char>(buffer, sizeof buffer), received, from,
                                                   platform::ReceiveWait::kNever);
      socket.Release();
      if (error == platform::kSocketWouldBlock) {
        agentPort_.FoundEmpty(before);
        break;
      }
      if (error == platform::kSocketNotSocket) return;  // the descriptor is gone
      // Other failures (an unreachable agent reported back, a fault) concern one datagram.
      if (error != 0 && error != platform::kSocketMessageTooLong) continue;
      // Only the agent answers and commands; anything else is dropped.
      if (!IsAgent(from, fd, emptyBefore)) continue;
      Dispatch(std::string(buffer, received));
    }
  }
}

void AgentLink::Dispatch(std::string bytes) {
  const DatagramKind kind = ClassifyDatagram(bytes);
  bool handed = false;
  {
    std::lock_guard lock(inboxMutex_);
    if (kind != DatagramKind::kCommand) {
      // The oldest waiter of the answer's sort takes it; every answer is the
      // same number, so which event it was meant for cannot be told.
      for (AnswerSlot& slot : slots_) {
        if (slot.filled || slot.text != (kind == DatagramKind::kText)) continue;
        slot.bytes = std::move(bytes);
        slot.filled = true;
        handed = true;
        break;
      }
    } else {
      if (commands_.size() >= kQueuedCommandsMax) commands_.pop_front();
      commands_.push_back(std::move(bytes));
      handed = true;
    }
  }
  if (!handed) {
    // A number nobody waits for (a late answer, or the agent's answer to an
    // event sent once) is dropped: it is no command. Text nobody waits for
    // is what the agent sends unasked, a command, that does not read as one
    // (a stamp cut short, say): it is dropped with a line in the log.
    if (kind == DatagramKind::kText) LogError("Unreadable Command : %s", LoggableText(bytes).c_str());
    return;
  }
  (kind == DatagramKind::kCommand ? commandArrived_ : answerArrived_).notify_all();
  // Waiters on a clock moved by hand sleep on the clock.
  if (!clock_.RealDuration(std::chrono::milliseconds(0))) clock_.Wake();
}

void AgentLink::WaitInbox(std::condition_variable& changed, std::chrono::milliseconds timeout,
                          const std::function<bool()>& ready) {
  const std::optional<std::chrono::milliseconds> real = clock_.RealDuration(timeout);
  if (!real) {
    clock_.WaitFor(timeout, [&] {
      std::lock_guard lock(inboxMutex_);
      return stopping.load() || ready();
    });
    return;
  }
  std::unique_lock lock(inboxMutex_);
  const auto done = [&] { return stopping.load() || ready(); };
  // Longer than a year is waited as a year, so that the deadline cannot overflow.
  constexpr std::chrono::milliseconds kLongestWait{365LL * 24 * 3600 * 1000};
  if (*real == platform::kInfinite) {
    changed.wait(lock, done);
  } else {
    changed.wait_for(lock, std::min(*real, kLongestWait), done);
  }
}

std::optional<std::string> AgentLink::TakeCommand(std::chrono::milliseconds timeout,
                                                  const std::function<bool()>& stop) {
  WaitInbox(commandArrived_, timeout, [&] { return stop() || !commands_.empty(); });
  if (stop()) return std::nullopt;
  std::lock_guard lock(inboxMutex_);
  if (commands_.empty()) return std::nullopt;
  std::string command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

bool AgentLink::AwaitAnswer(std::list<AnswerSlot>::iterator slot, std::uint64_t deadline) {
  const std::uint64_t now = clock_.TickCount64();
  if (now < deadline)
    WaitInbox(answerArrived_, std::chrono::milliseconds(deadline - now), [&] { return slot->filled; });
  std::lock_guard lock(inboxMutex_);
  return slot->filled;
}

int AgentLink::SendEvent(int kind, int number) {
  QuietPasses = 0;
  const platform::LocalTime stamp = clock_.Now();
  std::string text;
  switch (kind) {
    case LinkEvent::LoginUser:
    case LinkEvent::RemoteDesktop:
      FindUserName();
      text = platform::Utf16ToUtf8(SessionUser());
      break;
    case LinkEvent::Interrupt:
      if (SessionUser().empty()) QuerySessionUserName();
      text = platform::Utf16ToUtf8(SessionUser());
      break;
    case LinkEvent::ActivityReportTransfer:
    case LinkEvent::ProxyReport:
      text = PayloadText();
      break;
    default:
      break;
  }
  const std::string datagram = BuildEventDatagram(kind, number, stamp, text);
  if (const char* line = LogLineOf(kind)) LogInfo("%s", line);
  std::printf("Send Buffer : %s\n", datagram.c_str());

  const Rule rule = RuleOf(kind);
  const bool textAnswer = rule == Rule::kTextAnswer;
  for (int sends = 0;;) {
    const std::uint64_t deadline = clock_.TickCount64() + std::chrono::milliseconds(kAnswerWait).count();
    // The slot is there before the datagram leaves, so an answer that comes
    // at once finds its waiter.
    std::list<AnswerSlot>::iterator slot;
    if (rule != Rule::kOnce) {
      std::lock_guard lock(inboxMutex_);
      slot = slots_.insert(slots_.end(), AnswerSlot{.text = textAnswer});
    }
    {
      // A datagram that may not go counts as a send that got no answer: the
      // kind's rule goes on as for a silent agent.
      platform::Socket socket(socketFd_.load());
      if (MaySend(socket))
        platform::SendDatagram(socket, agentAddress_, std::span<const char>(datagram.data(), datagram.size() + 1));
      socket.Release();
    }
    ++sends;
    if (rule == Rule::kOnce) return 1;
    const bool came = AwaitAnswer(slot, deadline);
    std::string answer;
    {
      std::lock_guard lock(inboxMutex_);
      answer = std::move(slot->bytes);
      slots_.erase(slot);
    }
    bool accepted = false;
    if (came && textAnswer) {
      if (const auto nul = answer.find('\0'); nul != std::string::npos) answer.resize(nul);
      SetReplyText(answer);
      std::printf("Recived Buffer :: %s\n", answer.c_str());
      accepted = true;
    } else if (came) {
      const std::uint32_t value = NumberOfDatagram(answer).value_or(0);
      std::printf("Recived Buffer :: %d\n", static_cast<int>(value));
      accepted = value == static_cast<std::uint32_t>(kAckNumber);
    }
    if (accepted) {
      Acknowledged = 1;
      return 1;
    }
    if (stopping) return 1;
    if (rule == Rule::kUntilAnswered) {
      clock_.WaitFor(kLoginRetryPause, [this] { return stopping.load(); });
      if (stopping) return 1;
      continue;
    }
    if (sends >= kMaxSends) return 1;
  }
}

void AgentLink::FindUserName() {
  std::u16string name;
  if (GettingWMIUserName(name)) SetSessionUser(name);
  if (SessionUser().empty()) QuerySessionUserName();
}

bool AgentLink::GettingWMIUserName(std::u16string& name) {
  std::u16string found;
  if (!session_.ConsoleUserName(found)) {
    LogError("ErrorNo:117\tCode:%d", static_cast<int>(platform::kErrorGenFailure));
    return false;
  }
  name = found;
  return true;
}

int AgentLink::QuerySessionUserName() {
  std::u16string terminal;
  std::uint32_t id = 0xFFFFFFFF;  // the current session
  if (const long error = session_.ProcessSessionId(id); error != platform::kErrorSuccess) {
    LogError("ErrorNo:27\tCode:%d", static_cast<int>(error));
    id = 0xFFFFFFFF;
  }
  if (const long error = session_.SessionUserName(id, terminal); error != platform::kErrorSuccess) {
    LogError("ErrorNo:6\tCode:%d", static_cast<int>(error));
    terminal.clear();
  }
  SetSessionUser(u"");
  if (!terminal.empty()) {
    SetSessionUser(terminal);
    return 1;
  }
  std::u16string own;
  if (session_.ProcessUserName(own)) {
    SetSessionUser(own);
    return 1;
  }
  LogError("ErrorNo:7\tCode:%d", static_cast<int>(platform::kErrorGenFailure));
  std::u16string console;
  if (!GettingWMIUserName(console)) return 0;
  SetSessionUser(console);
  return 1;
}

std::u16string AgentLink::SessionUser() const {
  std::lock_guard lock(textMutex_);
  return sessionUser_;
}
void AgentLink::SetSessionUser(std::u16string_view name) {
  std::lock_guard lock(textMutex_);
  sessionUser_ = std::u16string(name.substr(0, kSessionUserChars - 1));
}
std::u16string AgentLink::ConsoleHost() const {
  std::lock_guard lock(textMutex_);
  return consoleHost_;
}
void AgentLink::SetConsoleHost(std::u16string_view host) {
  std::lock_guard lock(textMutex_);
  consoleHost_ = std::u16string(host.substr(0, kSessionUserChars - 1));
}
std::string AgentLink::PayloadText() const {
  std::lock_guard lock(textMutex_);
  return payloadText_;
}
void AgentLink::SetPayloadText(std::string_view text) {
  std::lock_guard lock(textMutex_);
  payloadText_ = std::string(text.substr(0, kPayloadTextBytes - 1));
}
std::string AgentLink::ReplyText() const {
  std::lock_guard lock(textMutex_);
  return replyText_;
}
void AgentLink::SetReplyText(std::string_view text) {
  std::lock_guard lock(textMutex_);
  replyText_ = std::string(text.substr(0, kReplyTextBytes - 1));
}

}  // namespace zlv::userinteract
