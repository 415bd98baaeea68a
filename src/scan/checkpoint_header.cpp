/*
 * Checks a parsed checkpoint step by step and stops at the first failure, so the order of the
 * steps decides which error code the caller sees. The source definitions come before the review
 * because they fill the id map in which review entries are looked up. When the context holds
 * preferences, the revision, region, sources and policy digest are also compared with the current
 * state; otherwise those comparisons are skipped. The returned header points into the checked
 * document, which must outlive it. Observations are checked separately, by deriving a verdict from
 * the evidence and comparing it with the recorded one.
 */
#include "scan/checkpoint_header.h"

#include <cmath>
#include <unordered_set>

#include "catalog/checkpoint_revision.h"
#include "discovery/url.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

namespace {

using boost::json::value;

std::unexpected<Error> refuse(std::string_view code) { return fail(std::string(code)); }

// An absent flag, a null or the text "true" all read as false, the same reading the source
// fingerprint uses, so the address check and the digest agree about a source.
bool allow_http_flag(const value& source) {
  const auto* flag = member_or_null(source, "allowHttp").if_bool();
  return flag != nullptr && *flag;
}

Result<std::uint64_t> created_at(const value& checkpoint, const CheckpointContext& context,
                                 std::uint64_t now_ms) {
  auto created = checkpoint_integer_field(checkpoint, "createdAtMs", kMaxCheckpointTimeMs);
  if (!created) return created;
  // A time in the future is refused with or without context. This must come before the age test,
  // because the unsigned subtraction there would wrap to a huge age.
  if (*created > now_ms) return refuse("scan-checkpoint-expired");
  // The age limit applies only with context and is exclusive: an age of 604799999 ms passes,
  // 604800000 ms is expired.
  if (context.with_context() && now_ms - *created >= kCheckpointMaxAgeMs) {
    return refuse("scan-checkpoint-expired");
  }
  return created;
}

Result<void> check_revision_and_region(const value& checkpoint, const CheckpointContext& context) {
  auto revision_text = checkpoint_string_field(checkpoint, "catalogRevision", 19, false);
  if (!revision_text) return std::unexpected(revision_text.error());
  // The revision text must parse even when there is no context to compare it with.
  auto revision = catalog::parse_checkpoint_revision(*revision_text);
  if (!revision) return std::unexpected(revision.error());
  if (!context.with_context()) return {};
  if (*revision != context.catalog_revision) return refuse("catalog-revision-stale");
  const value& preferences = *context.preferences;
  // Presence is compared before the value because member_or_null reads an absent member as null,
  // so comparing values alone could not tell the two apart.
  const bool in_checkpoint = has_member(checkpoint, "preferredRegion");
  if (in_checkpoint != has_member(preferences, "preferredRegion") ||
      (in_checkpoint &&
       member_or_null(checkpoint, "preferredRegion") != member_or_null(preferences, "preferredRegion"))) {
    return refuse("scan-checkpoint-policy-stale");
  }
  return {};
}

// The checkpoint's source against the current catalog, or against the reviewed providers when
// it has left the catalog.
Result<void> check_source_against_catalog(const value& source, bool is_url,
                                          const CheckpointContext& context) {
  // Needs a context with preferences. A context without a catalog record reads as JSON null, has
  // no sources array and ends here as invalid.
  const auto* catalog_sources = member_or_null(context.catalog_record(), "sources").if_array();
  if (catalog_sources == nullptr) return checkpoint_invalid();
  // get_string does not check the type; check_source_definition has already established that id
  // and location are strings.
  const auto& id = member_or_null(source, "id").get_string();
  if (const value* current = find_entry_by_id(*catalog_sources, id)) {
    // An id match is not enough: a changed name, kind, location, flag, contentKind or mediaMime
    // gives another digest and makes the checkpoint stale.
    if (source_fingerprint(*current) != source_fingerprint(source)) {
      return refuse("scan-checkpoint-policy-stale");
    }
    return {};
  }
  if (!is_url) return refuse("scan-checkpoint-source-not-resumable");
  // An address source that has left the catalog may still continue if a reviewed provider has the
  // same location and the same HTTP flag.
  const auto* providers =
      member_or_null(*context.preferences, "reviewedChannelProviders").if_array();
  if (providers == nullptr ||
      !sources_contain_location(*providers, member_or_null(source, "location").get_string(),
                                allow_http_flag(source))) {
    return refuse("scan-checkpoint-policy-stale");
  }
  return {};
}

// Checks one definition and, on success, records it in header.definitions_by_id, on which
// check_review depends.
Result<void> check_source_definition(const value& definition, const CheckpointContext& context,
                                     bool resumable, CheckpointHeader& header) {
  const value& source = member_or_null(definition, "source");
  if (!check_allowed_keys(definition, {"source", "definitionFingerprint"}) ||
      !check_allowed_keys(source, {"id", "name", "kind", "location", "allowHttp", "contentKind",
                                   "mediaMime"})) {
    return checkpoint_invalid();
  }
  const bool is_url = is_text(member_or_null(source, "kind"), "url");
  // Tested before the other fields, so with resumable set a file source, an unknown kind and a
  // missing kind all give this code rather than the invalid one.
  if (resumable && !is_url) return refuse("scan-checkpoint-source-not-resumable");
  auto id = checkpoint_string_field(source, "id", 256, false);
  auto location = checkpoint_string_field(source, "location", 16384, false);
  if (!id || !checkpoint_string_field(source, "name", 16384, false) || !location) {
    return checkpoint_invalid();
  }
  if (has_member(source, "allowHttp") && !member_or_null(source, "allowHttp").is_bool()) {
    return checkpoint_invalid();
  }
  if (is_url) {
    if (auto resumable_location = check_resumable_location(*location, true, allow_http_flag(source));
        !resumable_location) {
      return resumable_location;
    }
  } else if (!is_text(member_or_null(source, "kind"), "file")) {
    return checkpoint_invalid();
  }
  if (context.with_context()) {
    if (auto current = check_source_against_catalog(source, is_url, context); !current) return current;
  }
  // The stored digest must equal one recomputed from the source beside it, so a definition edited
  // without its fingerprint is refused.
  if (!is_text(member_or_null(definition, "definitionFingerprint"), source_fingerprint(source))) {
    return checkpoint_invalid();
  }
  // emplace leaves the map unchanged and reports false for an id already present, which refuses
  // duplicate ids. The stored pointer refers to the checkpoint document, not to a copy.
  if (!header.definitions_by_id.emplace(std::string(*id), &source).second) {
    return checkpoint_invalid();
  }
  return {};
}

Result<void> check_review(const value& review, CheckpointHeader& header) {
  if (!check_allowed_keys(review, {"sessionRevision", "query", "status", "sources", "candidates",
                                   "counts"}) ||
      !is_text(member_or_null(review, "status"), "completed") ||
      !checkpoint_string_field(review, "sessionRevision", 256, false) ||
      !checkpoint_string_field(review, "query", 256, true)) {
    return checkpoint_invalid();
  }
  auto sources = checkpoint_array_field(review, "sources", 100);
  if (!sources) return std::unexpected(sources.error());
  for (const auto& entry : **sources) {
    if (!check_allowed_keys(entry, {"sourceId", "fingerprint", "status", "inspected", "matched",
                                    "warnings"})) {
      return checkpoint_invalid();
    }
    auto source_id = checkpoint_string_field(entry, "sourceId", 256, false);
    auto fingerprint = checkpoint_string_field(entry, "fingerprint", 256, false);
    // The source must be among the checked definitions and must not have appeared in an earlier
    // review entry.
    if (!source_id || !fingerprint || !header.definitions_by_id.contains(std::string(*source_id)) ||
        !header.review_fingerprints.emplace(*source_id, *fingerprint).second) {
      return checkpoint_invalid();
    }
    const value& status = member_or_null(entry, "status");
    if (!(is_text(status, "failed") || is_text(status, "canceled") ||
          is_text(status, "completed")) ||
        !checkpoint_integer_field(entry, "inspected", 100000) ||
        !checkpoint_integer_field(entry, "matched", 100000) ||
        !checkpoint_integer_field(entry, "warnings", 100000)) {
      return checkpoint_invalid();
    }
  }
  // Ids are known and unique by now, so equal sizes mean exactly one review entry per definition.
  // With definitions a and b, a review of a alone passes the loop and fails here.
  if ((*sources)->size() != header.source_definitions->size()) return checkpoint_invalid();
  const value& counts = member_or_null(review, "counts");
  if (!check_allowed_keys(counts, {"inspected", "matched", "failedSources", "canceledSources"}) ||
      !checkpoint_integer_field(counts, "inspected", 100000) ||
      !checkpoint_integer_field(counts, "matched", 100000) ||
      !checkpoint_integer_field(counts, "failedSources", 100) ||
      !checkpoint_integer_field(counts, "canceledSources", 100)) {
    return checkpoint_invalid();
  }
  return {};
}

// A finite number not below zero; `positive` also refuses zero.
bool is_finite_number(const value& v, bool positive) {
  // The JSON library keeps a number as a double, signed or unsigned integer, so all three are
  // tried. Precision lost on large integers does not matter, as only sign and finiteness are
  // tested.
  double number = 0;
  if (const auto* d = v.if_double()) {
    number = *d;
  } else if (const auto* i = v.if_int64()) {
    number = static_cast<double>(*i);
  } else if (const auto* u = v.if_uint64()) {
    number = static_cast<double>(*u);
  } else {
    return false;
  }
  return std::isfinite(number) && (positive ? number > 0 : number >= 0);
}

struct PlaybackSample {
  double media_time = 0;
  std::uint64_t decoded_frames = 0;
};

// Width and height must be at least 1 but are not returned, since the verdict depends only on
// media time and frame count.
Result<PlaybackSample> read_sample(const value& evidence, std::string_view name) {
  const value& sample = member_or_null(evidence, name);
  if (!check_allowed_keys(sample, {"mediaTime", "decodedFrames", "width", "height"})) {
    return checkpoint_invalid();
  }
  const value& media_time = member_or_null(sample, "mediaTime");
  auto frames = checkpoint_integer_field(sample, "decodedFrames", 9007199254740991);
  auto width = checkpoint_integer_field(sample, "width", 16384);
  auto height = checkpoint_integer_field(sample, "height", 16384);
  if (!is_finite_number(media_time, false) || !frames || !width || *width == 0 || !height ||
      *height == 0) {
    return checkpoint_invalid();
  }
  // is_finite_number has already accepted this value as a number, so the conversion cannot throw.
  return PlaybackSample{media_time.to_number<double>(), *frames};
}

// The verdict the evidence implies; empty when it implies none.
Result<std::string_view> implied_verdict(const value& evidence) {
  // Malformed evidence is an error, while well-formed evidence that proves nothing gives an empty
  // view. The caller refuses both.
  const auto* kind_text = member_or_null(evidence, "kind").if_string();
  if (kind_text == nullptr) return checkpoint_invalid();
  const std::string_view kind(*kind_text);
  if (kind == "http") {
    if (!check_allowed_keys(evidence, {"kind", "status", "contentRecognized"})) {
      return checkpoint_invalid();
    }
    auto status = checkpoint_integer_field(evidence, "status", 599);
    const value& recognized = member_or_null(evidence, "contentRecognized");
    if (!status || *status < 100 ||
        (has_member(evidence, "contentRecognized") && !recognized.is_bool())) {
      return checkpoint_invalid();
    }
    // A success status needs contentRecognized to be true: 200 without it matches none of the
    // tests below and gives the empty view.
    if (*status >= 200 && *status <= 299 && recognized.is_bool() && recognized.get_bool()) {
      return "Reachable";
    }
    // Must come before the general test for 400 and above, which would otherwise turn a 403 into
    // TemporaryUnavailable. A 404 does fall through to that test.
    if (*status == 401 || *status == 403 || *status == 451) return "AccessDenied";
    if (*status >= 400) return "TemporaryUnavailable";
    return std::string_view{};
  }
  if (kind == "decoded") {
    if (!check_allowed_keys(evidence, {"kind", "before", "after", "elapsedMilliseconds"})) {
      return checkpoint_invalid();
    }
    auto before = read_sample(evidence, "before");
    if (!before) return std::unexpected(before.error());
    auto after = read_sample(evidence, "after");
    if (!after) return std::unexpected(after.error());
    if (!is_finite_number(member_or_null(evidence, "elapsedMilliseconds"), true)) {
      return checkpoint_invalid();
    }
    // Both values must strictly grow. Media time going from 1 to 3 with frames staying at 30
    // implies no verdict.
    const bool played = after->media_time > before->media_time &&
                        after->decoded_frames > before->decoded_frames;
    return played ? std::string_view("PlayedHere") : std::string_view{};
  }
  // The table holds views of string literals, so a returned verdict stays valid after the evidence
  // is gone.
  static constexpr std::pair<std::string_view, std::string_view> kPlainKinds[] = {
      {"slow", "TimedOut"},
      {"timeout", "TimedOut"},
      {"host-down", "TemporaryUnavailable"},
      {"network-failure", "TemporaryUnavailable"},
      {"unsupported", "UnsupportedHere"},
      {"recognized-media-response", "Reachable"}};
  for (const auto& [name, verdict] : kPlainKinds) {
    if (kind != name) continue;
    if (!check_allowed_keys(evidence, {"kind"})) return checkpoint_invalid();
    return verdict;
  }
  // An unknown kind is an error, not evidence without a verdict.
  return checkpoint_invalid();
}

// Returns -1 for anything but a hexadecimal digit; callers test for a negative value before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parsed path is re-encoded, so a stray "%" there reads "%25": a broken escape shows only in
// the path as written. The path is what follows the scheme and authority up to "?" or "#".
bool has_broken_path_escape(std::string_view location) {
  std::size_t start = location.find(':');
  if (start == std::string_view::npos) return false;
  ++start;
  // A backslash counts as a slash, as URL parsers treat it for web schemes; otherwise the start of
  // the path could be misplaced.
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (start + 1 < location.size() && is_slash(location[start]) && is_slash(location[start + 1])) {
    start = location.find_first_of("/\\?#", start + 2);
    if (start == std::string_view::npos) return false;
  }
  // Without "?" or "#" the search gives npos, and npos - start still exceeds what is left, so
  // substr stops at the end of the text.
  const std::string_view path = location.substr(start, location.find_first_of("?#", start) - start);
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '%' && (hex_value(path[i + 1]) < 0 || hex_value(path[i + 2]) < 0)) return true;
  }
  return false;
}

