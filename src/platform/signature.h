// Checking a downloaded file against its publisher's detached signature.
//
// A signed file travels as a named pair: "<name>" and "<name>.sig", the
// signature of the file's bytes (SHA-256, made with the publisher's private
// key: RSA PKCS#1 v1.5, ECDSA or Ed25519 as the key's type says). It is
// checked against the publisher's public key (PEM) kept on the machine.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

inline constexpr std::string_view kSignatureSuffix = ".sig";

struct SignatureCheck {
  bool valid = false;
  std::string error;  // why it is not valid, for the log
};

// Verifies `file` against the detached signature `file` + ".sig" with the
// PEM public key in `publicKeyPem`. Not valid when the file, its signature or
// the key is missing or unreadable, the key is no public key, or the
// signature does not match.
SignatureCheck VerifyDetachedSignature(const std::filesystem::path& file, const std::filesystem::path& publicKeyPem);

}  // namespace platform
