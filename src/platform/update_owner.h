// The self-update owner: what the update commands share. Created empty by the "app-update"
// shell plugin: no release known, no download or installation in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/poisonable.h"
#include "platform/update_download.h"
#include "platform/update_release.h"

namespace zorvex::platform {

struct UpdateOwner {
  // What the latest successful update_check found: a newer release's verifiable file, or none.
  Poisonable<std::optional<CheckedRelease>> checked{"update-unavailable"};
  // The verified file of the latest successful download, for the install. Never locked
  // together with `checked`.
  Poisonable<std::optional<DownloadedUpdate>> downloaded{"update-unavailable"};
  // True while a download runs: one at a time.
  std::atomic<bool> busy{false};
  // Set by update_cancel; a running download polls it and stops. Cleared when a download starts.
  std::atomic<bool> download_cancel{false};
};

// Records "a restart was asked for now"; the close sequence starts the new program when the
// request is at most two minutes old.
void mark_restart_requested();
// The instant of the latest restart request, consumed.
std::optional<std::chrono::steady_clock::time_point> take_restart_request();

// The arguments of the restarted program: the launch mode of this one ("--serve", "--port N")
// kept, then "--zorv-after-update" and `pid`. Launch links and earlier update flags are dropped.
std::vector<std::string> restart_arguments(std::span<const std::string> current, int pid);

// When an installed update asked for a restart at most 120 s ago, starts the program file
// "zorvex" of this program's folder (the running file may have become "zorvex.old") with
// restart_arguments, so the new one waits for this one to end.
void restart_after_update();

}  // namespace zorvex::platform
