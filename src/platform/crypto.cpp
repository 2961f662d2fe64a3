/*
 * Wraps OpenSSL for hashing, random GUIDs and sealing small secrets under a key file shared by the
 * machine's programs. Sealing fetches or makes the key, then writes header, fresh nonce, tag and
 * cipher text into one buffer; opening walks the same layout backwards and returns plain text only
 * once the tag has matched. Failures come back as an empty optional or false, and the fault
 * counters are consulted before any real work.
 */
#include "platform/crypto.h"
#include "platform/fault_switch.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/owned_files.h"

namespace platform {
namespace {

constexpr std::size_t kKeySize = 32;    // AES-256
constexpr std::size_t kNonceSize = 12;  // the GCM standard nonce
// Header, nonce and tag add up to 3 + 12 + 16 = 31 bytes, which must stay equal to kSealOverhead:
// the buffers are sized by that constant but filled by these.
constexpr std::size_t kTagSize = 16;
constexpr std::uint8_t kHeader[3] = {'Z', 'S', 1};

using Key = std::array<std::uint8_t, kKeySize>;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Reads exactly `size` bytes of a file; false on anything else.
bool ReadExact(const std::filesystem::path& path, std::uint8_t* out, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::size_t got = 0;
  // Goes on for one byte past `size` to notice a file that is too long. With size 32, a 33-byte
  // file ends with got = 33 and a 31-byte file with got = 31, and both are refused.
  while (got <= size) {
    std::uint8_t extra;
    std::uint8_t* at = got < size ? out + got : &extra;
    const ssize_t n = ::read(fd, at, got < size ? size - got : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == size;
}

// The machine key: read, or made when there is none. Two processes making it
// at once agree: each writes its own candidate and links it into place; the
// one that loses reads the winner's.
std::optional<Key> MachineKey(bool create) {
  const std::filesystem::path folder = MachineFolder() / "secrets";
  const std::filesystem::path file = folder / "machine.key";
  // With `create` false a missing key is simply a failure, since a newly made key could not open
  // anything sealed earlier.
  Key key{};
  if (ReadExact(file, key.data(), key.size())) return key;
  if (!create) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return std::nullopt;  // damaged: never replaced, secrets would be lost
  if (!MakeOwnedFolder(folder, 0700)) return std::nullopt;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  const std::filesystem::path candidate = folder / ("machine.key.new" + std::to_string(::getpid()));
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  // The key is flushed to disk before it gets its final name, so a crash cannot leave machine.key
  // naming content that was never written.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails when the target exists, where rename() would replace it. A key that another
  // process has already used therefore survives, and the loser falls through to read it.
  const bool linked = written && ::link(candidate.c_str(), file.c_str()) == 0;
  ::unlink(candidate.c_str());
  if (linked) return key;
  if (ReadExact(file, key.data(), key.size())) return key;
  return std::nullopt;
}

}  // namespace

std::optional<Sha1Digest> Sha1(std::span<const std::uint8_t> data) {
  if (TakeFault(CryptoFaultSwitches().sha1)) return std::nullopt;
  Sha1Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 || size != kSha1Size)
    return std::nullopt;
  return digest;
}

// `failed` also marks a finished stream, so Update and Final need only one test to refuse further
// use.
struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool failed = false;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->failed = !state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1;
}

// Defined here because unique_ptr can destroy State only where State is a complete type.
Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Update(std::string_view bytes) {
  if (state_->failed) return false;
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) state_->failed = true;
  return !state_->failed;
}

std::optional<Sha256Digest> Sha256Stream::Final() {
  if (state_->failed) return std::nullopt;
  state_->failed = true;  // a stream gives its digest once
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &size) != 1 || size != kSha256Size)
    return std::nullopt;
  return digest;
}

std::optional<std::string> NewGuidText() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  // For example 0xA7 becomes 0x47, so the third group starts with 4. Likewise 0xE5 in byte 8
  // becomes 0xA5, and the fourth group starts with 8, 9, A or B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the standard variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "{";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 38 characters with the
    // braces.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[b[i] >> 4]);
    text.push_back(kDigits[b[i] & 15]);
  }
  text.push_back('}');
  return text;
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ProtectSecret(std::span<const std::uint8_t> secret) {
  if (TakeFault(CryptoFaultSwitches().protect)) return std::nullopt;
  const std::optional<Key> key = MachineKey(true);
  if (!key) return std::nullopt;
  std::vector<std::uint8_t> sealed(kSealOverhead + secret.size());
  std::copy(std::begin(kHeader), std::end(kHeader), sealed.begin());
  // The nonce starts at offset 3, the tag at 15 and the cipher text at 31. GCM output is as long
  // as its input, so a 5-byte secret gives a 36-byte blob.
  std::uint8_t* nonce = sealed.data() + sizeof kHeader;
  std::uint8_t* tag = nonce + kNonceSize;
  std::uint8_t* out = tag + kTagSize;
  // GCM must not see the same nonce twice under one key, so it is drawn anew per call. Sealing the
  // same secret again gives a different blob.
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // A null output buffer makes the header additional authenticated data: it stays readable, but
  // the tag covers it. It has to go in before the secret.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, kHeader, sizeof kHeader) != 1)
    return std::nullopt;
  if (!secret.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &n, secret.data(), static_cast<int>(secret.size())) != 1)
    return std::nullopt;
  std::uint8_t rest[16];  // GCM's final step writes nothing; the buffer only has to exist
  // The tag exists only after the final step, so it is fetched last and put into the gap left
  // before the cipher text.
  if (EVP_EncryptFinal_ex(ctx.get(), rest, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return std::nullopt;
  return sealed;
}

std::optional<std::vector<std::uint8_t>> UnprotectSecret(std::span<const std::uint8_t> sealed) {
  if (TakeFault(CryptoFaultSwitches().unprotect)) return std::nullopt;
  // The length is tested first so that the header comparison cannot run past a short blob. Exactly
  // 31 bytes is valid and holds an empty secret.
  if (sealed.size() < kSealOverhead || !std::equal(std::begin(kHeader), std::end(kHeader), sealed.begin()))
    return std::nullopt;
  const std::optional<Key> key = MachineKey(false);
  if (!key) return std::nullopt;
  const std::uint8_t* nonce = sealed.data() + sizeof kHeader;
  const std::uint8_t* tag = nonce + kNonceSize;
  const std::uint8_t* in = tag + kTagSize;
  const std::size_t size = sealed.size() - kSealOverhead;
  std::vector<std::uint8_t> secret(size);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The control call takes a non-const pointer, hence a copy of the tag.
  std::uint8_t tagCopy[kTagSize];
  std::copy(tag, tag + kTagSize, tagCopy);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, kHeader, sizeof kHeader) != 1)
    return std::nullopt;
  if (size > 0 && EVP_DecryptUpdate(ctx.get(), secret.data(), &n, in, static_cast<int>(size)) != 1)
    return std::nullopt;
  std::uint8_t rest[16];  // GCM's final step writes nothing; the buffer only has to exist
  // The expected tag must be set before the final step, which does the comparison. Until that
  // succeeds the bytes in `secret` are unverified and must not leave this function.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), rest, &n) != 1)
    return std::nullopt;  // the tag does not match: damaged, or sealed under another key
  return secret;
}

void CryptoFaults::Clear() {
  sha1 = 0;
  protect = 0;
  unprotect = 0;
}

CryptoFaults& CryptoFaultSwitches() {
  static CryptoFaults faults;
  return faults;
}

}  // namespace platform
