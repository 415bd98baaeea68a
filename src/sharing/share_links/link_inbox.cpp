/*
 * Carries one link from a second start to the running instance and brings a yes or no back. The
 * sender encodes the link, connects, writes the message and waits for the answer; the receiver's
 * thread takes one connection at a time, checks the peer's user, the size, the tag and the text,
 * then asks the callback. Both ends move bytes through the same deadline-bound helper, so the
 * reads and writes of one hand-off share a single time budget. The thread works on state owned by
 * the inbox object, which has to stop and join it before that state goes away.
 */
#include "sharing/share_links/link_inbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/json/utf8.h"
#include "common/thread_name.h"
#include "sharing/share_links/share_link.h"

namespace zorvex::sharing::share_links {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. Declaring the moves suppresses copying, so no copy
// can close the same number a second time after the kernel has reused it.
struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // A move onto itself would otherwise close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must also hold the terminating zero, so a path of exactly its size is refused too.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative time-out as waiting without end; with 0 it only
  // looks whether the socket is ready now.
  return static_cast<int>(std::max<long long>(left, 0));
}

// Moves exactly `size` bytes before `deadline`; false on time-out, error or end of stream.
bool transfer(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline, bool writing) {
  std::size_t done = 0;
  while (done < size) {
    // Recomputing the time left before each step keeps the whole transfer under one deadline,
    // however many pieces it takes. A short count from send or recv only advances `done`, and the
    // loop continues from there.
    pollfd waiting{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
    // end the process.
    const ssize_t moved = writing ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                  : ::recv(fd, data + done, size - done, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

std::uint64_t read_le(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one: the bytes 2C 01
  // give 0x01, then 0x012C, which is 300.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void write_le(std::uint8_t* bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_utf16(std::vector<std::uint8_t>& out, char32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> data) {
  std::string text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    char32_t unit = data[i] | (static_cast<char32_t>(data[i + 1]) << 8);
    // A low surrogate met here has no high one before it, since the pair branch below steps over
    // both halves.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= data.size()) return std::nullopt;
      const char32_t low = data[i + 2] | (static_cast<char32_t>(data[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    json::append_utf8(text, unit);
  }
  return text;
}

// A private directory of this user: exists (or is created) with mode 0700 and our uid.
bool private_directory(const std::filesystem::path& directory) {
  ::mkdir(directory.c_str(), 0700);
  struct stat info{};
  // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
  // directory. The mask refuses any right for group or others: 0750 & 0077 leaves 0050.
  return ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> inbox_socket_path(std::string_view class_name, const GetEnv& getenv) {
  const std::string file = std::string(class_name) + ".sock";
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is passed over; a relative one would depend on each
  // instance's working directory, and the two could miss each other.
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
    return std::filesystem::path(runtime) / file;
  }
  const char* tmp = getenv("TMPDIR");
  const std::filesystem::path base = tmp && *tmp && std::filesystem::path(tmp).is_absolute() ? tmp : "/tmp";
  // The temporary directory may be shared between users, hence a subdirectory per user:
  // /tmp/zorvex-1000 for user 1000 without TMPDIR.
  const std::filesystem::path directory = base / ("zorvex-" + std::to_string(::geteuid()));
  if (!private_directory(directory)) return std::nullopt;
  return directory / file;
}

std::vector<std::uint8_t> encode_hand_off(std::string_view link, std::uint64_t tag) {
  std::vector<std::uint8_t> payload;
  for (std::size_t at = 0; at < link.size();) {
    const auto lead = static_cast<unsigned char>(link[at]);
    // The lead byte gives the sequence length, and 0x7F >> length masks its payload bits. For é
    // (C3 A9), 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is 0xE9.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t code_point = length == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> length));
    for (std::size_t i = 1; i < length && at + i < link.size(); ++i) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(link[at + i]) & 0x3F);
    }
    at += length;
    if (code_point >= 0x10000) {
      // For 0x1F600 the subtraction leaves 0xF600: its upper bits, 0x3D, give D83D and its low ten
      // bits, 0x200, give DE00.
      append_utf16(payload, 0xD800 + ((code_point - 0x10000) >> 10));
      append_utf16(payload, 0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      append_utf16(payload, code_point);
    }
  }
  std::vector<std::uint8_t> message(12 + payload.size());
  write_le(message.data(), tag, 8);
  write_le(message.data() + 8, payload.size(), 4);
  std::copy(payload.begin(), payload.end(), message.begin() + 12);
  return message;
}

std::optional<std::string> accept_hand_off(std::uint64_t tag, std::span<const std::uint8_t> data) {
  // 12000 bytes are 6000 code units. No text has more UTF-16 units than UTF-8 bytes, so a link of
  // the full 6000 bytes that parse_share_link allows still fits.
  if (tag != kHandOffTag || data.size() < 2 || data.size() > kMaxHandOffBytes || data.size() % 2 != 0) {
    return std::nullopt;
  }
  const auto text = utf16le_to_utf8(data);
  if (!text) return std::nullopt;
  return parse_share_link(*text);
}

bool hand_off_link(const std::filesystem::path& socket, std::string_view link, std::chrono::milliseconds timeout) {
  const auto address = socket_address(socket);
  if (!address) return false;
  // Taken once, so sending and waiting for the answer share the time-out and do not get one each.
  const Clock::time_point deadline = Clock::now() + timeout;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return false;
  // A Unix-domain connect either completes or fails at once; EAGAIN means a full backlog.
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return false;
  std::vector<std::uint8_t> message = encode_hand_off(link);
  if (!transfer(fd.fd, message.data(), message.size(), deadline, true)) return false;
  std::uint8_t answer[8];
  if (!transfer(fd.fd, answer, sizeof answer, deadline, false)) return false;
  return read_le(answer, 8) == 1;
}

struct LinkInbox::Impl {
  Fd listener;
  Fd stop;  // an eventfd: written once to end the thread
  std::filesystem::path path;
  OnLink on_link;
  std::thread thread;

  void serve() {
    set_current_thread_name("zorv-link-inbox");
    for (;;) {
      pollfd waiting[2] = {{listener.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The eventfd is never read, so it stays readable once written: a stop requested while
      // answer() runs is seen at the next poll, ahead of any waiting peer.
      if (waiting[1].revents) return;
      Fd peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.fd >= 0) answer(peer.fd);
    }
  }

  // A refusal at any check leaves `accepted` at 0 and falls through to the reply, so the sender
  // hears of it without waiting out its time-out.
  void answer(int fd) {
    const Clock::time_point deadline = Clock::now() + kHandOffTimeout;
    std::uint64_t accepted = 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    std::uint8_t header[12];
    const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                           peer.uid == ::geteuid();
    if (same_user && transfer(fd, header, sizeof header, deadline, false)) {
      const std::uint64_t tag = read_le(header, 8);
      const std::uint64_t size = read_le(header + 8, 4);
      // Checked before the buffer is allocated, since the four count bytes could announce almost 4
      // GiB.
      if (size <= kMaxHandOffBytes) {  // never read more than a link can be
        std::vector<std::uint8_t> data(size);
        if (transfer(fd, data.data(), data.size(), deadline, false)) {
          // on_link runs on the inbox thread while the sender waits, so a slow callback uses up
          // the sender's time-out.
          if (auto link = accept_hand_off(tag, data)) accepted = on_link(std::move(*link)) ? 1 : 0;
        }
      }
    }
    std::uint8_t reply[8];
    write_le(reply, accepted, 8);
    transfer(fd, reply, sizeof reply, deadline, true);
  }
};

std::unique_ptr<LinkInbox> LinkInbox::start(const std::filesystem::path& socket, OnLink on_link) {
  const auto address = socket_address(socket);
  if (!address) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return nullptr;
  const auto* raw = reinterpret_cast<const sockaddr*>(&*address);
  if (::bind(impl->listener.fd, raw, sizeof(*address)) != 0) {
    if (errno != EADDRINUSE) return nullptr;
    // A socket file is there: another instance listens (keep out), or one that ended left it.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Success means a live listener, which sees this connection end without a header and goes on
    // serving. ECONNREFUSED means nobody listens on the file; after any other error it is left
    // alone.
    if (::connect(probe.fd, raw, sizeof(*address)) == 0 || errno != ECONNREFUSED) return nullptr;
    ::unlink(socket.c_str());
    if (::bind(impl->listener.fd, raw, sizeof(*address)) != 0) return nullptr;
  }
  if (::listen(impl->listener.fd, 8) != 0) return nullptr;
  impl->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (impl->stop.fd < 0) return nullptr;
  impl->path = socket;
  impl->on_link = std::move(on_link);
  // Started last, because serve() reads the descriptors and on_link without a lock. The raw
  // pointer stays valid when the unique_ptr moves, as the Impl itself stays in place.
  impl->thread = std::thread([raw_impl = impl.get()] { raw_impl->serve(); });
  return std::unique_ptr<LinkInbox>(new LinkInbox(std::move(impl)));
}

LinkInbox::LinkInbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinkInbox::~LinkInbox() {
  // Adding 1 to an eventfd counter neither blocks nor fails short of overflow.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(impl_->stop.fd, &one, sizeof one);
  // The thread uses impl_'s descriptors and callback, so it must end before impl_ is destroyed.
  // The join waits for a hand-off in progress; on_link must therefore not destroy the inbox, or
  // the thread would join itself.
  impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

}  // namespace zorvex::sharing::share_links
