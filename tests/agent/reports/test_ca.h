// A certificate authority made by the test: a CA certificate and a server
// certificate for 127.0.0.1 signed by it, written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace reports_test {

// Paths of the three files, so a test can hand them to a server and a client. The CA's private key
// is not among them: MakeTestCa frees it without writing it, so nothing more can be signed by this
// CA later.
struct TestCa {
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

namespace ca_detail {

// The context names issuer and subject for extension values that refer to them. X509_add_ext
// stores its own copy, at the end for -1, so the extension made here still has to be freed.
inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed CA certificate; otherwise issuerKey must be the private key
// belonging to issuer. The caller owns the result.
inline X509* MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (issuer == nullptr) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    // Clients match an address against the IP entries here, not against the common name.
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

// Either pointer may be null and is then skipped. The key is written unencrypted.
inline void WritePem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace ca_detail

// Writes ca.pem, server.pem and server.key into `folder`.
inline TestCa MakeTestCa(const std::filesystem::path& folder) {
  TestCa out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  X509* ca = ca_detail::MakeCert(caKey, "Zelvane Test CA", nullptr, nullptr, 1);
  X509* server = ca_detail::MakeCert(serverKey, "127.0.0.1", ca, caKey, 2);
  ca_detail::WritePem(out.caFile, ca, nullptr);
  ca_detail::WritePem(out.certFile, server, nullptr);
  ca_detail::WritePem(out.keyFile, nullptr, serverKey);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace reports_test
