// One console per user, display and machine folder.

#include "console/windows/single_instance.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>

#include "platform/machine.h"
#include "shell_fixture.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

// A name no other test program uses.
QString TestName(const char* what) {
  // The process id keeps two runs of the test program at the same time from finding each other's
  // consoles, and `what` keeps the tests of one run apart.
  return QStringLiteral("ZelvaneConsoleTest-%1-%2").arg(QCoreApplication::applicationPid()).arg(what);
}

TEST(SingleInstance, a_second_start_finds_the_first_and_brings_it_back) {
  testing::App();
  const QString name = TestName("second");
  SingleInstance first(name);
  int restored = 0;
  first.OnRestoreRequest([&] { ++restored; });
  ASSERT_FALSE(first.AnotherIsRunning());
  EXPECT_TRUE(first.listening());

  SingleInstance second(name);
  EXPECT_TRUE(second.AnotherIsRunning());
  EXPECT_FALSE(second.listening());
  // The request arrives through the event loop of this same thread, so posted events are run until
  // the callback has counted it. The limit of 100 rounds makes a lost request fail the check below
  // instead of hanging the test.
  for (int i = 0; i < 100 && restored == 0; ++i) testing::RunPosted();
  EXPECT_EQ(restored, 1);
}

TEST(SingleInstance, a_socket_left_by_a_crashed_console_is_taken_over) {
  testing::App();
  const QString name = TestName("stale");
  // A socket file that nobody listens on any more, as a crash leaves it.
  const QString path = QDir::tempPath() + QLatin1Char('/') + name;
  {
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  }
  SingleInstance console(name);
  EXPECT_FALSE(console.AnotherIsRunning());
  EXPECT_TRUE(console.listening());
}

TEST(SingleInstance, the_name_depends_on_the_machine_folder) {
  testing::App();
  testing_support::TestMachine one;
  const QString first = InstanceName();
  // `one` is still alive here, so the two machines exist side by side and the name has to follow
  // the newer one.
  testing_support::TestMachine two;
  const QString second = InstanceName();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.startsWith(QStringLiteral("ZelvaneConsole-")));
  // On Linux a socket path has 108 bytes. A name of 99 characters after "/tmp/" makes 104, which
  // leaves room for the closing null.
  EXPECT_LT(first.size(), 100) << "fits a socket path";
}

}  // namespace
}  // namespace zlv::console
