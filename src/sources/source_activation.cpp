/*
 * Turns promoted source snapshots into a scan job: it picks the entries that fit a request, ranks
 * them and begins a checkpoint manifest from them. fill_source_activation_rows validates the
 * request and then does the rest inside one gated write: it loads the source definitions, creates
 * the activation tables and calls activate_source_snapshot. That function checks revisions,
 * preferences and the stored job before a Selection walks the sources in request order. Selection
 * keeps the candidates in memory and mirrors each one as a row in source_activation_selected, and
 * both must sort into the same order. When nothing is selected no manifest is begun; otherwise the
 * rows are copied under the manifest's id.
 */
#include "sources/source_activation.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/channel_search.h"
#include "catalog/checkpoint_revision.h"
#include "catalog/record_validation.h"
#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_store.h"
#include "scan/manifest_begin.h"
#include "scan/manifest_operations.h"
#include "scan/packed_checkpoint.h"
#include "scan/resume_registry.h"
#include "sources/activation_candidates.h"
#include "sources/activation_due.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;

// Counts rows over all sources of one activation, whether or not they match: the 100,000th passes
// and the next one fails.
constexpr std::uint64_t kExaminedRowLimit = 100'000;
// Lies 262,144 bytes below kCheckpointTextLimit, which leaves room for the rest of the document.
// The finished text is still measured as a whole.
constexpr std::uint64_t kCandidateByteLimit = 20'709'376;
constexpr std::size_t kCheckpointTextLimit = 20'971'520;
// Must equal the LIMIT in select_source's query. With any other value a full page would look like
// the last one, and the remaining rows would be skipped.
constexpr std::int64_t kEntryPageRows = 64;
constexpr std::size_t kSourceIdBytes = 256;

// Priority bases: lower runs first.
constexpr int kUrlChangedBase = -128;
// Name and region classes add 0 to 15 to a base, so the three bands are -128 to -113, 0 to 15 and
// 64 to 79. They do not overlap, and a better name match cannot lift an entry out of its band.
constexpr int kPlainBase = 0;
constexpr int kDemotedBase = 64;

// The catalog query whose rows give each channel's primary address (its text is kept as stored
// statements are compared elsewhere).
constexpr std::string_view kCatalogUrlSql =
    "SELECT c.source_id,c.provider_id,c.name,c.category,u.url FROM channel c\n"
    "                     JOIN channel_url u ON u.channel_id=c.id AND u.ordinal=0";

Result<void> ask(const database::InterruptCheck& check) { return database::ask_check(check); }

bool is_blank(std::string_view text) { return catalog::trim_white_space(text).empty(); }

// The pointer leads into `object` and is valid only while that value lives unchanged. A value that
// is not an object answers null, just as a missing member does.
const bj::value* member(const bj::value& object, std::string_view key) {
  const auto* record = object.if_object();
  return record == nullptr ? nullptr : record->if_contains(key);
}

// A member of another type also answers null, so callers treat it like a missing one.
const bj::string* string_member(const bj::value& object, std::string_view key) {
  const auto* found = member(object, key);
  return found == nullptr ? nullptr : found->if_string();
}

// The comparison form of a channel's name and category in identity keys.
std::string fold_text(std::string_view text) {
  // NFKC makes full-width and plain forms equal, but case is kept: "News" and "NEWS" give
  // different keys.
  return std::string(catalog::trim_white_space(catalog::nfkc_normalize(text)));
}

// The key that matches a snapshot entry with the catalog channel of the same identity.
Result<std::string> reconcile_channel_entry(const bj::value& channel) {
  const auto* name = string_member(channel, "name");
  const auto* category = string_member(channel, "category");
  if (name == nullptr || category == nullptr) return fail("scan-resume-reconcile-invalid");
  const auto* provider = member(channel, "providerId");
  // A missing provider is written as "", the same as a NULL provider_id from the catalog, so both
  // sides build the same key. The source id comes from the channel itself; a channel without one
  // gets null there and matches no catalog row.
  return zorvex::json::json_value_to_text(
      bj::array{member_or_null(channel, "sourceId"), provider == nullptr ? bj::value("") : *provider,
                  fold_text(*name), fold_text(*category)});
}

