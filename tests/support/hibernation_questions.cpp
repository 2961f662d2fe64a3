/*
 * Gathers the system's readings and the chosen power calls in one list under one lock, so that
 * their order across both sources shows. The constructor hooks onCall to Heard, unfiltered, and
 * the destructor clears it because the callback holds `this`. A test compares what Take returns
 * with what Calls builds.
 */
#include "support/hibernation_questions.h"

namespace testing_support {

namespace {

constexpr std::string_view kHibernateOn = "command powercfg hibernate on";
constexpr std::string_view kCapabilities = "capabilities";
constexpr std::string_view kStandBy = "suspend stand-by";
constexpr std::string_view kHibernate = "suspend hibernate";

}  // namespace

HibernationQuestions::HibernationQuestions(FakeSystemInfo& system) : system_(system) {
  system_.onCall = [this](std::string_view call) { Heard(call); };
}

HibernationQuestions::~HibernationQuestions() { system_.onCall = nullptr; }

void HibernationQuestions::PowerCall(std::string_view call) {
  if (call == kHibernateOn || call == kCapabilities || call == kStandBy || call == kHibernate) Heard(call);
}

std::vector<std::string> HibernationQuestions::Take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Swapping under the lock empties heard_ in the same step, so no call is lost between two Takes
  // or returned twice.
  out.swap(heard_);
  return out;
}

std::vector<std::string> HibernationQuestions::Calls(std::initializer_list<Asked> asked) {
  std::vector<std::string> out;
  for (const Asked a : asked) {
    switch (a) {
      case Asked::kRoom:
        // One question, two calls: {kRoom, kStandBy} gives three entries, the memory, the disk,
        // then the stand-by.
        out.insert(out.end(), {"memory", "disk C:\\"});
        break;
      case Asked::kCapabilities:
        out.insert(out.end(), {std::string(kHibernateOn), std::string(kCapabilities)});
        break;
      case Asked::kStandBy:
        out.emplace_back(kStandBy);
        break;
      case Asked::kHibernate:
        out.emplace_back(kHibernate);
        break;
    }
  }
  return out;
}

void HibernationQuestions::Heard(std::string_view call) {
  std::lock_guard lock(mutex_);
  heard_.emplace_back(call);
}

}  // namespace testing_support
