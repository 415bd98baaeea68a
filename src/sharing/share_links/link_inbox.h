// The single-instance inbox: a second start that carries a share link hands it to the running
// instance and ends. On this platform the inbox is a Unix-domain socket in the user's private
// runtime directory, named from the inbox class name; one hand-off is one message:
//   the tag 0x5A4F5256 ("ZORV") as 8 bytes little-endian, the byte count as 4 bytes
//   little-endian, then the link as UTF-16LE code units without a terminator;
// and the answer is 8 bytes little-endian: 1 when the link was accepted, 0 otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::sharing::share_links {

inline constexpr std::uint64_t kHandOffTag = 0x5A4F5256;
inline constexpr std::chrono::milliseconds kHandOffTimeout{5000};
inline constexpr std::size_t kMaxHandOffBytes = 12000;

using GetEnv = std::function<const char*(const char*)>;

// $XDG_RUNTIME_DIR/<class_name>.sock, or <tmp>/zorvex-<uid>/<class_name>.sock in a directory
// this user owns with mode 0700 (created when missing). nullopt when no private place exists.
std::optional<std::filesystem::path> inbox_socket_path(std::string_view class_name,
                                                       const GetEnv& getenv);

// The hand-off message for `link` (UTF-8 in, UTF-16LE on the wire).
std::vector<std::uint8_t> encode_hand_off(std::string_view link, std::uint64_t tag = kHandOffTag);

// The link a received hand-off carries, or nullopt when it must be refused: another tag, an odd
// size, a size outside 2..12000, ill-formed UTF-16, or a text that is not a share link.
std::optional<std::string> accept_hand_off(std::uint64_t tag, std::span<const std::uint8_t> data);

// Second start: true only when a running instance answered 1 within `timeout`. A missing,
// refusing or hung receiver gives false: the caller then starts normally.
bool hand_off_link(const std::filesystem::path& socket, std::string_view link,
                   std::chrono::milliseconds timeout = kHandOffTimeout);

// The running instance's inbox: a thread named "zorv-link-inbox" serving the socket. Each
// accepted link goes to `on_link`, which answers whether the link was taken. Hand-offs are
// accepted only from this user (peer credentials), one at a time, each within the time-out.
class LinkInbox {
 public:
  using OnLink = std::function<bool(std::string link)>;

  // Starts listening; null when the socket cannot be bound, for example because another
  // instance's inbox is listening there.
  static std::unique_ptr<LinkInbox> start(const std::filesystem::path& socket, OnLink on_link);
  // Stops the thread and removes the socket.
  ~LinkInbox();
  LinkInbox(const LinkInbox&) = delete;
  LinkInbox& operator=(const LinkInbox&) = delete;

 private:
  struct Impl;
  explicit LinkInbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvex::sharing::share_links