// Texts separated by Unicode white space, joined by one space and lower-cased.
std::string normalize_words(std::string_view text) {
  // For example, "  World   News " becomes "world news".
  std::string joined;
  for (std::string_view rest = text;;) {
    const std::string_view word = catalog::first_word(rest);
    if (word.empty()) break;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
    // first_word returns a view into `rest`, so pointer arithmetic finds where the word ends. A
    // word copied elsewhere would break this.
    rest = rest.substr(static_cast<std::size_t>(word.data() + word.size() - rest.data()));
  }
  return unicode_lower(joined);
}

std::vector<std::string> lower_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (const auto run : catalog::letter_number_runs(text)) tokens.push_back(unicode_lower(run));
  return tokens;
}

// Without an '@', find gives npos and the whole id is kept. "abc@hd" and "abc" both give "abc", so
// one alias or demoted id covers all variants of a provider.
std::string provider_id_stem(std::string_view provider) { return std::string(provider.substr(0, provider.find('@'))); }

bool catalog_url_changed(const bj::value& channel, std::string_view url) {
  // A channel without a usable first address counts as changed. Only the first address is
  // compared, because kCatalogUrlSql reads ordinal 0 alone.
  const auto* urls = member(channel, "urls");
  if (urls == nullptr || !urls->is_array() || urls->get_array().empty()) return true;
  const auto* first = urls->get_array()[0].if_string();
  return first == nullptr || *first != url;
}

const bj::value* find_current_source(const bj::array& sources, std::string_view id) {
  for (const auto& source : sources) {
    const auto* source_id = string_member(source, "id");
    if (source_id != nullptr && *source_id == id) return &source;
  }
  return nullptr;
}

// The catalog's primary address per identity key; an ambiguous key maps to none.
using CatalogUrls = std::unordered_map<std::string, std::optional<std::string>>;

// Reads the whole catalog once, so that consider() can compare each entry by a map lookup instead
// of a query.
Result<CatalogUrls> read_catalog_urls(Connection& connection, const database::InterruptCheck& check) {
  CatalogUrls urls;
  auto statement = connection.prepare(kCatalogUrlSql);
  if (!statement) return database::storage_failure(statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return database::storage_failure(row.error());
    if (!*row) break;
    if (auto asked = ask(check); !asked) return std::unexpected(asked.error());
    std::array<std::string, 5> columns;
    for (int column = 0; column < 5; ++column) {
      // A NULL provider stays an empty string, which gives the same key as a channel without
      // providerId.
      if (column == 1 && statement->column_is_null(column)) continue;
      auto text = statement->column_text(column);
      if (!text) return database::storage_failure(text.error());
      columns[static_cast<std::size_t>(column)] = std::move(*text);
    }
    auto key = reconcile_channel_entry(bj::object{
        {"sourceId", columns[0]}, {"providerId", columns[1]}, {"name", columns[2]}, {"category", columns[3]}});
    if (!key) return std::unexpected(key.error());
    const auto [at, added] = urls.try_emplace(std::move(*key), std::move(columns[4]));
    // A second row with the same key clears the address but leaves the key in the map, so a third
    // row cannot make it look definite again.
    if (!added) at->second.reset();
  }
  return urls;
}

// Presence and value of the request's region agree with the stored preferences.
bool policy_agrees(const ActivationRequest& request, const bj::value& preferences) {
  const auto* stored = member(preferences, "preferredRegion");
  // A stored null counts as present here: a request without a region agrees only when the member
  // is absent altogether.
  if (!request.preferred_region.present) return stored == nullptr;
  return stored != nullptr && *stored == request.preferred_region.value;
}

