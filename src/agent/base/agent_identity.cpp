/*
 * Keeps the product texts, the pause, the lifetime totals and the id fields in one in-memory
 * record and moves them to and from the registry and an XML file. SetAgentIdFields has to run
 * before LoadAgentState, which reads the key, derives a missing id by SHA-1 and then loads the
 * totals; with no fields set, a missing id stays empty. The accessors copy under one mutex, while
 * registry and file work runs outside it. The proxy password takes a separate path: it passes
 * sealed between the caller and the registry and is not kept in the record.
 */
#include "agent/base/agent_identity.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "agent/base/agent_events.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/xmlutils.h"
#include "platform/registry.h"

namespace zlv {
namespace {

// The held state; one mutex for all of it, taken only to copy a record in or out.
struct IdentityState {
  // Not recursive: code that holds it must not call CurrentPause, SetPersistedTotals or another
  // accessor, since each locks it again.
  std::mutex mutex;
  ProductKeyValues values;
  PauseState pause;
  PersistedTotals totals;
  AgentIdFields fields;
};

IdentityState& State() {
  // Built on first use, which C++ makes thread-safe, so no start-up step has to create it.
  static IdentityState state;
  return state;
}

// Reads an 8-bit text value of the width of `field`, tried twice; a value
// that cannot be read leaves the field empty.
template <std::size_t N>
void ReadText(const platform::RegKey& key, std::string_view name, platform::NarrowField<N>& field) {
  std::string text;
  // The second read runs only when the first fails. The field is assigned on success alone, so a
  // failure means "empty" only because LoadAgentState passes in freshly made fields.
  if (platform::RegQueryStringA(key, name, text, N) == platform::kErrorSuccess ||
      platform::RegQueryStringA(key, name, text, N) == platform::kErrorSuccess)
    field = text;
}

// ---------------------------------------------------------------------------
// The store of the persisted totals

void ReadDay(const pugi::xml_node node, DayDate& day) {
  day.day = platform::ParseInt32(std::string_view(node.attribute("day").value()));
  day.month = platform::ParseInt32(std::string_view(node.attribute("month").value()));
  day.year = platform::ParseInt32(std::string_view(node.attribute("year").value()));
}

void WriteDay(pugi::xml_node parent, const char* name, const DayDate& day) {
  pugi::xml_node node = parent.append_child(name);
  node.append_attribute("day").set_value(day.day);
  node.append_attribute("month").set_value(day.month);
  node.append_attribute("year").set_value(day.year);
}

// A missing or unreadable store gives zeros, as on a first start.
PersistedTotals LoadTotals() {
  PersistedTotals totals;
  pugi::xml_document doc;
  if (!doc.load_file(InstallFile(kPersistedTotalsFile).c_str())) return totals;
  // pugixml returns a null node for a missing element, and its attributes and text read as "", so
  // the reads below need no checks of their own.
  const pugi::xml_node root = doc.child("PersistedTotals");
  ReadDay(root.child("CurrentDay"), totals.CurrentDay);
  ReadDay(root.child("LastClosedDay"), totals.LastClosedDay);
  totals.LifetimeSaved = static_cast<float>(platform::ParseDouble(std::string_view(root.child_value("LifetimeSaved"))));
  totals.LifetimeConsumed =
      static_cast<float>(platform::ParseDouble(std::string_view(root.child_value("LifetimeConsumed"))));
  return totals;
}

std::u16string CredentialText(std::span<const std::uint8_t> bytes) {
  // Two bytes make one UTF-16 unit, low byte first: AC 20 becomes 0x20AC. An odd last byte is
  // dropped by the division.
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text;
}

std::vector<std::uint8_t> CredentialBytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    // Low byte first whatever the machine's byte order, the layout CredentialText reads back:
    // 0x20AC is stored as AC 20.
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}


}  // namespace

// ---------------------------------------------------------------------------
// Pure functions

std::string AgentIdInput(const AgentIdFields& fields) {
  // Works on a copy so that the caller's fields stay as given. Both MAC spellings must give one
  // text, or the same machine would get two ids: "P1", "D2" and "00:1A" give "P1|D2|00-1A", just
  // as "00-1A" does.
  std::string mac = fields.macAddress;
  for (char& c : mac)
    if (c == ':') c = '-';
  return fields.processorId + "|" + fields.diskSerial + "|" + mac;
}

std::string MakeAgentId(const AgentIdFields& fields) {
  if (fields.processorId.empty() && fields.diskSerial.empty() && fields.macAddress.empty()) return {};
  const std::string input = AgentIdInput(fields);
  std::array<std::uint8_t, platform::kSha1Size> digest{};
  // An empty result also stands for a failed hash, and LoadAgentState then stores nothing, so a
  // later load tries again.
  if (!Hashthedata(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), digest)) return {};
  return platform::HexLower(digest);
}

