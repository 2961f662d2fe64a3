#include <gtest/gtest.h>

#include "agent/accounting/energy_counters.h"
#include "agent/app/main_loop.h"
#include "agent/base/power_state.h"
#include "reports_env.h"
#include "support/loopback.h"
#include "test_ca.h"

namespace {

using namespace zlv;
using reports_test::Receiver;

class SavingsLoop : public reports_test::ReportsTest {};

// The main loop's ten-minute work sends the report of a closed day through
// the real routine and keeps it due until the service takes it.
TEST_F(SavingsLoop, the_ten_minute_work_sends_the_due_report_until_it_is_delivered) {
  ThePowerControlState().SystemAwake = 0;  // no day switch or save in this test
  TheEnergyState().SavingsReportDue = 1;
  const reports_test::TestCa ca = reports_test::MakeTestCa(machine.root());
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  ASSERT_TRUE(platform::WriteOutsideServers(
      {ca.caFile.string(), "", "https://127.0.0.1:" + std::to_string(closed.port()) + "/savings"}));
  TenMinuteWork();
  EXPECT_EQ(TheEnergyState().SavingsReportDue.load(), 1);
  EXPECT_TRUE(log.Has("Failed to send to Power saving"));

  Receiver service(ca.certFile.string(), ca.keyFile.string());
  ASSERT_TRUE(platform::WriteOutsideServers({ca.caFile.string(), "", "https://" + service.Host() + "/savings"}));
  TenMinuteWork();
  EXPECT_EQ(TheEnergyState().SavingsReportDue.load(), 0);
  ASSERT_EQ(service.Posts().size(), 1u);
  EXPECT_EQ(reports_test::FormValues(service.Posts()[0].body)["ZLVGUID"], "agent-1");
  TenMinuteWork();
  EXPECT_EQ(service.Posts().size(), 1u);
}

}  // namespace
