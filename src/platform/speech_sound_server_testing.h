// Test support for voice search on real audio: a PulseAudio daemon of the test's own (its own
// runtime folder and socket, a null sink whose monitor is the default source), phrases spoken by
// espeak-ng and resampled by sox to 16 kHz mono, played into that sink with paplay. No test
// reaches a real microphone. Header-only: the tests and the bench include it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvex::platform::testing {

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (std::filesystem::exists(std::filesystem::path(dirs.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

// What a machine lacks to run the real-audio tests, or empty.
inline std::string missing_sound_tools() {
  for (const char* tool : {"pulseaudio", "paplay", "espeak-ng", "sox"}) {
    if (!on_path(tool)) return std::string(tool) + " is not installed";
  }
  if (!std::filesystem::exists("/usr/share/pocketsphinx/model/en-us/en-us/mdef")) return "the en-us speech model is not installed";
  return {};
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline bool run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `phrase` spoken into `out` (16 kHz mono WAV).
inline bool speak(const std::string& phrase, const std::filesystem::path& out) {
  const auto raw = out.string() + ".raw.wav";
  return run({"espeak-ng", "-w", raw, phrase}) && run({"sox", raw, "-r", "16000", "-c", "1", out.string()});
}

// A sound server for this process: PULSE_SERVER points at it while it runs.
class SoundServer {
 public:
  explicit SoundServer(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~SoundServer() { stop(); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool start() {
    std::filesystem::create_directories(dir_);
    const auto socket = dir_ / "native";
    std::filesystem::remove(socket);
    {
      std::ofstream script(dir_ / "server.pa");
      script << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
             << "load-module module-null-sink sink_name=voice rate=16000 channels=1\n"
             << "set-default-sink voice\nset-default-source voice.monitor\n";
    }
    setenv("HOME", dir_.c_str(), 1);  // the daemon's cookie and state stay in the test's folder
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--disable-shm=yes", "-F", (dir_ / "server.pa").string()},
                 (dir_ / "daemon.log").string());
    if (pid_ < 0) return false;
    address_ = "unix:" + socket.string();
    setenv("PULSE_SERVER", address_.c_str(), 1);
    for (int i = 0; i < 250; ++i) {
      if (std::filesystem::exists(socket) && run({"pactl", "info"})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ends the daemon at once, as a sound server that goes away.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Plays `wav` into the null sink; returns when it has been played.
  bool play(const std::filesystem::path& wav) const { return run({"paplay", "--server=" + address_, wav.string()}); }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace zorvex::platform::testing