std::string FormatPauseValue(const platform::LocalTime& end, std::u16string_view hours) {
  // The date and time are separated by two blanks; the single blank in ParsePauseValue's scan
  // matches both. Changing the order or the separators here means changing that scan too.
  return platform::FormatC("%04d/%02d/%02d  %02d:%02d:%02d %s", end.year, end.month, end.day, end.hour, end.minute,
                           end.second, platform::Utf16ToUtf8(hours).c_str());
}

int ParsePauseValue(std::string_view text, PauseState& pause) {
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // Filled with the present values, so that a field the scan does not reach is written back
  // unchanged below.
  int fields[6] = {pause.PauseEnd.year,   pause.PauseEnd.month,  pause.PauseEnd.day,
                   pause.PauseEnd.hour,   pause.PauseEnd.minute, pause.PauseEnd.second};
  int consumed = 0;
  // %n stores the offset behind the seconds and is not counted in the result. "2024/03/05
  // 14:07:09 2" gives matched 6 and consumed 20; the word found from there is "2", and the method
  // returns 7. "2024/03" gives 2 and replaces just the year and the month.
  int matched = std::sscanf(copy.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%n", &fields[0], &fields[1], &fields[2],
                            &fields[3], &fields[4], &fields[5], &consumed);
  // An empty text makes sscanf return EOF, a negative number; callers get 0 fields instead.
  if (matched < 0) matched = 0;
  auto store = [](int value) { return static_cast<std::uint16_t>(value); };
  pause.PauseEnd.year = store(fields[0]);
  pause.PauseEnd.month = store(fields[1]);
  pause.PauseEnd.day = store(fields[2]);
  pause.PauseEnd.hour = store(fields[3]);
  pause.PauseEnd.minute = store(fields[4]);
  pause.PauseEnd.second = store(fields[5]);
  // The stored text carries neither of these two, so they are zeroed even when nothing matched.
  pause.PauseEnd.dayOfWeek = 0;
  pause.PauseEnd.milliseconds = 0;
  if (matched < 6) return matched;
  // The hours: the next word after any blanks.
  std::size_t at = static_cast<std::size_t>(consumed);
  while (at < copy.size() && std::isspace(static_cast<unsigned char>(copy[at]))) ++at;
  std::size_t end = at;
  while (end < copy.size() && !std::isspace(static_cast<unsigned char>(copy[end]))) ++end;
  // No word after the time: PauseHours keeps what it held and the result stays 6.
  if (end == at) return matched;
  pause.PauseHours = platform::Utf8ToUtf16(std::string_view(copy).substr(at, end - at));
  return matched + 1;
}

// ---------------------------------------------------------------------------
// The held state

ProductKeyValues ProductKeys() {
  std::lock_guard lock(State().mutex);
  // The returned copy is made before the lock is released, so a caller gets texts that belong to
  // one load.
  return State().values;
}

PersistedTotals CurrentPersistedTotals() {
  std::lock_guard lock(State().mutex);
  return State().totals;
}

void SetPersistedTotals(const PersistedTotals& totals) {
  std::lock_guard lock(State().mutex);
  State().totals = totals;
}

PauseState CurrentPause() {
  std::lock_guard lock(State().mutex);
  return State().pause;
}

void SetPause(const PauseState& pause) {
  std::lock_guard lock(State().mutex);
  State().pause = pause;
}

void SetAgentIdFields(const AgentIdFields& fields) {
  std::lock_guard lock(State().mutex);
  State().fields = fields;
}

void ResetAgentIdentity() {
  std::lock_guard lock(State().mutex);
  State().values = {};
  State().pause = {};
  State().totals = {};
  State().fields = {};
}

// ---------------------------------------------------------------------------
// Load and save

void LoadAgentState() {
  Guarded("R01\tCode:%s", [] {
    // The texts are built aside and replaced whole, so threads that read the
    // agent id meanwhile never see it empty; a failed load leaves them empty.
    ProductKeyValues values;
    const auto processId = static_cast<std::uint32_t>(::getpid());
    AgentIdFields fields;
    {
      // Held just for the copy; the registry calls that follow would otherwise block every reader
      // of the record.
      std::lock_guard lock(State().mutex);
      fields = State().fields;
    }

    platform::RegKey key;
    const long opened = platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
    if (opened != platform::kErrorSuccess) {
      LogError("ErrorN0:R05\tCode:%d", static_cast<int>(opened));
      // Replaces the texts with empty ones but leaves the pause alone. The lock ends with this
      // branch, before SetPersistedTotals takes the same mutex further down.
      std::lock_guard lock(State().mutex);
      State().values = values;
    } else {
      platform::NarrowField<50> var15;
      ReadText(key, "InstallDate", values.InstallDate);
      ReadText(key, "ZelvaneAgentID", values.ZelvaneAgentID);
      ReadText(key, "ProductVersion", values.ProductVersion);
      ReadText(key, "Orderno", values.Orderno);
      ReadText(key, "CustomerID", values.CustomerID);
      ReadText(key, "ProductEdition", values.ProductEdition);
      ReadText(key, "ProductName", values.ProductName);
      ReadText(key, "var15", var15);
      ReadText(key, "EmailID", values.EmailID);

      // An id already in the registry wins, so a later change of disk or network adapter does not
      // give the machine a new one.
      if (values.ZelvaneAgentID.empty()) {
        const std::string id = MakeAgentId(fields);
        if (!id.empty()) {
          values.ZelvaneAgentID = id;
          // The result is not checked: the id serves this run from memory either way, and the same
          // fields give the same id at the next load.
          platform::RegSetStringA(key, "ZelvaneAgentID", id);
        }
      }
      if (platform::RegSetDword(key, "ZLVID", processId) != platform::kErrorSuccess)
        platform::RegSetDword(key, "ZLVID", processId);

      // Starts from the held pause, since ParsePauseValue replaces only the fields it matches. It
      // has to come before the lock below, because CurrentPause takes that mutex itself.
      PauseState pause = CurrentPause();
      if (var15.empty()) {
        // With no stored pause the end is set to the present time; PauseHours stays as it was.
        pause.PauseEnd = AgentClock().Now();
      } else {
        ParsePauseValue(var15.view(), pause);
      }
      // Texts and pause are replaced under one lock, so they change together for other threads.
      std::lock_guard lock(State().mutex);
      State().values = values;
      State().pause = pause;
    }

    // Whatever happened with the key, the totals come from their own store.
    const PersistedTotals totals = LoadTotals();
    SetPersistedTotals(totals);
  });
}

