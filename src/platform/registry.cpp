#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/file_identity.h"
#include "platform/file_replace.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/session.h"
#include "platform/text.h"

namespace platform {

// Sets the private fields of a key handle.
struct RegKeyAccess {
  static RegKey Make(Hive hive, std::string path, RegAccess access) {
    RegKey key;
    key.open_ = true;
    key.hive_ = hive;
    key.path_ = std::move(path);
    key.access_ = access;
    return key;
  }
};

namespace {

// 1970-01-01 in file time units (100 ns since 1601-01-01).
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

struct RegValue {
  std::string name;
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

struct RegNode {
  std::string name;
  std::int64_t lastWrite = 0;
  bool isVolatile = false;
  std::vector<RegValue> values;   // in the order they were first set
  std::vector<RegNode> subkeys;   // kept in case-insensitive alphabetical order
};

// A hive's tree as read from its file: shared by the readers of that file,
// never changed (a change works on a copy).
using HiveTree = std::shared_ptr<const RegNode>;

// The tree of a hive that has no file.
const HiveTree& EmptyTree() {
  static const HiveTree* const empty = new HiveTree(std::make_shared<const RegNode>());  // never destroyed
  return *empty;
}

std::int64_t NowFileTimeUtc() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochInFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back('\\');
    joined += part;
  }
  return joined;
}

bool LessNoCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return AsciiLower(x) < AsciiLower(y); });
}

// HKEY_CURRENT_USER becomes its subtree of HKEY_USERS.
void MapHive(Hive& hive, std::vector<std::string>& parts) {
  if (hive != Hive::kCurrentUser) return;
  hive = Hive::kUsers;
  parts.insert(parts.begin(), CurrentUserHiveKey());
}

// `Node` is RegNode, or const RegNode for a tree as read.
template <class Node>
Node* FindChild(Node& node, std::string_view name) {
  for (auto& child : node.subkeys)
    if (EqualsNoCase(child.name, name)) return &child;
  return nullptr;
}

// The node of `parts` from `first` on, under `root`.
template <class Node>
Node* FindNode(Node& root, const std::vector<std::string>& parts, std::size_t first = 0) {
  Node* node = &root;
  for (std::size_t i = first; i < parts.size(); ++i) {
    node = FindChild(*node, parts[i]);
    if (node == nullptr) return nullptr;
  }
  return node;
}

template <class Node>
auto FindValue(Node& node, std::string_view name) -> decltype(&node.values.front()) {
  for (auto& value : node.values)
    if (EqualsNoCase(value.name, name)) return &value;
  return nullptr;
}

RegNode& InsertChild(RegNode& parent, std::string_view name) {
  auto at = std::find_if(parent.subkeys.begin(), parent.subkeys.end(),
                         [&](const RegNode& n) { return LessNoCase(name, n.name); });
  RegNode node;
  node.name = std::string(name);
  return *parent.subkeys.insert(at, std::move(node));
}

// ---------------------------------------------------------------------------
// The hive file: XML, one element per key, values as text, a number or hex.

