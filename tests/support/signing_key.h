// A key pair made for a test, standing for the update's publisher or a
// stranger: its public key as the install keeps it, and signatures of the
// forms the agent checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace testing_support {

class SigningKey {
 public:
  // A new key of `type` as OpenSSL's key generation names it: "ED25519",
  // "RSA" (2048 bits) or "EC" (P-256).
  explicit SigningKey(std::string_view type = "ED25519");

  // The public key in PEM, as conf/UpdatePublisherKey.pem holds it.
  std::string PublicPem() const;
  // The signature of `message`: Ed25519 over the message itself, SHA-256
  // with the others.
  std::string Sign(std::string_view message) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace testing_support
