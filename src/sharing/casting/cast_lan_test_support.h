// The private network of the casting tests and the discovery bench. `enter_private_network`
// moves the calling process into a network namespace of its own (call it before any thread
// starts; root only), so nothing sent leaves it. A `CastLanNetwork` then joins that namespace
// by a veth pair to a second one where the receivers run (`start` runs a program there and waits
// for its line saying it listens). Host side 10.77.0.1, receivers 10.77.0.2 and 10.77.0.3, and
// the public-looking 203.0.113.7 on the receivers' side for a sender that must not be believed.
// An IPv6-only link instead carries only the unique-local fd77::1 (host) and fd77::2 (receiver),
// without link-local addresses or IPv4; a dual link carries both families' addresses (IPv4 for
// the multicast searches, which are IPv4 only).
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::sharing::casting::testing {

inline constexpr const char* kLanHost = "10.77.0.1";
inline constexpr const char* kLanPeer = "10.77.0.2";
inline constexpr const char* kLanHostilePeer = "10.77.0.3";
inline constexpr const char* kLanHost6 = "fd77::1";
inline constexpr const char* kLanPeer6 = "fd77::2";
inline constexpr const char* kRendererUdn = "uuid:0f1e2d3c-aaaa-bbbb-cccc-000000000001";

inline bool enter_private_network() { return geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }

// Runs a shell command in the calling process's namespace; false when it fails.
inline bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// A process started inside the receivers' namespace; ended by its own id. Its standard input
// stays open until it is stopped (a peer may end when that closes).
class LanPeer {
 public:
  LanPeer(pid_t ns_holder, std::vector<std::string> argv) {
    std::array<int, 2> out{}, in{};
    if (pipe(out.data()) != 0) return;
    if (pipe(in.data()) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(in[1]);
      close(out[0]);
      std::vector<std::string> full{"nsenter", "-t", std::to_string(ns_holder), "-n", "--"};
      full.insert(full.end(), argv.begin(), argv.end());
      std::vector<char*> args;
      for (auto& arg : full) args.push_back(arg.data());
      args.push_back(nullptr);
      execvp("nsenter", args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    output_ = out[0];
    input_ = in[1];
  }
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;
  ~LanPeer() { stop(); }

  // Waits for the line saying it listens ("ready", gmediarender's "Ready for rendering.").
  bool wait_ready() {
    return next_line([](std::string_view line) { return line.find("eady") != std::string_view::npos; },
                     std::chrono::seconds(30))
        .has_value();
  }
  // The next line of its output that starts with `prefix` (without the line end), or absent when
  // the output ends or `limit` passes first.
  std::optional<std::string> next_line(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return next_line([prefix](std::string_view line) { return line.starts_with(prefix); }, limit);
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int* fd : {&output_, &input_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  template <class Wanted>
  std::optional<std::string> next_line(Wanted wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_ >= 0) {
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (wanted(std::string_view(line))) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
      pollfd waiting{output_, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 4096> buffer{};
      const auto got = read(output_, buffer.data(), buffer.size());
      if (got <= 0) return std::nullopt;
      pending_.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  std::string pending_;  // output read but not yet handed out as lines
};

enum class LanLink : std::uint8_t { ipv4, ipv6_only, dual };

class CastLanNetwork {
 public:
  // Builds the link; ok() tells whether every step worked.
  explicit CastLanNetwork(LanLink link = LanLink::ipv4) {
    holder_ = fork();
    if (holder_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      pause();
      _exit(0);
    }
    usleep(100000);
    const std::string holder = std::to_string(holder_);
    // No IPv6 on other interfaces: link-local addresses arrive seconds later and would move the
    // network scope. The IPv6-only link gets none (address generation off, no duplicate address
    // detection), so its addresses and routes are all there once it is up.
    const std::string no_ipv6 = "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
    const std::string pair = "ip link set lo up && ip link add zvx0 type veth peer name zvx1 && ip link set zvx1 netns " + holder;
    const std::string peer = "nsenter -t " + holder + " -n sh -c '" + no_ipv6 + "; ip link set lo up && ";
    auto unique_local = [](const std::string& device, const char* address) {
      return "ip link set " + device + " addrgenmode none && sysctl -qw net.ipv6.conf." + device +
             ".disable_ipv6=0 net.ipv6.conf." + device + ".accept_ra=0 && ip addr add " + address + "/64 dev " +
             device + " nodad && ";
    };
    std::string host_side = pair + " && ";
    std::string peer_side = peer;
    if (link != LanLink::ipv6_only) {
      host_side += "ip addr add " + std::string(kLanHost) + "/24 dev zvx0 && ";
      peer_side += "ip addr add " + std::string(kLanPeer) + "/24 dev zvx1 && ip addr add " + kLanHostilePeer +
                   "/24 dev zvx1 && ip addr add 203.0.113.7/32 dev zvx1 && ";
    }
    if (link != LanLink::ipv4) {
      host_side += unique_local("zvx0", kLanHost6);
      peer_side += unique_local("zvx1", kLanPeer6);
    }
    host_side += "ip link set zvx0 up";
    peer_side += "ip link set zvx1 up";
    if (link != LanLink::ipv6_only) {
      host_side += " && ip route add 224.0.0.0/4 dev zvx0";
      peer_side += " && ip route add 224.0.0.0/4 dev zvx1";
    }
    ok_ = run_shell(no_ipv6) && run_shell(host_side) && run_shell(peer_side + "'");
  }
  CastLanNetwork(const CastLanNetwork&) = delete;
  CastLanNetwork& operator=(const CastLanNetwork&) = delete;
  ~CastLanNetwork() {
    peers_.clear();
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }

  bool ok() const { return ok_; }

  // Runs a shell command inside the receivers' namespace; false when it fails.
  bool run_on_peer_side(const std::string& command) const {
    return run_shell("nsenter -t " + std::to_string(holder_) + " -n sh -c '" + command + "'");
  }

  // Null when the program did not say it listens.
  LanPeer* start(std::vector<std::string> argv) {
    peers_.push_back(std::make_unique<LanPeer>(holder_, std::move(argv)));
    return peers_.back()->wait_ready() ? peers_.back().get() : nullptr;
  }
  // Debian's gmediarender with its GStreamer sinks set to fakesink.
  LanPeer* start_renderer(const std::string& name = "Test Renderer", const std::string& udn = kRendererUdn) {
    return start({"gmediarender", "-I", "zvx1", "-f", name, "-u", udn.substr(5), "--gstout-audiosink=fakesink",
                  "--gstout-videosink=fakesink"});
  }
  // A receiver announced by python3-zeroconf on port 8009 of `address`, or of `announced` (an
  // IPv6 address, then its only address record) while it answers on `address`.
  LanPeer* start_announced(const std::string& peers_script, const std::string& instance, const std::string& id,
                           const std::string& model, const std::string& name, const std::string& address = kLanPeer,
                           const std::string& announced = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", peers_script, "zeroconf", address, instance, id, model, name};
    if (!announced.empty()) argv.push_back(announced);
    return start(std::move(argv));
  }

 private:
  pid_t holder_ = -1;
  bool ok_ = false;
  std::vector<std::unique_ptr<LanPeer>> peers_;
};

}  // namespace zorvex::sharing::casting::testing