bool FromHex(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::u16string BytesToUtf16(std::span<const std::uint8_t> data) {
  std::u16string text(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return text;
}

std::vector<std::uint8_t> Utf16ToBytes(std::u16string_view text, bool terminator) {
  std::vector<std::uint8_t> data;
  data.reserve((text.size() + 1) * 2);
  for (const char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminator) data.insert(data.end(), {0, 0});
  return data;
}

// A text value that reads back exactly is stored readable; anything else in hex.
bool StoreAsText(const RegValue& value, std::string& utf8) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return false;
  if (value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  const std::u16string text = BytesToUtf16(value.data);
  if (text.back() != u'\0') return false;
  const std::u16string_view body(text.data(), text.size() - 1);
  for (const char16_t c : body)
    if (c < 0x20) return false;
  utf8 = Utf16ToUtf8(body);
  return Utf8ToUtf16(utf8) == body;
}

void WriteNode(pugi::xml_node element, const RegNode& node) {
  element.append_attribute("written").set_value(std::to_string(node.lastWrite).c_str());
  if (node.isVolatile) element.append_attribute("volatile").set_value("1");
  for (const auto& value : node.values) {
    pugi::xml_node v = element.append_child("value");
    v.append_attribute("name").set_value(value.name.c_str());
    v.append_attribute("type").set_value(value.type);
    std::string text;
    if (StoreAsText(value, text)) {
      v.append_attribute("text").set_value(text.c_str());
    } else if (value.type == kRegDword && value.data.size() == 4) {
      const std::uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                              (static_cast<std::uint32_t>(value.data[3]) << 24);
      v.append_attribute("dword").set_value(n);
    } else {
      v.append_attribute("hex").set_value(HexLower(value.data).c_str());
    }
  }
  for (const auto& child : node.subkeys) {
    pugi::xml_node k = element.append_child("key");
    k.append_attribute("name").set_value(child.name.c_str());
    WriteNode(k, child);
  }
}

bool ReadNode(pugi::xml_node element, RegNode& node) {
  node.lastWrite = element.attribute("written").as_llong();
  node.isVolatile = element.attribute("volatile").as_bool();
  for (pugi::xml_node v : element.children("value")) {
    RegValue value;
    value.name = v.attribute("name").value();
    value.type = v.attribute("type").as_uint();
    if (const auto text = v.attribute("text")) {
      value.data = Utf16ToBytes(Utf8ToUtf16(text.value()), true);
    } else if (const auto dword = v.attribute("dword")) {
      const std::uint32_t n = dword.as_uint();
      value.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    } else if (!FromHex(v.attribute("hex").value(), value.data)) {
      return false;
    }
    node.values.push_back(std::move(value));
  }
  for (pugi::xml_node k : element.children("key")) {
    RegNode child;
    child.name = k.attribute("name").value();
    if (child.name.empty() || !ReadNode(k, child)) return false;
    node.subkeys.push_back(std::move(child));
  }
  std::stable_sort(node.subkeys.begin(), node.subkeys.end(),
                   [](const RegNode& a, const RegNode& b) { return LessNoCase(a.name, b.name); });
  return true;
}

// Where a hive's tree is stored. HKEY_LOCAL_MACHINE is registry/HKLM.xml,
// written by root's programs only. Each key right under HKEY_USERS (a user's
// hive, ".DEFAULT") has a folder of its own, registry/HKU/<stem>/, holding
// "hive.xml" and its lock. Root makes that folder and gives it to the user
// whose hive it holds (a name that is no account stays root's), so that the
// user's programs write their own hive and no other user can write in the
// folder or hold the lock. Older machine folders kept each hive in
// registry/HKU/<stem>.xml (or all of them in registry/HKU.xml); those are
// read until the hive's first change.
std::filesystem::path RegistryFolder() { return MachineFolder() / "registry"; }
std::filesystem::path UserHivesFolder() { return RegistryFolder() / "HKU"; }
constexpr std::string_view kHiveFile = "hive.xml";
constexpr std::string_view kHiveLockFile = "hive.lock";
// A user's hive folder: only that user and root may look in. A folder of a
// name that is no account (".DEFAULT") is root's and readable by all: every
// user's programs read the install path there.
constexpr mode_t kUserHiveMode = 0700;
// How many names "<name>.refused.<n>" are tried for an entry moved aside.
constexpr int kMovedAsideNames = 100;
constexpr mode_t kSharedHiveMode = 0755;
// The most of a hive file read into memory: the suite's keys take some tens
// of KB; a larger file is no hive of ours and reads as a broken database.
constexpr std::size_t kLongestHiveFile = 16 << 20;

// A user key's name as a file stem: letters, digits, "-" and "_" as they are,
// every other byte as "%XX" ("." too, so no name climbs out of the folder).
// Lower case, since the registry ignores case.
std::string UserHiveStem(std::string_view user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string stem;
  for (const char c : user) {
    const char lower = AsciiLower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '_') {
      stem.push_back(lower);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      stem += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return stem;
}

// The account whose hive `user` names; none for a name that is no account.
std::optional<uid_t> HiveAccount(std::string_view user) {
  if (const auto uid = UserIdOf(std::string(user))) return static_cast<uid_t>(*uid);
  return std::nullopt;
}

// The user key a file stem stands for (UserHiveStem undone).
std::string UserOfStem(std::string_view stem) {
  std::string user;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '%' && i + 2 < stem.size()) {
      std::vector<std::uint8_t> byte;
      if (FromHex(stem.substr(i + 1, 2), byte)) {
        user.push_back(static_cast<char>(byte[0]));
        i += 2;
        continue;
      }
    }
    user.push_back(stem[i]);
  }
  return user;
}

// Moves `entry` of the users' hives folder aside as "<name>.refused.<n>",
// where no hive is ever read from. False when no name was free or it failed.
bool MoveAside(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  for (int n = 0; n < kMovedAsideNames; ++n) {
    const std::filesystem::path aside = entry.parent_path() / (name + ".refused." + std::to_string(n));
    if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Whether `entry` of the users' hives folder (a hive's folder, or a single
// file of an older machine folder) may be what it names: root's, or its
// account's.
bool EntryOfItsOwner(const std::filesystem::path& entry, uid_t owner) {
  if (owner == 0) return true;
  std::string stem = entry.filename().string();
  if (stem.ends_with(".xml")) stem.resize(stem.size() - 4);
  const std::optional<uid_t> account = HiveAccount(UserOfStem(stem));
  return account && *account == owner;
}

// Makes the folder of all users' hives. Older machine folders made it
// writable by all (sticky, as /tmp): root closes it to others first and
// moves aside every entry in it that is neither root's nor its account's.
// What they left in it is never taken as root's (links are refused, their
// files are not read as another user's hive).
bool MakeUserHivesFolder() {
  if (!MakeOwnedFolder(RegistryFolder())) return false;
  if (::geteuid() == 0) {
    const int fd = ::open(UserHivesFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
          ::fchmod(fd, kSharedHiveMode) == 0) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(UserHivesFolder(), ec)) {
          if (entry.path().filename().string().find(".refused.") != std::string::npos) continue;
          struct stat of {};
          if (::lstat(entry.path().c_str(), &of) == 0 && !EntryOfItsOwner(entry.path(), of.st_uid))
            MoveAside(entry.path());
        }
      }
      ::close(fd);
    }
  }
  return MakeOwnedFolder(UserHivesFolder());
}

