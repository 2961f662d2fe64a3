/*
 * Runs platform::VerifySignature over one manifest for three key types. Each case writes its key
 * text to a file in a temporary directory, then checks the manifest and signature against that
 * file. A last check names a key file that was not written.
 */
#include "platform/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "support/signing_key.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::SigningKey;
using testing_support::WriteFileBytes;

TEST(Signature, only_the_publishers_signature_of_these_very_bytes_passes) {
  testing_support::TempDir dir;
  const std::string manifest = "0123  Setup1/ZelvaneSetup.exe\n";
  for (const char* type : {"ED25519", "RSA", "EC"}) {
    const SigningKey publisher(type);
    // Of the publisher's own key type, so a rejection cannot be put down to a different algorithm.
    const SigningKey stranger(type);
    struct Case {
      const char* name;
      std::string signature;
      std::string key;  // the key file's text
      bool valid;
    };
    // Each failing case departs from the first in one input only; substr(1) drops the signature's
    // first byte, not its last.
    const std::vector<Case> cases = {
        {"signed by the publisher", publisher.Sign(manifest), publisher.PublicPem(), true},
        {"no signature", std::string(), publisher.PublicPem(), false},
        {"signed by another key", stranger.Sign(manifest), publisher.PublicPem(), false},
        {"a signature of other bytes", publisher.Sign(manifest + "!"), publisher.PublicPem(), false},
        {"a signature cut short", publisher.Sign(manifest).substr(1), publisher.PublicPem(), false},
        {"no publisher key", publisher.Sign(manifest), "", false},
        {"a key file that is no key", publisher.Sign(manifest), "-----BEGIN PUBLIC KEY-----\nAAAA\n", false},
    };
    for (const Case& c : cases) {
      const fs::path key = dir.path() / "publisher.pem";
      WriteFileBytes(key, c.key);
      const auto check = platform::VerifySignature(manifest, c.signature, key);
      EXPECT_EQ(check.valid, c.valid) << type << ": " << c.name << " " << check.error;
      // An error text must be present exactly when the check fails.
      EXPECT_EQ(check.error.empty(), c.valid) << type << ": " << c.name;
    }
  }
  // No key file at all.
  const SigningKey publisher;
  EXPECT_EQ(platform::VerifySignature(manifest, publisher.Sign(manifest), dir.path() / "missing.pem").error,
            "no publisher key");
}

}  // namespace
