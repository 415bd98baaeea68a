// One request of a cast receiver relay, apart from the sockets: reading the head, looking the
// token up, turning a fetched resource into the answer (playlists rewritten into the relay,
// transport streams aligned for native live relays) and writing the answer's head. The
// connection task in cast_receiver_relay.cpp only moves bytes and waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sharing/casting/cast_receiver_relay.h"

namespace zorvex::sharing::casting {

inline constexpr std::size_t kRelayHeadLimit = 8192;
inline constexpr std::size_t kRelayReadPiece = 1024;
inline constexpr std::chrono::seconds kRelayHeadBudget{3};
inline constexpr std::chrono::seconds kRelayConnectionBudget{25};

struct CastRelayRequest {
  std::string path;  // "/media/" + 64 hexadecimal digits
  std::optional<std::string> range;
  bool is_head = false;
  bool is_options = false;
};

struct CastRelayResponse {
  std::uint16_t status = 0;
  std::string content_type = "text/plain";
  std::string body;
  std::optional<std::string> content_range;
  std::optional<std::string> retry_after;
  bool head_only = false;
};

// A text answer: the code as body, "text/plain".
CastRelayResponse relay_error_response(std::uint16_t status, std::string_view code);

// Parses one head that ends with the blank line. Errors: "request-invalid",
// "resource-not-admitted" (a target that is not "/media/" and 64 hex digits),
// "request-body-refused", "range-refused".
Result<CastRelayRequest> parse_cast_relay_request(std::string_view head);

// What the bytes read so far say: nothing yet (absent), a complete head, or a refusal
// ("request-body-refused" for bytes after the blank line, "request-limit" over 8,192 bytes).
std::optional<Result<std::string_view>> complete_relay_head(std::string_view received);

// What a lookup copies out of the state for one admitted request.
struct AdmittedRelayRequest {
  discovery::Url source;
  lan::RelayFetch fetch;
  bool allow_http = false;
};

// Under the state lock: the token's entry when the relay is live and the entry usable, renewed.
// Absent for 404 "resource-not-admitted".
std::optional<AdmittedRelayRequest> look_up_relay_request(Poisonable<CastRelayState>& state,
                                                          const CastRelayRequest& request,
                                                          RelayClock::time_point now);

// The answer to a fetched (or failed) resource; rewrites playlists and aligns transport streams
// under the state lock.
CastRelayResponse answer_relay_fetch(Poisonable<CastRelayState>& state, const CastRelayRequest& request,
                                     Result<lan::RelayResource> fetched);

// The head of an answer, every line ending in CR LF, the status line always "HTTP/1.1 <status>
// Response".
std::string relay_response_head(const CastRelayResponse& response);

}  // namespace zorvex::sharing::casting
