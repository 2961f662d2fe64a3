// The real prompter's time-out, the console's pictures and its two
// Open-file dialogs.

#include "console/windows/prompter.h"

#include <gtest/gtest.h>

#include <QPixmap>

#include "console/windows/console_tray.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

// Nobody clicks the box, so Message() can return only through the time-out. The 50 milliseconds in
// the request decide when it closes; the "5 Seconds" is just text. The answer must differ from Yes
// and No, so that a caller can tell silence from a choice.
TEST(WidgetPrompter, a_box_with_a_time_out_closes_itself_and_answers_timed_out) {
  testing::App();
  const std::unique_ptr<Prompter> prompter = CreateWidgetPrompter();
  const int answer = prompter->Message({.text = u"Zelvane will automatically close in 5 Seconds.",
                                        .caption = u"Close Zelvane Console ?",
                                        .icon = BoxIcon::kInformation,
                                        .buttons = BoxButtons::kYesNo,
                                        .timeout = std::chrono::milliseconds(50)});
  EXPECT_EQ(answer, kIdTimedOut);
}

TEST(ConsoleIcon, every_picture_of_the_resource_renders) {
  testing::App();
  for (const int id : {1001, 1002, 9201, 9202, 9203, 9204, 9205, 9206, 9207}) {
    const QPixmap picture = ConsoleIcon(id).pixmap(16, 16);
    // Stops here on a null picture, since the pixel scan below needs a real image; the id in the
    // message tells which one failed.
    ASSERT_FALSE(picture.isNull()) << id;
    // Something is drawn: not every pixel is transparent.
    const QImage image = picture.toImage();
    bool drawn = false;
    // Both loops end at the first pixel with an alpha above 0.
    for (int y = 0; y < image.height() && !drawn; ++y)
      for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
    EXPECT_TRUE(drawn) << id;
  }
  // An unknown id gives an empty icon, not some substitute picture.
  EXPECT_TRUE(ConsoleIcon(4242).pixmap(16, 16).isNull());
}

// Compares the descriptions the two functions return; no dialog is opened.
TEST(OpenFileDialogs, the_policy_and_job_dialogs_differ_only_in_their_filter) {
  const OpenFileDialog policy = PolicyApplicationDialog(nullptr);
  EXPECT_EQ(policy.filterName, u"Execute Files (*.exe)");
  EXPECT_EQ(policy.pattern, u"*.exe");
  EXPECT_EQ(policy.title, u"Select an exe file");
  EXPECT_EQ(policy.defaultExtension, u"exe");
  EXPECT_EQ(policy.initialFolder, u"c:\\");
  const OpenFileDialog job = JobProgramDialog(nullptr);
  EXPECT_EQ(job.filterName, u"Execute Files (*.exe;*.bat)");
  EXPECT_EQ(job.pattern, u"*.exe;*.bat");
  EXPECT_EQ(job.title, policy.title);
}

}  // namespace
}  // namespace zlv::console