// ---------------------------------------------------------------------------
// The trees of the hive files this process read, kept while each file stays
// the one that was read, so that a read of a value costs a look at the file's
// name, not a parse of the whole hive.
//
// A tree is kept with what its file was when it was read: device, inode,
// size, modification and change times, owner. A read looks at the name
// without following a link (lstat) and takes the kept tree only when all of
// it is the same; anything else (a missing file, a link, another owner,
// another file) reads and parses the file as before, with every check of
// ReadRegularFile. Writers replace a hive file whole, so each change is a new
// inode; a file changed in place (by hand, by a test) has a new change time.
// A tree is kept only when its file's change time is older than the coarse
// clock at the start of the read (file_identity.h says why): a file changed
// just before it was read is read again until that holds.
class HiveFileCache {
 public:
  // The tree kept for `file` when the file at that name is still the one it
  // was read from, of root or `owner` (when given); null otherwise.
  HiveTree Find(const std::string& file, uid_t owner) {
    struct stat now {};
    const bool there = ::lstat(file.c_str(), &now) == 0;
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.file == file; });
    if (entry == entries_.end()) return nullptr;
    if (!there || !S_ISREG(now.st_mode) || !SameFileState(entry->read, now)) {
      entries_.erase(entry);  // that file is gone from the name
      return nullptr;
    }
    if (owner != kNoOwner && now.st_uid != 0 && now.st_uid != owner) return nullptr;
    entry->lastUse = ++uses_;
    return entry->tree;
  }

  // Keeps `tree`, read from `file` whose status was `read`, when the file's
  // last change is older than `start`, the coarse clock before it was opened.
  void Keep(const std::string& file, const struct stat& read, const timespec& start, HiveTree tree) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.file == file; });
    if (!ChangedBefore(read, start)) return;
    if (entries_.size() >= kKeptFiles) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; }));
    }
    entries_.push_back(Entry{file, read, std::move(tree), ++uses_});
  }

  void Drop(const std::string& file) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.file == file; });
  }

 private:
  // More files than a program reads (HKLM, a few users' hives): the least
  // used goes first.
  static constexpr std::size_t kKeptFiles = 8;

  struct Entry {
    std::string file;
    struct stat read;
    HiveTree tree;
    std::uint64_t lastUse;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
};

// Never destroyed: a thread may still read the registry while the process ends.
HiveFileCache& HiveFiles() {
  static HiveFileCache* const cache = new HiveFileCache;
  return *cache;
}

std::atomic<std::uint64_t> hiveFilesParsed{0};

// Reads a hive file: its tree, or the error for a file that is no regular
// file (of root or `owner`, when given) or does not parse. A missing file is
// `missing` (the caller decides what it stands for) and leaves `root` as it
// was.
long ReadHiveFile(const std::filesystem::path& file, HiveTree& root, bool& missing, uid_t owner = kNoOwner) {
  missing = false;
  const std::string name = file.string();
  const int callersErrno = errno;
  if (HiveTree kept = HiveFiles().Find(name, owner)) {
    root = std::move(kept);
    return kErrorSuccess;
  }
  errno = callersErrno;
  const timespec start = FileClockNow();
  struct stat read {};
  const std::optional<std::string> bytes = ReadRegularFile(file, kLongestHiveFile, owner, &read);
  if (!bytes) {
    missing = errno == ENOENT;
    return missing ? kErrorSuccess : kErrorBadDatabase;
  }
  ++hiveFilesParsed;
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes->data(), bytes->size())) return kErrorBadDatabase;
  const pugi::xml_node element = doc.child("hive");
  auto tree = std::make_shared<RegNode>();
  if (!element || !ReadNode(element, *tree)) return kErrorBadDatabase;
  HiveFiles().Keep(name, read, start, tree);
  root = std::move(tree);
  return kErrorSuccess;
}

// The error a failed lock or folder stands for.
long LockError(int error) {
  if (error == EWOULDBLOCK) return kErrorLockViolation;
  return error == EACCES || error == EPERM || error == EROFS ? kErrorAccessDenied : kErrorRegistryIo;
}

// One stored tree: HKLM.xml, or one user's hive file (the tree's root is the
// user's key). A change is made under the tree's lock, held for the object's
// life; a read takes no lock, since every change replaces the file whole.
class LockedHive {
 public:
  LockedHive(Hive hive, std::string user, bool exclusive)
      : hive_(hive), user_(std::move(user)), exclusive_(exclusive) {
    if (!exclusive) return;
    const bool made = hive_ == Hive::kUsers ? MakeUserHivesFolder() && MakeUserFolder()
                                            : MakeOwnedFolder(Folder());
    if (!made) {
      error_ = LockError(errno);
      return;
    }
    lock_.emplace(Folder() / (hive_ == Hive::kUsers ? std::string(kHiveLockFile) : "HKLM.lock"), Owner());
    if (!lock_->held()) error_ = LockError(lock_->error());
  }
  LockedHive(const LockedHive&) = delete;
  LockedHive& operator=(const LockedHive&) = delete;

