// Hashing and the machine's secret protection.
//
// Secrets (the proxy password) are sealed with AES-256-GCM under a random
// key of the machine, kept in <machine>/secrets/machine.key (folder 0700,
// file 0600, made on first use). Every program of the suite on the machine
// opens what another sealed; nothing outside the machine folder can.
// A sealed blob: "ZS" 0x01, a 12-byte nonce, the 16-byte tag, the cipher text.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;
// What sealing adds to the secret's length: header, nonce and tag.
inline constexpr std::size_t kSealOverhead = 3 + 12 + 16;

using Sha1Digest = std::array<std::uint8_t, kSha1Size>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// ---------------------------------------------------------------------------
// Records

// SHA-256 of bytes given piece by piece: a file of any size is hashed through
// the caller's buffer and never held whole. One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Adds the next piece; false once the hash has failed (no context, a failed
  // step), and every later call then fails too.
  bool Update(std::string_view bytes);
  // The digest of every piece given, ending the stream; none when the hash
  // failed or was already finished.
  std::optional<Sha256Digest> Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Functions

// SHA-1 of `data`; none when the hash cannot be made.
std::optional<Sha1Digest> Sha1(std::span<const std::uint8_t> data);

// Lower-case hexadecimal, two digits a byte in byte order.
std::string HexLower(std::span<const std::uint8_t> bytes);

// Seals `secret` (any bytes, zeros and nothing included) under the machine
// key, making the key first when there is none. None on failure.
std::optional<std::vector<std::uint8_t>> ProtectSecret(std::span<const std::uint8_t> secret);
// Opens a sealed blob. None when the key is missing or other, or the blob is
// damaged, cut or not sealed.
std::optional<std::vector<std::uint8_t>> UnprotectSecret(std::span<const std::uint8_t> sealed);

// A new random GUID (version 4) in its braced upper-case text form,
// "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; none when no random bytes can be had.
std::optional<std::string> NewGuidText();

// Fault switches (tests): each counter makes that many of the next calls fail.
struct CryptoFaults {
  std::atomic<int> sha1{0};
  std::atomic<int> protect{0};
  std::atomic<int> unprotect{0};
  void Clear();
};
CryptoFaults& CryptoFaultSwitches();

}  // namespace platform
