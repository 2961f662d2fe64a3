/*
 * Checks how the start of the after-logout thread is guarded, without running a real thread. The
 * tests swap in a starter callback that only counts or fails, call InitiateLogoutThread, and read
 * the outcome from the shared record behind zlv::Logout(). LogoutThreadStarted is the gate: while
 * it is 1 a call changes nothing, and a start that fails leaves it 0 so that a later call can try
 * again.
 */
#include "agent/base/logout_thread.h"

#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/base/program_launch.h"
#include "agent/base/time_checker.h"
#include "agent/base/utility_faults.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_services_env.h"
#include "platform/process.h"
#include "platform/session.h"
#include "support/fake_clock.h"
#include "support/fake_process_list.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::CapturingLog;
using testing_support::FakeClock;
using testing_support::FakeProcessTable;
using testing_support::MakeTime;
using testing_support::TestMachine;
using testing_support::AgentServices;

// ---------------------------------------------------------------------------
// The after-logout thread

TEST_F(AgentServices, logout_thread_starts_once_while_it_runs) {
  int starts = 0;
  zlv::SetLogoutThreadStarter([&] {
    ++starts;
    return kErrorSuccess;
  });
  // Set to 1 first, so that the 0 expected below can only come from the call.
  zlv::Logout().UserActive = 1;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 1);
  EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
  EXPECT_EQ(zlv::Logout().UserActive, 0);

  // While it runs another call changes nothing, also with the other mode.
  zlv::Logout().UserActive = 1;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromLogoffTime);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
  EXPECT_EQ(zlv::Logout().UserActive, 1);

  // The thread ended (it clears the flag itself): the next call starts it again.
  zlv::Logout().LogoutThreadStarted = 0;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromLogoffTime);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromLogoffTime);
}

TEST_F(AgentServices, logout_thread_starts_once_when_many_threads_ask_at_once) {
  // Atomic because the starter runs on whichever caller gets through. It returns at once and
  // nothing here resets LogoutThreadStarted, so late callers find the gate closed too and the
  // count is 1 for every interleaving.
  std::atomic<int> starts{0};
  zlv::SetLogoutThreadStarter([&] {
    ++starts;
    return kErrorSuccess;
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(starts, 1);
}

TEST_F(AgentServices, logout_thread_that_cannot_start_is_logged_and_may_be_tried_again) {
  zlv::SetLogoutThreadStarter([] { return kErrorGenFailure; });
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  // The code the starter returned ends up after "Code:" in the line.
  EXPECT_EQ(Lines(), std::vector<std::string>{"ErrorNo:69\tCode:31"});
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 0);

  // Without a starter only the flags are set.
  zlv::SetLogoutThreadStarter(nullptr);
  zlv::Logout().UserActive = 1;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromLogoffTime);
  EXPECT_EQ(zlv::Logout().UserActive, 0);
  EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromLogoffTime);
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 0);
  // Still the one line from the failed start: a call with no starter logs nothing.
  EXPECT_EQ(log_.size(), 1u);
}

}  // namespace
