// The management-query steps every routine of the suite runs: connect to
// root\cimv2, run a query, reset its enumerator, take objects, read
// properties, each failure written as the routine's own numbered line
// ("ErrorNo:<number>\tCode:%d" with the step's result code). And the one
// routine that programs share: one property of a query's first object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/wmi.h"

namespace zlv {

// The number texts of one query's failure lines; nullptr: that step writes
// no line.
struct WmiQueryLines {
  const char* execQuery = nullptr;
  const char* reset = nullptr;
  const char* next = nullptr;
  const char* get = nullptr;
};

// "ErrorNo:<number>\tCode:<code>" as an error line; nothing for a null number.
void LogWmiStep(const char* number, int code);

// A connection to root\cimv2 through the process's provider (WmiFacts()).
class WmiConnection {
 public:
  // nullopt when the locator or the connection fails, after the routine's
  // line for that step.
  static std::optional<WmiConnection> Open(const char* locatorNumber, const char* connectNumber);
  platform::WmiServices& services() { return *services_; }

 private:
  std::unique_ptr<platform::WmiLocator> locator_;
  std::unique_ptr<platform::WmiServices> services_;
};

// Runs `wql`; null when it fails (logged with `execNumber`).
std::unique_ptr<platform::WmiEnumerator> ExecWmiQuery(platform::WmiServices& services, std::u16string_view wql,
                                                      const char* execNumber);
// Resets the enumerator; false when that fails (logged with `resetNumber`).
bool ResetWmiQuery(platform::WmiEnumerator& results, const char* resetNumber);
// The next object; nullopt at the end or on failure. Either is logged with
// `nextNumber` (a routine that walks all objects passes none).
std::optional<platform::WmiObject> NextWmiObject(platform::WmiEnumerator& results, const char* nextNumber);

// Runs, resets and takes the first object: the single-object queries. A
// failed reset is logged and, unless `resetEnds`, the query goes on.
std::optional<platform::WmiObject> FirstWmiObject(platform::WmiServices& services, std::u16string_view wql,
                                                  const WmiQueryLines& lines, bool resetEnds = false);

// A property as text. A Null property (a serial number the machine does not
// give, a name nobody has) counts as empty text. False when the property
// cannot be read (logged with `getNumber`).
bool ReadWmiText(const platform::WmiObject& object, std::u16string_view property, std::u16string& text,
                 const char* getNumber);
// Reads a text property into a field, cut to its width; the field is left as
// it was when the property cannot be read.
template <std::size_t N>
bool ReadWmiField(const platform::WmiObject& object, std::u16string_view property, platform::WideField<N>& field,
                  const char* getNumber) {
  std::u16string text;
  if (!ReadWmiText(object, property, text, getNumber)) return false;
  field = text;
  return true;
}
// A boolean property as its boolean; false (no line) when it cannot be read
// or holds no boolean.
bool ReadWmiBoolean(const platform::WmiObject& object, std::u16string_view property, bool& value);

// Runs `query` and copies `property` of its first object into `buffer`. On
// any failure (each logged: 117 locator, 118 connect, 119 query, 120 reset,
// 0121 no object with the property's name, 122 property) the buffer is left
// as it was. A Null property gives an empty buffer.
void GettingWMIObjectDetails(std::u16string_view query, std::u16string_view property,
                             platform::WideField<256>& buffer);

}  // namespace zlv
