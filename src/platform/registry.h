// The registry of the emulated machine: one file per hive under
// <machine>/registry: "HKLM.xml", written by root's programs, and for each key
// right under HKEY_USERS a folder "HKU/<user>/" holding "hive.xml", made by
// root and given to that user, so that each user's programs write their own
// hive and no other user can write there or hold its lock. Keys have typed
// values, subkeys in a stable order and a last-write time per key. A change
// takes the hive's lock (flock, so other processes of the machine wait too),
// reads the file and replaces it whole (temporary file, then rename); a read
// takes no lock. A process keeps the parsed tree of each hive file it read
// while that file stays the same (the same inode, size, times and owner), so
// a read of a value parses its hive only when the file changed since the
// process last read it. A lock that another user owns is waited on for a bounded
// time (kErrorLockViolation). A user's hive is read only from a folder and a
// file of root's or of its account's; a name that is no account (".DEFAULT")
// only from root's, in a folder no other user can write. What another user
// left in an older, open HKU counts as missing, and root moves it aside.
//
// Calls answer with the platform's error numbers, which the suite logs in its
// "Code:%d" lines. Key paths and value names are 8-bit (UTF-8), "\"-separated
// and compared without regard to case. HKEY_CURRENT_USER is the subtree of
// HKEY_USERS named after the user running the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

enum class Hive { kLocalMachine, kUsers, kCurrentUser };

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// Error numbers of the registry beyond the common ones of errors.h.
inline constexpr long kErrorBadDatabase = 1009;   // the hive file cannot be read or parsed
inline constexpr long kErrorRegistryIo = 1016;    // the hive file cannot be written
inline constexpr long kErrorKeyDeleted = 1018;    // the open key was deleted meanwhile
inline constexpr long kErrorLockViolation = 33;   // another user's program held the hive's lock too long
inline constexpr long kErrorChildMustBeVolatile = 1021;
inline constexpr long kErrorUnsupportedType = 1630;  // a typed read of a value of another type

// No limit on the size of a raw read.
inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------
// Records

enum class RegAccess { kRead, kWrite, kAll };

// An open key: the hive and the path it names. Copyable; closing is dropping it.
class RegKey {
 public:
  RegKey() = default;
  bool IsOpen() const { return open_; }
  Hive hive() const { return hive_; }             // kLocalMachine or kUsers (HKCU is mapped)
  const std::string& path() const { return path_; }  // canonical, "" for the hive's root
  RegAccess access() const { return access_; }
  void Close() { open_ = false; }

 private:
  friend struct RegKeyAccess;
  bool open_ = false;
  Hive hive_ = Hive::kLocalMachine;
  std::string path_;
  RegAccess access_ = RegAccess::kRead;
};

struct RegKeyInfo {
  std::uint32_t subKeys = 0;
  std::uint32_t values = 0;
  std::int64_t lastWrite = 0;  // UTC file time (100 ns since 1601)
};

// ---------------------------------------------------------------------------
// Keys

// Opens an existing key; kErrorFileNotFound when it (or a parent) is missing.
long RegOpenKey(Hive hive, std::string_view path, RegAccess access, RegKey& key);
// Opens a key, creating it and its missing parents. A volatile key does not
// survive a restart of the machine (RegDropVolatileKeys); a lasting key
// cannot be created under a volatile one. `created` tells whether it was new.
long RegCreateKey(Hive hive, std::string_view path, RegAccess access, RegKey& key, bool isVolatile = false,
                  bool* created = nullptr);
// Deletes `subKey` under `key` with its values; kErrorAccessDenied when it has subkeys.
long RegDeleteKey(const RegKey& key, std::string_view subKey);

// The name of subkey `index` (case-insensitive alphabetical order, as the
// platform enumerates) and its last-write time; kErrorNoMoreItems past the end.
long RegEnumKey(const RegKey& key, std::uint32_t index, std::string& name, std::int64_t* lastWrite = nullptr);
long RegQueryInfoKey(const RegKey& key, RegKeyInfo& info);

// ---------------------------------------------------------------------------
// Values. A read that fails leaves its outputs unchanged.