Result<void> review_stored_job(Connection& connection, const scan::ManifestAuthority& authority,
                               const ActivationRequest& request, const database::InterruptCheck& check,
                               std::optional<scan::CheckpointStatus>& parsed) {
  auto row = scan::read_checkpoint_row(connection);
  if (!row) return std::unexpected(row.error());
  auto status = scan::parse_checkpoint_row(*row, authority.catalog_revision);
  if (!status) return std::unexpected(status.error());
  // Handed out before the verdict. activate_source_snapshot needs the status again when a full
  // recheck selects nothing.
  parsed = std::move(*status);
  // A full recheck uses the check for unfinished jobs, which also takes the current time. The same
  // split decides the BeginMode later, so the two choices must stay in step.
  auto review = request.mode == ActivationMode::FullRecheck
                    ? scan::validate_unfinished_job_review(*parsed, static_cast<std::uint64_t>(authority.now_ms), check)
                    : scan::validate_job_review(*parsed);
  if (!review) return std::unexpected(review.error());
  return {};
}

// The working state of one activation.
class Selection {
 public:
  // Authority, request and context are held by reference, and region_ points into the authority's
  // preferences, so all three must outlive the object. region_ is null when no region is stored.
  Selection(const scan::ManifestAuthority& authority, const ActivationRequest& request,
            const ActivationContext& context)
      : authority_(authority), request_(request), context_(context),
        alias_(request.alias_provider_ids.begin(), request.alias_provider_ids.end()),
        demoted_(request.demoted_provider_ids.begin(), request.demoted_provider_ids.end()),
        region_(member(authority.preferences, "preferredRegion")) {}

  // Lends the address map and the prepared insert to consider() through member pointers, so
  // consider() can work only while this call is running.
  Result<void> run(const CatalogUrls& catalog_urls) {
    catalog_urls_ = &catalog_urls;
    // No columns are named, so the order in which consider() binds its values must follow the
    // table's declaration: ordinal, source, entry, revision, priority.
    auto insert = context_.connection->prepare("INSERT INTO source_activation_selected VALUES(?1,?2,?3,?4,?5)");
    if (!insert) return database::storage_failure(insert.error());
    insert_ = &*insert;
    // All sources are marked before the first one is selected. An address still fresh in a later
    // source therefore also holds back the same address in an earlier one.
    if (request_.mode == ActivationMode::Refresh) {
      if (auto marked = mark_fresh_addresses(); !marked) return marked;
    }
    const auto* sources = member(authority_.catalog, "sources");
    // definitions[j] and request.sources[j] describe the same source; load_activation_sources
    // builds the list in request order.
    for (std::size_t j = 0; j < context_.definitions.size(); ++j) {
      if (auto asked = ask(context_.check); !asked) return asked;
      if (sources == nullptr || !sources->is_array()) return std::unexpected(activation_invalid());
      if (auto done = select_source(sources->get_array(), j); !done) return done;
    }
    insert_ = nullptr;
    return {};
  }

  bool empty() const { return selected_.empty(); }

