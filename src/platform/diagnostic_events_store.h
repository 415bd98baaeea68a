// The diagnostics event store: the event history the front end appends to, reads and clears,
// kept as one JSON document, "diagnostic-events.json", in the data directory. The store keeps no
// copy of the events in memory: each operation reads the file, changes it and writes it back
// while holding the store's lock. Setup creates the one instance; creating it reads nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "common/poisonable.h"

namespace zorvex::platform::diagnostics {

inline constexpr std::string_view kDiagnosticEventsFile = "diagnostic-events.json";

// Thread-safe: the file's path is reached only through lock(), so every read-modify-write of
// the file is serialised.
class Store {
 public:
  // The store for the document at `path`. Touches no file; cannot fail.
  explicit Store(std::filesystem::path path) : path_("diagnostics-lock-failed", std::move(path)) {}

  // Exclusive access to the document's path for one read-modify-write. Errors:
  // "diagnostics-lock-failed" once a holder has unwound with an exception (never cleared).
  Result<Poisonable<std::filesystem::path>::Guard> lock() { return path_.lock(); }

 private:
  Poisonable<std::filesystem::path> path_;
};

}  // namespace zorvex::platform::diagnostics
