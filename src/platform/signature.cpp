/*
 * Checks a detached signature through a chain of OpenSSL steps: the key file is read whole, parsed
 * from memory, and used to set up a context that judges the message in one call. A step that fails
 * returns at once with its own error text, so `valid` can turn true only at the last one. Nothing
 * is kept between calls; the key file is read anew each time.
 */
#include "platform/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
namespace {

// An empty file gives an empty vector, not nullopt; the caller treats both as a missing key.
std::optional<std::vector<unsigned char>> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

SignatureCheck VerifySignature(std::string_view message, std::string_view signature,
                               const std::filesystem::path& publicKeyPem) {
  SignatureCheck check;
  if (signature.empty()) {
    check.error = "no signature";
    return check;
  }
  const auto pem = ReadAll(publicKeyPem);
  if (!pem || pem->empty()) {
    check.error = "no publisher key";
    return check;
  }
  // The BIO reads `pem`'s bytes in place without copying them, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                BIO_free);
  if (!bio) {
    check.error = "no memory";
    return check;
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    check.error = "publisher key unreadable";
    return check;
  }
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  // Ed25519 signs the message itself and takes no digest.
  const bool pure = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519;
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, pure ? nullptr : EVP_sha256(), nullptr, key.get()) != 1) {
    check.error = "verifier cannot be made";
    return check;
  }
  // One call takes the whole message because Ed25519 has no piecewise verification in OpenSSL.
  const int result = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                      signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size());
  // A mismatch gives 0 and other failures may be negative, so a plain nonzero test would accept
  // errors.
  check.valid = result == 1;
  if (!check.valid) check.error = "signature does not match";
  return check;
}

}  // namespace platform
