// The TLS identity of the LAN share server: the user's own certificate chain and key files, read
// safely (absolute path, no symbolic link on the way, 1 to 65,536 bytes), parsed as PEM or DER,
// and turned into the server's TLS configuration (TLS 1.3 and 1.2 only, no client certificates).
// Reading and parsing are blocking work for the blocking pool.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace zorvex::sharing::lan {

inline constexpr std::size_t kIdentityFileLimit = 65536;

struct TlsIdentity {
  std::vector<std::string> chain;  // DER certificates, the server's own first
  std::string key;                 // DER private key (PKCS #8, PKCS #1 or SEC1)
};

enum class IdentityKind { Chain, Key };

// Errors: "tls-identity-absolute-path-required", "tls-identity-link-refused",
// "tls-identity-unreadable", "tls-identity-file-required", "tls-identity-size-refused".
Result<std::string> read_tls_identity_file(const std::string& path);

// Errors: "tls-identity-format", "tls-identity-unsupported-key-or-certificate",
// "tls-identity-chain-size".
Result<std::vector<std::string>> parse_tls_identity(std::string_view bytes, IdentityKind kind);

// Reads and parses both files, the certificate first; the first failure is the result.
Result<TlsIdentity> load_lan_tls_identity(const std::string& cert_path, const std::string& key_path);

// Errors: "lan-certificate-invalid", "lan-key-invalid", "lan-tls-invalid".
Result<std::shared_ptr<boost::asio::ssl::context>> build_lan_tls_config(const TlsIdentity& identity);

}  // namespace zorvex::sharing::lan
