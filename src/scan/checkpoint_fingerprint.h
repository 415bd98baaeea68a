// Checkpoint fingerprints: SHA-256 digests of positional JSON arrays written as compact JSON,
// as 64 lower-case hexadecimal digits. The front end computes the same arrays byte for byte, so
// every position below is part of the format: a missing member is written as null (a flag as
// false), never skipped, so removing a member changes the digest.
//
// Also here: the comparison of a review candidate with a catalog channel, and the shape rule of
// a review candidate's channel and reference. Pure functions; failures are
// "scan-checkpoint-invalid".
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::scan {

// SHA-256 of the compact JSON text of `value`.
std::string json_sha256_hex(const boost::json::value& value);
// The hash of one stream address: the digest of the address as a JSON string, quotes included.
std::string url_hash(std::string_view address);

// [id, name, kind, location, allowHttp flag, contentKind, mediaMime] of a source.
std::string source_fingerprint(const boost::json::value& source);

// The policy array: reviewed providers and preferred region of the preferences, then the
// checkpoint's budget, platform, observer profile and definition fingerprints. Errors:
// `reviewedChannelProviders` present but not an array; `sourceDefinitions` not an array of at
// most 100.
Result<std::string> policy_fingerprint(const boost::json::value& checkpoint,
                                       const boost::json::value& preferences);

// The channel fingerprint array with the caller's URL list (not hashed).
boost::json::array channel_fingerprint(const boost::json::value& channel,
                                       const boost::json::array& urls);
// The candidate digest: the hash of channel_fingerprint(channel, urls).
std::string candidate_digest(const boost::json::value& channel, const boost::json::array& urls);

// The review array's digest. Errors: `sources` not an array of at most 100, `candidates` not an
// array of at most 100,000.
Result<std::string> review_fingerprint(const boost::json::value& review);

// Whether channel `b` (of the catalog or a commit) carries candidate channel `a`: same identity
// members, a's geography within b's, equal provenance, a's URLs in b's list in order.
bool candidate_channel_matches(const boost::json::value& a, const boost::json::value& b);

// Whether `channel` is the channel a review candidate's reference stands for: its URLs
// reproduce `urlHashes` in order and the digest of the candidate channel with those URLs is
// `candidateDigest`. False when they disagree; an error only for malformed input.
Result<bool> candidate_reference_matches(const boost::json::value& candidate,
                                         const boost::json::value& channel);

// The shape rule of a review candidate's `channel` and `reference`.
Result<void> check_candidate_record(const boost::json::value& candidate);

// The compact JSON text of [sourceId, providerId, name, category]: the key that groups channels
// of equal identity.
std::string channel_identity_text(const boost::json::value& channel);

}  // namespace zorvex::scan
