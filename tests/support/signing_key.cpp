/*
 * Makes a throwaway OpenSSL key pair, exports its public half as PEM and signs messages with it. A
 * failed generation throws in the constructor, so the other methods can count on a key.
 */
#include "support/signing_key.h"

#include <openssl/pem.h>

#include <stdexcept>

namespace testing_support {
namespace {

EVP_PKEY* MakeKey(std::string_view type) {
  // The bit count travels through C varargs, where OpenSSL reads a size_t; a plain int would not
  // match.
  if (type == "RSA") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  if (type == "EC") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return EVP_PKEY_Q_keygen(nullptr, nullptr, std::string(type).c_str());
}

}  // namespace

SigningKey::SigningKey(std::string_view type) : key_(MakeKey(type), EVP_PKEY_free) {
  if (!key_) throw std::runtime_error("no key of type " + std::string(type));
}

std::string SigningKey::PublicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key_.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string SigningKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it.
  const bool pure = EVP_PKEY_id(key_.get()) == EVP_PKEY_ED25519;
  EVP_DigestSignInit(context.get(), nullptr, pure ? nullptr : EVP_sha256(), nullptr, key_.get());
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  // With no buffer this call only reports the largest size. The second call sets the real one,
  // which for EC can be shorter, hence the final resize.
  EVP_DigestSign(context.get(), nullptr, &size, bytes, message.size());
  std::string signature(size, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes, message.size());
  signature.resize(size);
  return signature;
}

}  // namespace testing_support
