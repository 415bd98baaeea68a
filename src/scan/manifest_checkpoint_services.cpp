/*
 * Checks and unpacks checkpoint data for manifest work. Packed checkpoints go through the general
 * validation and must then have schema version 3, and one of their candidates can be decoded by
 * its index. For an expanded candidate, the supplied URLs are compared with its stored hashes and
 * then, together with its channel, with its digest.
 */
#include "scan/manifest_checkpoint_services.h"

#include <array>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "common/sha256.h"
#include "discovery/url.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

constexpr std::size_t kUrlLimit = 16'384;

Error invalid() { return Error{"scan-checkpoint-invalid"}; }

}  // namespace

// The 32-byte digest is returned as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return lower_hex(digest);
}

// URLs must match in number and order: the hash of URL i is compared with entry i, so the right
// URLs in another order fail. A malformed candidate or URL and a well-formed mismatch give
// different errors.
Result<void> verify_candidate_urls(const bj::value& candidate, std::span<const SensitiveString> urls) {
  const auto* record = candidate.if_object();
  const auto* reference = record != nullptr ? record->if_contains("reference") : nullptr;
  const auto* reference_object = reference != nullptr ? reference->if_object() : nullptr;
  const auto* hashes_value = reference_object != nullptr ? reference_object->if_contains("urlHashes") : nullptr;
  const auto* hashes = hashes_value != nullptr ? hashes_value->if_array() : nullptr;
  if (hashes == nullptr) return std::unexpected(invalid());
  if (urls.empty() || urls.size() > 16 || urls.size() != hashes->size()) return fail("scan-manifest-url-mismatch");
  // The views borrow from `urls`, which outlives the set, so no URL text is copied to find
  // duplicates.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string_view url = urls[i].reveal();
    if (url.size() > kUrlLimit || has_control_character(url) || !seen.insert(url).second) return std::unexpected(invalid());
    if (auto resumable = check_resumable_location(url, false, true); !resumable) return resumable;
    const auto* expected = (*hashes)[i].if_string();
    if (expected == nullptr) return std::unexpected(invalid());
    if (url_hash(url) != *expected) return fail("scan-manifest-url-mismatch");
  }
  const auto* digest = reference_object->if_contains("candidateDigest");
  if (digest == nullptr || !digest->is_string()) return std::unexpected(invalid());
  const auto* channel = record->if_contains("channel");
  bj::array addresses;
  for (const auto& url : urls) addresses.emplace_back(url.reveal());
  // The single hashes cover only the URLs; this digest also ties them to the channel, so a changed
  // channel is caught even when every URL matches. A missing channel is digested as null.
  if (candidate_digest(channel != nullptr ? *channel : bj::value(nullptr), addresses) != digest->get_string()) {
    return fail("scan-manifest-candidate-mismatch");
  }
  return {};
}

Result<bj::value> parse_packed_checkpoint(std::string_view text, const CheckpointContext& authority,
                                            std::uint64_t now_ms, const CancelCheck& check) {
  auto document = parse_and_validate_checkpoint(text, authority, now_ms, check);
  if (!document) return document;
  // The version is tested only after validation, so a broken document reports the validation's
  // error and just a valid one of another version reports the unsupported format.
  if (non_negative_integer(member_or_null(*document, "schemaVersion")) != 3u) {
    return fail("scan-manifest-format-unsupported");
  }
  return document;
}

Result<bj::value> decode_candidate_at(const bj::value& document, std::size_t index) {
  const auto* candidates = member_or_null(member_or_null(document, "review"), "candidates").if_array();
  // The index counts from 0: with five candidates, 4 is the last one accepted. The whole document
  // is passed on along with the tuple.
  if (candidates == nullptr || index >= candidates->size()) return std::unexpected(invalid());
  return decode_packed_candidate(document, (*candidates)[index]);
}

}  // namespace zorvex::scan
