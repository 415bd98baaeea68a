// The private network of the casting tests and the discovery bench. `enter_private_network`
// moves the calling process into a network namespace of its own (call it before any thread
// starts; root only), so nothing sent leaves it. A `CastLanNetwork` then joins that namespace
// by a veth pair to a second one where the receivers run (`start` runs a program there and waits
// for its line saying it listens). Host side 10.77.0.1, receivers 10.77.0.2 and 10.77.0.3, and
// the public-looking 203.0.113.7 on the receivers' side for a sender that must not be believed.
#pragma once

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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zorvex::sharing::casting::testing {

inline constexpr const char* kLanHost = "10.77.0.1";
inline constexpr const char* kLanPeer = "10.77.0.2";
inline constexpr const char* kLanHostilePeer = "10.77.0.3";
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

// A process started inside the receivers' namespace; ended by its own id.
class LanPeer {
 public:
  LanPeer(pid_t ns_holder, std::vector<std::string> argv) {
    std::array<int, 2> pipe_fds{};
    if (pipe(pipe_fds.data()) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(pipe_fds[1], STDOUT_FILENO);
      dup2(pipe_fds[1], STDERR_FILENO);
      close(pipe_fds[0]);
      std::vector<std::string> full{"nsenter", "-t", std::to_string(ns_holder), "-n", "--"};
      full.insert(full.end(), argv.begin(), argv.end());
      std::vector<char*> args;
      for (auto& arg : full) args.push_back(arg.data());
      args.push_back(nullptr);
      execvp("nsenter", args.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    output_ = fdopen(pipe_fds[0], "r");
  }
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;
  ~LanPeer() { stop(); }

  // Waits for the line saying it listens ("ready", gmediarender's "Ready for rendering.").
  bool wait_ready() {
    std::array<char, 512> line{};
    while (output_ && std::fgets(line.data(), line.size(), output_)) {
      if (std::string(line.data()).find("eady") != std::string::npos) return true;
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_) {
      std::fclose(output_);
      output_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

class CastLanNetwork {
 public:
  // Builds the link; ok() tells whether every step worked.
  CastLanNetwork() {
    holder_ = fork();
    if (holder_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      pause();
      _exit(0);
    }
    usleep(100000);
    const std::string holder = std::to_string(holder_);
    // No IPv6: its link-local addresses arrive seconds later and would move the network scope.
    ok_ = run_shell("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") &&
          run_shell("ip link set lo up && ip link add zvx0 type veth peer name zvx1 && ip link set zvx1 netns " +
                    holder + " && ip addr add " + kLanHost + "/24 dev zvx0 && ip link set zvx0 up" +
                    " && ip route add 224.0.0.0/4 dev zvx0") &&
          run_shell("nsenter -t " + holder + " -n sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=1 " +
                    "net.ipv6.conf.default.disable_ipv6=1; ip link set lo up && ip addr add " + kLanPeer +
                    "/24 dev zvx1 && ip addr add " + kLanHostilePeer +
                    "/24 dev zvx1 && ip addr add 203.0.113.7/32 dev zvx1 && ip link set zvx1 up" +
                    " && ip route add 224.0.0.0/4 dev zvx1'");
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
  // A receiver announced by python3-zeroconf on port 8009 of `address`.
  LanPeer* start_announced(const std::string& peers_script, const std::string& instance, const std::string& id,
                           const std::string& model, const std::string& name, const std::string& address = kLanPeer) {
    return start({"/usr/bin/python3", peers_script, "zeroconf", address, instance, id, model, name});
  }

 private:
  pid_t holder_ = -1;
  bool ok_ = false;
  std::vector<std::unique_ptr<LanPeer>> peers_;
};

}  // namespace zorvex::sharing::casting::testing
