// Numbers keep their decimal point when the user's locale writes a comma.

#include "console/client/numeric_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/settings/power_cal_settings.h"
#include "console/client/reply_parsers.h"
#include "support/replies.h"

namespace zlv::console {
namespace {

std::string Printed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Runs the test under a German locale, as Qt sets it from LANG, and puts the
// process's locale back afterwards.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
      GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(CommaLocale, the_console_puts_numbers_back_to_the_point_and_keeps_the_rest_of_the_locale) {
  ASSERT_EQ(Printed(1.5), "1,5");  // what the user's locale alone would do
  ASSERT_TRUE(UseCNumbers());
  EXPECT_EQ(Printed(1.5), "1.5");
  EXPECT_DOUBLE_EQ(std::strtod("2.25", nullptr), 2.25);
  EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), "de_DE.UTF-8");
  EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), "C");
}

TEST_F(CommaLocale, figures_the_agent_writes_reach_the_console_with_their_point) {
  // The shared writers format in the C locale even before the console has
  // set LC_NUMERIC back.
  PowerCalSettings figures;
  figures.ManualSetFlag = u"Yes";
  figures.MonitorType = u"LCD";
  figures.MonitorSize = 17.5F;
  figures.MonitorONPower = 22.25F;
  figures.CPUMaxPower = 95.5F;
  std::u16string reply;
  ASSERT_TRUE(CreatePowerconsumtionXml(figures, reply, 1, testing_support::MakeRequest()));
  const auto table = ParsePowerConsumptionData(reply);
  ASSERT_TRUE(table);
  for (const std::size_t slot : {2, 3, 5}) {
    EXPECT_EQ(table->slots[slot].find(u','), std::u16string::npos) << slot;
    EXPECT_NE(table->slots[slot].find(u'.'), std::u16string::npos) << slot;
  }
}

}  // namespace
}  // namespace zlv::console
