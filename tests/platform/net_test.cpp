#include "platform/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace platform;

class Net : public ::testing::Test {
 protected:
  ~Net() override { NetFaultSwitches().Clear(); }
};

TEST_F(Net, every_start_is_matched_by_one_stop) {
  ASSERT_EQ(SocketsStartup(), 0);
  ASSERT_EQ(SocketsStartup(), 0);
  EXPECT_EQ(SocketsCleanup(), 0);
  EXPECT_EQ(SocketsCleanup(), 0);
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);
}

TEST_F(Net, fault_switches_fail_start_and_stop) {
  NetFaultSwitches().startup = 1;
  EXPECT_EQ(SocketsStartup(), kSocketSystemNotReady);
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);  // the failed start counts for nothing
  ASSERT_EQ(SocketsStartup(), 0);
  NetFaultSwitches().cleanup = 1;
  EXPECT_EQ(SocketsCleanup(), kSocketNotInitialised);
  EXPECT_EQ(SocketsCleanup(), 0);
}

TEST_F(Net, closing_a_listening_socket_wakes_the_thread_in_accept) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto accepted = std::async(std::launch::async, [listener] { return ::accept(listener, nullptr, nullptr); });
  // The accept may not block yet when the shutdown comes; it fails either way.
  EXPECT_EQ(ShutdownAndClose(listener), 0);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(accepted.get(), 0);
}

TEST_F(Net, a_descriptor_that_is_no_socket_gives_its_error_number) {
  EXPECT_EQ(ShutdownAndClose(-1), kSocketNotSocket);
  EXPECT_EQ(ShutdownAndClose(1'000'000), kSocketNotSocket);
  EXPECT_EQ(SocketErrorFromErrno(ENOTCONN), kSocketNotConnected);
  EXPECT_EQ(SocketErrorFromErrno(EINTR), kSocketInterrupted);
}

}  // namespace
