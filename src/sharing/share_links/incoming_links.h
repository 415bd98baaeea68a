// IncomingLinks: the one share link that reached the program from outside (a launch argument
// or a hand-off from a second start), kept until the front end takes it. The latest link wins.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::sharing::share_links {

class IncomingLinks {
 public:
  void store(std::string link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(link_, std::nullopt);
  }

 private:
  std::mutex mutex_;  // guards link_; held for one replace or take
  std::optional<std::string> link_;
};

// Command take_incoming_link: the kept link as a JSON string, or null; never fails and needs no
// admission (it answers while storage starts and while the application closes).
void take_incoming_link(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::sharing::share_links
