/*
 * Tests a pipe layer that gives message-based pipes over Unix-domain sequenced-packet sockets,
 * with Windows-style names and error codes. CreatePipeServer turns a pipe name into a listening
 * socket file, AcceptPipeClient yields one connected descriptor per client, messages then pass
 * both ways, and ClosePipeServer removes the file. The first group shares a fixture holding a
 * private machine folder, and clears the process-wide fault switches after each test. The last
 * test drives WaitPipeCreated from a second thread on a fake clock, so that its timeout needs no
 * real minute.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/sync.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/test_child.h"

namespace {

using namespace platform;
using testing_support::TestMachine;

constexpr std::string_view kPipe = "\\\\.\\pipe\\ZelvaneServicepipe";

// Connects with plain socket calls, so that the server is checked without relying on PipeClient.
// Returns -1 if the connection fails; otherwise the caller owns the descriptor.
int Connect(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and at most size minus one bytes are copied, so the path stays
  // null-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Pipes : public ::testing::Test {
 protected:
  // The switches outlive a test, so one left set would fail a pipe call in a later test.
  ~Pipes() override { PipeFaultSwitches().Clear(); }
  TestMachine machine_;
};

TEST_F(Pipes, the_pipe_name_lives_in_the_machines_private_pipe_folder) {
  EXPECT_EQ(PipePath(kPipe), machine_.machine() / "pipe" / "ZelvaneServicepipe");
  // A name without the pipe prefix, or with nothing after it, maps to an empty path.
  EXPECT_TRUE(PipePath("nopipe").empty());
  EXPECT_TRUE(PipePath("\\\\.\\pipe\\").empty());
  int fd = -1;
  EXPECT_EQ(CreatePipeServer("nopipe", fd), kErrorInvalidParameter);
  EXPECT_EQ(fd, -1);
}

TEST_F(Pipes, a_client_message_keeps_its_boundaries) {
  int server = -1;
  ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
  struct stat folder {};
  ASSERT_EQ(::stat(PipePath(kPipe).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  const int client = Connect(PipePath(kPipe));
  ASSERT_GE(client, 0);
  const int instance = ::accept(server, nullptr, nullptr);
  ASSERT_GE(instance, 0);
  // Both messages are sent before either is read. A byte stream could hand over all 13 bytes at
  // once; here the reads must give 7 and then 6.
  ASSERT_EQ(::send(client, "Machine", 7, 0), 7);
  ASSERT_EQ(::send(client, "Resume", 6, 0), 6);
  char buffer[512];
  EXPECT_EQ(::recv(instance, buffer, sizeof buffer, 0), 7);
  EXPECT_EQ(::recv(instance, buffer, sizeof buffer, 0), 6);
  ::close(client);
  ::close(instance);
  EXPECT_TRUE(ClosePipeServer(kPipe, server));
  EXPECT_FALSE(std::filesystem::exists(PipePath(kPipe)));
}

TEST_F(Pipes, a_socket_left_by_an_ended_server_is_replaced_but_a_live_one_is_busy) {
  int first = -1;
  ASSERT_EQ(CreatePipeServer(kPipe, first), kErrorSuccess);
  int second = -1;
  // The first server is still listening, so its name is taken and the output descriptor is left at
  // -1.
  EXPECT_EQ(CreatePipeServer(kPipe, second), kErrorPipeBusy);
  EXPECT_EQ(second, -1);

  ::close(first);  // ended without removing its socket file
  // Closing a bound Unix socket does not unlink its path, so the next create meets a file that
  // nobody listens on.
  ASSERT_TRUE(std::filesystem::exists(PipePath(kPipe)));
  ASSERT_EQ(CreatePipeServer(kPipe, second), kErrorSuccess);
  const int client = Connect(PipePath(kPipe));
  EXPECT_GE(client, 0);
  ::close(client);
  ClosePipeServer(kPipe, second);
}

TEST_F(Pipes, the_fault_switch_fails_the_creation) {
  // The value counts failures: 1 fails one creation, and the next succeeds without clearing the
  // switch.
  PipeFaultSwitches().create = 1;
  int fd = -1;
  EXPECT_EQ(CreatePipeServer(kPipe, fd), kErrorAccessDenied);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(CreatePipeServer(kPipe, fd), kErrorSuccess);
  ClosePipeServer(kPipe, fd);
}

TEST_F(Pipes, a_name_too_long_for_a_socket_path_is_refused) {
  int fd = -1;
  // On Linux a socket path holds 108 bytes, so 120 letters overflow it whatever folder comes
  // before them.
  EXPECT_EQ(CreatePipeServer("\\\\.\\pipe\\" + std::string(120, 'p'), fd), kErrorFilenameTooLong);
  EXPECT_EQ(fd, -1);
}

// ---------------------------------------------------------------------------
// Instances: accepting, messages, the client's user, waking

// A server end with one connected client, both closed at the end.
struct Connected {
  int server = -1;
  int instance = -1;
  PipeClient client;
  Connected() {
    EXPECT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
    // Opening completes against the listening socket before anyone accepts, which lets one thread
    // play both ends.
    EXPECT_EQ(client.Open(kPipe), kErrorSuccess);
    EXPECT_EQ(AcceptPipeClient(server, instance), kErrorSuccess);
  }
  ~Connected() {
    // A test that closes the instance itself must set it to -1, or it would be closed twice.
    if (instance >= 0) ::close(instance);
    ClosePipeServer(kPipe, server);
  }
};

TEST_F(Pipes, the_socket_is_only_for_its_user_and_the_server_knows_the_client) {
  Connected c;
  struct stat socket {};
  ASSERT_EQ(::lstat(PipePath(kPipe).c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  EXPECT_EQ(PipePeerUid(c.instance), static_cast<std::uint32_t>(::getuid()));
  EXPECT_EQ(PipePeerUid(-1), std::nullopt);
}

TEST_F(Pipes, another_user_cannot_open_the_pipe) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int server = -1;
  ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
  const std::string path = PipePath(kPipe).string();
  // A child that becomes the unprivileged user "nobody" and tries to connect.
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  // The child reports through its exit code, because a gtest failure recorded in its copy of the
  // process would not reach the parent. Leaving by _exit also skips the destructors of the copied
  // fixture.
  if (child == 0) {
    // The pid was read before the fork, so here it names the parent.
    testing_support::EndWithTest(test);
    testing_support::BecomeUser(65534);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Only EACCES counts as refusal; a missing file or a socket without a listener also fails to
    // connect, but with another errno.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EACCES;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ClosePipeServer(kPipe, server);
}

TEST_F(Pipes, messages_keep_their_bounds_both_ways_and_a_long_one_is_cut) {
  Connected c;
  // The explicit length 8 keeps the trailing zero byte: seven letters plus the null.
  ASSERT_EQ(c.client.Write(std::string_view("StandBy\0", 8)), kErrorSuccess);
  ASSERT_EQ(c.client.Write(std::string(600, 'M')), kErrorSuccess);
  ASSERT_EQ(c.client.Write("User"), kErrorSuccess);
  char buffer[511];
  std::size_t n = 0;
  ASSERT_EQ(ReadPipeMessage(c.instance, buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), std::string("StandBy\0", 8));
  // Of the 600 bytes, 511 fill the buffer and the other 89 are dropped.
  EXPECT_EQ(ReadPipeMessage(c.instance, buffer, n), kErrorMoreData);
  EXPECT_EQ(n, sizeof buffer);
  // The rest of the long message is gone; the next one is whole.
  ASSERT_EQ(ReadPipeMessage(c.instance, buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "User");

  ASSERT_EQ(WritePipeMessage(c.instance, "ack"), kErrorSuccess);
  ASSERT_EQ(c.client.Read(buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "ack");
}

TEST_F(Pipes, a_client_that_goes_reads_as_a_broken_pipe) {
  Connected c;
  c.client.Close();
  char buffer[16];
  // Starts nonzero to show that a failed read resets the count.
  std::size_t n = 7;
  EXPECT_EQ(ReadPipeMessage(c.instance, buffer, n), kErrorBrokenPipe);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(WritePipeMessage(c.instance, "x"), kErrorBrokenPipe);
}

TEST_F(Pipes, waits_end_when_the_wake_event_is_set) {
  int server = -1;
  ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
  ManualResetEvent stop(SystemClock());
  int instance = -1;
  long accepted = kErrorSuccess;
  std::thread waiter([&] { accepted = AcceptPipeClient(server, instance, stop.PollFd()); });
  // The event stays set until Reset, so the accept ends whether it began waiting before or after
  // this line.
  stop.Set();
  waiter.join();
  EXPECT_EQ(accepted, kErrorOperationAborted);
  EXPECT_EQ(instance, -1);

  // Without this, the next accept would start with its wake event already set.
  stop.Reset();
  PipeClient client;
  ASSERT_EQ(client.Open(kPipe), kErrorSuccess);
  ASSERT_EQ(AcceptPipeClient(server, instance, stop.PollFd()), kErrorSuccess);
  stop.Set();
  char buffer[16];
  std::size_t n = 0;
  // The client has sent nothing, so only the wake event can end this read.
  EXPECT_EQ(ReadPipeMessage(instance, buffer, n, stop.PollFd()), kErrorOperationAborted);
  ::close(instance);
  ClosePipeServer(kPipe, server);
}

TEST_F(Pipes, clients_find_no_pipe_before_create_and_after_close) {
  PipeClient client;
  EXPECT_EQ(client.Open(kPipe), kErrorFileNotFound);
  int server = -1;
  ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
  ASSERT_TRUE(ClosePipeServer(kPipe, server));
  EXPECT_EQ(client.Open(kPipe), kErrorFileNotFound);
  EXPECT_FALSE(ClosePipeServer(kPipe, -1));
  int instance = -1;
  EXPECT_EQ(AcceptPipeClient(-1, instance), kErrorInvalidHandle);
}

TEST_F(Pipes, fault_switches_fail_accept_read_and_close) {
  Connected c;
  PipeFaultSwitches().accept = 1;
  int other = -1;
  EXPECT_EQ(AcceptPipeClient(c.server, other), kErrorGenFailure);
  // The client is still connected, so the broken pipe comes from the switch alone.
  PipeFaultSwitches().read = 1;
  char buffer[8];
  std::size_t n = 0;
  EXPECT_EQ(ReadPipeMessage(c.instance, buffer, n), kErrorBrokenPipe);
  int server = -1;
  ::close(c.instance);
  c.instance = -1;
  ClosePipeServer(kPipe, c.server);
  ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
  // The new server may have been given the same descriptor number, which the destructor of c would
  // then close.
  c.server = -1;
  PipeFaultSwitches().close = 1;
  EXPECT_FALSE(ClosePipeServer(kPipe, server));
}

}  // namespace

namespace {

// Waits for the pipe on a thread while `act` runs once the wait sleeps.
TEST(PipeWait, a_wait_for_the_pipe_ends_when_it_is_made_stopped_or_timed_out) {
  enum class Act { kCreate, kStop, kTimeOut, kAlreadyThere };
  struct Case {
    const char* what;
    Act act;
    long result;
  };
  const std::vector<Case> cases = {
      {"the server makes it (its folder too)", Act::kCreate, kErrorSuccess},
      {"the waiter's stop is set", Act::kStop, kErrorOperationAborted},
      {"nothing comes within the time", Act::kTimeOut, kErrorSemTimeout},
      {"it is there already", Act::kAlreadyThere, kErrorSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own machine, so a pipe folder made by one case cannot be found by the
    // next.
    TestMachine machine;
    testing_support::FakeClock clock;
    ManualResetEvent stop(clock);
    int server = -1;
    if (c.act == Act::kAlreadyThere) {
      ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
    }
    // Except in the last case even the parent folder is missing, so the waiter must also notice a
    // pipe whose folder appears later.
    ASSERT_EQ(std::filesystem::exists(PipePath(kPipe).parent_path()), c.act == Act::kAlreadyThere);
    long result = -1;
    std::thread waiter([&] { result = WaitPipeCreated(kPipe, clock, std::chrono::seconds(60), &stop); });
    if (c.act != Act::kAlreadyThere) {
      // Acting only once the waiter sleeps makes the case test the wake-up and not the first look.
      // A pipe that already exists may never cause a sleep, so that case skips this.
      ASSERT_TRUE(clock.WaitForBlocked(1, std::chrono::minutes(2)));
      if (c.act == Act::kCreate) {
        ASSERT_EQ(CreatePipeServer(kPipe, server), kErrorSuccess);
      }
      if (c.act == Act::kStop) stop.Set();
      // Moves the fake clock by exactly the waiter's 60-second limit.
      if (c.act == Act::kTimeOut) clock.Advance(std::chrono::seconds(60));
    }
    waiter.join();
    EXPECT_EQ(result, c.result);
    // The server is still -1 in the stop and timeout cases, which create none.
    if (server >= 0) ClosePipeServer(kPipe, server);
  }
}

}  // namespace
