/*
 * Merges stored and incoming health observations of channels, drops or refuses those whose target
 * no longer matches the catalog, and keeps the result in the channel_health table. The full path
 * goes through text: read_stored_health_text builds the stored document, merge_health_targets
 * combines it with incoming ones, and write_channel_health makes the rows equal to the result. The
 * incremental path starts from keep_health, whose in-memory records merge_kept_health updates
 * while writing only the rows that differ, so those records have to mirror the table. Both paths
 * share the target check, the precedence rule and the upsert. The flag metadata.health_present
 * tells an empty document from none. No function here opens a transaction.
 */
#include "catalog/health_storage.h"

#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <boost/json/parse.hpp>

#include "catalog/health_document.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using database::Connection;

namespace {

namespace bj = boost::json;

// Brings database results into this module's error type, with "health-sqlite-failed" handed to the
// mapping as the code for this module.
template <class T>
Result<T> health_sql(database::SqlResult<T> result) {
  if (!result) return std::unexpected(database::map_storage_error(result.error(), "health-sqlite-failed"));
  // A void result has no value to move out, so the other branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Column limits enforced when the rows are read.
constexpr std::size_t kChannelIdBytes = 16384;
// Limits are in bytes, not characters, and a value of exactly the limit passes.
constexpr std::size_t kNameBytes = 256;
// A SHA-256 digest in hex takes 32 * 2 = 64 characters, so a full fingerprint just fits. A shorter
// one passes here and fails later, when it is compared with the computed one.
constexpr std::size_t kFingerprintBytes = 64;
constexpr std::size_t kVerdictBytes = 64;
constexpr std::size_t kOriginBytes = 16;
constexpr std::size_t kEvidenceBytes = 4096;

// Reads the rows under the document's limits and turns each into a record.
Result<std::vector<HealthRecord>> read_stored_rows(Connection& c) {
  // The column numbers used below are positions in this select list, so the two have to change
  // together. There is no ORDER BY because canonical_text sorts the records afterwards.
  auto statement = health_sql(c.prepare(
      "SELECT channel_id,url_ordinal,platform,observer_profile,source_id,target_fingerprint,observed_at,"
      "verdict,origin,evidence_json FROM channel_health"));
  if (!statement) return std::unexpected(statement.error());
  std::vector<HealthRecord> records;
  // Running byte count of the text columns over all rows, which stops an oversized table before
  // the whole of it is in memory. Numbers, member names and punctuation are not counted.
  std::size_t total = 0;
  // Reads one text column, checks its limit and adds its size to total. Nothing is stored in the
  // target when the read or the limit fails.
  const auto text = [&](int column, std::size_t limit, std::string& into) -> Result<void> {
    auto value = health_sql(statement->column_text(column));
    if (!value) return std::unexpected(value.error());
    if (value->size() > limit) return fail("health-invalid-stored-record");
    total += value->size();
    into = std::move(*value);
    return {};
  };
  for (;;) {
    auto row = health_sql(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    HealthRecord record;
    std::string evidence;
    // Pairs each text column with its limit and destination. Columns 1 and 6 are missing because
    // they are integers, read further down.
    for (const auto& [column, limit, into] :
         {std::tuple{0, kChannelIdBytes, &record.channel_id}, std::tuple{2, kNameBytes, &record.platform},
          std::tuple{3, kNameBytes, &record.observer_profile}, std::tuple{4, kNameBytes, &record.source_id},
          std::tuple{5, kFingerprintBytes, &record.target_fingerprint},
          std::tuple{7, kVerdictBytes, &record.verdict}, std::tuple{8, kOriginBytes, &record.origin},
          std::tuple{9, kEvidenceBytes, &evidence}}) {
      if (auto read = text(column, limit, *into); !read) return std::unexpected(read.error());
    }
    // The record in hand is not yet in the list, so >= lets exactly kHealthRecordLimit rows
    // through and fails on the next one. The byte total already includes this row.
    if (total > kHealthDocumentBytes || records.size() >= kHealthRecordLimit) return fail("health-too-large");
    auto ordinal = health_sql(statement->column_int(1));
    if (!ordinal) return std::unexpected(ordinal.error());
    // The ordinal is narrowed to eight bits below; without this check 256 would turn into 0 and
    // point at another address.
    if (*ordinal < 0 || *ordinal > 255) return fail("health-sqlite-failed");
    auto observed = health_sql(statement->column_int(6));
    if (!observed) return std::unexpected(observed.error());
    // Cast to unsigned, -1 would become 18446744073709551615 and beat any real observation time.
    if (*observed < 0) return fail("health-invalid-stored-record");
    record.checked_url_ordinal = static_cast<std::uint8_t>(*ordinal);
    record.observed_at = static_cast<std::uint64_t>(*observed);
    // The overload with an error code reports malformed evidence through the code instead of
    // throwing, so it can be returned as an invalid stored record.
    boost::system::error_code error;
    record.evidence = bj::parse(evidence, error);
    if (error) return fail("health-invalid-stored-record");
    records.push_back(std::move(record));
  }
  return records;
}

// Source and channel objects of the catalog by id; a later element with the same id wins.
struct CatalogIndex {
  // Keys are views into the id strings of the catalog and values point at its elements, so the
  // catalog has to outlive the index and stay unchanged meanwhile.
  std::unordered_map<std::string_view, const bj::value*> sources;
  std::unordered_map<std::string_view, const bj::value*> channels;
};

// Checks only what the lookup needs: two arrays whose elements are objects with a string id. The
// other members are examined per record in check_health_target.
Result<CatalogIndex> index_catalog(const bj::value* catalog) {
  CatalogIndex index;
  // Without a catalog each lookup misses, so stored records are forgotten and incoming ones are
  // refused as mismatched.
  if (catalog == nullptr) return index;
  const auto* object = catalog->if_object();
  for (const auto& [key, into] : {std::pair{"sources", &index.sources}, std::pair{"channels", &index.channels}}) {
    const auto* list = object != nullptr ? object->if_contains(key) : nullptr;
    // Both lists are required; an absent one is an error, while an empty array is fine.
    if (list == nullptr || !list->is_array()) return fail("health-invalid-catalog");
    for (const auto& element : list->get_array()) {
      // Elements that are not objects are turned away here, which is what lets check_health_target
      // call get_object without asking first.
      const auto* id = element.is_object() ? element.get_object().if_contains("id") : nullptr;
      if (id == nullptr || !id->is_string()) return fail("health-invalid-catalog");
      (*into)[std::string_view(id->get_string())] = &element;
    }
  }
  return index;
}

// Whether the record's target is still the one it was observed against, given its channel and
// source as the catalog has them (nullptr: none).
Result<bool> check_health_target(const HealthRecord& record, const bj::value* channel, const bj::value* source) {
  // Three outcomes are possible: true for a match, false for a target that is gone or different,
  // and an error when the fingerprint cannot be computed. Callers treat false and the error
  // differently for stored and incoming records.
  if (channel == nullptr || source == nullptr) return false;
  // get_object expects an object and does not report otherwise, so whatever supplies the channel
  // has to guarantee one.
  const auto& channel_object = channel->get_object();
  const auto* channel_source = channel_object.if_contains("sourceId");
  if (channel_source == nullptr || !channel_source->is_string() || channel_source->get_string() != record.source_id) {
    return false;
  }
  const auto* urls = channel_object.if_contains("urls");
  // Ordinals count from 0: with two addresses, ordinal 2 gives 2 <= 2 and fails. This comes before
  // the fingerprint call, which is given the ordinal.
  if (urls == nullptr || !urls->is_array() || urls->get_array().size() <= record.checked_url_ordinal) return false;
  // Recomputed from the catalog as it is now, so a change to any hashed part, such as the location
  // or the allowHttp flag, makes an old observation stale even though its ids still resolve.
  auto fingerprint = health_target_fingerprint(*source, *channel, record.checked_url_ordinal);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return *fingerprint == record.target_fingerprint;
}

// Lookup through the index of a full merge; an id that is not found is passed on as nullptr.
Result<bool> check_health_record_target(const HealthRecord& record, const CatalogIndex& index) {
  const auto channel = index.channels.find(record.channel_id);
  const auto source = index.sources.find(record.source_id);
  return check_health_target(record, channel == index.channels.end() ? nullptr : channel->second,
                             source == index.sources.end() ? nullptr : source->second);
}

// Same check for the incremental path, where the caller supplies the lookup and no index of the
// whole catalog is built.
Result<bool> check_health_record_target(const HealthRecord& record, const HealthCatalogLookup& lookup) {
  return check_health_target(record, lookup.channel(record.channel_id), lookup.source(record.source_id));
}

// Newer wins, but an imported observation never displaces a local one.
bool replaces(const HealthRecord& incoming, const HealthRecord& held) {
  // The comparison is strict, so a tie keeps the held record. Held local at 10 against imported at
  // 20 stays; held imported at 10 against local at 11 is replaced; a local at 9 loses to either.
  return incoming.observed_at > held.observed_at && !(incoming.origin == "imported" && held.origin == "local");
}

// Applied to incoming records only, and after their target check, so even a record that would be
// dropped here refuses the merge when its target does not match.
bool never_kept(const HealthRecord& record) {
  if (record.verdict == "Canceled" || record.verdict == "NotChecked") return true;
  // The evidence kind is looked at apart from the verdict, so "local-network-unavailable" is
  // dropped under any verdict. Evidence without a string kind does not count against the record.
  const auto* kind = record.evidence.is_object() ? record.evidence.get_object().if_contains("kind") : nullptr;
  return kind != nullptr && kind->is_string() && kind->get_string() == "local-network-unavailable";
}

// The incoming documents' records, in document order.
Result<std::vector<HealthRecord>> parse_incoming(std::span<const std::string> documents) {
  // Order matters to the callers, because a later record is judged against the earlier ones with
  // the same key. One document that fails to parse fails the whole list.
  std::vector<HealthRecord> incoming;
  for (const auto& document : documents) {
    auto parsed = parse_health_document(document);
    if (!parsed) return std::unexpected(parsed.error());
    std::move(parsed->begin(), parsed->end(), std::back_inserter(incoming));
  }
  return incoming;
}

// Evidence is compared as serialized text, the form upsert_health_record stores, so equal here
// means that the row would receive the same bytes.
bool same_record(const HealthRecord& a, const HealthRecord& b) {
  return a.schema_version == b.schema_version && a.channel_id == b.channel_id && a.source_id == b.source_id &&
         a.checked_url_ordinal == b.checked_url_ordinal && a.target_fingerprint == b.target_fingerprint &&
         a.platform == b.platform && a.observer_profile == b.observer_profile && a.observed_at == b.observed_at &&
         a.verdict == b.verdict && a.origin == b.origin &&
         zorvex::json::json_value_to_text(a.evidence) == zorvex::json::json_value_to_text(b.evidence);
}

// The upsert of one record, the statement write_channel_health runs for each.
constexpr std::string_view kUpsertHealth =
    "INSERT INTO channel_health(channel_id,url_ordinal,platform,observer_profile,source_id,target_fingerprint,"
    "observed_at,verdict,origin,evidence_json) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
    "ON CONFLICT(channel_id,url_ordinal,platform,observer_profile) DO UPDATE SET "
    "source_id=excluded.source_id,target_fingerprint=excluded.target_fingerprint,"
    "observed_at=excluded.observed_at,verdict=excluded.verdict,origin=excluded.origin,"
    "evidence_json=excluded.evidence_json "
    "WHERE channel_health.source_id IS NOT excluded.source_id "
    "OR channel_health.target_fingerprint IS NOT excluded.target_fingerprint "
    "OR channel_health.observed_at IS NOT excluded.observed_at "
    "OR channel_health.verdict IS NOT excluded.verdict "
    "OR channel_health.origin IS NOT excluded.origin "
    "OR channel_health.evidence_json IS NOT excluded.evidence_json";

// The bound values follow ?1 to ?10 of kUpsertHealth. Its WHERE clause leaves a row alone when
// nothing differs, and IS NOT also copes with NULL, where <> would yield NULL and skip the update.
Result<void> upsert_health_record(database::Statement& upsert, const HealthRecord& r) {
  // Kept in a local because the statement is bound to a view of it, which has to stay valid until
  // the run is over.
  const auto evidence = zorvex::json::json_value_to_text(r.evidence);
  return health_sql(database::run_prepared(
      upsert, {std::string_view(r.channel_id), std::int64_t{r.checked_url_ordinal}, std::string_view(r.platform),
               std::string_view(r.observer_profile), std::string_view(r.source_id),
               std::string_view(r.target_fingerprint), static_cast<std::int64_t>(r.observed_at),
               std::string_view(r.verdict), std::string_view(r.origin), std::string_view(evidence)}));
}

// The condition on the old value means that an unchanged flag writes no row.
Result<void> mark_health_present(Connection& c, bool present) {
  auto marked = health_sql(database::execute_with_params(
      c, "UPDATE metadata SET health_present=?1 WHERE singleton=1 AND health_present IS NOT ?1",
      {std::int64_t{present}}));
  if (!marked) return std::unexpected(marked.error());
  return {};
}

// The document text's size for records of `record_bytes` in all: {"records":[...],"schemaVersion":1}.
std::size_t document_size(std::size_t count, std::size_t record_bytes) {
  // The frame is 32 bytes. Three records of 300 bytes together give 32 + 300 + 2 commas = 334. The
  // literal has to match what the encoder writes around the records.
  constexpr std::size_t kFrame = std::string_view("{\"records\":[],\"schemaVersion\":1}").size();
  // The test for zero is needed because count is unsigned and count - 1 would wrap.
  return kFrame + record_bytes + (count > 0 ? count - 1 : 0);
}

// Sorting first is what makes the text independent of the order in which rows or records were
// read.
Result<std::string> canonical_text(std::vector<HealthRecord> records) {
  sort_health_records(records);
  return encode_health_document(records);
}

}  // namespace

// The flag is read first: when it is off the result is no document, and the rows are not looked
// at. When it is on with no rows, the result is a document with an empty list.
Result<std::optional<std::string>> read_stored_health_text(Connection& c) {
  auto present = health_sql(database::query_value<bool>(c, "SELECT health_present FROM metadata WHERE singleton=1"));
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::string>();
  auto records = read_stored_rows(c);
  if (!records) return std::unexpected(records.error());
  auto text = canonical_text(std::move(*records));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Everything is parsed and the catalog indexed before any record is judged, and nothing is written
// to the database, so an error leaves no trace.
Result<MergedHealth> merge_health_targets(const std::optional<std::string>& stored,
                                          std::span<const std::string> documents,
                                          const boost::json::value* catalog) {
  std::vector<HealthRecord> current;
  if (stored) {
    auto parsed = parse_health_document(*stored);
    if (!parsed) return std::unexpected(parsed.error());
    current = std::move(*parsed);
  }
  auto parsed_incoming = parse_incoming(documents);
  if (!parsed_incoming) return std::unexpected(parsed_incoming.error());
  std::vector<HealthRecord> incoming = std::move(*parsed_incoming);
  auto index = index_catalog(catalog);
  if (!index) return std::unexpected(index.error());
  // One record per health_record_key. The map has no useful order; the records are sorted once at
  // the end.
  std::unordered_map<std::string, HealthRecord> merged;
  for (auto& record : current) {
    auto kept = check_health_record_target(record, *index);
    // A stored record whose target has become invalid is forgotten like one that changed, because
    // the catalog may move on after an observation was made. Other errors still end the merge.
    if (!kept && kept.error().code != "health-target-invalid") return std::unexpected(kept.error());
    if (kept && *kept) {
      auto key = health_record_key(record);
      merged.insert_or_assign(std::move(key), std::move(record));
    }
  }
  for (auto& record : incoming) {
    // Incoming records get no such leniency: an invalid target is returned as an error, and a
    // single mismatch refuses all the documents.
    auto matches = check_health_record_target(record, *index);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return fail("health-target-mismatch");
    if (never_kept(record)) continue;
    auto key = health_record_key(record);
    // The map already holds the surviving stored records and the earlier incoming ones, so with
    // times 10 and then 12 for one key the second replaces the first.
    const auto held = merged.find(key);
    if (held == merged.end()) {
      merged.emplace(std::move(key), std::move(record));
    } else if (replaces(record, held->second)) {
      held->second = std::move(record);
    }
  }
  // Each record lives on in the map alone: the lists it came from, whole documents of records,
  // go before the merged list and its text are built.
  current = {};
  incoming = {};
  // This comes after the checks, so an invalid catalog is reported even when there is nothing to
  // merge. A stored document, or an incoming one without records, still yields a text.
  if (!stored && documents.empty()) return MergedHealth{};
  MergedHealth health;
  health.records.reserve(merged.size());
  for (auto& entry : merged) health.records.push_back(std::move(entry.second));
  // The map now holds only keys and emptied records; it is released before the text is built.
  merged = {};
  sort_health_records(health.records);
  auto text = encode_health_document(health.records);
  if (!text) return std::unexpected(text.error());
  health.text = std::move(*text);
  return health;
}

// For callers that need only the text; the record list is discarded.
Result<std::optional<std::string>> validate_health_targets(const std::optional<std::string>& stored,
                                                           std::span<const std::string> documents,
                                                           const boost::json::value* catalog) {
  auto merged = merge_health_targets(stored, documents, catalog);
  if (!merged) return std::unexpected(merged.error());
  return std::move(merged->text);
}

// Parses the text so that both overloads write from records. Without a text the list stays empty,
// which removes all rows and clears the flag.
Result<void> write_channel_health(Connection& c, const std::optional<std::string>& text) {
  MergedHealth health{text, {}};
  if (text) {
    auto parsed = parse_health_document(*text);
    if (!parsed) return std::unexpected(parsed.error());
    health.records = std::move(*parsed);
  }
  return write_channel_health(c, health);
}

// Expects health.records to be the content of health.text: the rows come from the first and the
// present flag from the second.
Result<void> write_channel_health(Connection& c, const MergedHealth& health) {
  const auto& records = health.records;
  const auto& text = health.text;
  // Ordinals are held as 64-bit values so that a row's number is compared as it stands; a stored
  // 256 matches no record instead of being narrowed to 0.
  std::set<std::tuple<std::string, std::int64_t, std::string, std::string>, std::less<>> keys;
  for (const auto& r : records) {
    keys.emplace(r.channel_id, std::int64_t{r.checked_url_ordinal}, r.platform, r.observer_profile);
  }
  // Rows whose key left the document, or whose key cannot be read as one, go by rowid.
  std::vector<std::int64_t> gone;
  {
    // Rowids are collected first and the deletes run after this block, when the reading statement
    // is closed, so the table does not change under the scan.
    auto rows = health_sql(c.prepare("SELECT rowid,channel_id,url_ordinal,platform,observer_profile FROM channel_health"));
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto row = health_sql(rows->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The rowid has to be readable, since it is the only handle for deleting the row. The four
      // key columns may fail, and a row where one does is put on the list.
      auto rowid = health_sql(rows->column_int(0));
      if (!rowid) return std::unexpected(rowid.error());
      auto channel = rows->column_text(1);
      auto ordinal = rows->column_int(2);
      auto platform = rows->column_text(3);
      auto profile = rows->column_text(4);
      // The order of the conditions matters: the values are dereferenced only once all four reads
      // have succeeded.
      if (!channel || !ordinal || !platform || !profile ||
          !keys.contains(std::tuple{*channel, *ordinal, *platform, *profile})) {
        gone.push_back(*rowid);
      }
    }
  }
  if (!gone.empty()) {
    auto remove = health_sql(c.prepare("DELETE FROM channel_health WHERE rowid=?1"));
    if (!remove) return std::unexpected(remove.error());
    for (const auto rowid : gone) {
      if (auto run = health_sql(database::run_prepared(*remove, {rowid})); !run) return run;
    }
  }
  if (!records.empty()) {
    // An unchanged record writes nothing.
    auto upsert = health_sql(c.prepare(kUpsertHealth));
    if (!upsert) return std::unexpected(upsert.error());
    for (const auto& r : records) {
      if (auto run = upsert_health_record(*upsert, r); !run) return run;
    }
  }
  // The text decides, not the number of records: an empty document leaves no rows but sets the
  // flag.
  return mark_health_present(c, text.has_value());
}

// Sums the encoded sizes once, so that merge_kept_health can check the document limit without
// encoding everything again. Keys have to be unique, as merge_health_targets leaves them, or a
// duplicate would be counted in record_bytes without being kept.
KeptHealth keep_health(const MergedHealth& merged) {
  KeptHealth kept;
  kept.present = merged.text.has_value();
  for (const auto& record : merged.records) {
    const std::size_t size = record_text_size(record);
    kept.record_bytes += size;
    kept.records.emplace(health_record_key(record), KeptHealthRecord{std::move(record), size});
  }
  return kept;
}

// Returns whether the stored document changed. Without rechecked_channels all kept records are
// checked against the catalog; an empty set checks none. The incoming records are moved from. An
// error can leave kept partly updated, so it then no longer stands for the rows.
Result<bool> merge_kept_health(Connection& c, KeptHealth& kept, std::span<HealthRecord> incoming,
                               const HealthCatalogLookup& catalog,
                               const std::optional<std::unordered_set<std::string>>& rechecked_channels) {
  // The stored record of each key touched, as it was before (none: the key was not stored).
  std::map<std::string, std::optional<HealthRecord>, HealthKeyOrder> touched;
  // Only the first call for a key takes the copy, and it has to come before the change. If a
  // record from 10 is replaced by one from 11 and then 12, the copy remains the one from 10.
  const auto touch = [&](const std::string& key) {
    if (touched.contains(key)) return;
    const auto held = kept.records.find(key);
    touched.emplace(key, held == kept.records.end() ? std::nullopt : std::optional(held->second.record));
  };
  // The size is subtracted while the entry still exists; the returned position is the one after
  // it.
  const auto drop = [&](auto at) {
    kept.record_bytes -= at->second.size;
    return kept.records.erase(at);
  };
  // Each stored record of the range checked against the catalog; one that no longer matches goes.
  const auto recheck = [&](auto at, auto end) -> Result<void> {
    while (at != end) {
      auto matches = check_health_record_target(at->second.record, catalog);
      // Same leniency as for the stored records in merge_health_targets: an invalid target means
      // that the record goes.
      if (!matches && matches.error().code != "health-target-invalid") return std::unexpected(matches.error());
      if (matches && *matches) {
        ++at;
        continue;
      }
      touch(at->first);
      at = drop(at);
    }
    return {};
  };
  if (!rechecked_channels) {
    if (auto checked = recheck(kept.records.begin(), kept.records.end()); !checked) return std::unexpected(checked.error());
  }
  // Gives the loop below something to refer to when no set was passed, so that neither case copies
  // a set.
  static const std::unordered_set<std::string> kNoChannels;
  for (const auto& channel : rechecked_channels ? *rechecked_channels : kNoChannels) {
    // A channel's keys share the prefix up to the comma after its id and sort together.
    const std::string prefix = health_key_channel_prefix(channel);
    // A channel without kept records gives an empty range, and the recheck does nothing.
    const auto first = kept.records.lower_bound(prefix);
    auto last = first;
    while (last != kept.records.end() && last->first.starts_with(prefix)) ++last;
    if (auto checked = recheck(first, last); !checked) return std::unexpected(checked.error());
  }
  for (auto& record : incoming) {
    auto matches = check_health_record_target(record, catalog);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return fail("health-target-mismatch");
    if (never_kept(record)) continue;
    auto key = health_record_key(record);
    const auto held = kept.records.find(key);
    // A losing record leaves before touch, so its key causes no write.
    if (held != kept.records.end() && !replaces(record, held->second.record)) continue;
    touch(key);
    // The old entry is removed first because emplace would leave an existing key as it is.
    // Replacing 310 bytes with 290 lowers record_bytes by 20 in all.
    if (held != kept.records.end()) drop(held);
    // Measured before the record is moved into the map.
    const std::size_t size = record_text_size(record);
    kept.record_bytes += size;
    kept.records.emplace(std::move(key), KeptHealthRecord{std::move(record), size});
  }
  // Checked once after all changes, so that removals make room for additions, and before the first
  // row is written. Exactly the limit is still allowed.
  if (kept.records.size() > kHealthRecordLimit ||
      document_size(kept.records.size(), kept.record_bytes) > kHealthDocumentBytes) {
    return fail("health-too-large");
  }
  // The rows of the keys that left the document go, then the changed records are written in
  // document order, as write_channel_health would.
  auto remove = health_sql(c.prepare(
      "DELETE FROM channel_health WHERE channel_id=?1 AND url_ordinal=?2 AND platform=?3 AND observer_profile=?4"));
  if (!remove) return std::unexpected(remove.error());
  auto upsert = health_sql(c.prepare(kUpsertHealth));
  if (!upsert) return std::unexpected(upsert.error());
  // If there was no document before, this call creates one, which counts as a change even when no
  // record is added.
  bool changed = !kept.present;
  for (const auto& [key, before] : touched) {
    const auto now = kept.records.find(key);
    if (now == kept.records.end()) {
      // The key had no row before and has none now, so there is nothing to delete.
      if (!before) continue;
      changed = true;
      if (auto run = health_sql(database::run_prepared(
              *remove, {std::string_view(before->channel_id), std::int64_t{before->checked_url_ordinal},
                        std::string_view(before->platform), std::string_view(before->observer_profile)}));
          !run) {
        return std::unexpected(run.error());
      }
    }
  }
  for (const auto& [key, before] : touched) {
    const auto now = kept.records.find(key);
    // Compares the state before the call with the final one, so several replacements of one key
    // end in a single write, and a key that is gone was dealt with in the loop above.
    if (now == kept.records.end() || (before && same_record(*before, now->second.record))) continue;
    changed = true;
    if (auto run = upsert_health_record(*upsert, now->second.record); !run) return std::unexpected(run.error());
  }
  // A document exists after this call even if its last record has gone. The flag in memory follows
  // only when the database update succeeded.
  if (auto marked = mark_health_present(c, true); !marked) return std::unexpected(marked.error());
  kept.present = true;
  return changed;
}

}  // namespace zorvex::catalog
