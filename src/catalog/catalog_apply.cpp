/*
 * Applies submitted catalog, preferences and health records to the store and raises each revision
 * counter by comparing what was stored before with what is stored afterwards. Both apply functions
 * read the prior state, check the expected revisions, write rows, read the result back, merge
 * health, and then refresh the projection and counters. One works on the whole stored pair; the
 * other patches a KeptRecords held in memory since an earlier apply. Neither begins or commits a
 * transaction: run_record_transaction does so around the whole-pair one. The schema version
 * decides which steps run.
 */
#include "catalog/catalog_apply.h"

#include <limits>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/catalog_apply_phases.h"
#include "catalog/catalog_projection_refresh.h"
#include "catalog/catalog_reads.h"
#include "catalog/catalog_rows.h"
#include "catalog/channel_categories.h"
#include "catalog/health_storage.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using boost::json::value;
using database::Connection;
using database::InterruptCheck;
using database::map_sqlite_failed;

namespace {

// The counters are raised by adding one in SQL, so a revision at this value has no 64-bit
// successor.
constexpr std::int64_t kRevisionMax = std::numeric_limits<std::int64_t>::max();

// SQLite cannot bind a table name, so it is joined into the text; the callers here pass fixed
// literals. The ordering by id lets two readings be compared element by element.
Result<std::vector<std::string>> read_id_list(Connection& c, std::string_view table) {
  return map_sqlite_failed(database::query_text_column(c, "SELECT id FROM " + std::string(table) + " ORDER BY id"));
}

// The personal lists, favourites first, as the view compares them before and after.
struct PersonalLists {
  std::vector<std::string> favorites;
  std::vector<std::string> removed;
  // Both vectors are sorted by id, so equality means equal membership. An id that moves from one
  // list to the other makes both differ.
  bool operator==(const PersonalLists&) const = default;
};

Result<PersonalLists> read_personal_lists(Connection& c) {
  auto favorites = read_id_list(c, "favorite");
  if (!favorites) return std::unexpected(favorites.error());
  auto removed = read_id_list(c, "removed");
  if (!removed) return std::unexpected(removed.error());
  return PersonalLists{std::move(*favorites), std::move(*removed)};
}

// Absent on both sides is no change; otherwise length and bytes decide. Nothing is parsed.
bool text_changed(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  if (!before || !after) return before.has_value() != after.has_value();
  return *before != *after;
}

// A whole catalog text as the apply compares it: its digest, so that the text itself (up to
// 20 MiB) need not be held through the writes.
std::optional<Sha256Digest> text_digest(const std::optional<std::string>& text) {
  // An absent text stays absent instead of becoming the digest of an empty string, so comparing
  // two digests still tells a missing catalog from a present one.
  if (!text) return std::nullopt;
  return sha256(*text);
}

void report(const ApplyRequest& request, std::uint8_t stage) {
  if (request.progress) request.progress(stage);
}

// What the apply read before its writes, to compare against afterwards.
struct BeforeWrites {
  std::optional<CategoryOverrideMap> overrides;  // schema version 10 or later
  std::optional<PersonalLists> lists;            // schema version 9 or later
  // Absent when no catalog was stored, and also below schema version 5, where it is not read.
  std::optional<Sha256Digest> prior_catalog_digest;
  // The base of the health merge and the text the merged result is compared with. The kept path
  // leaves it unset, as its health comes from KeptRecords.
  std::optional<std::string> stored_health;
  // Both revisions stay 0 below schema version 5, so there an expected revision other than 0 is
  // refused as stale.
  std::int64_t catalog_revision = 0;
  std::int64_t health_revision = 0;
};

// The overrides and personal lists the view compares after the writes.
Result<void> read_view_inputs(Connection& c, std::int64_t version, BeforeWrites& before) {
  // Both readings must come before the first write. write_projection_and_counters dereferences
  // these optionals under the same version tests, so the two sets of conditions have to stay
  // alike.
  if (version >= 10) {
    auto overrides = load_category_override_map(c);
    if (!overrides) return std::unexpected(overrides.error());
    before.overrides = std::move(*overrides);
  }
  if (version >= 9) {
    auto lists = read_personal_lists(c);
    if (!lists) return std::unexpected(lists.error());
    before.lists = std::move(*lists);
  }
  return {};
}

// The catalog and health revisions, refused when any revision is exhausted.
Result<void> read_revisions(Connection& c, BeforeWrites& before) {
  auto catalog_revision = map_sqlite_failed(read_catalog_revision(c));
  if (!catalog_revision) return std::unexpected(catalog_revision.error());
  auto revisions = map_sqlite_failed(read_revision_and_health_revision(c));
  if (!revisions) return std::unexpected(revisions.error());
  const auto [storage_revision, health_revision] = *revisions;
  // The storage revision is tested although it is not kept, because the apply may raise it at the
  // end. Refusing here, ahead of the writes, means no later increment can overflow:
  // 9223372036854775806 can still be raised once, 9223372036854775807 cannot.
  for (const std::int64_t revision : {*catalog_revision, storage_revision, health_revision}) {
    if (revision < 0 || revision == kRevisionMax) return fail("storage-revision-exhausted");
  }
  before.catalog_revision = *catalog_revision;
  before.health_revision = health_revision;
  return {};
}

// Changes the request as well as reading the store: a missing prior pair is captured into it, and
// the texts of the pair are dropped once digested. A pair the caller supplies is used without
// reading the store again, so it must describe the state this transaction sees.
Result<BeforeWrites> read_before_writes(Connection& c, std::int64_t version, ApplyRequest& request) {
  BeforeWrites before;
  if (auto read = read_view_inputs(c, version, before); !read) return std::unexpected(read.error());
  // The health merge and the counters, which use the remaining fields, are skipped below version 5
  // as well.
  if (version < 5) return before;
  if (!request.prior_pair) {
    auto prior = capture_record_pair(c);
    if (!prior) return std::unexpected(prior.error());
    request.prior_pair = std::move(*prior);
    report(request, kStagePriorCaptured);
  }
  auto health = read_stored_health_text(c);
  if (!health) return std::unexpected(health.error());
  before.stored_health = std::move(*health);
  if (auto read = read_revisions(c, before); !read) return std::unexpected(read.error());
  // Only the text of the prior pair is compared after the writes, by its digest; the text and
  // the preferences part of the pair, which nothing reads, go now.
  before.prior_catalog_digest = request.prior_catalog_digest ? request.prior_catalog_digest
                                                              : text_digest(request.prior_pair->catalog_text);
  // The digest has to be taken before this reset, which empties the text it is made from.
  request.prior_pair->catalog_text.reset();
  request.prior_pair->preferences_text.reset();
  request.prior_pair->preferences_value.reset();
  return before;
}

// An absent expectation passes, so a default ExpectedRevisions turns both tests off. A present one
// must match exactly: with 8 stored, both 7 and 9 are stale. Both callers ask before their first
// write.
Result<void> check_expected(const ExpectedRevisions& expected, const BeforeWrites& before) {
  if (expected.catalog && *expected.catalog != before.catalog_revision) return fail("catalog-revision-stale");
  if (expected.health && *expected.health != before.health_revision) return fail("health-revision-stale");
  return {};
}

// The projection with the view revision, and the catalog and health counters; schema version 9
// or later for the projection, 5 or later for the counters.
Result<void> write_projection_and_counters(Connection& c, std::int64_t version, bool submitted_catalog,
                                           const std::optional<std::vector<std::vector<std::string>>>& scopes,
                                           const BeforeWrites& before, bool catalog_changed, bool health_changed) {
  if (version >= 9) {
    bool view_changed = false;
    bool rebuild = false;
    if (version >= 10) {
      // This second reading sees the preferences rows just written, while before.overrides holds
      // the map from ahead of them.
      auto overrides = load_category_override_map(c);
      if (!overrides) return std::unexpected(overrides.error());
      // Another category changes what every list shows: the whole projection is rewritten.
      rebuild = view_changed = *overrides != *before.overrides;
    }
    // With the same categories and no submitted catalog, the projection rows are left alone.
    if (rebuild || submitted_catalog) {
      // A rebuild passes no scopes, which widens the refresh to the whole projection even when the
      // caller named some. Otherwise the caller's scopes go through as they are, absent ones
      // included.
      if (auto refreshed = refresh_catalog_projection(c, rebuild ? std::nullopt : scopes); !refreshed) {
        return refreshed;
      }
    }
    auto lists = read_personal_lists(c);
    if (!lists) return std::unexpected(lists.error());
    // A changed category map, changed personal lists or a changed catalog text each count as a new
    // view. The bump is called in either case and receives the decision as its argument.
    view_changed = view_changed || *lists != *before.lists || catalog_changed;
    if (auto bumped = bump_catalog_view_revision(c, view_changed); !bumped) return bumped;
  }
  // Each flag becomes 1 or 0, so one statement serves all four combinations. With catalog revision
  // 4 and health revision 9, a change to the catalog alone gives 5 and 9.
  return execute_apply_sql(c,
                 "UPDATE metadata SET catalog_revision=catalog_revision+?1,health_revision=health_revision+?2 "
                 "WHERE singleton=1",
                 {std::int64_t{catalog_changed}, std::int64_t{health_changed}});
}

// The health merge, the health rows, then the projection and the counters; schema version 5 or
// later. Answers the merged health.
Result<MergedHealth> write_health_and_projection(Connection& c, std::int64_t version, SubmittedPair submitted,
                                                 const std::optional<std::string>& incoming_health,
                                                 const ApplyRequest& request, const BeforeWrites& before,
                                                 const CapturedPair& after, bool catalog_changed) {
  report(request, kStageHealthMerge);
  std::vector<std::string> documents;
  // A list in the request replaces the single incoming text, even when the list is empty. With
  // neither, the merge still runs, so that stored health is matched against the catalog as it now
  // stands.
  if (request.health_documents) {
    documents = *request.health_documents;
  } else if (incoming_health) {
    documents.push_back(*incoming_health);
  }
  const value* catalog = after.catalog_value ? &*after.catalog_value : nullptr;
  // A submission of the whole health starts from nothing, so earlier stored records do not enter
  // the merge. Both branches of the choice below are const lvalues, which lets the reference bind
  // without copying the stored text.
  static const std::optional<std::string> kNothingStored;
  const auto& current = submitted.whole_health ? kNothingStored : before.stored_health;
  auto merged = merge_health_targets(current, documents, catalog);
  if (!merged) return std::unexpected(merged.error());
  // The comparison is with the stored text even when the merge started from nothing, so a whole
  // submission that ends in the same text does not raise the health revision.
  const bool health_changed = text_changed(before.stored_health, merged->text);
  if (auto written = write_channel_health(c, *merged); !written) return std::unexpected(written.error());
  if (auto written = write_projection_and_counters(c, version, submitted.catalog, request.scopes, before,
                                                   catalog_changed, health_changed);
      !written) {
    return std::unexpected(written.error());
  }
  return merged;
}

// The checkpoint mutation as the apply's last write; answers the new checkpoint revision.
Result<std::string> store_checkpoint(Connection& c, const CheckpointStep& checkpoint, const ApplyRequest& request,
                                     const std::optional<CapturedPair>& after, std::int64_t revision_before,
                                     std::int64_t revision_after, const InterruptCheck& guard) {
  // The mutation works on the preferences as read back after the writes, so an apply that leaves
  // none stored cannot take a checkpoint.
  if (!after || !after->preferences_value) return fail("scan-checkpoint-preferences-required");
  // Used when no catalog is stored, so the mutation receives a catalog document in either case.
  static const value kEmptyCatalog = {{"schemaVersion", 1}, {"sources", boost::json::array()},
                                      {"channels", boost::json::array()}};
  report(request, kStageCheckpoint);
  // The two revisions are the catalog's, from before and after this apply: 4 and 5 when its text
  // changed, 4 and 4 when it did not.
  const CheckpointStoreCall call{*after->preferences_value,
                                 after->catalog_value ? *after->catalog_value : kEmptyCatalog,
                                 checkpoint.expected_revision,
                                 revision_before,
                                 revision_after,
                                 checkpoint.now_ms};
  return checkpoint.mutation(c, call, guard);
}

// The elements in their read-back form, as a stored text's parse gives them.
Result<boost::json::array> read_back_elements(const boost::json::array& elements) {
  boost::json::array read;
  read.reserve(elements.size());
  // Order and count are kept, so index i of the answer is index i of the input. The first element
  // that cannot be read back ends the call with its error.
  for (const auto& element : elements) {
    auto back = read_back_record_element(element);
    if (!back) return std::unexpected(back.error());
    read.push_back(std::move(*back));
  }
  return read;
}

// Whether two lists of elements have different texts.
bool texts_differ(const boost::json::array& a, const boost::json::array& b) {
  // Equal lengths are settled first, which keeps b[i] in range. Elements are compared by position,
  // so the same elements in another order count as different.
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (json::json_value_to_text(a[i]) != json::json_value_to_text(b[i])) return true;
  }
  return false;
}

