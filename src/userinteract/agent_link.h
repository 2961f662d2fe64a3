// The user-session program's one connection to the agent: an unbound UDP
// socket toward 127.0.0.1:<agent port>, the event datagrams it sends with the
// wait for their answers, the session user's name, and the user log.
//
// A datagram goes only to a socket that the kernel names as root's or the
// agent's user's (the owner of the machine folder): another user's program
// bound at the agent's port gets nothing, as it gets no hearing.
//
// One reader thread owns the socket's receiving side: it hands each answer
// (a 4-byte number, or the text of the user-name query) to the oldest event
// that waits for one and queues every command for the command handler, so a
// command that crosses an answer is neither taken for the answer nor lost,
// and an answer that comes when nothing waits is never taken for a command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/agent_end.h"
#include "common/command_datagram.h"
#include "common/event_datagram.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/user_session.h"
#include "userinteract/user_log.h"

namespace zlv::userinteract {

// ---------------------------------------------------------------------------
// Constants

// The number sent with events that carry no count of their own.
inline constexpr int kPlainNumber = 100;

// How long an event waits for its answer before it is sent again.
inline constexpr std::chrono::seconds kAnswerWait{10};
// The pause before a login that got no answer is sent again.
inline constexpr std::chrono::seconds kLoginRetryPause{5};
// Sends of an event that waits "three" times.
inline constexpr int kMaxSends = 3;

// Buffer sizes of the link, terminator included.
inline constexpr std::size_t kSessionUserChars = 255;
inline constexpr std::size_t kReplyTextBytes = 255;
inline constexpr std::size_t kPayloadTextBytes = 1000;

// A datagram from the agent is read into this many bytes (commands and the
// user-name answer alike).
inline constexpr std::size_t kDatagramBytes = 255;
// Commands read while the handler is still busy with an earlier one wait in
// arrival order; past this many the oldest is dropped (the agent sends a
// command again by its own rules when it gets no answer).
inline constexpr std::size_t kQueuedCommandsMax = 64;

// The text of the transfer report.
inline constexpr std::string_view kTransferText = "Coping/Moving/Deleting/Download operation";

// ---------------------------------------------------------------------------
// Datagrams

// A user name as the link compares names: lower case, without a "DOMAIN\" prefix.
std::u16string NormalisedUserName(std::u16string_view name);

// What a datagram from the agent is.
enum class DatagramKind {
  kNumber,   // an answer: 4 bytes, a number in network byte order (25 or 26)
  kCommand,  // a command: two digits of its number, the levels and the 14-digit stamp
  kText,     // anything else: the answer to the user-name query; unasked, a
             // command that does not read as one, logged "Unreadable Command : %s"
};
// Commands begin with kCommandHeadBytes characters, all digits but for a
// sign that may begin either level ("%03d" of a level below 0: "-02"); a
// number in network byte order below 2^24 begins with a zero byte, which no
// name and no command does.
DatagramKind ClassifyDatagram(std::string_view bytes);

// ---------------------------------------------------------------------------
// The link

class AgentLink {
 public:
  AgentLink(platform::Clock& clock, platform::SessionInfo& session, UserLog& log);
  // Stops the reader; the socket itself is closed by the stop paths (CloseSocket).
  virtual ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Starts the sockets library, creates the socket toward `address`:`port`
  // (logged "ErrorNo:3"/"ErrorNo:4" on failure) and starts the reader;
  // returns 0. Without a socket no reader runs.
  int Connect(std::string_view address, int port);

  // The next command from the agent, in arrival order: waits on the clock up
  // to `timeout` (kInfinite: no limit) or until `stop()` holds; none then.
  // Whoever makes `stop()` true calls StopWaits().
  std::optional<std::string> TakeCommand(std::chrono::milliseconds timeout, const std::function<bool()>& stop);

  // Ends every wait of the link (answers, pauses, TakeCommand callers that
  // look at `stopping`): the program is ending.
  void StopWaits();

  // Builds and sends one event and waits by the kind's rule; returns 1.
  // Callers that need the outcome look at Acknowledged() or ReplyText().
  virtual int SendEvent(int kind, int number);

