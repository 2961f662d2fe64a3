#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/file_replace.h"
#include "platform/machine.h"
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

RegNode* FindChild(RegNode& node, std::string_view name) {
  for (auto& child : node.subkeys)
    if (EqualsNoCase(child.name, name)) return &child;
  return nullptr;
}

RegNode* FindNode(RegNode& root, const std::vector<std::string>& parts) {
  RegNode* node = &root;
  for (const auto& part : parts) {
    node = FindChild(*node, part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

RegValue* FindValue(RegNode& node, std::string_view name) {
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

// Where a hive's tree is stored. HKEY_LOCAL_MACHINE is one file; each key
// right under HKEY_USERS (a user's hive, ".DEFAULT") is a file of its own in
// registry/HKU/, owned by that user, so that programs running as different
// users each write their own hive. The folder is world-writable and sticky,
// as a shared temporary folder is: a user may add a file but replace only
// their own.
std::filesystem::path RegistryFolder() { return MachineFolder() / "registry"; }
std::filesystem::path UserHiveFolder() { return RegistryFolder() / "HKU"; }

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

// Makes a file created by root belong to the user whose hive it holds.
void GiveToUser(const std::filesystem::path& file, std::string_view user) {
  if (::geteuid() != 0) return;
  if (const auto uid = UserIdOf(std::string(user))) {
    if (::chown(file.c_str(), static_cast<uid_t>(*uid), static_cast<gid_t>(-1)) != 0) {
      // Left to root: the user then cannot write their hive, which the
      // registry reports as access denied at that write.
    }
  }
}

// One stored tree held under its lock for the length of a call: HKLM.xml, or
// one user's hive file (the tree's root is the user's key).
class LockedHive {
 public:
  LockedHive(Hive hive, std::string user, bool exclusive)
      : hive_(hive), user_(std::move(user)), exclusive_(exclusive) {
    const std::filesystem::path folder = Folder();
    std::error_code ec;
    if (exclusive) {
      std::filesystem::create_directories(folder, ec);
      if (hive_ == Hive::kUsers) {
        // Sticky and writable by all, whoever made it first.
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 01777)
          ::chmod(folder.c_str(), 01777);
      }
    }
    if (!std::filesystem::is_directory(folder, ec)) return;  // no registry yet: an empty hive
    const std::string lockPath = (folder / (Stem() + ".lock")).string();
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      struct stat info {};
      if (::fstat(fd_, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0666) != 0666)
        ::fchmod(fd_, 0666);  // every program of the machine takes this lock
    } else {
      fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ >= 0) {
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~LockedHive() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  LockedHive(const LockedHive&) = delete;
  LockedHive& operator=(const LockedHive&) = delete;

  std::filesystem::path File() const { return Folder() / (Stem() + ".xml"); }

  // The stored tree; a missing file is an empty tree. A user's hive not yet
  // in a file of its own is taken from the single HKU.xml of older machine
  // folders, where every user's hive once stood.
  long Load(RegNode& root) const {
    root = RegNode{};
    std::error_code ec;
    if (!std::filesystem::exists(File(), ec)) return hive_ == Hive::kUsers ? LoadLegacy(root) : kErrorSuccess;
    pugi::xml_document doc;
    if (!doc.load_file(File().c_str())) return kErrorBadDatabase;
    const pugi::xml_node element = doc.child("hive");
    if (!element || !ReadNode(element, root)) return kErrorBadDatabase;
    return kErrorSuccess;
  }

  long Save(const RegNode& root) const {
    if (!exclusive_) return kErrorRegistryIo;
    pugi::xml_document doc;
    pugi::xml_node element = doc.append_child("hive");
    element.append_attribute("name").set_value(hive_ == Hive::kUsers ? user_.c_str() : "HKLM");
    WriteNode(element, root);
    std::ostringstream text;
    doc.save(text, "  ");
    const ReplaceResult saved = ReplaceFileWhole(File(), text.str());
    if (!saved) {
      const bool denied = saved.error == EACCES || saved.error == EPERM || saved.error == EROFS;
      return denied ? kErrorAccessDenied : kErrorRegistryIo;
    }
    if (hive_ == Hive::kUsers) GiveToUser(File(), user_);
    return kErrorSuccess;
  }

  bool Exists() const {
    std::error_code ec;
    if (std::filesystem::exists(File(), ec)) return true;
    RegNode legacy;
    return hive_ == Hive::kUsers && LoadLegacy(legacy) == kErrorSuccess && !legacy.name.empty();
  }

  // A user's hive deleted whole.
  long Remove() const {
    if (!exclusive_) return kErrorRegistryIo;
    std::error_code ec;
    std::filesystem::remove(File(), ec);
    return ec ? kErrorAccessDenied : kErrorSuccess;
  }

 private:
  long LoadLegacy(RegNode& node) const {
    std::error_code ec;
    const std::filesystem::path legacy = RegistryFolder() / "HKU.xml";
    if (!std::filesystem::exists(legacy, ec)) return kErrorSuccess;
    pugi::xml_document doc;
    RegNode all;
    if (!doc.load_file(legacy.c_str()) || !ReadNode(doc.child("hive"), all)) return kErrorBadDatabase;
    if (RegNode* mine = FindChild(all, user_)) node = std::move(*mine);
    return kErrorSuccess;
  }

  std::filesystem::path Folder() const { return hive_ == Hive::kUsers ? UserHiveFolder() : RegistryFolder(); }
  std::string Stem() const { return hive_ == Hive::kUsers ? UserHiveStem(user_) : "HKLM"; }

  Hive hive_;
  std::string user_;
  bool exclusive_;
  int fd_ = -1;
};

// What a body returns when it succeeded without changing the tree.
constexpr long kUnchanged = -1;

// The names of the users' hives stored now (their keys' names as written).
std::vector<std::string> StoredUserHives() {
  std::vector<std::string> users;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UserHiveFolder(), ec)) {
    if (entry.path().extension() != ".xml") continue;
    pugi::xml_document doc;
    if (!doc.load_file(entry.path().c_str())) continue;
    const char* name = doc.child("hive").attribute("name").value();
    if (*name != '\0') users.emplace_back(name);
  }
  // Hives still in the single file of older machine folders.
  pugi::xml_document legacy;
  if (legacy.load_file((RegistryFolder() / "HKU.xml").c_str())) {
    for (pugi::xml_node key : legacy.child("hive").children("key")) {
      const std::string name = key.attribute("name").value();
      const bool listed = std::any_of(users.begin(), users.end(), [&](const std::string& u) { return EqualsNoCase(u, name); });
      if (!name.empty() && !listed) users.push_back(name);
    }
  }
  return users;
}

// Runs `body(root)` over the tree that holds `user` (the first component of
// the key path; ignored for HKLM); when it returns success and `write` is
// set, the tree is saved. HKEY_USERS' own root (an empty `user`) is read as
// all users' hives side by side and cannot be changed itself.
template <class Body>
long WithHive(Hive hive, std::string_view user, bool write, Body&& body) {
  if (hive != Hive::kUsers) {
    LockedHive locked(hive, "", write);
    RegNode root;
    if (const long error = locked.Load(root); error != kErrorSuccess) return error;
    const long result = body(root);
    if (result == kUnchanged) return kErrorSuccess;
    if (result != kErrorSuccess || !write) return result;
    return locked.Save(root);
  }
  if (user.empty()) {
    RegNode root;
    for (const std::string& name : StoredUserHives()) {
      LockedHive locked(hive, name, false);
      RegNode node;
      if (locked.Load(node) != kErrorSuccess) continue;
      node.name = name;
      root.subkeys.push_back(std::move(node));
    }
    std::stable_sort(root.subkeys.begin(), root.subkeys.end(),
                     [](const RegNode& a, const RegNode& b) { return LessNoCase(a.name, b.name); });
    const long result = body(root);
    if (result == kUnchanged) return kErrorSuccess;
    if (result != kErrorSuccess || !write) return result;
    return kErrorAccessDenied;
  }
  LockedHive locked(hive, std::string(user), write);
  RegNode stored;
  if (const long error = locked.Load(stored); error != kErrorSuccess) return error;
  std::error_code ec;
  RegNode root;
  if (locked.Exists()) {
    stored.name = std::string(user);
    root.subkeys.push_back(std::move(stored));
  }
  const long result = body(root);
  if (result == kUnchanged) return kErrorSuccess;
  if (result != kErrorSuccess || !write) return result;
  const RegNode* node = FindChild(root, user);
  return node != nullptr ? locked.Save(*node) : locked.Remove();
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

// Runs `body(node)` over the key's node in its hive (WithHive and Resolve).
template <class Body>
long WithKeyNode(const RegKey& key, bool write, Body&& body) {
  return WithHive(key.hive(), FirstComponent(key.path()), write, [&](RegNode& root) -> long {
    RegNode* node = nullptr;
    if (const long error = Resolve(root, key, node); error != kErrorSuccess) return error;
    return body(*node);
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
  const std::string_view user = parts.empty() ? std::string_view() : std::string_view(parts.front());
  const long result = WithHive(hive, user, create, [&](RegNode& root) -> long {
    RegNode* node = &root;
    const std::int64_t now = NowFileTimeUtc();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      RegNode* child = FindChild(*node, parts[i]);
      if (child == nullptr) {
        if (!create) return kErrorFileNotFound;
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
  return WithKeyNode(key, true, [&](RegNode& node) -> long {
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
  const long result = WithHive(hive, user, true, [&](RegNode& root) -> long {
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
  return WithHive(key.hive(), user, true, [&](RegNode& root) -> long {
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
  return WithKeyNode(key, false, [&](RegNode& node) -> long {
    if (index >= node.subkeys.size()) return kErrorNoMoreItems;
    name = node.subkeys[index].name;
    if (lastWrite != nullptr) *lastWrite = node.subkeys[index].lastWrite;
    return kErrorSuccess;
  });
}

long RegQueryInfoKey(const RegKey& key, RegKeyInfo& info) {
  return WithKeyNode(key, false, [&](RegNode& node) -> long {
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
  return WithKeyNode(key, false, [&](RegNode& node) -> long {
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
  return WithKeyNode(key, true, [&](RegNode& node) -> long {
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
    RegNode root;
    if (locked.Load(root) == kErrorSuccess && DropVolatile(root)) locked.Save(root);
  }
  for (const std::string& user : StoredUserHives()) {
    LockedHive locked(Hive::kUsers, user, true);
    RegNode node;
    if (locked.Load(node) != kErrorSuccess) continue;
    if (node.isVolatile) {
      locked.Remove();
    } else if (DropVolatile(node)) {
      locked.Save(node);
    }
  }
}

std::string CurrentUserHiveKey() { return ProcessUserName(); }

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