// The stored catalog read back after a kept change's writes: its sources and changed channels
// validated as capture_record_pair validates the whole pair, and put into `kept`. Answers whether
// the catalog text changed; the channels outside the change are those of `kept` still.
Result<bool> capture_kept_change(Connection& c, KeptRecords& kept, const CatalogChange& change) {
  std::vector<std::string> ids;
  ids.reserve(change.channels.size());
  for (const auto& [position, channel] : change.channels) {
    // The ids follow the order of change.channels, because the loop below pairs
    // captured->channels[i] with change.channels[i] by index.
    ids.emplace_back(channel.as_object().at("id").as_string());
  }
  auto captured = read_catalog_channels(c, ids);
  if (!captured) return std::unexpected(captured.error());
  CatalogChange after;
  auto sources = read_back_elements(captured->sources);
  if (!sources) return std::unexpected(sources.error());
  after.sources = std::move(*sources);
  after.channel_count = change.channel_count;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto channel = read_back_record_element(captured->channels[i]);
    if (!channel) return std::unexpected(channel.error());
    // The position comes from the change, but the channel is the one read from the store.
    after.channels.emplace_back(change.channels[i].first, std::move(*channel));
  }
  // Nothing in kept has been touched yet, so a refusal here leaves it as it was. The rows are
  // already written by then and need the caller's rollback.
  if (auto validated = validate_catalog_change(after, captured->preferences_text); !validated) {
    return std::unexpected(validated.error());
  }
  auto& catalog = kept.catalog.as_object();
  auto& stored_sources = catalog.at("sources").as_array();
  auto& channels = catalog.at("channels").as_array();
  // The count test already marks appended channels as a change, which is why the appending branch
  // below does not set the flag. The old sources must be compared before the move on the next line
  // replaces them.
  bool changed = texts_differ(stored_sources, after.sources) || after.channel_count != channels.size();
  stored_sources = std::move(after.sources);
  for (auto& [position, channel] : after.channels) {
    // Measured before either branch moves the channel away.
    const std::size_t size = encoded_size(channel);
    // A position inside the array replaces that channel. The id index is not updated then, so the
    // replacement must carry the id already held there. Other positions are appended in the order
    // they arrive, so they must ascend without gaps: with 10 channels held, positions 10 and 11
    // land at indexes 10 and 11.
    if (position < channels.size()) {
      changed = changed || json::json_value_to_text(channels[position]) != json::json_value_to_text(channel);
      channels[position] = std::move(channel);
      kept.channel_sizes[position] = size;
    } else {
      // The entry is made before push_back, while size() is still the new channel's index and the
      // channel still has its id.
      kept.channel_positions.emplace(std::string(channel.as_object().at("id").as_string()), channels.size());
      channels.push_back(std::move(channel));
      kept.channel_sizes.push_back(size);
    }
  }
  return changed;
}

}  // namespace