  // The job's checkpoint document with its candidates in final order.
  Result<bj::value> checkpoint_document() {
    // The sort must be stable. activate_source_snapshot numbers the mirrored rows by priority and
    // then insertion ordinal, and candidate i has to be row i. Priorities 5, 0, 5 give the order
    // 1, 0, 2 on both sides.
    std::stable_sort(selected_.begin(), selected_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bj::value> candidates;
    candidates.reserve(selected_.size());
    // Moves the candidates out, as the document later does with the definitions and review
    // sources, so this method can be called only once.
    for (auto& [priority, candidate] : selected_) candidates.push_back(std::move(candidate));
    // Belongs between the sort and the move into the document, because it has to see the
    // candidates in their final order.
    auto table = compact_category_table(candidates, categories_.texts());
    if (!table) return std::unexpected(table.error());
    bj::array category_table;
    for (auto& text : *table) category_table.emplace_back(std::move(text));
    const std::uint64_t matched = candidates.size();
    bj::value built = bj::object{
        {"schemaVersion", 3},
        {"jobId", context_.job_id},
        {"createdAtMs", authority_.now_ms},
        {"catalogRevision", request_.expected_catalog_revision},
        {"sourceDefinitions", std::move(definitions_)},
        {"budgetMs", request_.budget_ms},
        {"platform", context_.platform},
        {"observerProfile", context_.observer_profile},
        {"review",
         bj::object{{"sessionRevision", context_.job_id},
                      {"query", request_.query},
                      {"status", "completed"},
                      {"sources", std::move(review_sources_)},
                      {"counts", bj::object{{"inspected", examined_},
                                              {"matched", matched},
                                              {"failedSources", 0},
                                              {"canceledSources", 0}}},
                      {"candidates", bj::array(std::make_move_iterator(candidates.begin()), std::make_move_iterator(candidates.end()))}}},
        {"categoryTable", std::move(category_table)},
        {"observations", bj::array()},
        {"publishedIndices", bj::array()},
    };
    // Both calls below receive the document as filled so far: the region is in before the policy
    // fingerprint is taken, and that fingerprint is in before the review digest. Moving a step
    // would hand them a different document.
    bj::object& document = built.as_object();
    if (region_ != nullptr) document["preferredRegion"] = *region_;
    auto policy = scan::policy_fingerprint(built, authority_.preferences);
    if (!policy) return std::unexpected(policy.error());
    document["policyFingerprint"] = *policy;
    auto digest = scan::packed_review_digest(built, context_.check);
    if (!digest) return std::unexpected(digest.error());
    document["reviewDigest"] = *digest;
    return built;
  }

 private:
  // An entry that is read but filtered out or dropped as a repeat counts as inspected only.
  struct SourceCounts {
    std::uint64_t inspected = 0;
    std::uint64_t matched = 0;
  };

  Result<void> mark_fresh_addresses() {
    for (std::size_t j = 0; j < context_.definitions.size(); ++j) {
      if (auto asked = ask(context_.check); !asked) return asked;
      const auto permissions = activation_permissions(context_.definitions[j], context_.platform,
                                                      request_.budget_ms, request_.mode);
      auto addresses = list_unchanged_addresses(*context_.connection, request_.sources[j].source_id, permissions,
                                                static_cast<std::uint64_t>(authority_.now_ms));
      if (!addresses) return std::unexpected(addresses.error());
      // To consider(), these addresses look as if they had already been taken, so their entries
      // are skipped unless the catalog address has changed.
      for (auto& address : *addresses) seen_.insert(std::move(address));
    }
    return {};
  }

  Result<void> select_source(const bj::array& catalog_sources, std::size_t j) {
    const bj::value& definition = context_.definitions[j];
    const SourceRevision& requested = request_.sources[j];
    const std::string fingerprint = scan::source_fingerprint(definition);
    const auto* current = find_current_source(catalog_sources, requested.source_id);
    // A source in the catalog must have exactly the definition the snapshot was taken with; if it
    // differs, there is no fallback. Only a source absent from the catalog is put to the
    // reviewed-provider check.
    const bool permitted = current != nullptr ? scan::source_fingerprint(*current) == fingerprint
                                              : reviewed_provider_permits(definition, authority_.preferences);
    if (!permitted) return fail("source-snapshot-source-refused");
    definitions_.push_back(bj::object{{"source", definition}, {"definitionFingerprint", fingerprint}});
    const auto permissions =
        activation_permissions(definition, context_.platform, request_.budget_ms, request_.mode);
    // Pages by the last ordinal seen instead of an offset, so each page starts right after the
    // previous row and needs no recount of earlier ones.
    const std::string sql =
        "SELECT entry_id,ordinal,channel,address_hash FROM source_snapshot_entry WHERE source_id=?1 AND available=1 "
        "AND ordinal>?2 AND " +
        activation_entry_predicate(request_.mode) + " ORDER BY ordinal LIMIT 64";
    auto statement = context_.connection->prepare(sql);
    if (!statement) return database::storage_failure(statement.error());
    SourceCounts counts;
    // Starting after -1 lets ordinal 0 into the first page.
    EntryQueryParams params{requested.source_id, -1, request_.mode == ActivationMode::FullRecheck,
                            static_cast<std::uint64_t>(authority_.now_ms), &permissions};
    // A short page ends the loop, and starting at a full page's count lets it begin. With 130 rows
    // the pages hold 64, 64 and 2; with 128 rows a third, empty page ends it.
    for (std::int64_t rows = kEntryPageRows; rows == kEntryPageRows;) {
      if (auto reset = statement->reset(); !reset) return database::storage_failure(reset.error());
      if (auto bound = statement->bind_all(params.bind()); !bound) return database::storage_failure(bound.error());
      rows = 0;
      for (;;) {
        auto row = statement->step();
        if (!row) return database::storage_failure(row.error());
        if (!*row) break;
        ++rows;
        auto ordinal = read_entry(*statement, requested, counts);
        if (!ordinal) return std::unexpected(ordinal.error());
        params.after_ordinal = *ordinal;
      }
    }
    // Covers both the definition and the revision, so a change in either one gives the review
    // source a new fingerprint.
    const std::string revision_key =
        snapshot_digest(bj::array{"source-index-revision-v1", fingerprint, requested.source_revision});
    review_sources_.push_back(bj::object{{"sourceId", requested.source_id},
                                           {"fingerprint", revision_key},
                                           {"status", "completed"},
                                           {"inspected", counts.inspected},
                                           {"matched", counts.matched},
                                           {"warnings", 0}});
    // Moves on only once the source is finished, so its candidates carry its position in
    // definitions_ and review_sources_.
    ++source_index_;
    return {};
  }

  // One row of the entry query; answers its ordinal.
  Result<std::int64_t> read_entry(const database::Statement& statement, const SourceRevision& requested,
                                  SourceCounts& counts) {
    if (auto asked = ask(context_.check); !asked) return std::unexpected(asked.error());
    auto entry_id = statement.column_text(0);
    auto ordinal = statement.column_int(1);
    auto channel_text = statement.column_text(2);
    auto address = statement.column_text(3);
    if (!entry_id) return database::storage_failure(entry_id.error());
    if (!ordinal) return database::storage_failure(ordinal.error());
    if (!channel_text) return database::storage_failure(channel_text.error());
    if (!address) return database::storage_failure(address.error());
    // The entry table has no CHECK on the ordinal or on the length of the text, so both are tested
    // here before the text is parsed.
    if (channel_text->size() > kChannelTextLimit || *ordinal < 0 || *ordinal > kSnapshotOrdinalMax) {
      return std::unexpected(activation_invalid());
    }
    // Counts the row before parsing it and over all sources, whereas counts.inspected starts
    // afresh for each source.
    if (++examined_ > kExaminedRowLimit) return fail("scan-checkpoint-too-large");
    auto channel = record::read_text<bj::value>(*channel_text);
    if (!channel) return std::unexpected(activation_invalid());
    ++counts.inspected;
    if (auto taken = consider(*channel, *entry_id, std::move(*address), requested, counts); !taken) {
      return std::unexpected(taken.error());
    }
    // Returned for skipped entries as well, because it is the cursor of the next page; otherwise a
    // page without matches would be read again.
    return *ordinal;
  }

  Result<void> consider(const bj::value& channel, const std::string& entry_id, std::string address,
                        const SourceRevision& requested, SourceCounts& counts) {
    const auto* provider = string_member(channel, "providerId");
    const std::string stem = provider != nullptr ? provider_id_stem(*provider) : std::string();
    const bool alias = provider != nullptr && alias_.contains(stem);
    // An alias is taken whatever the query says; other channels have to pass the text search.
    if (!alias) {
      auto matches = catalog::channel_matches_search(channel, request_.query);
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) return {};
    }
    // Recorded only after the search has passed, so an entry that does not match cannot hide a
    // later match with the same address.
    const bool seen = !seen_.insert(std::move(address)).second;
    bool url_changed = false;
    // The map is empty when activate_source_snapshot skipped loading it or the catalog has no
    // addresses. No key is built then, and nothing counts as changed.
    if (!catalog_urls_->empty()) {
      auto key = reconcile_channel_entry(channel);
      if (!key) return std::unexpected(key.error());
      const auto found = catalog_urls_->find(*key);
      // A key that is unknown or ambiguous in the catalog counts as unchanged.
      url_changed = found != catalog_urls_->end() && found->second && catalog_url_changed(channel, *found->second);
    }
    // A changed address overrides the repeat rule, so several entries sharing one address can all
    // be selected.
    if (seen && !url_changed) return {};
    const auto* category = string_member(channel, "category");
    if (category == nullptr) return std::unexpected(activation_invalid());
    const std::uint64_t category_index = categories_.intern(*category);
    auto candidate = build_activation_candidate(channel, activation_candidate_key(requested.source_id, entry_id),
                                                source_index_, category_index);
    if (!candidate) return std::unexpected(candidate.error());
    // The category text is added for each candidate, even when many share it, so the total leans
    // high rather than low.
    const std::uint64_t bytes = zorvex::json::json_value_to_text(*candidate).size() + category->size() + 2;
    if (bytes > kCandidateByteLimit || candidate_bytes_ + bytes > kCandidateByteLimit) {
      return fail("scan-checkpoint-too-large");
    }
    candidate_bytes_ += bytes;
    const bool demoted = provider != nullptr && demoted_.contains(stem);
    const auto* name = string_member(channel, "name");
    if (name == nullptr) return std::unexpected(activation_invalid());
    // Demotion wins over a changed address: such an entry is still selected, but it ranks in the
    // last band.
    const int base = demoted ? kDemotedBase : url_changed ? kUrlChangedBase : kPlainBase;
    // The factor 4 lets the name class outrank the region class, which is at most 3. A changed
    // address with name class 1 and region class 2 gives -128 + 4 + 2 = -122; the highest value is
    // 64 + 12 + 3 = 79, well within 16 bits.
    const auto priority = static_cast<std::int16_t>(base + 4 * name_match_class(request_.query, *name, alias) +
                                                    region_match_class(channel, region_));
    // Taken before the append, so the first candidate gets 0 and the row's ordinal equals its
    // place in selected_.
    const auto ordinal = static_cast<std::int64_t>(selected_.size());
    selected_.emplace_back(priority, std::move(*candidate));
    if (auto ran = database::run_prepared(*insert_, {ordinal, std::string_view(requested.source_id),
                                                      std::string_view(entry_id),
                                                      std::string_view(requested.source_revision),
                                                      static_cast<std::int64_t>(priority)});
        !ran) {
      return database::storage_failure(ran.error());
    }
    ++counts.matched;
    return {};
  }

