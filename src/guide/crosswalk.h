// The reviewed crosswalk: its download (single-flight, bounded by a deadline, cancellable at a
// 50 ms tick) and the check of the downloaded file (pinned digest, strict XML shape, channel
// identities). The body is hostile input from the internet: nothing of it is trusted before its
// digest matches, and even then every shape rule is enforced.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "discovery/http_client.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide {

inline constexpr std::size_t kCrosswalkBodyLimit = 2'097'152;
inline constexpr std::size_t kCrosswalkIdentityLimit = 1024;
using CrosswalkClock = std::chrono::steady_clock;

// Guide identity (exact, case-sensitive) to its one provider channel id (24 lower-case hex
// digits); identities paired with several ids are only counted.
struct ReviewedCrosswalk {
  CrosswalkIdentities canonical;
  std::uint64_t ambiguous = 0;
};

// What pins the reviewed revision of the file.
struct CrosswalkPin {
  std::string expected_sha256;  // 64 lower-case hex digits
  std::string site_authority;   // the exact `site` value of every channel
};

// The admission first ("guide-crosswalk-cancelled" when it fails, its code dropped), then the
// deadline ("guide-crosswalk-timeout").
Result<void> check_crosswalk_progress(const database::InterruptCheck& admission, CrosswalkClock::time_point deadline);

// Size, digest, UTF-8, then the XML. Errors: "guide-crosswalk-too-large", "-hash-mismatch",
// "-xml-invalid", "-authority-invalid", "-identity-invalid", "-identity-conflict", and the
// progress codes (tested before each XML event).
Result<ReviewedCrosswalk> check_crosswalk_download(std::string_view body, const CrosswalkPin& pin,
                                                   const database::InterruptCheck& admission,
                                                   CrosswalkClock::time_point deadline);

// Where the crosswalk comes from. Production: the settings' address and pin, the system's
// resolver and trust store; tests route to their own loopback server.
struct CrosswalkSource {
  std::string address;
  CrosswalkPin pin;
  discovery::NetworkAccess network;
  std::chrono::milliseconds budget{20000};  // the deadline of one call
};
CrosswalkSource default_crosswalk_source();

// The crosswalk the process holds, else one download and check under the process-wide
// single-flight lock; a success is kept for the rest of the run, a failure is not remembered.
// Error: the admission's own code (re-tested before any outcome leaves). An outcome
// "unavailable" carries one of the crosswalk codes above or "guide-crosswalk-network-unavailable",
// "-destination-refused", "-response-refused", "-parser-unavailable".
Result<ReviewedCrosswalkSnapshot> download_reviewed_crosswalk(const CrosswalkSource& source,
                                                              const database::InterruptCheck& admission);

}  // namespace zorvex::guide
