#include "platform/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::WriteFileBytes;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key MakeKey(const char* type) {
  if (std::string(type) == "RSA") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free);
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type), EVP_PKEY_free);
}

std::string PublicPem(const Key& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string Sign(const Key& key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool pure = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519;
  EVP_DigestSignInit(context.get(), nullptr, pure ? nullptr : EVP_sha256(), nullptr, key.get());
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  EVP_DigestSign(context.get(), nullptr, &size, bytes, message.size());
  std::string signature(size, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes, message.size());
  signature.resize(size);
  return signature;
}

TEST(Signature, only_the_publishers_signature_of_these_very_bytes_passes) {
  testing_support::TempDir dir;
  const std::string setup = "setup program bytes";
  for (const char* type : {"ED25519", "RSA"}) {
    const Key publisher = MakeKey(type);
    const Key stranger = MakeKey(type);
    struct Case {
      const char* name;
      std::optional<std::string> signature;  // none: no ".sig" file
      std::string key;                       // the key file's text
      bool valid;
    };
    const std::vector<Case> cases = {
        {"signed by the publisher", Sign(publisher, setup), PublicPem(publisher), true},
        {"no signature file", std::nullopt, PublicPem(publisher), false},
        {"an empty signature", std::string(), PublicPem(publisher), false},
        {"signed by another key", Sign(stranger, setup), PublicPem(publisher), false},
        {"a signature of other bytes", Sign(publisher, setup + "!"), PublicPem(publisher), false},
        {"no publisher key", Sign(publisher, setup), "", false},
        {"a key file that is no key", Sign(publisher, setup), "-----BEGIN PUBLIC KEY-----\nAAAA\n", false},
    };
    for (const Case& c : cases) {
      const fs::path file = dir.path() / "ZelvaneSetup.exe";
      WriteFileBytes(file, setup);
      fs::remove(dir.path() / "ZelvaneSetup.exe.sig");
      if (c.signature) WriteFileBytes(dir.path() / "ZelvaneSetup.exe.sig", *c.signature);
      const fs::path key = dir.path() / "publisher.pem";
      WriteFileBytes(key, c.key);
      const auto check = platform::VerifyDetachedSignature(file, key);
      EXPECT_EQ(check.valid, c.valid) << type << ": " << c.name << " " << check.error;
      EXPECT_EQ(check.error.empty(), c.valid) << type << ": " << c.name;
    }
  }
  // A setup that is missing altogether.
  EXPECT_FALSE(platform::VerifyDetachedSignature(dir.path() / "missing.exe", dir.path() / "publisher.pem").valid);
}

}  // namespace