// Changes only the bytes A to Z, independent of locale, so other bytes in a decoded path stay as
// they are.
std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}


}  // namespace

const boost::json::value& CheckpointContext::catalog_record() const {
  // A static object, so the returned reference stays valid after the call when there is no
  // catalog.
  static const value null_value;
  return catalog != nullptr ? *catalog : null_value;
}

Result<CheckpointHeader> validate_checkpoint_header(const value& checkpoint,
                                                    const CheckpointContext& context,
                                                    std::uint64_t now_ms, bool resumable) {
  if (!checkpoint_string_field(checkpoint, "jobId", 128, false) ||
      !checkpoint_string_field(checkpoint, "platform", 256, false) ||
      !checkpoint_string_field(checkpoint, "observerProfile", 256, false)) {
    return checkpoint_invalid();
  }
  CheckpointHeader header;
  auto created = created_at(checkpoint, context, now_ms);
  if (!created) return std::unexpected(created.error());
  header.created_at_ms = *created;
  const auto budget = non_negative_integer(member_or_null(checkpoint, "budgetMs"));
  if (!budget || (*budget != 20000 && *budget != 45000 && *budget != 60000)) {
    return checkpoint_invalid();
  }
  if (auto revision = check_revision_and_region(checkpoint, context); !revision) {
    return std::unexpected(revision.error());
  }
  // Only the form of the digest is checked here; its value is compared after the definitions have
  // passed.
  if (!checkpoint_digest_field(checkpoint, "policyFingerprint")) return checkpoint_invalid();
  auto definitions = checkpoint_array_field(checkpoint, "sourceDefinitions", 100);
  if (!definitions || (*definitions)->empty()) return checkpoint_invalid();
  // Must be set before check_review, which dereferences it to compare the number of entries.
  header.source_definitions = *definitions;
  for (const auto& definition : **definitions) {
    if (auto checked = check_source_definition(definition, context, resumable, header); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (context.with_context()) {
    // Runs after the definitions because the policy digest covers their fingerprints, each of
    // which has by now been matched to its own source.
    auto policy = policy_fingerprint(checkpoint, *context.preferences);
    if (!policy) return std::unexpected(policy.error());
    if (!is_text(member_or_null(checkpoint, "policyFingerprint"), *policy)) {
      return refuse("scan-checkpoint-policy-stale");
    }
  }
  header.review = &member_or_null(checkpoint, "review");
  if (auto review = check_review(*header.review, header); !review) {
    return std::unexpected(review.error());
  }
  return header;
}

Result<void> check_checkpoint_header_at_revision(const value& header, const value& preferences,
                                                 const value& catalog,
                                                 std::int64_t catalog_revision,
                                                 std::uint64_t now_ms) {
  // A deep copy, so the caller's stored header keeps its own revision.
  value copy = header;
  if (auto* object = copy.if_object()) (*object)["catalogRevision"] = std::to_string(catalog_revision);
  const CheckpointContext context{&preferences, &catalog, catalog_revision};
  auto checked = validate_checkpoint_header(copy, context, now_ms, true);
  // The checked header points into the local copy, which ends with this function, so only success
  // or the error is passed on.
  if (!checked) return std::unexpected(checked.error());
  return {};
}

Result<void> check_observation(const value& observed_at, const value& verdict,
                               const value& evidence, std::uint64_t created_at_ms,
                               std::uint64_t now_ms) {
  const auto time = non_negative_integer(observed_at);
  if (!time || *time > kMaxCheckpointTimeMs || *time < created_at_ms || *time > now_ms) {
    return checkpoint_invalid();
  }
  auto implied = implied_verdict(evidence);
  if (!implied) return std::unexpected(implied.error());
  // The empty case is tested separately; otherwise evidence such as a 302 status would accept a
  // verdict that is the empty text.
  if (implied->empty() || !is_text(verdict, *implied)) return checkpoint_invalid();
  return {};
}

Result<void> check_resumable_location(std::string_view location, bool strict, bool allow_http) {
  auto url = discovery::parse_url(location);
  if (!url) return checkpoint_invalid();
  constexpr std::string_view kNotResumable = "scan-checkpoint-source-not-resumable";
  // Plain http passes only when the source's own flag allows it; any scheme other than http and
  // https is refused regardless of the flag.
  if (!(url->scheme == "https" || (allow_http && url->scheme == "http"))) {
    return refuse(kNotResumable);
  }
  if (!url->username.empty() || !url->password.empty() || url->fragment ||
      (strict && url->query)) {
    return refuse(kNotResumable);
  }
  if (has_broken_path_escape(location)) return checkpoint_invalid();
  // Escapes are decoded before the path is split and compared, so "%67et.php" is seen as
  // "get.php": 6 * 16 + 7 is 103, the code of g. An escaped slash likewise separates pieces.
  std::string decoded;
  const std::string& path = url->path;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high < 0 || low < 0) return checkpoint_invalid();
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // Pieces are compared byte for byte; a decoded byte stands for the character of that code,
  // so ASCII comparisons below see what the path names.
  std::vector<std::string_view> pieces;
  // The pieces are views into decoded, which must not change from here on.
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Empty pieces are dropped, so doubled or trailing slashes change neither the count nor the
    // last piece: "/live//a/b/" gives live, a and b.
    if (!piece.empty()) pieces.push_back(piece);
    // Must stop before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!pieces.empty() && is_account_api_file_name(pieces.back())) return refuse(kNotResumable);
  // The first piece counts only when at least two more follow: "/live/a/b" is refused, while
  // "/live/a" passes.
  if (pieces.size() >= 3) {
    const std::string first = ascii_lowercase(pieces.front());
    if (first == "live" || first == "movie" || first == "series") return refuse(kNotResumable);
  }
  return {};
}

// Expects one decoded path piece without slashes and ignores ASCII case, so "GET.PHP" matches too.
bool is_account_api_file_name(std::string_view piece) {
  const std::string lowered = ascii_lowercase(piece);
  return lowered == "player_api.php" || lowered == "get.php";
}

bool sources_contain_location(const boost::json::array& sources, std::string_view location,
                              bool allow_http) {
  for (const auto& source : sources) {
    // The location is compared as exact text with no URL normalization, so a trailing slash or
    // different letter case makes it another address.
    if (is_text(member_or_null(source, "location"), location) &&
        allow_http_flag(source) == allow_http) {
      return true;
    }
  }
  return false;
}

}  // namespace zorvex::scan
