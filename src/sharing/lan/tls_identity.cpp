/*
 * Turns a certificate file and a key file on disk into a TLS server context. load_lan_tls_identity
 * reads each file and parses it into DER items, and build_lan_tls_config takes the resulting
 * TlsIdentity, recognizes the key's encoding and installs chain and key in a new context. Parsing
 * checks only the PEM wrapping; the DER inside is first examined when the context is built. Each
 * step hands its failure back as an error code, and nothing is shared between calls.
 */
#include "sharing/lan/tls_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>

#include "common/bounded_file.h"
#include "discovery/text_scan.h"

namespace zorvex::sharing::lan {

namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The white space dropped from inside a PEM block. Any other character stays and makes the base64
// decoding fail.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Standard base64 with canonical padding and no stray trailing bits.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted only in the last two places of the last group, so "QQ==" passes while
    // "Q===" and "QQ==QQ==" are refused.
    const bool last = i + 4 == text.size();
    int pads = 0;
    std::array<int, 4> v{};
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        if (!last || j < 2) return std::nullopt;
        ++pads;
        v[j] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;  // data after a pad
      v[j] = value_of(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, of which each pad drops one byte. The dropped bits must be
    // zero, so each byte string has a single spelling: "QQ==" gives 0x410000 and decodes to "A",
    // while "QR==" gives 0x411000 and is refused.
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    if (pads == 2 && (bits & 0xFFFFu) != 0) return std::nullopt;
    if (pads == 1 && (bits & 0xFFu) != 0) return std::nullopt;
    out.push_back(char((bits >> 16) & 0xFF));
    if (pads < 2) out.push_back(char((bits >> 8) & 0xFF));
    if (pads < 1) out.push_back(char(bits & 0xFF));
  }
  return out;
}

// Compares the whole label, so a certificate in the key file, a key in the chain file or an
// "ENCRYPTED PRIVATE KEY" block is refused.
bool label_allowed(std::string_view label, IdentityKind kind) {
  if (kind == IdentityKind::Chain) return label == "CERTIFICATE";
  return label == "PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "RSA PRIVATE KEY";
}

std::string_view skip_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto length = discovery::white_space_length(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  return text;
}

enum class KeyFormat { Pkcs8, Pkcs1, Sec1 };

// Reads a DER length header at `at`; nullopt when cut or malformed.
std::optional<std::size_t> der_header(std::string_view der, std::size_t& at) {
  if (at >= der.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(der[at++]);
  if (first < 0x80) return first;
  // Long form: the low seven bits count the length bytes that follow, highest first, so 82 01 0A
  // means 266. A count of zero, the indefinite form, is not DER. More than four bytes are refused
  // too.
  const std::size_t count = first & 0x7F;
  if (count == 0 || count > 4 || at + count > der.size()) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[at++]);
  return length;
}

// Tells the encodings apart by their first fields, without a full parse: an outer SEQUENCE, a
// one-byte version, then the tag of what follows. On success `at` has only been moved past these
// headers; decode_key does the real parsing.
std::optional<KeyFormat> key_format(std::string_view der) {
  std::size_t at = 0;
  if (der.empty() || static_cast<unsigned char>(der[at++]) != 0x30) return std::nullopt;
  if (!der_header(der, at)) return std::nullopt;
  // A one-byte INTEGER: tag, length 1, value.
  if (at + 3 > der.size() || der[at] != 0x02 || der[at + 1] != 0x01) return std::nullopt;
  const auto version = static_cast<unsigned char>(der[at + 2]);
  at += 3;
  // This test must precede the version tests, because PKCS #8 and PKCS #1 can both carry version
  // 0. After 02 01 00, a 30 (the algorithm SEQUENCE) means PKCS #8, while the 02 of an RSA modulus
  // falls through to PKCS #1.
  if (at < der.size() && static_cast<unsigned char>(der[at]) == 0x30) return KeyFormat::Pkcs8;
  if (version == 0) return KeyFormat::Pkcs1;
  if (version == 1) return KeyFormat::Sec1;
  return std::nullopt;
}

