// The project's support pages, opened in the user's own browser outside the program. The page
// never names an address: it names one of four targets, and the address is this build's setting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::platform {

// The reply of open_donation.
struct DonationOpen {
  bool opened = true;
  std::string target;
};

// The address of a target ("author", "github", "opencollective", "coffee", matched exactly), or
// none for anything else.
std::optional<std::string_view> donation_page(std::string_view target);

// Runs "xdg-open <address>" (found on PATH, no shell) and waits for its answer at most `wait`; a
// launcher still running then is taken as a browser that opened. Errors:
// "donation-browser-unavailable" when it cannot be started, exits with a failure, or the address
// is not https.
Result<void> open_in_browser(std::string_view address, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace zorvex::platform

template <>
struct zorvex::record::RecordInfo<zorvex::platform::DonationOpen> {
  using R = zorvex::platform::DonationOpen;
  static constexpr std::string_view name = "DonationOpen";
  static constexpr auto members = std::make_tuple(field("opened", &R::opened), field("target", &R::target));
};
