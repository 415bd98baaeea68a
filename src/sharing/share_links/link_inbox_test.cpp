/*
 * Exercises the hand-off from both ends: the message format on plain byte vectors, then real
 * sockets with the sender on the test thread and the inbox on its own. Each socket test gets a
 * fresh path from the fixture, whose callback records the links it is given and answers as the
 * test chose. Hand-built sockets stand in for a receiver that hangs and for one that has ended,
 * and the last test checks where the socket is placed.
 */
#include "sharing/share_links/link_inbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

namespace zorvex::sharing::share_links {
namespace {

namespace fs = std::filesystem;

// Inboxes are locals of the tests, so they are joined before the mutex and vector that their
// callback uses are destroyed.
class LinkInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing a socket.
    directory_ = fs::temp_directory_path() / ("zorvex-inbox-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
    socket_ = directory_ / "ZorvexLinkInbox.sock";
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::unique_ptr<LinkInbox> start(bool accept = true) {
    return LinkInbox::start(socket_, [this, accept](std::string link) {
      // The callback runs on the inbox thread while links() is called from the test thread, hence
      // the lock on both sides.
      std::lock_guard lock(mutex_);
      links_.push_back(std::move(link));
      return accept;
    });
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mutex_);
    return links_;
  }

  fs::path directory_, socket_;
  std::mutex mutex_;
  std::vector<std::string> links_;
};

// Skips the 8 tag bytes and 4 count bytes, leaving what accept_hand_off expects. The span points
// into `message`, which has to outlive it or, as a temporary, last until the end of the full
// expression.
std::span<const std::uint8_t> payload(const std::vector<std::uint8_t>& message) {
  return std::span(message).subspan(12);
}

TEST(HandOffMessage, EncodesUtf16AndRefusesWhatIsNotALink) {
  const auto message = encode_hand_off("zorv://watch?n=é😀");
  EXPECT_EQ(message[0], 0x56);  // "ZORV" little-endian: V R O Z
  EXPECT_EQ(message[3], 0x5A);
  EXPECT_EQ(accept_hand_off(kHandOffTag, payload(message)), "zorv://watch?n=é😀");
  EXPECT_EQ(accept_hand_off(kHandOffTag + 1, payload(message)), std::nullopt);

  std::vector<std::uint8_t> odd(payload(message).begin(), payload(message).end());
  odd.pop_back();
  EXPECT_EQ(accept_hand_off(kHandOffTag, odd), std::nullopt);
  EXPECT_EQ(accept_hand_off(kHandOffTag, {}), std::nullopt);
  // The units are D800 and 0041: a high surrogate followed by an ordinary letter, which cannot
  // complete the pair.
  const std::vector<std::uint8_t> lone_surrogate = {0x00, 0xD8, 0x41, 0x00};
  EXPECT_EQ(accept_hand_off(kHandOffTag, lone_surrogate), std::nullopt);
  EXPECT_EQ(accept_hand_off(kHandOffTag, payload(encode_hand_off("https://elsewhere.example/"))), std::nullopt);

  // 6000 code units (12000 bytes) are read; one more unit is refused.
  const std::string longest = "zorv://watch?" + std::string(6000 - 13, 'a');
  // The prefix has 13 characters, so 5987 letters bring the link to 6000. One more makes 12002
  // bytes, which fails the size test before any decoding.
  EXPECT_EQ(accept_hand_off(kHandOffTag, payload(encode_hand_off(longest))), longest);
  EXPECT_EQ(accept_hand_off(kHandOffTag, payload(encode_hand_off(longest + "a"))), std::nullopt);
}

TEST_F(LinkInboxTest, ARunningInboxTakesTheLinkAndAnswersOne) {
  auto inbox = start();
  ASSERT_NE(inbox, nullptr);
  EXPECT_TRUE(hand_off_link(socket_, "zorv://watch?c=1"));
  EXPECT_TRUE(hand_off_link(socket_, "zorv://watch?c=2"));
  // No waiting is needed: each hand_off_link returned only after the answer, and the inbox answers
  // after the callback has stored the link.
  EXPECT_EQ(links(), (std::vector<std::string>{"zorv://watch?c=1", "zorv://watch?c=2"}));
  // The text has inner spaces, so it is refused before the callback is asked, and the sender still
  // gets its 0.
  EXPECT_FALSE(hand_off_link(socket_, "not a link"));
  // A second inbox cannot take over a listening one.
  EXPECT_EQ(start(), nullptr);
}

TEST_F(LinkInboxTest, ARefusingInboxOrNoInboxMeansAnOrdinaryStart) {
  EXPECT_FALSE(hand_off_link(socket_, "zorv://watch?c=1"));  // nobody listens
  // No socket file exists yet, so connect fails at once and no time-out is spent.
  auto inbox = start(false);
  EXPECT_FALSE(hand_off_link(socket_, "zorv://watch?c=1"));
  // Runs the destructor here, which joins the thread and then unlinks the file, so the check below
  // cannot come too early.
  inbox.reset();
  EXPECT_FALSE(fs::exists(socket_));  // the inbox removes its socket
}

TEST_F(LinkInboxTest, AHungReceiverIsGivenUpAfterTheTimeOut) {
  // Listens but never accepts or answers.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The backlog lets connect succeed without an accept, and the short message fits the socket
  // buffer, so the wait happens while reading the answer.
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto start_time = std::chrono::steady_clock::now();
  EXPECT_FALSE(hand_off_link(socket_, "zorv://watch?c=1", std::chrono::milliseconds(300)));
  const auto waited = std::chrono::steady_clock::now() - start_time;
  // The lower bound proves that the sender really waited, with some slack below 300 ms. The upper
  // one proves that the argument was used, as the default time-out is 5 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ::close(fd);
}

TEST_F(LinkInboxTest, AStaleSocketFileIsReplaced) {
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens: what a crashed instance leaves
  }
  // bind meets the leftover file, the probe is refused, and start() unlinks the file and binds
  // again.
  auto inbox = start();
  ASSERT_NE(inbox, nullptr);
  EXPECT_TRUE(hand_off_link(socket_, "zorv://watch?c=3"));
}

TEST(InboxSocketPath, UsesThePrivateRuntimeDirectory) {
  const auto with_runtime = inbox_socket_path("ZorvexLinkInbox", [](const char* name) -> const char* {
    return std::string_view(name) == "XDG_RUNTIME_DIR" ? "/run/user/1000" : nullptr;
  });
  EXPECT_EQ(with_runtime, fs::path("/run/user/1000/ZorvexLinkInbox.sock"));
  // With no variable set the path falls back to /tmp, so this call creates the real per-user
  // directory there when it is missing.
  const auto fallback = inbox_socket_path("ZorvexLinkInbox-0123456789ab", [](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->parent_path(), fs::path("/tmp") / ("zorvex-" + std::to_string(::geteuid())));
}

}  // namespace
}  // namespace zorvex::sharing::share_links
