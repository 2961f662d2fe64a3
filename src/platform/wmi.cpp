/*
 * Turns XML object descriptions into WMI-like records, reads a small subset of WQL, and gives
 * callers a query interface whose steps can be made to fail on demand. Control runs from locator
 * to services to enumerator to object, each made by the one before it; the records come from the
 * provider's answer to the query text. Each of these steps asks the one process-wide set of fault
 * rules first, so a matching rule's code is returned before the real work starts.
 */
#include "platform/wmi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>

#include "platform/text.h"

namespace platform {

// Null has no text, so a where clause can't match it, not even one that compares with ''.
std::optional<std::u16string> WmiValueText(const WmiValue& value) {
  switch (value.kind) {
    case WmiValue::Kind::kText:
      return value.text;
    case WmiValue::Kind::kInteger:
      return FormatC16("%lld", static_cast<long long>(value.integer));
    case WmiValue::Kind::kBoolean:
      return std::u16string(value.boolean ? u"True" : u"False");
    case WmiValue::Kind::kNull:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The fixture format

std::optional<std::vector<WmiRecord>> ParseWmiObjects(std::string_view xml) {
  pugi::xml_document doc;
  // No DTD is processed and no entity is fetched: pugixml does neither.
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  const pugi::xml_node root = doc.child("objects");
  if (!root) return std::nullopt;
  std::vector<WmiRecord> objects;
  for (const pugi::xml_node object : root.children("object")) {
    WmiRecord record;
    for (const pugi::xml_node property : object.children()) {
      // Text between the properties is a node too and would otherwise become a property without a
      // name.
      if (property.type() != pugi::node_element) continue;
      // A property without a type attribute counts as text; an unknown type rejects the whole
      // document instead of dropping that property.
      const std::string_view type = property.attribute("type").as_string("text");
      const std::string_view text = property.text().get();
      WmiValue value;
      if (type == "null") {
        value = WmiValue::Null();
      } else if (type == "integer") {
        // Parsing stops at the first non-digit: "12ab" gives 12 and text without a leading number
        // gives 0. Values beyond 64 bits clamp to the nearest limit.
        value = WmiValue::Integer(std::strtoll(std::string(text).c_str(), nullptr, 10));
      } else if (type == "boolean") {
        value = WmiValue::Boolean(EqualsNoCase(text, "true") || text == "1");
      } else if (type == "text") {
        value = WmiValue::Text(Utf8ToUtf16(text));
      } else {
        return std::nullopt;
      }
      record.push_back({Utf8ToUtf16(property.name()), std::move(value)});
    }
    objects.push_back(std::move(record));
  }
  return objects;
}

std::optional<std::vector<WmiRecord>> LoadWmiObjects(const std::filesystem::path& file) {
  pugi::xml_document doc;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  std::fclose(in);
  return ParseWmiObjects(bytes);
}

// ---------------------------------------------------------------------------
// Queries

namespace {

// The ASCII test must come first: isalnum is undefined for values that don't fit an unsigned char.
bool IsNameChar(char16_t c) { return c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == u'_'); }

class WqlReader {
 public:
  explicit WqlReader(std::u16string_view text) : text_(text) {}
  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == u' ' || text_[at_] == u'\t' || text_[at_] == u'\r' || text_[at_] == u'\n'))
      ++at_;
  }
  // Moves past the word only on a match, so a failed try leaves it for the next read. A word must
  // end where the name characters end: "select" doesn't match "selection". Symbols are exempt, so
  // "*from" reads as "*" and then "from".
  bool Keyword(std::u16string_view word) {
    SkipSpace();
    if (text_.size() - at_ < word.size() || !EqualsNoCase(text_.substr(at_, word.size()), word)) return false;
    if (at_ + word.size() < text_.size() && IsNameChar(text_[at_ + word.size()]) && IsNameChar(word.back()))
      return false;
    at_ += word.size();
    return true;
  }
  // Empty when no name character stands here, which ParseWql takes as a syntax error.
  std::u16string Name() {
    SkipSpace();
    const std::size_t start = at_;
    while (at_ < text_.size() && IsNameChar(text_[at_])) ++at_;
    return std::u16string(text_.substr(start, at_ - start));
  }
  std::optional<std::u16string> Quoted() {
    SkipSpace();
    if (at_ >= text_.size() || (text_[at_] != u'\'' && text_[at_] != u'"')) return std::nullopt;
    const char16_t quote = text_[at_++];
    // The value runs to the next quote of the same kind, with no escapes: "it's" in double quotes
    // gives it's. An unclosed quote fails.
    const std::size_t end = text_.find(quote, at_);
    if (end == std::u16string_view::npos) return std::nullopt;
    std::u16string value(text_.substr(at_, end - at_));
    at_ = end + 1;
    return value;
  }
  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  std::u16string_view text_;
  std::size_t at_ = 0;
};

// The first of several properties with the same name wins. The pointer points into the record and
// is valid only while that record is unchanged.
const WmiValue* FindProperty(const WmiRecord& record, std::u16string_view name) {
  for (const auto& property : record)
    if (EqualsNoCase(property.name, name)) return &property.value;
  return nullptr;
}

}  // namespace