  const scan::ManifestAuthority& authority_;
  const ActivationRequest& request_;
  const ActivationContext& context_;
  const std::unordered_set<std::string> alias_;
  const std::unordered_set<std::string> demoted_;
  const bj::value* region_;
  const CatalogUrls* catalog_urls_ = nullptr;
  database::Statement* insert_ = nullptr;
  // Address hashes already taken, or marked fresh in refresh mode; shared by all sources, so
  // repeats are caught across them.
  std::unordered_set<std::string> seen_;
  CategoryTable categories_;
  // Kept in insertion order until checkpoint_document sorts it.
  std::vector<std::pair<std::int16_t, bj::value>> selected_;
  bj::array definitions_;
  bj::array review_sources_;
  std::uint64_t examined_ = 0;
  std::uint64_t candidate_bytes_ = 0;
  std::uint64_t source_index_ = 0;
};

Result<void> check_source_id(std::string_view id, std::unordered_set<std::string>& seen) {
  // `seen` spans the whole request, so naming a source twice fails instead of selecting its
  // entries twice.
  if (id.empty() || id.size() > kSourceIdBytes || !seen.insert(std::string(id)).second) {
    return std::unexpected(activation_invalid());
  }
  return {};
}

}  // namespace

// Answers 0 for equal names, 1 for a name that starts with the query, 2 for an alias or a name
// containing every query token, and 3 otherwise. For "world news", "World News" gives 0, "World
// News Two" 1, "News World" 2 and "News" 3. An alias is tested after the first two, so it never
// worsens a class.
int name_match_class(std::string_view query, std::string_view name, bool alias) {
  const std::string a = normalize_words(query);
  const std::string b = normalize_words(name);
  // With an empty query all names share one class, so within a band the region alone decides.
  if (a.empty()) return 3;
  if (a == b) return 0;
  if (b.starts_with(a)) return 1;
  if (alias) return 2;
  const auto wanted = lower_tokens(a);
  const auto present = lower_tokens(b);
  // A query of punctuation alone has no tokens; without this test the loop would find nothing
  // missing and answer 2.
  if (wanted.empty()) return 3;
  for (const auto& token : wanted) {
    if (std::find(present.begin(), present.end(), token) == present.end()) return 3;
  }
  return 2;
}