void SavePersistedTotals() {
  // Works on a snapshot, so the state mutex is free while the document is built and written.
  const PersistedTotals totals = CurrentPersistedTotals();
  pugi::xml_document doc;
  AddDeclaration(doc);
  pugi::xml_node root = doc.append_child("PersistedTotals");
  WriteDay(root, "CurrentDay", totals.CurrentDay);
  WriteDay(root, "LastClosedDay", totals.LastClosedDay);
  // Nine significant digits give a float back exactly.
  root.append_child("LifetimeSaved").text().set(platform::FormatC("%.9g", totals.LifetimeSaved).c_str());
  root.append_child("LifetimeConsumed").text().set(platform::FormatC("%.9g", totals.LifetimeConsumed).c_str());
  const std::filesystem::path file = InstallFile(kPersistedTotalsFile);
  static std::mutex fileMutex;  // saves come from several threads; the last one wins whole
  std::lock_guard lock(fileMutex);
  if (!SaveXml(doc, file)) DebugPrint("SavePersistedTotals: cannot write %s\n", file.c_str());
}

// ---------------------------------------------------------------------------
// Hash and password protection

bool Hashthedata(std::span<const std::uint8_t> data, std::array<std::uint8_t, platform::kSha1Size>& digest) {
  // The digest is assigned as the last step, after a successful hash, so a caller's buffer is
  // never left half written.
  return Guarded("#EN118\tCode:%s", false, [&] {
    const std::optional<platform::Sha1Digest> hash = platform::Sha1(data);
    if (!hash) return false;
    digest = *hash;
    return true;
  });
}

void EncryptCredString(std::u16string_view Password, std::u16string_view SavePassword) {
  const bool keep = platform::EqualsNoCase(SavePassword, u"YES");
  // Leaves before the key is opened: an empty password with "YES" must not wipe the one already
  // stored.
  if (keep && Password.empty()) return;
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) !=
      platform::kErrorSuccess)
    return;
  if (!keep) {
    // The value is emptied rather than deleted; RestoreCredString takes an empty value as nothing
    // to restore.
    platform::RegSetBinary(key, "var12", {});
    return;
  }
  const std::optional<std::vector<std::uint8_t>> sealed = platform::ProtectSecret(CredentialBytes(Password));
  // If sealing fails, nothing is written and the previous value stays.
  if (sealed) platform::RegSetBinary(key, "var12", *sealed);
}

bool DecryptCredString(platform::WideField<512>& Password, std::span<const std::uint8_t> cipher) {
  const std::optional<std::vector<std::uint8_t>> plain = platform::UnprotectSecret(cipher);
  // Checked before the assignment, so a value that cannot be unsealed leaves the caller's password
  // as it was.
  if (!plain) return false;
  Password = CredentialText(*plain);
  return true;
}

bool RestoreCredString(platform::WideField<512>& Password) {
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key) !=
      platform::kErrorSuccess)
    return false;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> cipher;
  // The second read runs only after the first fails, and both must fail to give up. The size limit
  // matches the longest password, 511 units or 1022 bytes, plus the sealing overhead.
  if (platform::RegQueryValue(key, "var12", type, cipher, kMaxStoredCredentialBytes) != platform::kErrorSuccess &&
      platform::RegQueryValue(key, "var12", type, cipher, kMaxStoredCredentialBytes) != platform::kErrorSuccess)
    return false;
  // The empty test comes first, so a value cleared by EncryptCredString is not passed on for
  // unsealing.
  return !cipher.empty() && DecryptCredString(Password, cipher);
}

}  // namespace zlv
