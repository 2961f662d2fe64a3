/*
 * Answers queries from two tables, looking first for the full query text and then for the class
 * the query names. Texts and class names are lowered both when stored and when looked up, so case
 * does not matter, but spacing in a full query does. One mutex guards the tables and the call
 * counts.
 */
#include "support/fake_wmi.h"

#include <stdexcept>

#include "platform/text.h"
#include "support/test_env.h"

namespace testing_support {
namespace {

std::u16string Lower(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) c = platform::AsciiLower(c);
  return lower;
}

}  // namespace

int FakeWmi::Answer(std::u16string_view wql, std::vector<platform::WmiRecord>& objects) {
  std::lock_guard lock(mutex_);
  // Counted before any lookup, so a query that is then rejected as invalid counts too.
  ++calls_[Lower(wql)];
  objects.clear();
  if (const auto it = byQuery_.find(Lower(wql)); it != byQuery_.end()) {
    objects = it->second;
    return platform::kWmiOk;
  }
  // Parsed only when no exact text matched, so a test can script an answer even for a query the
  // parser rejects.
  const auto query = platform::ParseWql(wql);
  if (!query) return platform::kWmiInvalidQuery;
  if (const auto it = byClass_.find(Lower(query->className)); it != byClass_.end()) {
    for (const auto& record : it->second)
      if (platform::WqlMatches(*query, record)) objects.push_back(record);
  }
  // A class nobody set gives success with an empty list, not an error.
  return platform::kWmiOk;
}

void FakeWmi::Set(std::u16string_view query, std::vector<platform::WmiRecord> objects) {
  std::lock_guard lock(mutex_);
  byQuery_[Lower(query)] = std::move(objects);
}

void FakeWmi::SetClass(std::u16string_view className, std::vector<platform::WmiRecord> objects) {
  std::lock_guard lock(mutex_);
  byClass_[Lower(className)] = std::move(objects);
}

void FakeWmi::Load(std::u16string_view query, const std::string& fixture) {
  auto objects = platform::LoadWmiObjects(FixturePath(fixture));
  // Throws while the test is being set up, so a broken fixture cannot pass for an empty answer.
  if (!objects) throw std::runtime_error("fixture does not parse: " + fixture);
  Set(query, std::move(*objects));
}

int FakeWmi::Calls(std::u16string_view query) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(Lower(query));
  return it == calls_.end() ? 0 : it->second;
}

platform::WmiRecord Rec(std::initializer_list<platform::WmiProperty> properties) { return properties; }

}  // namespace testing_support