  // Why a change cannot be made (the lock is not held); kErrorSuccess otherwise.
  long error() const { return error_; }

  std::filesystem::path File() const {
    return hive_ == Hive::kUsers ? Folder() / std::string(kHiveFile) : Folder() / "HKLM.xml";
  }

  // The stored tree; a missing file is an empty tree. A user's hive not yet
  // in a folder of its own is taken from the files of older machine folders.
  long Load(HiveTree& root) const {
    root = EmptyTree();
    bool missing = false;
    if (hive_ != Hive::kUsers) return ReadHiveFile(File(), root, missing);
    // A user's hive is read only from a folder and a file of root's or of
    // its account's (a name that is no account, as ".DEFAULT": root's only);
    // anything else another user left in an older, open HKU counts as missing.
    long error = kErrorSuccess;
    if (!FolderOfItsOwner()) {
      missing = true;
    } else {
      errno = 0;
      error = ReadHiveFile(File(), root, missing, TrustedOwner());
      if (error != kErrorSuccess && errno == EACCES) {
        root = EmptyTree();
        missing = true;
        error = kErrorSuccess;
      }
    }
    if (missing) return LoadLegacy(root);
    return error;
  }

  long Save(const RegNode& root) const {
    if (!exclusive_ || error_ != kErrorSuccess) return kErrorRegistryIo;
    pugi::xml_document doc;
    pugi::xml_node element = doc.append_child("hive");
    element.append_attribute("name").set_value(hive_ == Hive::kUsers ? user_.c_str() : "HKLM");
    WriteNode(element, root);
    std::ostringstream text;
    doc.save(text, "  ");
    const ReplaceResult saved = ReplaceFileWhole(File(), text.str(), 0644, Owner());
    if (!saved) return LockError(saved.error);
    HiveFiles().Drop(File().string());
    return kErrorSuccess;
  }

  bool Exists() const {
    struct stat info {};
    if (::lstat(File().c_str(), &info) == 0) return true;
    HiveTree legacy = EmptyTree();
    return hive_ == Hive::kUsers && LoadLegacy(legacy) == kErrorSuccess && !legacy->name.empty();
  }

  // A user's hive deleted whole, with its file of an older machine folder.
  long Remove() const {
    if (!exclusive_ || error_ != kErrorSuccess) return kErrorRegistryIo;
    for (const std::filesystem::path& file : {File(), LegacyFile()}) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return LockError(errno);
      HiveFiles().Drop(file.string());
    }
    return kErrorSuccess;
  }

 private:
  long LoadLegacy(HiveTree& node) const {
    // Any user could write the folder of these files: only a file of the
    // hive's own user, or of root, is taken.
    bool missing = false;
    HiveTree own;
    // A file that is not its account's or root's counts as missing, and
    // root moves it aside, so that it never stands in the way of a change.
    struct stat info {};
    const uid_t account = TrustedOwner();
    if (::lstat(LegacyFile().c_str(), &info) == 0 &&
        (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != account))) {
      if (::geteuid() == 0) MoveAside(LegacyFile());
      missing = true;
    } else if (const long error = ReadHiveFile(LegacyFile(), own, missing, account); !missing) {
      if (error != kErrorSuccess) return error;
      auto named = std::make_shared<RegNode>(*own);
      named->name = user_;
      node = std::move(named);
      return kErrorSuccess;
    }
    HiveTree all;
    if (const long error = ReadHiveFile(RegistryFolder() / "HKU.xml", all, missing); missing || error != kErrorSuccess)
      return error;
    if (const RegNode* mine = FindChild(*all, user_)) node = std::make_shared<const RegNode>(*mine);
    return kErrorSuccess;
  }

  std::filesystem::path Folder() const {
    return hive_ == Hive::kUsers ? UserHivesFolder() / UserHiveStem(user_) : RegistryFolder();
  }
  // Makes the user's hive folder. Root moves aside whatever stands at its
  // name and fails the check (older machine folders let any user place a
  // folder or a link there), then makes it anew.
  bool MakeUserFolder() const {
    if (MakeOwnedFolder(Folder(), FolderMode(), Owner())) return true;
    if (::geteuid() != 0 || (errno != EACCES && errno != ELOOP && errno != ENOTDIR)) return false;
    return MoveAside(Folder()) && MakeOwnedFolder(Folder(), FolderMode(), Owner());
  }
  std::filesystem::path LegacyFile() const { return UserHivesFolder() / (UserHiveStem(user_) + ".xml"); }
  // Whether the hive's folder is a real folder of root's or of its account's,
  // and, for a name that is no account, one of root's (or of this program's
  // own user) that no other user can write.
  // A missing folder passes (its hive is missing).
  bool FolderOfItsOwner() const {
    const int fd = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!read) return false;
    const std::optional<uid_t> account = HiveAccount(user_);
    if (account) return info.st_uid == 0 || info.st_uid == *account;
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  // Besides root, who may own the hive's file: its account; for a name that
  // is no account, the program itself (root's, or a program of a user that
  // keeps a registry of its own, as the tests and a run without root do).
  uid_t TrustedOwner() const { return HiveAccount(user_).value_or(::geteuid()); }
  // The user a user's hive belongs to, as root sees it: what root makes for
  // that hive is theirs. Every other program keeps what it makes.
  uid_t Owner() const {
    if (hive_ != Hive::kUsers || ::geteuid() != 0) return kNoOwner;
    return HiveAccount(user_).value_or(kNoOwner);
  }
  mode_t FolderMode() const { return HiveAccount(user_) ? kUserHiveMode : kSharedHiveMode; }

  Hive hive_;
  std::string user_;
  bool exclusive_;
  long error_ = kErrorSuccess;
  std::optional<FileLock> lock_;
};