// Builds two companions to the channel array: channel_sizes[i] is the encoded size of channel i,
// and channel_positions maps its id back to i. capture_kept_change relies on both and updates them
// along with the array.
KeptRecords keep_records(std::int64_t schema_version, value catalog, KeptHealth health) {
  KeptRecords kept;
  kept.schema_version = schema_version;
  const auto& channels = catalog.as_object().at("channels").as_array();
  kept.channel_sizes.reserve(channels.size());
  kept.channel_positions.reserve(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    kept.channel_sizes.push_back(encoded_size(channels[i]));
    kept.channel_positions.emplace(std::string(channels[i].as_object().at("id").as_string()), i);
  }
  // The move waits until here because channels refers into catalog.
  kept.catalog = std::move(catalog);
  kept.health = std::move(health);
  return kept;
}

// Applies a change of sources and some channels, with kept in place of a fresh reading of the
// whole pair. It runs in the caller's transaction. A failure after capture_kept_change leaves kept
// already updated, so it no longer matches the rows once the caller rolls back.
Result<CommitRevisions> apply_kept_catalog_change(Connection& c, KeptRecords& kept, const CatalogChange& change,
                                                  const value& preferences_record,
                                                  std::span<const std::vector<std::string>> scopes,
                                                  std::span<HealthRecord> incoming_health,
                                                  const ExpectedRevisions& expected, const InterruptCheck& guard) {
  const std::int64_t version = kept.schema_version;
  // read_before_writes, the stored pair and health being the kept ones.
  BeforeWrites before;
  if (auto read = read_view_inputs(c, version, before); !read) return std::unexpected(read.error());
  // Read without a version test: apply_catalog_transaction hands out kept records only at schema
  // version 10 or later, where these counters exist.
  if (auto read = read_revisions(c, before); !read) return std::unexpected(read.error());
  if (auto checked = check_expected(expected, before); !checked) return std::unexpected(checked.error());

  // The writer is given kept.catalog as it was before the change, so this call must precede
  // capture_kept_change.
  if (auto written = write_scoped_change(c, kept.catalog, change.sources, change.channel_count, change.channels,
                                         scopes);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto marked = execute_apply_sql(c, "UPDATE metadata SET catalog_present=1 WHERE singleton=1"); !marked) {
    return std::unexpected(marked.error());
  }
  if (auto checked = database::ask_check(guard); !checked) return std::unexpected(checked.error());
  if (auto written = write_preferences_rows(c, version, preferences_record); !written) {
    return std::unexpected(written.error());
  }
  // A source whose record changed may change the target of any stored health record.
  std::optional<std::unordered_set<std::string>> rechecked;
  {
    // This comparison needs the old sources, which capture_kept_change overwrites further down.
    const auto stored_sources = read_back_elements(kept.catalog.as_object().at("sources").as_array());
    if (!stored_sources) return std::unexpected(stored_sources.error());
    const auto& stored = *stored_sources;
    // Sources added at the end do not disturb the stored ones: with 3 stored and 4 submitted, only
    // the first 3 pairs are compared. Fewer submitted than stored fails at once, which also keeps
    // change.sources[i] in range.
    bool same_sources = stored.size() <= change.sources.size();
    for (std::size_t i = 0; same_sources && i < stored.size(); ++i) {
      auto next = read_back_record_element(change.sources[i]);
      if (!next) return std::unexpected(next.error());
      // Both calls get the same second argument, so only the records themselves can make the row
      // fields differ.
      same_sources = source_row_fields(stored[i], 0) == source_row_fields(*next, 0);
    }
    // A present set confines the recheck to the changed channels. Leaving it absent is not the
    // same as an empty set: it means no such limit applies.
    if (same_sources) {
      rechecked.emplace();
      for (const auto& [position, channel] : change.channels) rechecked->emplace(channel.as_object().at("id").as_string());
    }
  }
  auto catalog_changed = capture_kept_change(c, kept, change);
  if (!catalog_changed) return std::unexpected(catalog_changed.error());

  const auto& catalog = kept.catalog.as_object();
  const auto& sources = catalog.at("sources").as_array();
  const auto& channels = catalog.at("channels").as_array();
  // The lookups answer pointers into kept.catalog, or null for an unknown id, and so are built
  // after the change has been put in. Sources are scanned one by one, while channels go through
  // the id index.
  const HealthCatalogLookup lookup{
      [&](std::string_view id) -> const value* {
        for (const auto& source : sources) {
          if (source.as_object().at("id").as_string() == id) return &source;
        }
        return nullptr;
      },
      [&](std::string_view id) -> const value* {
        const auto found = kept.channel_positions.find(std::string(id));
        return found == kept.channel_positions.end() ? nullptr : &channels[found->second];
      }};
  auto health_changed = merge_kept_health(c, kept.health, incoming_health, lookup, rechecked);
  if (!health_changed) return std::unexpected(health_changed.error());
  // Built in place so that the optional is present even for an empty span, which keeps it distinct
  // from the absent scopes that a rebuild passes.
  const std::optional<std::vector<std::vector<std::string>>> scope_lists(std::in_place, scopes.begin(), scopes.end());
  if (auto written = write_projection_and_counters(c, version, true, scope_lists, before, *catalog_changed,
                                                   *health_changed);
      !written) {
    return std::unexpected(written.error());
  }
  // The storage revision rises with each kept change, even when the texts came out the same and
  // the catalog and health revisions stayed put.
  if (auto raised = execute_apply_sql(c, "UPDATE metadata SET revision=revision+1 WHERE singleton=1"); !raised) {
    return std::unexpected(raised.error());
  }
  auto read = map_sqlite_failed(read_catalog_health_revisions(c));
  if (!read) return std::unexpected(read.error());
  // This path has no checkpoint step, so no checkpoint revision is answered.
  CommitRevisions outcome{true, std::to_string(std::get<0>(*read)), std::to_string(std::get<1>(*read)), std::nullopt};
  if (auto checked = database::ask_check(guard); !checked) return std::unexpected(checked.error());
  return outcome;
}