  // Fills SessionUser from the session's user name, else the process's
  // user, else the console user; 1 when a name was found.
  int QuerySessionUserName();
  // The console user's name; false (buffer unchanged) when it cannot be read.
  bool GettingWMIUserName(std::u16string& name);

  void WriteLog(std::string_view text, int type) { log_.WriteLogLine(text, type); }
  UserLog& log() { return log_; }

  // Stops the reader, closes the socket and stops the sockets library
  // ("ErrorNo:34"/"ErrorNo:35"); only the first call does anything. Never
  // called on the reader thread.
  void CloseSocket();

  // Whether a datagram from `from`, read on socket `fd` after it was last
  // found empty at `emptyBefore` (AgentPortWatch's mark), is the agent's:
  // from 127.0.0.1:AgentPort, where root's or the agent's user's sockets
  // alone hold the port and held it before the datagram came
  // (AgentPortWatch).
  bool IsAgent(const platform::Endpoint& from, int fd, std::uint64_t emptyBefore);

  // Fields shared by the program's threads.
  std::atomic<int> Acknowledged{0};
  std::atomic<int> QuietPasses{0};
  std::atomic<int> AgentPort{0};
  std::atomic<bool> stopping{false};  // the program is ending: waits give up

  std::u16string SessionUser() const;
  void SetSessionUser(std::u16string_view name);
  std::u16string ConsoleHost() const;
  void SetConsoleHost(std::u16string_view host);
  std::string PayloadText() const;
  void SetPayloadText(std::string_view text);
  std::string ReplyText() const;
  void SetReplyText(std::string_view text);

  int socketFd() const { return socketFd_.load(); }
  platform::Clock& clock() { return clock_; }

 protected:
  // Fills SessionUser for kinds 2 and 9: the console user's name, else the session's.
  void FindUserName();

 private:
  // One event's wait for its answer, registered before the event is sent.
  struct AnswerSlot {
    bool text = false;      // the user-name query waits for text, the rest for a number
    bool filled = false;
    std::string bytes;      // the answer as received
  };

  // Whether a datagram may leave `socket` for the agent's port: the kernel
  // says the socket it would reach is root's or the agent's user's. When it
  // may not, the reason (naming the holder) is logged once for as long as it
  // stays the same.
  bool MaySend(const platform::Socket& socket);
  // The reader: receives until StopReader, dispatching each datagram.
  void ReaderThread(int fd);
  void Dispatch(std::string bytes);
  void StopReader();
  // Waits on the clock until `deadline` (a tick) for `slot`'s answer; true when it came.
  bool AwaitAnswer(std::list<AnswerSlot>::iterator slot, std::uint64_t deadline);
  // Waits up to `timeout` of the clock until `ready` (called with
  // inboxMutex_ held) holds or the link stops. On a clock that runs by itself
  // the wait sleeps on `changed` for the real time, so that a datagram wakes
  // only the thread it is for; on a clock moved by hand, on the clock.
  void WaitInbox(std::condition_variable& changed, std::chrono::milliseconds timeout,
                 const std::function<bool()>& ready);

  platform::Clock& clock_;
  platform::SessionInfo& session_;
  UserLog& log_;
  std::atomic<int> socketFd_{-1};
  std::atomic<bool> closed_{false};
  platform::Endpoint agentAddress_;
  AgentPortWatch agentPort_;  // who may speak as the agent, judged before sends and at each datagram

  // The reader and its stop (the event's descriptor wakes its wait on the socket).
  platform::ManualResetEvent readerStop_;
  std::thread reader_;

  // Answers and commands handed over by the reader; a waiter for answers
  // sleeps on answerArrived_, one for commands on commandArrived_.
  std::mutex inboxMutex_;
  std::condition_variable answerArrived_;
  std::condition_variable commandArrived_;
  std::list<AnswerSlot> slots_;        // oldest waiter first
  std::deque<std::string> commands_;   // oldest first

  // The last reason a datagram did not go (empty once one went).
  std::mutex refusalMutex_;
  std::string refusal_;

  mutable std::mutex textMutex_;  // one record of texts, each swapped whole
  std::u16string sessionUser_;
  std::u16string consoleHost_;
  std::string replyText_;
  std::string payloadText_;
};

}  // namespace zlv::userinteract
