// Checking a downloaded message against its publisher's detached signature.
//
// The signature is made over the message's bytes with the publisher's
// private key (SHA-256 with RSA PKCS#1 v1.5 or ECDSA, or Ed25519 over the
// message itself, as the key's type says) and checked against the
// publisher's public key (PEM) kept on the machine. The update signs one
// small manifest this way; the files it names are checked by their digests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct SignatureCheck {
  bool valid = false;
  std::string error;  // why it is not valid, for the log
};

// Verifies `signature` over `message` with the PEM public key in the file
// `publicKeyPem`. Not valid when the signature is empty, the key is missing,
// unreadable or no public key, or the signature does not match.
SignatureCheck VerifySignature(std::string_view message, std::string_view signature,
                               const std::filesystem::path& publicKeyPem);

}  // namespace platform