// Type and raw bytes; kErrorMoreData when the data is longer than `maxBytes`.
long RegQueryValue(const RegKey& key, std::string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data,
                   std::size_t maxBytes = kNoSizeLimit);
// A text value (REG_SZ or REG_EXPAND_SZ) as the wide call reads it into a
// buffer of `capacityBytes`: kErrorMoreData unless the UTF-16 text and its
// terminator fit. The text ends at the first NUL.
long RegQueryString(const RegKey& key, std::string_view name, std::u16string& text, std::size_t capacityBytes);
// The 8-bit call: the text converted to 8-bit (UTF-8) must fit with its terminator.
long RegQueryStringA(const RegKey& key, std::string_view name, std::string& text, std::size_t capacityBytes);
// A REG_DWORD value; kErrorUnsupportedType for a value of another type.
long RegQueryDword(const RegKey& key, std::string_view name, std::uint32_t& value);

long RegSetValue(const RegKey& key, std::string_view name, std::uint32_t type, std::span<const std::uint8_t> data);
// REG_SZ, stored as UTF-16 with its terminator.
long RegSetString(const RegKey& key, std::string_view name, std::u16string_view text);
// The 8-bit call: the text is stored in its wide form, as the platform's 8-bit call does.
long RegSetStringA(const RegKey& key, std::string_view name, std::string_view text);
long RegSetDword(const RegKey& key, std::string_view name, std::uint32_t value);
long RegSetBinary(const RegKey& key, std::string_view name, std::span<const std::uint8_t> data);
long RegDeleteValue(const RegKey& key, std::string_view name);

// A key to create with its text values (RegSeedKeyTree).
struct RegSeedKey {
  std::string name;
  std::vector<std::pair<std::string, std::u16string>> strings;  // REG_SZ name and text
};
// Creates the key `path` with the subkeys `subkeys` and their text values in
// one change of the hive (a seed of many keys costs one file write). When
// `path` exists already nothing changes and `created` is false.
long RegSeedKeyTree(Hive hive, std::string_view path, const std::vector<RegSeedKey>& subkeys, bool& created);

// ---------------------------------------------------------------------------
// The machine

// Removes every volatile key of every hive: what a restart of the emulated
// machine does to the registry.
void RegDropVolatileKeys();

// Makes the folder of the hive of the account `uid` and gives it to that
// account, so that its programs can keep their own hive where no other user
// can write. Called by root before it starts a program as that user; false
// when it cannot be made (a program of any other user: when it is missing).
bool RegPrepareUserHive(std::uint32_t uid);

// The hive path under which HKEY_CURRENT_USER lives: the name of the user
// running the process (HKEY_USERS\<name>).
std::string CurrentUserHiveKey();

// How many times this process has parsed a hive file (tests, benchmarks).
std::uint64_t RegHiveFilesParsed();

// ---------------------------------------------------------------------------
// Fault switches (tests). Each makes the named step fail with `error` the next
// `times` calls (kAlways: until cleared). Zero cost when none is set.
struct RegistryFaults {
  static constexpr int kAlways = -1;
  // Opening (or creating) the key `path` of `hive` fails.
  void FailOpen(Hive hive, std::string_view path, int times = kAlways, long error = kErrorAccessDenied);
  // Reading the value `name` of any key fails.
  void FailRead(std::string_view name, int times = 1, long error = kErrorAccessDenied);
  // Setting or deleting the value `name` of any key fails.
  void FailWrite(std::string_view name, int times = 1, long error = kErrorAccessDenied);
  void Clear();

  // The error to fail with now (kErrorSuccess: go on); each use counts one.
  long TakeOpen(Hive hive, std::string_view canonicalPath);
  long TakeRead(std::string_view name);
  long TakeWrite(std::string_view name);

 private:
  struct Rule {
    int kind;  // 0 open, 1 read, 2 write
    Hive hive;
    std::string name;
    int times;
    long error;
  };
  long Take(int kind, Hive hive, std::string_view name);
  std::mutex mutex_;
  std::vector<Rule> rules_;
  std::atomic<bool> any_{false};
};
RegistryFaults& RegistryFaultSwitches();

}  // namespace platform