// What a body returns when it succeeded without changing the tree.
constexpr long kUnchanged = -1;

// The names of the users' hives stored now (their keys' names as written).
std::vector<std::string> StoredUserHives() {
  std::vector<std::string> users;
  const auto add = [&users](const std::string& name) {
    const bool listed =
        std::any_of(users.begin(), users.end(), [&](const std::string& u) { return EqualsNoCase(u, name); });
    if (!name.empty() && !listed) users.push_back(name);
  };
  const auto nameOf = [](const std::filesystem::path& file) {
    const std::optional<std::string> bytes = ReadRegularFile(file, kLongestHiveFile);
    pugi::xml_document doc;
    if (!bytes || !doc.load_buffer(bytes->data(), bytes->size())) return std::string();
    return std::string(doc.child("hive").attribute("name").value());
  };
  std::error_code ec;
  // Folders first, then the single files of older machine folders.
  std::vector<std::filesystem::path> legacy;
  for (const auto& entry : std::filesystem::directory_iterator(UserHivesFolder(), ec)) {
    if (entry.path().filename().string().find(".refused.") != std::string::npos) continue;
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      add(nameOf(entry.path() / std::string(kHiveFile)));
    } else if (entry.path().extension() == ".xml") {
      legacy.push_back(entry.path());
    }
  }
  for (const auto& file : legacy) add(nameOf(file));
  // Hives still in the single file of the oldest machine folders.
  if (const std::optional<std::string> bytes = ReadRegularFile(RegistryFolder() / "HKU.xml", kLongestHiveFile)) {
    pugi::xml_document doc;
    if (doc.load_buffer(bytes->data(), bytes->size())) {
      for (pugi::xml_node key : doc.child("hive").children("key")) add(key.attribute("name").value());
    }
  }
  return users;
}

// HKEY_USERS' own root: every stored user's hive side by side.
RegNode AllUserHives() {
  RegNode root;
  for (const std::string& name : StoredUserHives()) {
    LockedHive locked(Hive::kUsers, name, false);
    HiveTree node;
    if (locked.Load(node) != kErrorSuccess) continue;
    RegNode copy = *node;
    copy.name = name;
    root.subkeys.push_back(std::move(copy));
  }
  std::stable_sort(root.subkeys.begin(), root.subkeys.end(),
                   [](const RegNode& a, const RegNode& b) { return LessNoCase(a.name, b.name); });
  return root;
}

// Runs `body(root)` over a copy of the tree that holds `user` (the first
// component of the key path; ignored for HKLM), under the hive's lock; when
// it returns success the tree is saved. HKEY_USERS' own root (an empty
// `user`) is all users' hives side by side and cannot be changed itself.
template <class Body>
long ChangeHive(Hive hive, std::string_view user, Body&& body) {
  if (hive != Hive::kUsers) {
    LockedHive locked(hive, "", true);
    if (locked.error() != kErrorSuccess) return locked.error();
    HiveTree stored;
    if (const long error = locked.Load(stored); error != kErrorSuccess) return error;
    RegNode root = *stored;
    const long result = body(root);
    if (result == kUnchanged) return kErrorSuccess;
    if (result != kErrorSuccess) return result;
    return locked.Save(root);
  }
  if (user.empty()) {
    RegNode root = AllUserHives();
    const long result = body(root);
    if (result == kUnchanged) return kErrorSuccess;
    if (result != kErrorSuccess) return result;
    return kErrorAccessDenied;
  }
  LockedHive locked(hive, std::string(user), true);
  if (locked.error() != kErrorSuccess) return locked.error();
  HiveTree stored;
  if (const long error = locked.Load(stored); error != kErrorSuccess) return error;
  RegNode root;
  if (locked.Exists()) {
    root.subkeys.push_back(*stored);
    root.subkeys.back().name = std::string(user);
  }
  const long result = body(root);
  if (result == kUnchanged) return kErrorSuccess;
  if (result != kErrorSuccess) return result;
  const RegNode* node = FindChild(root, user);
  return node != nullptr ? locked.Save(*node) : locked.Remove();
}

