// Management queries in the shape the suite was written against: a locator
// that connects to a namespace, a query that yields an enumerator, an
// enumerator that is reset and stepped one object at a time, and objects whose
// properties are Null, text, an integer or a boolean. Each step returns a
// result code (0 success) and can be told to fail by a fault switch, so every
// failure line of the callers is reachable in a test.
//
// What answers the queries is a WmiProvider: on Linux the machine itself
// (CreateLinuxWmiProvider), in tests a fixture that replays answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class SystemInfo;
struct HostRoots;

// ---------------------------------------------------------------------------
// Result codes (the values the platform's management service reports).

inline constexpr int kWmiOk = 0;
inline constexpr int kWmiNoMore = 1;  // Next: the results are exhausted
inline constexpr int kWmiFailed = static_cast<int>(0x80041001u);
inline constexpr int kWmiNotFound = static_cast<int>(0x80041002u);         // no such property
inline constexpr int kWmiInvalidNamespace = static_cast<int>(0x8004100Eu);
inline constexpr int kWmiInvalidClass = static_cast<int>(0x80041010u);
inline constexpr int kWmiInvalidQuery = static_cast<int>(0x80041017u);

// The one namespace the suite queries.
inline constexpr std::u16string_view kWmiNamespace = u"root\\cimv2";

// ---------------------------------------------------------------------------
// Values and objects

struct WmiValue {
  enum class Kind { kNull, kText, kInteger, kBoolean };
  Kind kind = Kind::kNull;
  std::u16string text;
  std::int64_t integer = 0;
  bool boolean = false;

  static WmiValue Null() { return {}; }
  static WmiValue Text(std::u16string_view t) { return {Kind::kText, std::u16string(t), 0, false}; }
  static WmiValue Integer(std::int64_t n) { return {Kind::kInteger, {}, n, false}; }
  static WmiValue Boolean(bool b) { return {Kind::kBoolean, {}, 0, b}; }
  bool isNull() const { return kind == Kind::kNull; }
};

// The conversion of a value to text: text as it is, integers in decimal,
// booleans "True" or "False". Null has no text: nullopt.
std::optional<std::u16string> WmiValueText(const WmiValue& value);

struct WmiProperty {
  std::u16string name;
  WmiValue value;
};
// One object: its properties, looked up by name without regard to case.
using WmiRecord = std::vector<WmiProperty>;

// ---------------------------------------------------------------------------
// Providers

class WmiProvider {
 public:
  virtual ~WmiProvider() = default;
  // The objects that answer `wql` in namespace root\cimv2, in the order the
  // provider lists them; a failure code when the query names no class the
  // provider knows or is not a query it can read.
  virtual int Answer(std::u16string_view wql, std::vector<WmiRecord>& objects) = 0;
};

// The machine's own answers: /proc/cpuinfo and cpufreq, /etc/os-release,
// /sys/class/dmi/id, the console user, mounts with statvfs, /sys/block,
// /proc/stat, the network adapters of `system`. A file
// <machine>/wmi/<class>.xml (ParseWmiObjects format) replaces the answer for
// its class; without one, Win32_Printer has no objects. `system` must outlive
// the provider.
std::unique_ptr<WmiProvider> CreateLinuxWmiProvider(SystemInfo& system, const HostRoots& roots);

// Objects in the fixture format, one <object> per object and one child
// element per property, named as the property; its type attribute is "text"
// (the default), "integer", "boolean" (text "true"/"false"/"1"/"0") or "null":
//   <objects><object><Name>Laser</Name><Network type="boolean">false</Network>
//   <SerialNumber type="null"/></object></objects>
// nullopt when the text does not parse.
std::optional<std::vector<WmiRecord>> ParseWmiObjects(std::string_view xml);
std::optional<std::vector<WmiRecord>> LoadWmiObjects(const std::filesystem::path& file);

// The class and the optional condition of a query of the form
// "Select * from <class> [Where <property> = '<value>']" (keywords in any case).
struct WqlQuery {
  std::u16string className;
  std::u16string whereProperty;  // empty: no condition
  std::u16string whereValue;
};
std::optional<WqlQuery> ParseWql(std::u16string_view wql);
// True when `record` meets the query's condition (string comparison without
// regard to case, as the query language compares text).
bool WqlMatches(const WqlQuery& query, const WmiRecord& record);

// ---------------------------------------------------------------------------
// Fault switches

enum class WmiStep { kLocator, kConnect, kExecQuery, kReset, kNext, kGet };

// Makes a step fail with `code`: only for `query` (exact text without regard
// to case; empty: every query) and, for kGet, only for `property` (empty:
// every property); after letting `after` matching calls through, `count`
// failing calls, then the rule is used up (a negative count: every call).
struct WmiFaultRule {
  WmiStep step = WmiStep::kLocator;
  std::u16string query;
  std::u16string property;
  int after = 0;
  int count = -1;
  int code = kWmiFailed;
};

class WmiFaults {
 public:
  void Add(WmiFaultRule rule);
  void Clear();
  // The code of the first rule that fires for this call (and uses it), or kWmiOk.
  int Check(WmiStep step, std::u16string_view query = {}, std::u16string_view property = {});

 private:
  std::mutex mutex_;
  std::vector<WmiFaultRule> rules_;
};

// The process's switches; none in production.
WmiFaults& WmiFaultSwitches();

// ---------------------------------------------------------------------------
// The query interface

class WmiObject {
 public:
  WmiObject(std::shared_ptr<const std::u16string> query, WmiRecord record)
      : query_(std::move(query)), record_(std::move(record)) {}
  // A property by name (without regard to case); kWmiNotFound when the object has none.
  int Get(std::u16string_view name, WmiValue& value) const;

 private:
  std::shared_ptr<const std::u16string> query_;
  WmiRecord record_;
};

class WmiEnumerator {
 public:
  WmiEnumerator(std::shared_ptr<const std::u16string> query, std::vector<WmiRecord> objects)
      : query_(std::move(query)), objects_(std::move(objects)) {}
  // Back to the first object.
  int Reset();
  // The next object; kWmiNoMore at the end (then `object` is left empty).
  int Next(std::optional<WmiObject>& object);

 private:
  std::shared_ptr<const std::u16string> query_;
  std::vector<WmiRecord> objects_;
  std::size_t position_ = 0;
};

class WmiServices {
 public:
  explicit WmiServices(WmiProvider& provider) : provider_(provider) {}
  // Runs `wql` (query language "WQL"); on success `results` holds the enumerator.
  int ExecQuery(std::u16string_view wql, std::unique_ptr<WmiEnumerator>& results);

 private:
  WmiProvider& provider_;
};

class WmiLocator {
 public:
  explicit WmiLocator(WmiProvider& provider) : provider_(provider) {}
  // Connects to `ns`; only root\cimv2 (without regard to case) exists.
  int ConnectServer(std::u16string_view ns, std::unique_ptr<WmiServices>& services);

 private:
  WmiProvider& provider_;
};

// Creates the locator over `provider`, which must outlive it.
int CreateWmiLocator(WmiProvider& provider, std::unique_ptr<WmiLocator>& locator);

}  // namespace platform
