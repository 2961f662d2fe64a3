// The machine's two questions before a hibernation, in the order its fakes
// hear them: whether drive C: has room for the hibernation file (the room
// check reads the memory, then the free space of C:) and what the power
// capabilities are (hibernation switched on, then the capabilities read);
// with the suspends, so that a test sees where the questions stop.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_sysinfo.h"

namespace testing_support {

enum class Asked { kRoom, kCapabilities, kStandBy, kHibernate };

class HibernationQuestions {
 public:
  // Hears the room readings of `system` while it lives.
  explicit HibernationQuestions(FakeSystemInfo& system);
  ~HibernationQuestions();
  HibernationQuestions(const HibernationQuestions&) = delete;
  HibernationQuestions& operator=(const HibernationQuestions&) = delete;

  // Each call of the power manager goes here, as it records it ("command
  // powercfg hibernate on", "capabilities", "suspend stand-by", ...); the
  // others than those are no questions and are left out.
  void PowerCall(std::string_view call);
  // What was heard since the last Take; forgets it.
  std::vector<std::string> Take();

  // The calls that `asked` makes, in order.
  static std::vector<std::string> Calls(std::initializer_list<Asked> asked);

 private:
  void Heard(std::string_view call);

  FakeSystemInfo& system_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

}  // namespace testing_support