// Applies whole records inside the transaction the caller has open. The request is taken by value
// because it is emptied along the way: prior texts go once digested and submitted records once
// written, so they are not held beside the pair read back later.
Result<CommitRevisions> apply_catalog_transaction(Connection& c, SubmittedPair submitted,
                                                  const std::optional<std::string>& incoming_health,
                                                  const ExpectedRevisions& expected,
                                                  const CheckpointStep& checkpoint, ApplyRequest request,
                                                  const InterruptCheck& guard) {
  auto version = map_sqlite_failed(database::read_user_version(c));
  if (!version) return std::unexpected(version.error());
  auto before = read_before_writes(c, *version, request);
  if (!before) return std::unexpected(before.error());
  if (auto checked = check_expected(expected, *before); !checked) return std::unexpected(checked.error());
  if (request.catalog_record) {
    if (auto written = write_catalog_rows(c, *version, request); !written) return std::unexpected(written.error());
  }
  if (auto checked = database::ask_check(guard); !checked) return std::unexpected(checked.error());
  if (request.preferences_record) {
    if (auto written = write_preferences_rows(c, *version, *request.preferences_record); !written) {
      return std::unexpected(written.error());
    }
  }
  // Only the prior catalog text is compared from here on.
  request.prior_pair.reset();
  // The row writes above were the last use of these records; they are released before the capture
  // below builds another whole pair.
  request.catalog_record.reset();
  request.preferences_record.reset();
  std::optional<CapturedPair> after;
  // Below version 5 no counter depends on the stored result, so the pair is read back only when a
  // checkpoint step needs it.
  if (*version >= 5 || checkpoint.mutation) {
    auto captured = capture_record_pair(c);
    if (!captured) return std::unexpected(captured.error());
    after = std::move(*captured);
    report(request, kStageAfterCaptured);
  }
  bool catalog_changed = false;
  // Two absent digests are equal, so having no catalog before or after is no change, while gaining
  // or losing one is.
  if (after) {
    // The texts are compared by digest; their values are what the later steps read.
    catalog_changed = before->prior_catalog_digest != text_digest(after->catalog_text);
    after->catalog_text.reset();
    after->preferences_text.reset();
  }
  std::optional<MergedHealth> merged_health;
  if (*version >= 5) {
    auto written = write_health_and_projection(c, *version, submitted, incoming_health, request, *before, *after,
                                               catalog_changed);
    if (!written) return std::unexpected(written.error());
    merged_health = std::move(*written);
  }
  // What was submitted decides here, not what changed: sending an identical catalog raises the
  // storage revision but not the catalog revision, and an apply of health alone leaves the storage
  // revision as it is.
  if (submitted.catalog || submitted.preferences) {
    if (auto raised = execute_apply_sql(c, "UPDATE metadata SET revision=revision+1 WHERE singleton=1"); !raised) {
      return std::unexpected(raised.error());
    }
  }
  // Below version 5 the counters are not read, and the outcome reports both as "0".
  std::tuple<std::int64_t, std::int64_t> revisions{0, 0};
  if (*version >= 5) {
    auto read = map_sqlite_failed(read_catalog_health_revisions(c));
    if (!read) return std::unexpected(read.error());
    revisions = *read;
  }
  CommitRevisions outcome{true, std::to_string(std::get<0>(revisions)), std::to_string(std::get<1>(revisions)),
                          std::nullopt};
  // Runs after the counters are raised and read, because the mutation is given the catalog
  // revision that results from this apply.
  if (checkpoint.mutation) {
    auto stored = store_checkpoint(c, checkpoint, request, after, before->catalog_revision,
                                   std::get<0>(revisions), guard);
    if (!stored) return std::unexpected(stored.error());
    outcome.checkpoint_revision = std::move(*stored);
  }
  if (auto checked = database::ask_check(guard); !checked) return std::unexpected(checked.error());
  // Comes last because it moves away the catalog value that the checkpoint step reads, and so that
  // an apply which fails earlier leaves the caller's kept records untouched. They are handed over
  // before the commit, so they hold only once that succeeds.
  if (request.keep != nullptr && *version >= 10 && after && after->catalog_value && merged_health) {
    *request.keep = keep_records(*version, std::move(*after->catalog_value), keep_health(*merged_health));
  }
  return outcome;
}

