// Which of the suite's programs run, as the report's snapshot tells it from
// the host's real process table: programs of another user dressed as the
// service or the agent (their image name, this machine's variable) do not.

#include "diagnostic/process_snapshot.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>

#include "support/other_user.h"
#include "support/test_env.h"

namespace {

namespace diag = zlv::diagnostic;
using testing_support::kMachineOwnerUser;
using testing_support::OtherUserDecoy;

// Each owner the listener rule knows (root, the machine folder's owner,
// another user) running a program under the service's and under the agent's
// image name on this machine: the program counts as running only when its
// owner may be the agent's user. The session program, which runs as its
// session's user, is not looked at here.
TEST(ProcessSnapshot, the_service_and_the_agent_run_only_as_root_or_the_machine_folders_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "programs of other users need root";
  testing_support::TestMachine machine;
  ASSERT_EQ(::chown(machine.machine().c_str(), kMachineOwnerUser, kMachineOwnerUser), 0);
  std::ostringstream out;
  diag::DiagnosticContext context;  // the host's process table
  context.out = &out;
  for (const testing_support::ListenerOwner& owner : testing_support::ListenerOwners()) {
    for (const std::size_t program : {std::size_t{1}, diag::kAgentProgram}) {
      const std::string image = platform::Utf16ToUtf8(diag::kSuiteProgramNames[program]);
      SCOPED_TRACE(std::string(owner.name) + ", " + image);
      OtherUserDecoy decoy(image, machine.machine(), owner.uid);
      diag::ProcessTable table;
      diag::RunningFlags running{};
      ASSERT_EQ(diag::SnapshotProcesses(context, table, running), 1);
      diag::RunningFlags expected{};
      expected[program] = owner.agent;
      EXPECT_EQ(running, expected);
    }
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