// Accepts "select * from Name", optionally followed by "where Property = 'value'". With "select *
// from A where B = 'c'" the class is A, the property B and the value c; anything after the closing
// quote, such as an "and", fails the parse.
std::optional<WqlQuery> ParseWql(std::u16string_view wql) {
  WqlReader reader(wql);
  if (!reader.Keyword(u"select") || !reader.Keyword(u"*") || !reader.Keyword(u"from")) return std::nullopt;
  WqlQuery query;
  query.className = reader.Name();
  if (query.className.empty()) return std::nullopt;
  // whereProperty stays empty here, which WqlMatches reads as no filter.
  if (reader.AtEnd()) return query;
  if (!reader.Keyword(u"where")) return std::nullopt;
  query.whereProperty = reader.Name();
  if (query.whereProperty.empty() || !reader.Keyword(u"=")) return std::nullopt;
  const auto value = reader.Quoted();
  if (!value || !reader.AtEnd()) return std::nullopt;
  query.whereValue = *value;
  return query;
}

// Compares as text, ignoring case: integer 5 matches '5' but not '05', and a true boolean matches
// 'TRUE'. The class name is not looked at, so picking records of the right class is up to the
// caller.
bool WqlMatches(const WqlQuery& query, const WmiRecord& record) {
  if (query.whereProperty.empty()) return true;
  const WmiValue* value = FindProperty(record, query.whereProperty);
  if (value == nullptr) return false;
  const auto text = WmiValueText(*value);
  return text && EqualsNoCase(*text, query.whereValue);
}

// ---------------------------------------------------------------------------
// Fault switches

void WmiFaults::Add(WmiFaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void WmiFaults::Clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Rules are tried in the order added, and the first that is due decides the result. An empty query
// or property in a rule fits any. With after 2 and count 1, two matching calls pass, the third
// gets the code, and later ones pass since the count is 0.
int WmiFaults::Check(WmiStep step, std::u16string_view query, std::u16string_view property) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    if (rule.step != step || rule.count == 0) continue;
    if (!rule.query.empty() && !EqualsNoCase(rule.query, query)) continue;
    if (!rule.property.empty() && !EqualsNoCase(rule.property, property)) continue;
    // A rule still counting down doesn't end the search, so a later rule can fire on the same
    // call.
    if (rule.after > 0) {
      --rule.after;
      continue;
    }
    // A negative count is never lowered, so such a rule keeps firing until Clear.
    if (rule.count > 0) --rule.count;
    return rule.code;
  }
  return kWmiOk;
}

WmiFaults& WmiFaultSwitches() {
  static WmiFaults faults;
  return faults;
}

// ---------------------------------------------------------------------------
// The query interface

int WmiObject::Get(std::u16string_view name, WmiValue& value) const {
  // On a fault or an unknown name, `value` keeps what it held.
  if (const int fault = WmiFaultSwitches().Check(WmiStep::kGet, *query_, name); fault != kWmiOk) return fault;
  const WmiValue* found = FindProperty(record_, name);
  if (found == nullptr) return kWmiNotFound;
  value = *found;
  return kWmiOk;
}

int WmiEnumerator::Reset() {
  if (const int fault = WmiFaultSwitches().Check(WmiStep::kReset, *query_); fault != kWmiOk) return fault;
  position_ = 0;
  return kWmiOk;
}

// The position moves only when an object is handed out, so after a fault the next successful call
// returns the object that was due. `object` is empty on any other result than kWmiOk.
int WmiEnumerator::Next(std::optional<WmiObject>& object) {
  object.reset();
  if (const int fault = WmiFaultSwitches().Check(WmiStep::kNext, *query_); fault != kWmiOk) return fault;
  if (position_ >= objects_.size()) return kWmiNoMore;
  object.emplace(query_, objects_[position_++]);
  return kWmiOk;
}

int WmiServices::ExecQuery(std::u16string_view wql, std::unique_ptr<WmiEnumerator>& results) {
  results.reset();
  if (const int fault = WmiFaultSwitches().Check(WmiStep::kExecQuery, wql); fault != kWmiOk) return fault;
  std::vector<WmiRecord> objects;
  if (const int code = provider_.Answer(wql, objects); code != kWmiOk) return code;
  // The query text is shared with the enumerator and its objects so that fault rules can still
  // match on it in Reset, Next and Get.
  results = std::make_unique<WmiEnumerator>(std::make_shared<const std::u16string>(wql), std::move(objects));
  return kWmiOk;
}

// The fault check precedes the namespace check, so a connect rule wins even for a wrong namespace.
// `services` is null on either failure.
int WmiLocator::ConnectServer(std::u16string_view ns, std::unique_ptr<WmiServices>& services) {
  services.reset();
  if (const int fault = WmiFaultSwitches().Check(WmiStep::kConnect); fault != kWmiOk) return fault;
  if (!EqualsNoCase(ns, kWmiNamespace)) return kWmiInvalidNamespace;
  services = std::make_unique<WmiServices>(provider_);
  return kWmiOk;
}

int CreateWmiLocator(WmiProvider& provider, std::unique_ptr<WmiLocator>& locator) {
  locator.reset();
  if (const int fault = WmiFaultSwitches().Check(WmiStep::kLocator); fault != kWmiOk) return fault;
  locator = std::make_unique<WmiLocator>(provider);
  return kWmiOk;
}

}  // namespace platform