Result<CommitRevisions> run_record_transaction(Connection& connection, SubmittedPair submitted,
                                               ParsedRecordPair records,
                                               const std::optional<std::string>& incoming_health,
                                               const ExpectedRevisions& expected,
                                               const CheckpointStep& checkpoint, const InterruptCheck& guard) {
  // BEGIN IMMEDIATE takes SQLite's write lock at the start, so no other connection can write
  // between the revision checks and the writes that depend on them.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return database::storage_failure(transaction.error());
  ApplyRequest request;
  request.catalog_record = std::move(records.catalog);
  request.preferences_record = std::move(records.preferences);
  auto outcome = apply_catalog_transaction(connection, submitted, incoming_health, expected, checkpoint,
                                           std::move(request), guard);
  if (!outcome) return outcome;  // the transaction rolls back as it goes
  if (auto committed = transaction->commit(); !committed) return database::storage_failure(committed.error());
  return outcome;
}

// With neither half present it returns before any transaction starts. Otherwise the pair is
// validated first, so invalid records are refused without taking the write lock.
Result<void> seed_legacy_record_pair(Connection& connection, const database::RecordPair& pair) {
  if (!pair.catalog && !pair.preferences) return {};
  auto records = validate_catalog_record(pair);
  if (!records) return std::unexpected(records.error());
  // Seeding expects no particular revisions and brings no health, checkpoint or interrupt check,
  // hence the empty arguments.
  auto seeded = run_record_transaction(connection, {pair.catalog.has_value(), pair.preferences.has_value()},
                                       std::move(*records), std::nullopt, {}, {}, {});
  if (!seeded) return std::unexpected(seeded.error());
  return {};
}

// The hooks are filled by position, so their order here must follow the struct. The lambda fixes
// the scopes argument as absent, so the refresh is not narrowed to named scopes.
database::BootstrapHooks record_bootstrap_hooks() {
  return {legacy_record_checks(), seed_legacy_record_pair, catalog_projection_current,
          [](Connection& connection) { return refresh_stale_projection(connection, std::nullopt); }};
}

}  // namespace zorvex::catalog
