/*
 * Wraps the steps of a management query so that each result code other than kWmiOk becomes an
 * empty optional, a null pointer or false. Control runs in a fixed order: connect, execute, reset,
 * take an object, read a property, each step working on what the one before it produced. The
 * failure line is written inside the step, so callers need only stop or go on.
 */
#include "common/wmi_query.h"

#include "common/log.h"
#include "common/machine_sources.h"

namespace zlv {

void LogWmiStep(const char* number, int code) {
  if (number != nullptr) LogError("ErrorNo:%s\tCode:%d", number, code);
}

std::optional<WmiConnection> WmiConnection::Open(const char* locatorNumber, const char* connectNumber) {
  // Handed out only after both steps report kWmiOk; services() dereferences `services_` without a
  // test and relies on that. On an early return the half-made connection is released with this
  // local.
  WmiConnection connection;
  if (const int code = platform::CreateWmiLocator(WmiFacts(), connection.locator_); code != platform::kWmiOk) {
    LogWmiStep(locatorNumber, code);
    return std::nullopt;
  }
  if (const int code = connection.locator_->ConnectServer(platform::kWmiNamespace, connection.services_);
      code != platform::kWmiOk) {
    LogWmiStep(connectNumber, code);
    return std::nullopt;
  }
  return connection;
}

std::unique_ptr<platform::WmiEnumerator> ExecWmiQuery(platform::WmiServices& services, std::u16string_view wql,
                                                      const char* execNumber) {
  std::unique_ptr<platform::WmiEnumerator> results;
  if (const int code = services.ExecQuery(wql, results); code != platform::kWmiOk) {
    LogWmiStep(execNumber, code);
    return nullptr;
  }
  return results;
}

bool ResetWmiQuery(platform::WmiEnumerator& results, const char* resetNumber) {
  if (const int code = results.Reset(); code != platform::kWmiOk) {
    LogWmiStep(resetNumber, code);
    return false;
  }
  return true;
}

std::optional<platform::WmiObject> NextWmiObject(platform::WmiEnumerator& results, const char* nextNumber) {
  std::optional<platform::WmiObject> object;
  if (const int code = results.Next(object); code != platform::kWmiOk) {
    LogWmiStep(nextNumber, code);
    return std::nullopt;
  }
  return object;
}

std::optional<platform::WmiObject> FirstWmiObject(platform::WmiServices& services, std::u16string_view wql,
                                                  const WmiQueryLines& lines, bool resetEnds) {
  const auto results = ExecWmiQuery(services, wql, lines.execQuery);
  if (!results) return std::nullopt;
  // The reset stands first in the condition so that it runs, and logs its failure, whatever
  // `resetEnds` says. With `resetEnds` false a failed reset writes its line and Next is still
  // tried. `lines.get` is not used here, since reading a property is left to the caller.
  if (!ResetWmiQuery(*results, lines.reset) && resetEnds) return std::nullopt;
  return NextWmiObject(*results, lines.next);
}

bool ReadWmiText(const platform::WmiObject& object, std::u16string_view property, std::u16string& text,
                 const char* getNumber) {
  platform::WmiValue value;
  if (const int code = object.Get(property, value); code != platform::kWmiOk) {
    LogWmiStep(getNumber, code);
    return false;
  }
  // Any value that WmiValueText has no text for ends up as empty text and still counts as read;
  // only a failed Get returns false, and then `text` keeps what it held.
  text = platform::WmiValueText(value).value_or(std::u16string());
  return true;
}

bool ReadWmiBoolean(const platform::WmiObject& object, std::u16string_view property, bool& value) {
  platform::WmiValue read;
  // The kind is looked at only after Get succeeds. A value of another kind is refused, not
  // converted, and `value` stays as it was.
  if (object.Get(property, read) != platform::kWmiOk || read.kind != platform::WmiValue::Kind::kBoolean) return false;
  value = read.boolean;
  return true;
}

void GettingWMIObjectDetails(std::u16string_view query, std::u16string_view property,
                             platform::WideField<256>& buffer) {
  TraceScope trace("GettingWMIObjectDetails");
  Guarded(nullptr, [&] {
    auto connection = WmiConnection::Open("117", "118");
    if (!connection) return;
    const auto results = ExecWmiQuery(connection->services(), query, "119");
    // A failed reset ends the routine here, unlike the default of FirstWmiObject.
    if (!results || !ResetWmiQuery(*results, "120")) return;
    std::optional<platform::WmiObject> object;
    if (const int code = results->Next(object); code != platform::kWmiOk) {
      // This step's line also names the property that was wanted.
      LogError("ErrorNo:0121\tCode:%d  %s", code, platform::Utf16ToUtf8(property).c_str());
      return;
    }
    std::u16string text;
    if (!ReadWmiText(*object, property, text, "122")) return;
    // The only write to `buffer`, placed after the last step that can return early, so a failed
    // query cannot leave it half changed.
    buffer = text;
  });
}

}  // namespace zlv
