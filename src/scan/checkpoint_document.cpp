/*
 * Validates a scan checkpoint, given as text or as parsed JSON, and returns it with
 * catalogRevision set to that of the context. Schema 3 goes to the packed validator; schemas 1 and
 * 2 pass one Walk through header, candidates, observations and published keys, in that order,
 * because each step looks up what earlier ones stored. Schema 1 must also form a valid catalog
 * from its channels, while schema 2 must match its review digest. The first failure ends the walk,
 * and the long loops poll for cancellation.
 */
#include "scan/checkpoint_document.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "catalog/record_validation.h"
#include "common/record.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/packed_checkpoint.h"
#include "scan/published_confirmation.h"

namespace zorvex::scan {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// What the walks of one validation share.
struct Walk {
  // Set by check_document to 1 or 2 before any step that branches on it.
  std::uint64_t version = 0;
  const value* document = nullptr;
  CheckpointHeader header;
  // Both maps point into the document, so it must not be moved or have its candidates or
  // observations changed while the walk is in use.
  std::unordered_map<std::string_view, const value*> candidates;    // key → candidate
  std::unordered_map<std::string_view, const value*> observations;  // channelId → observation
  array checkpoint_channels;                                       // schema 1 only
};

// Checks a schema 1 candidate, which carries its whole channel and no reference, and collects the
// channel for check_catalog_record. check_candidates must have read sourceId as a string before,
// since get_string() requires one.
Result<void> check_plain_channel(const value& candidate, std::size_t position, Walk& walk) {
  const value& channel = member_or_null(candidate, "channel");
  if (has_member(candidate, "reference") ||
      !check_allowed_keys(channel, {"sourceId", "providerId", "name", "category", "urls",
                                    "geography", "geographyProvenance"}) ||
      !walk.header.definitions_by_id.contains(
          std::string(member_or_null(candidate, "sourceId").get_string()))) {
    return checkpoint_invalid();
  }
  auto urls = checkpoint_array_field(channel, "urls", 16);
  if (!urls) return std::unexpected(urls.error());
  for (const auto& url : **urls) {
    const auto* address = url.if_string();
    if (address == nullptr) return checkpoint_invalid();
    if (auto resumable = check_resumable_location(*address, false, true); !resumable) {
      return resumable;
    }
  }
  // The allowed keys leave out "id", so the copy gets one from its position: the first candidate
  // becomes "checkpoint-0". Positions differ, so the ids do too, and the document itself stays
  // unchanged.
  value copy = channel;
  copy.as_object()["id"] = "checkpoint-" + std::to_string(position);
  walk.checkpoint_channels.push_back(std::move(copy));
  return {};
}

// Checks a schema 2 candidate. As in check_plain_channel, sourceId must already be known to be a
// string.
Result<void> check_resumable_candidate(const value& candidate, const Walk& walk) {
  const auto definition = walk.header.definitions_by_id.find(
      std::string(member_or_null(candidate, "sourceId").get_string()));
  if (definition == walk.header.definitions_by_id.end()) return checkpoint_invalid();
  // A defined source of another kind gets its own code, so callers can tell a checkpoint that
  // cannot be resumed from a malformed one.
  if (!is_text(member_or_null(*definition->second, "kind"), "url")) {
    return fail("scan-checkpoint-source-not-resumable");
  }
  return check_candidate_record(candidate);
}

Result<void> check_candidates(Walk& walk, const CancelCheck& cancel) {
  const value& review = *walk.header.review;
  auto candidates = checkpoint_array_field(review, "candidates", 100000);
  if (!candidates) return std::unexpected(candidates.error());
  walk.candidates.reserve((*candidates)->size());
  for (std::size_t i = 0; i < (*candidates)->size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return polled;
    const value& candidate = (**candidates)[i];
    // "reference" is let through for both schemas here; check_plain_channel refuses it for schema
    // 1.
    if (!check_allowed_keys(candidate, {"key", "sourceId", "sourceFingerprint", "sessionRevision",
                                        "channel", "reference"})) {
      return checkpoint_invalid();
    }
    auto key = checkpoint_string_field(candidate, "key", 256, false);
    auto source_id = checkpoint_string_field(candidate, "sourceId", 256, false);
    if (!key || !source_id ||
        member_or_null(candidate, "sessionRevision") != member_or_null(review, "sessionRevision")) {
      return checkpoint_invalid();
    }
    const value& fingerprint = member_or_null(candidate, "sourceFingerprint");
    const auto recorded = walk.header.review_fingerprints.find(std::string(*source_id));
    // Without a recorded fingerprint no text can match; a candidate without one fails later,
    // at its source definition, with the same code.
    if (recorded != walk.header.review_fingerprints.end() ? !is_text(fingerprint, recorded->second)
                                                          : fingerprint.is_string()) {
      return checkpoint_invalid();
    }
    // The channel must name the same source as its candidate. emplace gives false for a key
    // already in the map, so a repeated key is refused and later lookups have exactly one
    // candidate to find.
    if (!is_text(member_or_null(member_or_null(candidate, "channel"), "sourceId"), *source_id) ||
        !walk.candidates.emplace(*key, &candidate).second) {
      return checkpoint_invalid();
    }
    auto checked = walk.version == 2 ? check_resumable_candidate(candidate, walk)
                                     : check_plain_channel(candidate, i, walk);
    if (!checked) return checked;
  }
  return {};
}

// Schema 1: the candidate channels must form a valid catalog over the checkpoint's sources.
Result<void> check_catalog_record(Walk& walk) {
  array sources;
  for (const auto& definition : *walk.header.source_definitions) {
    value source = member_or_null(definition, "source");
    // Set on the copy only: the catalog check sees allowHttp as true for every source, whatever
    // the document says, and the document keeps its own value.
    source.as_object()["allowHttp"] = true;
    sources.push_back(std::move(source));
  }
  // The collected channels are moved out of the walk, so this step can run only once per walk.
  const value record = object{{"schemaVersion", 1},
                              {"sources", std::move(sources)},
                              {"channels", std::move(walk.checkpoint_channels)}};
  if (!catalog::validate_checkpoint_catalog(record)) return checkpoint_invalid();
  return {};
}

// Needs the candidates map filled by check_candidates, and fills the observations map that
// check_published_keys reads.
Result<void> check_observations(Walk& walk, std::uint64_t now_ms, const CancelCheck& cancel) {
  const value& document = *walk.document;
  auto observations = checkpoint_array_field(document, "observations", 100000);
  if (!observations) return std::unexpected(observations.error());
  for (std::size_t j = 0; j < (*observations)->size(); ++j) {
    if (auto polled = poll_every_128(cancel, j); !polled) return polled;
    const value& observation = (**observations)[j];
    if (!check_allowed_keys(observation, {"channelId", "sourceId", "fingerprint", "platform",
                                          "observedAt", "verdict", "evidence"})) {
      return checkpoint_invalid();
    }
    auto channel_id = checkpoint_string_field(observation, "channelId", 256, false);
    if (!channel_id) return std::unexpected(channel_id.error());
    // An observation's channelId is the key of a candidate, not an id inside its channel. An
    // unknown key and a second observation of the same candidate are both refused; a candidate
    // without an observation passes.
    const auto candidate = walk.candidates.find(*channel_id);
    if (candidate == walk.candidates.end() ||
        !walk.observations.emplace(*channel_id, &observation).second) {
      return checkpoint_invalid();
    }
    const value& c = *candidate->second;
    // The observation must repeat its candidate's source and fingerprint and the document's
    // platform, so a result taken from another source state or platform cannot be attached to this
    // candidate.
    if (member_or_null(observation, "sourceId") != member_or_null(c, "sourceId") ||
        member_or_null(observation, "fingerprint") != member_or_null(c, "sourceFingerprint") ||
        member_or_null(observation, "platform") != member_or_null(document, "platform")) {
      return checkpoint_invalid();
    }
    if (auto checked = check_observation(member_or_null(observation, "observedAt"),
                                         member_or_null(observation, "verdict"),
                                         member_or_null(observation, "evidence"),
                                         walk.header.created_at_ms, now_ms);
        !checked) {
      return checked;
    }
  }
  return {};
}

// Each published key must be listed once, have an observation with a successful verdict, and be
// confirmed by the context's catalog, both for its channel and for its source.
Result<void> check_published_keys(Walk& walk, const CheckpointContext& context,
                                  const CancelCheck& cancel) {
  auto confirmation = PublishedConfirmation::build(context.catalog_record(), cancel);
  if (!confirmation) return std::unexpected(confirmation.error());
  auto keys = checkpoint_array_field(*walk.document, "publishedKeys", 100000);
  if (!keys) return std::unexpected(keys.error());
  std::unordered_set<std::string_view> seen;
  for (std::size_t p = 0; p < (*keys)->size(); ++p) {
    if (auto polled = poll_every_128(cancel, p); !polled) return polled;
    const auto* key = (**keys)[p].if_string();
    if (key == nullptr) return checkpoint_invalid();
    const auto observation = walk.observations.find(*key);
    if (observation == walk.observations.end() || !seen.insert(*key).second) {
      return checkpoint_invalid();
    }
    // Any verdict but these two, and a missing one, means the candidate could not have been
    // published.
    const value& verdict = member_or_null(*observation->second, "verdict");
    if (!is_text(verdict, "Reachable") && !is_text(verdict, "PlayedHere")) {
      return checkpoint_invalid();
    }
    // at() finds the key: it is in the observations map, and check_observations stores only ids
    // that it found among the candidates.
    const value& candidate = *walk.candidates.at(*key);
    const value& channel = member_or_null(candidate, "channel");
    // The schema decides what counts as the same channel: version 2 compares the candidate's
    // reference with the catalog channel, version 1 the channel it carries.
    auto confirmed = confirmation->confirm(
        channel,
        [&](const value& catalog_channel) -> Result<bool> {
          if (walk.version == 2) return candidate_reference_matches(candidate, catalog_channel);
          return candidate_channel_matches(channel, catalog_channel);
        },
        cancel);
    if (!confirmed) return confirmed;
    if (auto source = confirmation->check_source(member_or_null(candidate, "sourceId"), walk.header);
        !source) {
      return source;
    }
  }
  return {};
}

Result<void> check_document(Walk& walk, const CheckpointContext& context, std::uint64_t now_ms,
                            const CancelCheck& cancel) {
  const value& document = *walk.document;
  // This list serves both schemas, so reviewDigest needs the tests below: schema 1 must not have
  // it, and schema 2 must have a well-formed one.
  if (!check_allowed_keys(document, {"schemaVersion", "jobId", "createdAtMs", "catalogRevision",
                                     "policyFingerprint", "sourceDefinitions", "budgetMs",
                                     "platform", "observerProfile", "preferredRegion", "review",
                                     "observations", "publishedKeys", "reviewDigest"})) {
    return checkpoint_invalid();
  }
  const auto version = non_negative_integer(member_or_null(document, "schemaVersion"));
  if (!version || (*version != 1 && *version != 2)) return checkpoint_invalid();
  walk.version = *version;
  if (walk.version == 1 && has_member(document, "reviewDigest")) return checkpoint_invalid();
  if (walk.version == 2 && !checkpoint_digest_field(document, "reviewDigest")) {
    return checkpoint_invalid();
  }
  auto header = validate_checkpoint_header(document, context, now_ms, walk.version == 2);
  if (!header) return std::unexpected(header.error());
  // Must be in place before the candidate walk, which takes the review, the source definitions and
  // the recorded fingerprints from it.
  walk.header = std::move(*header);
  if (auto candidates = check_candidates(walk, cancel); !candidates) return candidates;
  if (walk.version == 2) {
    // The digest is computed anew from the review and compared with the stored text, so a review
    // changed after its digest was written is refused.
    auto digest = review_fingerprint(*walk.header.review);
    if (!digest) return std::unexpected(digest.error());
    if (!is_text(member_or_null(document, "reviewDigest"), *digest)) return checkpoint_invalid();
  } else if (auto record = check_catalog_record(walk); !record) {
    return record;
  }
  if (auto observations = check_observations(walk, now_ms, cancel); !observations) {
    return observations;
  }
  return check_published_keys(walk, context, cancel);
}

}  // namespace