// Runs `body(node)` over the key that `parts` names in `hive` (under
// HKEY_USERS the user's name first), or over null when it is missing, as its
// hive's file holds it now. A read takes no lock and copies no tree: it looks
// at the tree kept for the file, or reads the file when that changed.
template <class Body>
long ReadHive(Hive hive, const std::vector<std::string>& parts, Body&& body) {
  if (hive != Hive::kUsers) {
    LockedHive locked(hive, "", false);
    HiveTree stored;
    if (const long error = locked.Load(stored); error != kErrorSuccess) return error;
    return body(FindNode(*stored, parts));
  }
  if (parts.empty()) {
    const RegNode root = AllUserHives();
    return body(&root);
  }
  LockedHive locked(hive, parts.front(), false);
  HiveTree stored;
  if (const long error = locked.Load(stored); error != kErrorSuccess) return error;
  if (!locked.Exists()) return body(static_cast<const RegNode*>(nullptr));
  return body(FindNode(*stored, parts, 1));
}

// The first component of a key path: the user whose hive holds it.
std::string_view FirstComponent(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  return path.substr(0, path.find('\\'));
}

// The key's node, or the error for a key that is closed or gone.
long Resolve(RegNode& root, const RegKey& key, RegNode*& node) {
  if (!key.IsOpen()) return kErrorInvalidHandle;
  node = FindNode(root, SplitPath(key.path()));
  return node == nullptr ? kErrorKeyDeleted : kErrorSuccess;
}

// Runs `body(node)` over the key's node in a copy of its hive, saved when
// `body` succeeds (ChangeHive and Resolve).
template <class Body>
long ChangeKeyNode(const RegKey& key, Body&& body) {
  return ChangeHive(key.hive(), FirstComponent(key.path()), [&](RegNode& root) -> long {
    RegNode* node = nullptr;
    if (const long error = Resolve(root, key, node); error != kErrorSuccess) return error;
    return body(*node);
  });
}

// Runs `body(node)` over the key's node as its hive holds it now (ReadHive).
template <class Body>
long ReadKeyNode(const RegKey& key, Body&& body) {
  if (!key.IsOpen()) return kErrorInvalidHandle;
  return ReadHive(key.hive(), SplitPath(key.path()), [&](const RegNode* node) -> long {
    return node == nullptr ? kErrorKeyDeleted : body(*node);
  });
}

bool CanWrite(const RegKey& key) { return key.access() != RegAccess::kRead; }

long OpenOrCreate(Hive hive, std::string_view path, RegAccess access, RegKey& key, bool create, bool isVolatile,
                  bool* created) {
  std::vector<std::string> parts = SplitPath(path);
  MapHive(hive, parts);
  const std::string canonical = JoinPath(parts);
  if (const long fault = RegistryFaultSwitches().TakeOpen(hive, canonical); fault != kErrorSuccess) return fault;
  bool made = false;
  const auto opened = [](const RegNode* node) -> long { return node == nullptr ? kErrorFileNotFound : kErrorSuccess; };
  const std::string_view user = parts.empty() ? std::string_view() : std::string_view(parts.front());
  const long result = !create ? ReadHive(hive, parts, opened) : ChangeHive(hive, user, [&](RegNode& root) -> long {
    RegNode* node = &root;
    const std::int64_t now = NowFileTimeUtc();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      RegNode* child = FindChild(*node, parts[i]);
      if (child == nullptr) {
        // Only the key asked for is volatile; parents made on the way last,
        // unless they stand under a volatile key themselves.
        const bool makeVolatile = i + 1 == parts.size() ? isVolatile : node->isVolatile;
        if (node->isVolatile && !makeVolatile) return kErrorChildMustBeVolatile;
        node->lastWrite = now;
        child = &InsertChild(*node, parts[i]);
        child->lastWrite = now;
        child->isVolatile = makeVolatile;
        made = true;
      }
      node = child;
    }
    return made ? kErrorSuccess : kUnchanged;
  });
  if (result != kErrorSuccess) return result;
  key = RegKeyAccess::Make(hive, canonical, access);
  if (created != nullptr) *created = made;
  return kErrorSuccess;
}

long SetRaw(const RegKey& key, std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data) {
  if (!key.IsOpen()) return kErrorInvalidHandle;
  if (!CanWrite(key)) return kErrorAccessDenied;
  if (const long fault = RegistryFaultSwitches().TakeWrite(name); fault != kErrorSuccess) return fault;
  return ChangeKeyNode(key, [&](RegNode& node) -> long {
    RegValue* value = FindValue(node, name);
    if (value == nullptr) {
      node.values.push_back(RegValue{std::string(name), type, {}});
      value = &node.values.back();
    }
    value->type = type;
    value->data = std::move(data);
    node.lastWrite = NowFileTimeUtc();
    return kErrorSuccess;
  });
}

// The text of a text value: its UTF-16 units up to the first NUL.
long ReadText(const RegKey& key, std::string_view name, std::u16string& text) {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
  if (const long error = RegQueryValue(key, name, type, data); error != kErrorSuccess) return error;
  if (type != kRegSz && type != kRegExpandSz) return kErrorUnsupportedType;
  std::u16string all = BytesToUtf16(data);
  if (const auto nul = all.find(u'\0'); nul != std::u16string::npos) all.resize(nul);
  text = std::move(all);
  return kErrorSuccess;
}

