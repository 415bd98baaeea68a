// The self-update owner: what the update commands share. Created empty by the "app-update"
// shell plugin: no release known, no download or installation in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "common/poisonable.h"
#include "platform/update_release.h"

namespace zorvex::platform {

struct UpdateOwner {
  // What the latest successful update_check found: a newer release's verifiable file, or none.
  Poisonable<std::optional<CheckedRelease>> checked{"update-unavailable"};
  // Set by update_cancel; a running download polls it and stops.
  std::atomic<bool> download_cancel{false};
};

// Records "a restart was asked for now"; the close sequence starts the new program when the
// request is at most two minutes old.
void mark_restart_requested();
// The instant of the latest restart request, consumed.
std::optional<std::chrono::steady_clock::time_point> take_restart_request();

// When an installed update asked for a restart at most 120 s ago, starts this program again with
// "--zorv-after-update" and this process's id, so the new one waits for this one to end.
void restart_after_update();

}  // namespace zorvex::platform