Result<value> parse_and_validate_checkpoint(std::string_view text, const CheckpointContext& context,
                                            std::uint64_t now_ms, const CancelCheck& cancel) {
  if (auto polled = poll(cancel); !polled) return std::unexpected(polled.error());
  // Tested before parsing, so no work goes into an oversized text, and reported with its own code;
  // a text that does not parse is merely invalid.
  if (text.size() > kCheckpointTextLimit) return fail(std::string(kCheckpointTooLarge));
  auto parsed = record::read_text<value>(text);
  if (!parsed) return checkpoint_invalid();
  return validate_checkpoint(std::move(*parsed), context, now_ms, cancel);
}

Result<value> validate_checkpoint(value document, const CheckpointContext& context,
                                  std::uint64_t now_ms, const CancelCheck& cancel) {
  const auto version = non_negative_integer(member_or_null(document, "schemaVersion"));
  // The version is read before the walk because schema 3 takes the document over. A missing or
  // unknown version falls through and is refused by check_document.
  if (version && *version == 3) {
    return validate_packed_checkpoint(std::move(document), context, now_ms, cancel);
  }
  Walk walk;
  walk.document = &document;
  if (auto checked = check_document(walk, context, now_ms, cancel); !checked) {
    return std::unexpected(checked.error());
  }
  // Done last because the walk's maps point into the document. The revision is stored as decimal
  // text, so a context revision of 12 becomes "12", whatever the checkpoint held before.
  document.as_object()["catalogRevision"] = std::to_string(context.catalog_revision);
  return document;
}

}  // namespace zorvex::scan