bool DropVolatile(RegNode& node) {
  const auto before = node.subkeys.size();
  std::erase_if(node.subkeys, [](const RegNode& child) { return child.isVolatile; });
  bool changed = node.subkeys.size() != before;
  for (auto& child : node.subkeys) changed = DropVolatile(child) || changed;
  return changed;
}

}  // namespace

// ---------------------------------------------------------------------------

long RegSeedKeyTree(Hive hive, std::string_view path, const std::vector<RegSeedKey>& subkeys, bool& created) {
  created = false;
  std::vector<std::string> parts = SplitPath(path);
  MapHive(hive, parts);
  bool made = false;
  const std::string_view user = parts.empty() ? std::string_view() : std::string_view(parts.front());
  const long result = ChangeHive(hive, user, [&](RegNode& root) -> long {
    if (FindNode(root, parts) != nullptr) return kUnchanged;
    const std::int64_t now = NowFileTimeUtc();
    RegNode* node = &root;
    for (const std::string& part : parts) {
      RegNode* child = FindChild(*node, part);
      if (child == nullptr) {
        if (node->isVolatile) return kErrorChildMustBeVolatile;
        node->lastWrite = now;
        child = &InsertChild(*node, part);
        child->lastWrite = now;
      }
      node = child;
    }
    for (const RegSeedKey& seed : subkeys) {
      if (FindChild(*node, seed.name) != nullptr) continue;
      RegNode& key = InsertChild(*node, seed.name);
      key.lastWrite = now;
      for (const auto& [name, text] : seed.strings)
        key.values.push_back(RegValue{name, kRegSz, Utf16ToBytes(text, true)});
    }
    made = true;
    return kErrorSuccess;
  });
  created = made && result == kErrorSuccess;
  return result;
}

long RegOpenKey(Hive hive, std::string_view path, RegAccess access, RegKey& key) {
  return OpenOrCreate(hive, path, access, key, false, false, nullptr);
}

long RegCreateKey(Hive hive, std::string_view path, RegAccess access, RegKey& key, bool isVolatile, bool* created) {
  return OpenOrCreate(hive, path, access, key, true, isVolatile, created);
}

long RegDeleteKey(const RegKey& key, std::string_view subKey) {
  if (!key.IsOpen()) return kErrorInvalidHandle;
  if (!CanWrite(key)) return kErrorAccessDenied;
  const std::vector<std::string> parts = SplitPath(subKey);
  if (parts.empty()) return kErrorInvalidParameter;
  // Under HKEY_USERS' root the subkey names the user's hive that changes.
  const std::string_view user = key.path().empty() ? std::string_view(parts.front()) : FirstComponent(key.path());
  return ChangeHive(key.hive(), user, [&](RegNode& root) -> long {
    RegNode* keyNode = nullptr;
    if (const long error = Resolve(root, key, keyNode); error != kErrorSuccess) return error;
    RegNode& node = *keyNode;
    RegNode* parent = FindNode(node, std::vector<std::string>(parts.begin(), parts.end() - 1));
    if (parent == nullptr) return kErrorFileNotFound;
    const auto it = std::find_if(parent->subkeys.begin(), parent->subkeys.end(),
                                 [&](const RegNode& n) { return EqualsNoCase(n.name, parts.back()); });
    if (it == parent->subkeys.end()) return kErrorFileNotFound;
    if (!it->subkeys.empty()) return kErrorAccessDenied;
    parent->subkeys.erase(it);
    parent->lastWrite = NowFileTimeUtc();
    return kErrorSuccess;
  });
}

long RegEnumKey(const RegKey& key, std::uint32_t index, std::string& name, std::int64_t* lastWrite) {
  return ReadKeyNode(key, [&](const RegNode& node) -> long {
    if (index >= node.subkeys.size()) return kErrorNoMoreItems;
    name = node.subkeys[index].name;
    if (lastWrite != nullptr) *lastWrite = node.subkeys[index].lastWrite;
    return kErrorSuccess;
  });
}

long RegQueryInfoKey(const RegKey& key, RegKeyInfo& info) {
  return ReadKeyNode(key, [&](const RegNode& node) -> long {
    info.subKeys = static_cast<std::uint32_t>(node.subkeys.size());
    info.values = static_cast<std::uint32_t>(node.values.size());
    info.lastWrite = node.lastWrite;
    return kErrorSuccess;
  });
}

long RegQueryValue(const RegKey& key, std::string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data,
                   std::size_t maxBytes) {
  if (!key.IsOpen()) return kErrorInvalidHandle;
  if (const long fault = RegistryFaultSwitches().TakeRead(name); fault != kErrorSuccess) return fault;
  return ReadKeyNode(key, [&](const RegNode& node) -> long {
    const RegValue* value = FindValue(node, name);
    if (value == nullptr) return kErrorFileNotFound;
    if (value->data.size() > maxBytes) return kErrorMoreData;
    type = value->type;
    data = value->data;
    return kErrorSuccess;
  });
}

long RegQueryString(const RegKey& key, std::string_view name, std::u16string& text, std::size_t capacityBytes) {
  std::u16string value;
  if (const long error = ReadText(key, name, value); error != kErrorSuccess) return error;
  if ((value.size() + 1) * 2 > capacityBytes) return kErrorMoreData;
  text = std::move(value);
  return kErrorSuccess;
}

