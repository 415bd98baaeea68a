/*
 * Runs a small HTTP server, plain or TLS, on the loopback interface, and supplies the
 * certificates, resolver and routes that point a client at it. One thread accepts connections and
 * gives each its own worker, which reads a request head, records it and calls the handler, for as
 * long as the connection is kept open. The lists of connections, workers and requests share one
 * mutex. Teardown ends the accepting first, then wakes and joins the workers.
 */
#include "discovery/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace zorvex::discovery::testing {

namespace {

// Reads up to the blank line that ends the request head (bounded).
bool read_head(int fd, SSL* ssl, std::string& head) {
  char buffer[4096];
  // Bytes after the blank line stay in head, where parse_head ignores them. The size is checked
  // before each read, so head can pass 65536 by up to one buffer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 65536) return false;
    const auto got = ssl ? static_cast<ssize_t>(SSL_read(ssl, buffer, sizeof buffer))
                         : ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zero port asks the system for a free one, which getsockname then writes back into the same
  // structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

ReceivedRequest parse_head(const std::string& head) {
  ReceivedRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space = first.find(' ');
  request.method = first.substr(0, space);
  // For GET /a HTTP/1.1 the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters
  // from 4 on, /a.
  request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
  std::size_t start = line_end + 2;
  while ((line_end = head.find("\r\n", start)) != std::string::npos && line_end > start) {
    const std::string line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Skips the colon and one space. The min gives a header with nothing after its colon an empty
    // value, since substr throws on a start past the end. A repeated name keeps its last value.
    request.headers[name] = line.substr(std::min(line.size(), colon + 2));
    start = line_end + 2;
  }
  return request;
}

}  // namespace

// Makes one certificate that names itself as issuer and may act as a CA, so a client can be given
// it as its own trust root. The list must not be empty, as the first name becomes the common name.
TlsIdentity make_self_signed_identity(const std::vector<std::string>& dns_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns_names.front().c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate, name);
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, names},
        std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, key, EVP_sha256());
  TlsIdentity identity{
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }), pem_of([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      })};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return identity;
}

bool Connection::send(std::string_view bytes) {
  // A write may take only part of the bytes, so the view shrinks until it is empty. False can come
  // after some were already delivered.
  while (!bytes.empty()) {
    const auto sent =
        ssl_ ? static_cast<ssize_t>(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())))
             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Connection::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

void Connection::hold(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char byte;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    // A client that hung up ends the hold even with bytes it sent left unread (a TLS close alert).
    if ((waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    // Peeking leaves the byte unread for the TLS layer or the next read_head.
    if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    // Unread bytes of a client still there: hold on without spinning on them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TestHttpServer::TestHttpServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
  // OpenSSL writes on the raw socket; a client that hangs up must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* certificate =
        BIO_new_mem_buf(tls->certificate_pem.data(), static_cast<int>(tls->certificate_pem.size()));
    BIO* key =
        BIO_new_mem_buf(tls->private_key_pem.data(), static_cast<int>(tls->private_key_pem.size()));
    X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(tls_, x509);
    SSL_CTX_use_PrivateKey(tls_, pkey);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certificate);
    BIO_free(key);
  }
  listener_ = listen_on_loopback(64, port_);
  // The thread starts last: it and its workers read listener_ and tls_ without the lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // With the acceptor gone no worker can be added, so the list taken below is complete.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // The workers are joined outside the lock, which each needs for its own clean-up; holding it
  // here would deadlock. The shutdowns above wake those blocked in a read.
  for (auto& worker : workers) worker.join();
  if (tls_) SSL_CTX_free(tls_);
}

std::string TestHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t TestHttpServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TestHttpServer::response(int status, std::string_view body,
                                     std::string_view extra_headers) {
  // Each extra header has to bring its own CRLF, because the blank line follows at once.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

void TestHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // The descriptor is listed before its worker starts, so the destructor can wake the worker and
    // the worker finds its entry to erase.
    connections_.push_back(fd);
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
  }
  bool serving = !ssl || SSL_accept(ssl) == 1;
  while (serving) {
    std::string head;
    if (!read_head(fd, ssl, head)) break;
    const auto request = parse_head(head);
    {
      // Recorded before the handler answers, so a test that has its response finds the request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Connection connection(fd, ssl);
    // Called without the lock, and workers may run at the same time, so a handler has to guard
    // what it shares.
    handler_(request, connection);
    serving = connection.kept_open();
  }
  if (ssl) {
    // The TLS close alert goes out before the socket's sending side is shut; SSL_free leaves a
    // descriptor given by SSL_set_fd open.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_WR);
  // The descriptor is closed here and removed from the list under the lock, so the destructor
  // never shuts down a number the system has reused.
  std::lock_guard lock(mutex_);
  std::erase(connections_, fd);
  ::close(fd);
}

TestHttpServer serving(std::string response) {
  // The unnamed result is built straight in the caller's object, so the this pointer held by the
  // accept thread stays valid.
  return TestHttpServer([response](const ReceivedRequest&, Connection& c) { c.send(response); });
}

std::string ts_packets(std::size_t count, bool null_pid) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    std::string packet(188, '\xff');
    packet[0] = 0x47;
    // The packet identifier is the low five bits of this byte and the whole next one: 0x1f and
    // 0xff give 0x1fff, the null packet. The other choice sets the payload start bit with
    // identifier 0.
    packet[1] = null_pid ? '\x1f' : '\x40';
    packet[2] = null_pid ? '\xff' : '\x00';
    bytes += packet;
  }
  return bytes;
}

SilentListener::SilentListener() {
  listener_ = listen_on_loopback(0, port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // The queue of a backlog-0 listener takes one connection; a few more make sure it is full.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so a connect that finds the queue full returns at once. The sockets stay open
    // until the destructor and keep their places.
    fillers_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers_.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
}

SilentListener::~SilentListener() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listener_);
}

Result<std::vector<IpAddress>> TableResolver::resolve(std::string_view host) const {
  const auto found = answers_.find(std::string(host));
  if (found == answers_.end()) return fail("dns-failure", std::string(host));
  return found->second;
}

IpAddress ip(std::string_view text) { return parse_ip_literal(text).value(); }

ConnectRoute loopback_route(std::uint16_t port, std::shared_ptr<std::vector<std::string>> routed) {
  return [port, routed](const SocketTarget& checked) {
    // Notes the address before it is replaced, so a test can tell which one the client had chosen.
    if (routed) routed->push_back(to_string(checked.address));
    return SocketTarget{ip("127.0.0.1"), port};
  };
}

}  // namespace zorvex::discovery::testing
