// The TLS side of the favourites exchange: the receiver's fresh self-signed identity, the
// sender's configuration that lets the users (not a certificate authority) judge the peer, and
// the 8-digit pairing code both devices derive from their own TLS session. TLS 1.3 only, the one
// application protocol "zorv-favorites/1".
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

using SSL = struct ssl_st;

namespace zorvex::sharing::favorites {

inline constexpr std::string_view kFavoritesAlpn = "zorv-favorites/1";
// The fixed server name the sender asks for and the receiver's certificate names.
inline constexpr std::string_view kFavoritesServerName = "zorv-favorites.local";
// The 34-byte exporter label; both sides of one build use it.
inline constexpr std::string_view kPairingExporterLabel = "EXPORTER-zorv-favorites-pairing-v1";
static_assert(kPairingExporterLabel.size() == 34);

// A fresh P-256 key and self-signed certificate for the server name, TLS 1.3 only, selecting
// only "zorv-favorites/1", asking for no client certificate.
// Error: "favorites-network-unavailable".
Result<std::shared_ptr<boost::asio::ssl::context>> favorites_server_config();

// TLS 1.3 only, offering "zorv-favorites/1". Any server certificate is accepted without chain,
// name or time checks; the handshake signature is still checked against the certificate's key by
// the TLS library, so the exporter value belongs to whoever holds that key.
// Error: "favorites-network-unavailable".
Result<std::shared_ptr<boost::asio::ssl::context>> favorites_client_config();

// True when the session negotiated exactly "zorv-favorites/1".
bool negotiated_favorites_alpn(SSL* session);

// The pairing code of the value the exporter gave: its 8 bytes read big-endian, modulo 10^8, as
// exactly 8 decimal digits.
std::string pairing_code_from_value(std::uint64_t exported);

// 8 bytes of keying material under the label, no context. Error: "favorites-disconnected".
Result<std::string> pairing_code_from_exporter(SSL* session);

}  // namespace zorvex::sharing::favorites
