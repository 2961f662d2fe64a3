#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/sync.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::TestMachine;

constexpr std::string_view kName = "\\\\.\\pipe\\ZelvaneServicepipe";

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Pipes : public ::testing::Test {
 protected:
  void TearDown() override { PipeFaultSwitches().Clear(); }
  TestMachine machine_;
};

TEST_F(Pipes, pipe_names_map_into_the_machine_folder_and_nothing_else_does) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {.name = "\\\\.\\pipe\\ZelvaneServicepipe", .file = "ZelvaneServicepipe"},
      {.name = "\\\\.\\PIPE\\Other", .file = "Other"},
      {.name = "\\\\.\\pipe\\", .file = std::nullopt},
      {.name = "\\\\.\\pipe\\..", .file = std::nullopt},
      {.name = "\\\\.\\pipe\\a\\b", .file = std::nullopt},
      {.name = "\\\\.\\pipe\\a/b", .file = std::nullopt},
      {.name = "\\\\.\\pipe\\x\ny", .file = std::nullopt},
      {.name = "C:\\pipe\\x", .file = std::nullopt},
      {.name = "ZelvaneServicepipe", .file = std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = PipePath(c.name);
    ASSERT_EQ(path.has_value(), c.file.has_value()) << c.name;
    if (path) {
      EXPECT_EQ(*path, MachineFolder() / "pipe" / *c.file);
    }
  }
}

TEST_F(Pipes, the_folder_is_private_and_the_socket_only_for_its_user) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  EXPECT_EQ(ModeOf(machine_.machine() / "pipe"), 0700u);
  EXPECT_EQ(ModeOf(machine_.machine() / "pipe" / "ZelvaneServicepipe") & 0777, 0600u);
  struct stat st {};
  ASSERT_EQ(::lstat((machine_.machine() / "pipe" / "ZelvaneServicepipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(Pipes, each_write_is_one_message_and_the_server_knows_the_client_user) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  PipeClient client;
  ASSERT_EQ(client.Open(kName), kErrorSuccess);
  ASSERT_EQ(server.Connect(), kErrorSuccess);
  EXPECT_EQ(server.Connect(), kErrorPipeConnected);
  EXPECT_EQ(server.ClientUid(), static_cast<std::uint32_t>(getuid()));

  ASSERT_EQ(client.Write(std::string_view("StandBy\0", 8)), kErrorSuccess);
  ASSERT_EQ(client.Write(std::string_view("Resume\0", 7)), kErrorSuccess);
  char buffer[511];
  std::size_t n = 0;
  ASSERT_EQ(server.Read(buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), std::string("StandBy\0", 8));
  ASSERT_EQ(server.Read(buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), std::string("Resume\0", 7));

  ASSERT_EQ(server.Write("ack"), kErrorSuccess);
  ASSERT_EQ(client.Read(buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "ack");
}

TEST_F(Pipes, a_message_longer_than_the_buffer_is_cut_and_says_so) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  PipeClient client;
  ASSERT_EQ(client.Open(kName), kErrorSuccess);
  ASSERT_EQ(server.Connect(), kErrorSuccess);
  ASSERT_EQ(client.Write(std::string(600, 'M')), kErrorSuccess);
  ASSERT_EQ(client.Write("User"), kErrorSuccess);
  char buffer[511];
  std::size_t n = 0;
  EXPECT_EQ(server.Read(buffer, n), kErrorMoreData);
  EXPECT_EQ(n, sizeof buffer);
  // The rest of the long message is gone; the next message is whole.
  ASSERT_EQ(server.Read(buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "User");
}

TEST_F(Pipes, a_client_that_goes_reads_as_a_broken_pipe_and_the_next_one_is_served) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  {
    PipeClient client;
    ASSERT_EQ(client.Open(kName), kErrorSuccess);
    ASSERT_EQ(server.Connect(), kErrorSuccess);
  }
  char buffer[16];
  std::size_t n = 7;
  EXPECT_EQ(server.Read(buffer, n), kErrorBrokenPipe);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(server.Disconnect(), kErrorSuccess);
  EXPECT_EQ(server.Disconnect(), kErrorPipeNotConnected);

  PipeClient second;
  ASSERT_EQ(second.Open(kName), kErrorSuccess);
  ASSERT_EQ(server.Connect(), kErrorSuccess);
  ASSERT_EQ(second.Write("Machine"), kErrorSuccess);
  ASSERT_EQ(server.Read(buffer, n), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, n), "Machine");
}

TEST_F(Pipes, waits_end_when_the_wake_event_is_set) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  ManualResetEvent stop(SystemClock());
  long connectResult = kErrorSuccess;
  std::thread waiter([&] { connectResult = server.Connect(stop.PollFd()); });
  stop.Set();
  waiter.join();
  EXPECT_EQ(connectResult, kErrorOperationAborted);

  stop.Reset();
  PipeClient client;
  ASSERT_EQ(client.Open(kName), kErrorSuccess);
  ASSERT_EQ(server.Connect(stop.PollFd()), kErrorSuccess);
  char buffer[16];
  std::size_t n = 0;
  stop.Set();
  EXPECT_EQ(server.Read(buffer, n, stop.PollFd()), kErrorOperationAborted);
}

TEST_F(Pipes, clients_find_no_pipe_before_create_and_after_close) {
  PipeClient client;
  EXPECT_EQ(client.Open(kName), kErrorFileNotFound);
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  EXPECT_EQ(server.Close(), kErrorSuccess);
  EXPECT_FALSE(std::filesystem::exists(machine_.machine() / "pipe" / "ZelvaneServicepipe"));
  EXPECT_EQ(client.Open(kName), kErrorFileNotFound);
  EXPECT_EQ(server.Close(), kErrorInvalidHandle);
  EXPECT_EQ(server.Connect(), kErrorInvalidHandle);
}

TEST_F(Pipes, a_socket_left_by_an_earlier_run_is_replaced) {
  {
    PipeServer crashed;
    ASSERT_EQ(crashed.Create(kName), kErrorSuccess);
    // A crashed server leaves its socket file behind.
    const auto path = *PipePath(kName);
    const auto kept = path.string() + ".kept";
    std::filesystem::create_hard_link(path, kept);
    crashed.Close();
    std::filesystem::rename(kept, path);
  }
  PipeClient client;
  EXPECT_EQ(client.Open(kName), kErrorPipeBusy);
  PipeServer server;
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  EXPECT_EQ(client.Open(kName), kErrorSuccess);
}

TEST_F(Pipes, fault_switches_fail_the_named_steps) {
  PipeServer server;
  PipeFaultSwitches().create = 1;
  EXPECT_EQ(server.Create(kName), kErrorGenFailure);
  ASSERT_EQ(server.Create(kName), kErrorSuccess);
  PipeFaultSwitches().connect = 1;
  EXPECT_EQ(server.Connect(), kErrorGenFailure);
  PipeClient client;
  ASSERT_EQ(client.Open(kName), kErrorSuccess);
  ASSERT_EQ(server.Connect(), kErrorSuccess);
  PipeFaultSwitches().read = 1;
  char buffer[8];
  std::size_t n = 0;
  EXPECT_EQ(server.Read(buffer, n), kErrorBrokenPipe);
  PipeFaultSwitches().close = 1;
  EXPECT_EQ(server.Close(), kErrorInvalidHandle);
}

}  // namespace
