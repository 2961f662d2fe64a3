// A management-query provider that replays scripted answers: per exact query
// text, or per class (then the query's Where condition filters the objects,
// as the query language does). It counts the queries it answered.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wmi.h"

namespace testing_support {

class FakeWmi final : public platform::WmiProvider {
 public:
  int Answer(std::u16string_view wql, std::vector<platform::WmiRecord>& objects) override;

  // The objects of this exact query text (compared without regard to case).
  void Set(std::u16string_view query, std::vector<platform::WmiRecord> objects);
  // The objects of every query of this class that has no answer of its own.
  void SetClass(std::u16string_view className, std::vector<platform::WmiRecord> objects);
  // The objects of a fixture file (tests/fixtures/...) for this query text.
  void Load(std::u16string_view query, const std::string& fixture);
  // How often the query was answered.
  int Calls(std::u16string_view query) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::u16string, std::vector<platform::WmiRecord>> byQuery_;  // keys in lower case
  std::map<std::u16string, std::vector<platform::WmiRecord>> byClass_;
  std::map<std::u16string, int> calls_;
};

// A record from name/value pairs: Rec({{u"Name", Text(u"x")}, ...}).
platform::WmiRecord Rec(std::initializer_list<platform::WmiProperty> properties);
inline platform::WmiValue Text(std::u16string_view t) { return platform::WmiValue::Text(t); }
inline platform::WmiValue Int(std::int64_t n) { return platform::WmiValue::Integer(n); }
inline platform::WmiValue Bool(bool b) { return platform::WmiValue::Boolean(b); }
inline platform::WmiValue Null() { return platform::WmiValue::Null(); }

}  // namespace testing_support
