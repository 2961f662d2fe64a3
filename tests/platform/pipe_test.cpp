#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/errors.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::TestMachine;

constexpr std::string_view kPipe = "\\\\.\\pipe\\ZelvaneServicepipe";

int Connect(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Pipes : public ::testing::Test {
 protected:
  ~Pipes() override { PipeFaultSwitches().Clear(); }
  TestMachine machine_;
};

TEST_F(Pipes, the_pipe_name_lives_in_the_machines_private_pipe_folder) {
  EXPECT_EQ(PipePath(kPipe), machine_.machine() / "pipe" / "ZelvaneServicepipe");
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
  EXPECT_EQ(CreatePipeServer(kPipe, second), kErrorPipeBusy);
  EXPECT_EQ(second, -1);

  ::close(first);  // ended without removing its socket file
  ASSERT_TRUE(std::filesystem::exists(PipePath(kPipe)));
  ASSERT_EQ(CreatePipeServer(kPipe, second), kErrorSuccess);
  const int client = Connect(PipePath(kPipe));
  EXPECT_GE(client, 0);
  ::close(client);
  ClosePipeServer(kPipe, second);
}

TEST_F(Pipes, the_fault_switch_fails_the_creation) {
  PipeFaultSwitches().create = 1;
  int fd = -1;
  EXPECT_EQ(CreatePipeServer(kPipe, fd), kErrorAccessDenied);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(CreatePipeServer(kPipe, fd), kErrorSuccess);
  ClosePipeServer(kPipe, fd);
}

TEST_F(Pipes, a_name_too_long_for_a_socket_path_is_refused) {
  int fd = -1;
  EXPECT_EQ(CreatePipeServer("\\\\.\\pipe\\" + std::string(120, 'p'), fd), kErrorFilenameTooLong);
  EXPECT_EQ(fd, -1);
}

}  // namespace
