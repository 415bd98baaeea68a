/*
 * Builds the TLS contexts for both ends of the exchange and turns an established session into the
 * 8-digit code. The server context carries a key and certificate made during the call; the client
 * context lets any certificate through, so the users' comparison of codes is what ties the two
 * devices together. Both contexts are pinned to TLS 1.3 and use the same ALPN bytes. The functions
 * taking a session expect its handshake to be complete, since the protocol choice and the exported
 * bytes come out of it.
 */
#include "sharing/favorites/favorites_tls.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>

namespace zorvex::sharing::favorites {
namespace asio = boost::asio;
namespace {

// Lets unique_ptr release an OpenSSL key, so the early error returns need no cleanup of their own.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The ALPN wire form of the one protocol: a length byte and the name.
std::string alpn_wire() {
  // The name is 16 characters, so the result is the byte 0x10 followed by the name, 17 bytes in
  // all.
  std::string wire(1, static_cast<char>(kFavoritesAlpn.size()));
  wire.append(kFavoritesAlpn);
  return wire;
}

int select_favorites_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                          unsigned int offered_length, void*) {
  // Static because the chosen pointer can point into this buffer and OpenSSL reads it after the
  // callback has returned.
  static const std::string wire = alpn_wire();
  unsigned char* chosen = nullptr;
  // The return value has to be tested: without an overlap the function can still set the output
  // pointer to a protocol that was not agreed.
  if (SSL_select_next_proto(&chosen, out_length, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()), offered, offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::unique_ptr<X509, CertFree> self_signed(EVP_PKEY* key) {
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return nullptr;
  std::array<unsigned char, 8> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return nullptr;
  // With the top bit clear the serial's DER form needs no leading zero byte; a first byte of 0xFF
  // becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial.data(), serial.size(), nullptr);
  // The value is copied into the certificate's own serial field, so the number is freed on success
  // and failure alike.
  const bool serial_set = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  if (!serial_set || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // Valid from one hour before now until 24 hours after it, both taken from the system clock.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600)) {
    return nullptr;
  }
  // Points into the certificate, which keeps ownership. Using the same name as issuer is what
  // makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string common(kFavoritesServerName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  const std::string san = "DNS:" + common;
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // Adding stores a copy, so the extension made here is freed whether or not that worked.
  const bool added = extension && X509_add_ext(cert.get(), extension, -1) == 1;
  X509_EXTENSION_free(extension);
  // Signing comes last because the signature covers the fields set above. It returns the
  // signature's length, hence the test for zero or less.
  if (!added || X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool tls13_only(asio::ssl::context& context) {
  SSL_CTX* native = context.native_handle();
  return SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) == 1;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> favorites_server_config() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return fail("favorites-network-unavailable");
  const auto cert = self_signed(key.get());
  if (!cert) return fail("favorites-network-unavailable");
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs on return.
  if (!tls13_only(*context) || SSL_CTX_use_certificate(native, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return fail("favorites-network-unavailable");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, &select_favorites_alpn, nullptr);
  return context;
}

Result<std::shared_ptr<asio::ssl::context>> favorites_client_config() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  const std::string wire = alpn_wire();
  // SSL_CTX_set_alpn_protos answers 0 on success.
  if (!tls13_only(*context) ||
      SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return fail("favorites-network-unavailable");
  }
  // The users compare the pairing code instead of a chain; the CertificateVerify signature is
  // still checked with the presented key by the library before the handshake completes.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return context;
}

// The server's selection callback runs only if the client sent the ALPN extension, so a handshake
// can finish with no protocol chosen. The pointer is then null and the answer is false.
bool negotiated_favorites_alpn(SSL* session) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(session, &protocol, &length);
  return protocol && std::string_view(reinterpret_cast<const char*>(protocol), length) == kFavoritesAlpn;
}

// The buffer holds eight digits and the terminator, which the returned string leaves out. Small
// remainders are padded: 300000042 leaves 42 and gives "00000042".
std::string pairing_code_from_value(std::uint64_t exported) {
  std::array<char, 9> digits{};
  std::snprintf(digits.data(), digits.size(), "%08llu", static_cast<unsigned long long>(exported % 100'000'000ULL));
  return {digits.data(), 8};
}

// Both ends of one TLS session export the same bytes, while separate sessions export unrelated
// ones; that is why matching codes say something about the connection.
Result<std::string> pairing_code_from_exporter(SSL* session) {
  std::array<unsigned char, 8> material{};
  if (SSL_export_keying_material(session, material.data(), material.size(), kPairingExporterLabel.data(),
                                 kPairingExporterLabel.size(), nullptr, 0, 0) != 1) {
    return fail("favorites-disconnected");
  }
  std::uint64_t value = 0;
  // The first byte ends up most significant: six zero bytes, then 01 and 02, give 258 and the code
  // "00000258".
  for (const unsigned char byte : material) value = (value << 8) | byte;
  return pairing_code_from_value(value);
}

}  // namespace zorvex::sharing::favorites