// Returns a key the caller must free, or null when the bytes do not parse as the given format. The
// d2i calls advance `data`, which is a local pointer, so `der` is unaffected.
EVP_PKEY* decode_key(std::string_view der, KeyFormat format) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  const auto length = static_cast<long>(der.size());
  switch (format) {
    case KeyFormat::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, length);
      if (!info) return nullptr;
      EVP_PKEY* key = EVP_PKCS82PKEY(info);
      // The key does not depend on `info`, which is freed whether or not the conversion succeeded.
      PKCS8_PRIV_KEY_INFO_free(info);
      return key;
    }
    case KeyFormat::Pkcs1:
      return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &data, length);
    case KeyFormat::Sec1:
      return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &data, length);
  }
  return nullptr;
}

}  // namespace

Result<std::string> read_tls_identity_file(const std::string& path_text) {
  const std::filesystem::path path(path_text);
  if (path_text.empty() || !path.is_absolute()) return fail("tls-identity-absolute-path-required");
  // The path itself and each ancestor: a symbolic link anywhere on the way is refused; an entry
  // whose attributes cannot be read is passed over.
  for (auto entry = path; ; entry = entry.parent_path()) {
    struct stat info{};
    // lstat reports on the link itself where stat would follow it. For /etc/tls/cert.pem the loop
    // looks at that path, then /etc/tls, /etc and /.
    if (::lstat(entry.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return fail("tls-identity-link-refused");
    if (entry == entry.root_path() || entry.parent_path() == entry) break;
  }
  auto bytes = read_bounded_file(path, kIdentityFileLimit);
  if (!bytes) {
    switch (bytes.error()) {
      case BoundedReadFailure::NotRegular:
        return fail("tls-identity-file-required");
      case BoundedReadFailure::TooLarge:
        return fail("tls-identity-size-refused");
      case BoundedReadFailure::Missing:
      case BoundedReadFailure::ReadFailed:
        break;
    }
    return fail("tls-identity-unreadable");
  }
  // An empty file shares the code of one that is too large, as both fall outside the accepted
  // size.
  if (bytes->empty()) return fail("tls-identity-size-refused");
  return std::move(*bytes);
}

Result<std::vector<std::string>> parse_tls_identity(std::string_view bytes, IdentityKind kind) {
  // Without the marker at the very first byte the whole input is passed on as one DER item, for a
  // chain as well as for a key, and its content is not looked at here.
  if (!bytes.starts_with(kBeginPrefix)) return std::vector<std::string>{std::string(bytes)};
  if (!discovery::is_valid_utf8(bytes)) return fail("tls-identity-format");
  const std::size_t limit = kind == IdentityKind::Chain ? 8 : 1;
  std::vector<std::string> items;
  std::string_view rest = bytes;
  while (true) {
    rest = skip_white_space(rest);
    if (rest.empty()) break;
    if (!rest.starts_with(kBeginPrefix)) return fail("tls-identity-format");
    rest.remove_prefix(kBeginPrefix.size());
    const auto label_end = rest.find(kDashes);
    if (label_end == std::string_view::npos) return fail("tls-identity-format");
    const std::string label(rest.substr(0, label_end));
    if (!label_allowed(label, kind)) return fail("tls-identity-unsupported-key-or-certificate");
    rest.remove_prefix(label_end + kDashes.size());
    // The end marker repeats the label of the beginning, so a block closed under another label is
    // not accepted.
    const std::string end_marker = "-----END " + label + "-----";
    const auto end_at = rest.find(end_marker);
    if (end_at == std::string_view::npos) return fail("tls-identity-format");
    std::string base64;
    // Line breaks must go before decoding, which counts characters in groups of four. Header lines
    // inside a block, such as "Proc-Type:", are kept and fail there, since a colon is not base64.
    for (const char c : rest.substr(0, end_at)) {
      if (!ascii_space(c)) base64.push_back(c);
    }
    auto item = decode_base64_strict(base64);
    if (!item || item->empty()) return fail("tls-identity-format");
    items.push_back(std::move(*item));
    // Checked after each block, so a ninth certificate or a second key ends the parse at once.
    // Both give the same code.
    if (items.size() > limit) return fail("tls-identity-chain-size");
    rest.remove_prefix(end_at + end_marker.size());
  }
  if (items.empty()) return fail("tls-identity-format");
  return items;
}

Result<TlsIdentity> load_lan_tls_identity(const std::string& cert_path, const std::string& key_path) {
  auto cert_bytes = read_tls_identity_file(cert_path);
  if (!cert_bytes) return std::unexpected(cert_bytes.error());
  auto chain = parse_tls_identity(*cert_bytes, IdentityKind::Chain);
  if (!chain) return std::unexpected(chain.error());
  auto key_bytes = read_tls_identity_file(key_path);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  auto keys = parse_tls_identity(*key_bytes, IdentityKind::Key);
  if (!keys) return std::unexpected(keys.error());
  // front() is valid because a successful parse returns at least one item.
  return TlsIdentity{std::move(*chain), std::move(keys->front())};
}

Result<std::shared_ptr<boost::asio::ssl::context>> build_lan_tls_config(const TlsIdentity& identity) {
  namespace ssl = boost::asio::ssl;
  // These limits also keep the sizes within the int and long that the OpenSSL calls below take.
  if (identity.chain.empty() || identity.chain.size() > 8 || identity.key.size() > kIdentityFileLimit) {
    return fail("lan-certificate-invalid");
  }
  for (const auto& certificate : identity.chain) {
    if (certificate.size() > kIdentityFileLimit) return fail("lan-certificate-invalid");
  }
  // "lan-key-invalid" is reported only for a key whose outer shape is not recognized. One that
  // fails to decode or does not match the certificate gives "lan-certificate-invalid" further
  // down.
  const auto format = key_format(identity.key);
  if (!format) return fail("lan-key-invalid");

  std::shared_ptr<ssl::context> context;
  // The context's constructor throws on failure, which is turned into an error code here like the
  // other failures.
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception&) {
    return fail("lan-tls-invalid");
  }
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail("lan-tls-invalid");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // Concerns TLS 1.2 connections, as TLS 1.3 has no renegotiation.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);

  // The server's own certificate goes in before the key, so that the key can be compared with it
  // below.
  const auto& own = identity.chain.front();
  if (SSL_CTX_use_certificate_ASN1(native, static_cast<int>(own.size()),
                                   reinterpret_cast<const unsigned char*>(own.data())) != 1) {
    return fail("lan-certificate-invalid");
  }
  for (std::size_t i = 1; i < identity.chain.size(); ++i) {
    auto data = reinterpret_cast<const unsigned char*>(identity.chain[i].data());
    X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(identity.chain[i].size()));
    if (!certificate) return fail("lan-certificate-invalid");
    // On success the context takes over the certificate without adding a reference, so it is freed
    // here only when the call fails.
    if (SSL_CTX_add0_chain_cert(native, certificate) != 1) {
      X509_free(certificate);
      return fail("lan-certificate-invalid");
    }
  }
  EVP_PKEY* key = decode_key(identity.key, *format);
  if (!key) return fail("lan-certificate-invalid");
  const bool installed = SSL_CTX_use_PrivateKey(native, key) == 1;
  // The context holds its own reference to an installed key, so this one is released in either
  // case.
  EVP_PKEY_free(key);
  // Confirms that the private key belongs to the server's own certificate; a mismatched pair would
  // otherwise only show up in handshakes.
  if (!installed || SSL_CTX_check_private_key(native) != 1) return fail("lan-certificate-invalid");
  return context;
}

}  // namespace zorvex::sharing::lan