long RegQueryStringA(const RegKey& key, std::string_view name, std::string& text, std::size_t capacityBytes) {
  std::u16string value;
  if (const long error = ReadText(key, name, value); error != kErrorSuccess) return error;
  std::string narrow = Utf16ToUtf8(value);
  if (narrow.size() + 1 > capacityBytes) return kErrorMoreData;
  text = std::move(narrow);
  return kErrorSuccess;
}

long RegQueryDword(const RegKey& key, std::string_view name, std::uint32_t& value) {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
  if (const long error = RegQueryValue(key, name, type, data); error != kErrorSuccess) return error;
  if (type != kRegDword || data.size() != 4) return kErrorUnsupportedType;
  value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  return kErrorSuccess;
}

long RegSetValue(const RegKey& key, std::string_view name, std::uint32_t type, std::span<const std::uint8_t> data) {
  return SetRaw(key, name, type, std::vector<std::uint8_t>(data.begin(), data.end()));
}

long RegSetString(const RegKey& key, std::string_view name, std::u16string_view text) {
  return SetRaw(key, name, kRegSz, Utf16ToBytes(text, true));
}

long RegSetStringA(const RegKey& key, std::string_view name, std::string_view text) {
  return SetRaw(key, name, kRegSz, Utf16ToBytes(Utf8ToUtf16(text), true));
}

long RegSetDword(const RegKey& key, std::string_view name, std::uint32_t value) {
  return SetRaw(key, name, kRegDword,
                {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

long RegSetBinary(const RegKey& key, std::string_view name, std::span<const std::uint8_t> data) {
  return RegSetValue(key, name, kRegBinary, data);
}

long RegDeleteValue(const RegKey& key, std::string_view name) {
  if (!key.IsOpen()) return kErrorInvalidHandle;
  if (!CanWrite(key)) return kErrorAccessDenied;
  if (const long fault = RegistryFaultSwitches().TakeWrite(name); fault != kErrorSuccess) return fault;
  return ChangeKeyNode(key, [&](RegNode& node) -> long {
    const auto before = node.values.size();
    std::erase_if(node.values, [&](const RegValue& v) { return EqualsNoCase(v.name, name); });
    if (node.values.size() == before) return kErrorFileNotFound;
    node.lastWrite = NowFileTimeUtc();
    return kErrorSuccess;
  });
}

void RegDropVolatileKeys() {
  {
    LockedHive locked(Hive::kLocalMachine, "", true);
    HiveTree stored;
    if (locked.Load(stored) == kErrorSuccess) {
      RegNode root = *stored;
      if (DropVolatile(root)) locked.Save(root);
    }
  }
  for (const std::string& user : StoredUserHives()) {
    LockedHive locked(Hive::kUsers, user, true);
    HiveTree stored;
    if (locked.Load(stored) != kErrorSuccess) continue;
    RegNode node = *stored;
    if (node.isVolatile) {
      locked.Remove();
    } else if (DropVolatile(node)) {
      locked.Save(node);
    }
  }
}

std::string CurrentUserHiveKey() { return ProcessUserName(); }

std::uint64_t RegHiveFilesParsed() { return hiveFilesParsed; }

bool RegPrepareUserHive(std::uint32_t uid) {
  const std::optional<std::string> name = UserNameOf(uid);
  if (!name) return false;
  return MakeUserHivesFolder() &&
         MakeOwnedFolder(UserHivesFolder() / UserHiveStem(*name), kUserHiveMode, uid);
}

// ---------------------------------------------------------------------------
// Fault switches

void RegistryFaults::FailOpen(Hive hive, std::string_view path, int times, long error) {
  std::vector<std::string> parts = SplitPath(path);
  MapHive(hive, parts);
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{0, hive, JoinPath(parts), times, error});
  any_ = true;
}

void RegistryFaults::FailRead(std::string_view name, int times, long error) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{1, Hive::kLocalMachine, std::string(name), times, error});
  any_ = true;
}

void RegistryFaults::FailWrite(std::string_view name, int times, long error) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{2, Hive::kLocalMachine, std::string(name), times, error});
  any_ = true;
}

void RegistryFaults::Clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  any_ = false;
}

long RegistryFaults::TakeOpen(Hive hive, std::string_view canonicalPath) { return Take(0, hive, canonicalPath); }
long RegistryFaults::TakeRead(std::string_view name) { return Take(1, Hive::kLocalMachine, name); }
long RegistryFaults::TakeWrite(std::string_view name) { return Take(2, Hive::kLocalMachine, name); }

long RegistryFaults::Take(int kind, Hive hive, std::string_view name) {
  if (!any_) return kErrorSuccess;
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    if (rule.kind != kind || rule.times == 0 || !EqualsNoCase(rule.name, name)) continue;
    if (kind == 0 && rule.hive != hive) continue;
    if (rule.times > 0) --rule.times;
    return rule.error;
  }
  return kErrorSuccess;
}

RegistryFaults& RegistryFaultSwitches() {
  static RegistryFaults faults;
  return faults;
}

}  // namespace platform
