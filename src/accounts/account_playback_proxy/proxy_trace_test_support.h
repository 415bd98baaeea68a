// Test-only: the process's playback trace for the proxy's trace tests. The trace slot takes one
// store per process, so every test of the program shares it: published here unless a test did
// already, then a fresh capture that records until the test stops it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/playback_trace_store.h"

namespace zorvex::accounts::testing {

inline std::shared_ptr<platform::playback_trace::Store> recording_trace() {
  namespace trace = platform::playback_trace;
  const auto path = std::filesystem::temp_directory_path() / ("zorvex-proxy-trace-" + std::to_string(::getpid()));
  (void)trace::publish_playback_trace_store(
      std::make_shared<trace::Store>(path, "0.1.0", trace::new_trace_report("0.1.0", 1000)));
  auto store = trace::playback_trace_slot();
  (void)trace::run_playback_trace_action(*store, trace::TraceAction::Start);
  return store;
}

// Ends the capture and answers what it recorded; the store's file is removed.
inline Result<platform::playback_trace::Report> stop_recording(platform::playback_trace::Store& store) {
  namespace trace = platform::playback_trace;
  auto report = trace::run_playback_trace_action(store, trace::TraceAction::Read);
  (void)trace::run_playback_trace_action(store, trace::TraceAction::Stop);
  std::filesystem::remove(store.path());
  return report;
}

}  // namespace zorvex::accounts::testing
