/*
 * Checks a message to be shared and opens it in the user's e-mail composer through xdg-email.
 * show_share_sheet finds the program on PATH, starts it as a child process and polls for its exit,
 * turning the exit status into success or an error code. It blocks the calling thread while it
 * waits, up to about ten seconds. Checking is a separate step: validate_share_message applies the
 * length and content rules, and show_share_sheet does not call it.
 */
#include "sharing/native_sharing/share_sheet.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvex::sharing::native_sharing {
namespace {

constexpr std::size_t kTitleCharacters = 240;
constexpr std::size_t kTextCharacters = 6400;
// xdg-email hands over to the composer and returns; one that keeps running is taken as shown.
constexpr auto kComposerWait = std::chrono::seconds(10);
// xdg-email's exit status when no e-mail program could be found.
constexpr int kNoComposer = 3;

// Code points of UTF-8 text.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte character such as
  // é adds one.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The Unicode white space of one UTF-8 character at `at`; its length in `size`.
bool white_space_at(std::string_view text, std::size_t at, std::size_t& size) {
  // Reading past the end gives 0, which matches no pattern below, so a sequence cut short counts
  // as not white space.
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U; };
  const unsigned lead = byte(0);
  size = 1;
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) return true;
  // The comma expression sets the length first and then returns true.
  if (lead == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return size = 2, true;
  if (lead == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return size = 3, true;
  if (lead == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
    return size = 3, true;
  }
  if (lead == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return size = 3, true;
  if (lead == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return size = 3, true;
  return false;
}

bool blank(std::string_view text) {
  // Stepping by the size just found keeps `at` on character starts. Empty text never enters the
  // loop and so counts as blank.
  for (std::size_t at = 0, size = 1; at < text.size(); at += size) {
    if (!white_space_at(text, at, size)) return false;
  }
  return true;
}

bool valid_part(std::string_view text, std::size_t limit) {
  // The parts are later passed as C strings, which a NUL would cut short.
  return !blank(text) && code_points(text) <= limit && text.find('\0') == std::string_view::npos;
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto directory = rest.substr(0, colon);
    // Empty PATH entries are skipped, so they do not stand for the current directory here.
    if (!directory.empty()) {
      auto candidate = std::string(directory) + "/" + std::string(program);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<void> validate_share_message(std::string_view title, std::string_view text) {
  if (!valid_part(title, kTitleCharacters) || !valid_part(text, kTextCharacters)) return fail("share-message-invalid");
  return {};
}

Result<void> show_share_sheet(const std::string& title, const std::string& text,
                              const std::optional<std::filesystem::path>& attachment) {
  const auto program = find_on_path("xdg-email");
  if (!program) return fail("share-no-target");
  // Each value is its own argument and no shell parses the command here, so spaces and quotes in
  // the title or text need no escaping.
  std::vector<std::string> arguments{*program, "--utf8", "--subject", title, "--body", text};
  if (attachment) {
    arguments.emplace_back("--attach");
    arguments.push_back(attachment->string());
  }
  std::vector<char*> argv;
  // The pointers refer into `arguments`, so they are taken only after its last insertion; a later
  // one could move the strings. The null added next marks the end of the list for posix_spawn.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, program->c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return fail("share-unavailable");
  }
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kComposerWait;
  int status = 0;
  while (true) {
    // WNOHANG makes waitpid return 0 while the child still runs, which leads on to the deadline
    // check and a 20 ms sleep. Getting the child's id back means it has been reaped and `status`
    // is filled in.
    const auto done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return fail("share-unavailable");
    if (std::chrono::steady_clock::now() >= deadline) {
      // The composer kept it: shown. Someone must still reap it.
      std::thread([child] {
        int ignored = 0;
        waitpid(child, &ignored, 0);
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first. A child ended
  // by a signal falls through to "share-unavailable".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoComposer) return fail("share-no-target");
  return fail("share-unavailable");
}

}  // namespace zorvex::sharing::native_sharing