// Answers 0 for the preferred state, 1 for the preferred country, 2 for another known country and
// 3 when no region is preferred or the channel names no country. A channel from elsewhere thus
// ranks ahead of one of unknown origin.
int region_match_class(const bj::value& channel, const bj::value* preferred_region) {
  if (preferred_region == nullptr) return 3;
  // This is a copy, and `country` and `state` point into it, so it has to live until the function
  // returns.
  const bj::value geography = member_or_null(channel, "geography");
  const auto* country = string_member(geography, "country");
  if (country == nullptr) return 3;
  const auto* preferred_state = string_member(*preferred_region, "state");
  const auto* state = string_member(geography, "state");
  if (preferred_state != nullptr && state != nullptr && *preferred_state == *state) return 0;
  const auto* preferred_country = string_member(*preferred_region, "country");
  if (preferred_country != nullptr && *preferred_country == *country) return 1;
  return 2;
}

Result<ActivationOutcome> activate_source_snapshot(const scan::ManifestAuthority& authority,
                                                   const ActivationRequest& request,
                                                   const ActivationContext& context) {
  Connection& connection = *context.connection;
  // Runs before anything is selected, so a request built on outdated revisions fails before any
  // rows are read.
  if (auto expected = scan::check_expected_revisions(authority, request.expected_catalog_revision,
                                                     request.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  if (!policy_agrees(request, authority.preferences)) return fail("scan-checkpoint-policy-stale");
  std::optional<scan::CheckpointStatus> stored;
  if (auto reviewed = review_stored_job(connection, authority, request, context.check, stored); !reviewed) {
    return std::unexpected(reviewed.error());
  }
  CatalogUrls catalog_urls;
  // Changed addresses matter only when a blank query covers the whole source, and never in slow
  // mode. Otherwise the map stays empty, which switches the comparison off.
  if (request.mode != ActivationMode::Slow && is_blank(request.query)) {
    auto urls = read_catalog_urls(connection, context.check);
    if (!urls) return std::unexpected(urls.error());
    catalog_urls = std::move(*urls);
  }
  Selection selection(authority, request, context);
  if (auto selected = selection.run(catalog_urls); !selected) return std::unexpected(selected.error());
  if (selection.empty()) {
    // An empty full recheck fails while the stored job still has to be continued; otherwise the
    // empty outcome carries no manifest id. `stored` is set here because review_stored_job
    // succeeded.
    if (request.mode == ActivationMode::FullRecheck && scan::is_continue_required(scan::validate_job_review(*stored))) {
      return fail("scan-checkpoint-full-recheck-empty");
    }
    return ActivationOutcome{};
  }
  auto document = selection.checkpoint_document();
  if (!document) return std::unexpected(document.error());
  const std::string text = zorvex::json::json_value_to_text(*document);
  // The byte budget in consider() covers candidates and categories only, so the complete text is
  // measured once more.
  if (text.size() > kCheckpointTextLimit) return fail("scan-checkpoint-too-large");
  if (auto table = scan::create_checkpoint_table(connection); !table) return std::unexpected(table.error());
  const scan::ManifestBegin begin{1, text, request.expected_catalog_revision, request.expected_checkpoint_revision};
  auto manifest = scan::begin_manifest(connection, begin, authority,
                                       request.mode == ActivationMode::FullRecheck
                                           ? scan::BeginMode::ActivationAllowingUnfinished
                                           : scan::BeginMode::Activation,
                                       context.check);
  if (!manifest) return std::unexpected(manifest.error());
  // Subtracting 1 makes the row numbers start at 0, like the candidate positions in the document.
  if (auto copied = database::execute_with_params(
          connection,
          "INSERT INTO source_activation_row SELECT ?1,ROW_NUMBER() OVER(ORDER BY priority,ordinal)-1,source_id,"
          "entry_id,source_revision FROM source_activation_selected",
          {std::string_view(manifest->id)});
      !copied) {
    return database::storage_failure(copied.error());
  }
  return ActivationOutcome{manifest->id,
                           manifest->revision,
                           manifest->job_id,
                           manifest->review_digest,
                           static_cast<std::uint64_t>(manifest->candidate_count),
                           static_cast<std::uint64_t>(manifest->next_index)};
}

// Checks each requested source against its promoted row and returns the definitions in request
// order, which Selection relies on. A source without a row fails with a storage code.
Result<std::vector<bj::value>> load_activation_sources(Connection& connection, const ActivationRequest& request) {
  std::unordered_set<std::string> seen;
  std::vector<bj::value> definitions;
  for (const auto& requested : request.sources) {
    if (auto checked = check_source_id(requested.source_id, seen); !checked) return std::unexpected(checked.error());
    auto row = database::query_row<std::int64_t, std::string>(
        connection, "SELECT revision,definition FROM source_snapshot_source WHERE source_id=?1",
        {std::string_view(requested.source_id)});
    if (!row) return database::storage_failure(row.error());
    auto revision = catalog::parse_checkpoint_revision(requested.source_revision);
    if (!revision) return std::unexpected(revision.error());
    // The snapshot must still be at the revision the caller saw; a promotion in between makes the
    // request stale.
    if (std::get<0>(*row) != *revision) return fail("source-snapshot-revision-stale");
    auto definition = record::read_text<bj::value>(std::get<1>(*row));
    if (!definition) return std::unexpected(activation_invalid());
    if (auto valid = catalog::validate_record_source(*definition); !valid) return std::unexpected(valid.error());
    const auto* id = string_member(*definition, "id");
    // The stored definition must name the same source as its row, because permission is later
    // judged by the definition while entries are read by the requested id.
    if (id == nullptr || *id != requested.source_id) return std::unexpected(activation_invalid());
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

Result<ActivationFill> fill_source_activation_rows(const database::ReadyStorage& storage, ActivationRequest request,
                                                   std::string_view platform, const database::InterruptCheck& check) {
  if (auto valid = validate_activation_request(request); !valid) return std::unexpected(valid.error());
  auto outcome = database::run_gated_write<ActivationOutcome>(
      storage, check, database::kLongBusySeconds, [&](Connection& connection) -> Result<ActivationOutcome> {
        if (auto ensured = ensure_snapshot_namespace(connection); !ensured) return std::unexpected(ensured.error());
        auto definitions = load_activation_sources(connection, request);
        if (!definitions) return std::unexpected(definitions.error());
        auto job_id = scan::random_hex_token();
        if (!job_id) return std::unexpected(job_id.error());
        // Both tables must exist before Selection prepares its insert into one and the final copy
        // fills the other.
        for (const auto sql : {kActivationRowTableSql, kActivationSelectedTableSql}) {
          if (auto created = connection.execute_batch(sql); !created) return database::storage_failure(created.error());
        }
        const ActivationContext context{&connection, check, std::string(platform),
                                        observer_profile_for(request.budget_ms), std::move(*definitions),
                                        std::move(*job_id)};
        // Read inside the same write as everything that follows, so the revisions checked are
        // those the manifest is begun on.
        auto authority = scan::read_manifest_authority(connection);
        if (!authority) return std::unexpected(authority.error());
        auto activated = activate_source_snapshot(*authority, request, context);
        if (!activated) return activated;
        // Without a manifest id no activation rows were copied, so the schema guard is skipped.
        if (activated->manifest_id) {
          if (auto guarded = guard_activation_schema(connection); !guarded) return std::unexpected(guarded.error());
        }
        return activated;
      });
  if (!outcome) return std::unexpected(outcome.error());
  // The callback uses `request` by reference, so it may be moved out only now that the write has
  // finished.
  return ActivationFill{std::move(request), std::move(*outcome)};
}

}  // namespace zorvex::sources
