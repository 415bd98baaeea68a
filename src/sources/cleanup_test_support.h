// Fixtures of the cleanup tests: a ready main database whose stored records hold one source with
// the given channels, a round begun on it and the source's snapshot refreshed afterwards.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_apply.h"
#include "common/clock.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "sources/cleanup_round.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources::testing {

// The same object goes into the catalog, the preferences and each snapshot request, so the three
// agree on `allowHttp`; all else stays as `catalog_source()` gives it.
inline bj::object cleanup_source(bool allow_http) {
  bj::object source = catalog_source();
  source["allowHttp"] = allow_http;
  return source;
}

// A channel of src-1 with the given addresses.
inline bj::object source_channel(const std::string& id, const std::string& name, bj::array urls) {
  return {{"id", id}, {"sourceId", "src-1"}, {"name", name}, {"category", "News"}, {"urls", std::move(urls)}};
}

struct CleanupFixture : SnapshotFixture {
  // Kept after construction because `refresh` builds its request from the same source the stored
  // records were written with.
  bool allow_http;

  // Setup uses EXPECT with a plain return, because gtest's ASSERT macros cannot be used in a
  // constructor; the return also keeps a failed result from being dereferenced. A failed setup
  // marks the test as failed, but its body still runs.
  explicit CleanupFixture(const bj::array& channels, const bj::array& favorites = {}, bool http = false)
      : allow_http(http) {
    const bj::array sources{cleanup_source(allow_http)};
    const bj::object catalog{{"schemaVersion", 1}, {"sources", sources}, {"channels", channels}};
    const bj::object preferences{{"schemaVersion", 1}, {"favorites", favorites}, {"volume", 1},
                                   {"panelWidth", 300},  {"muted", false},         {"sources", sources}};
    auto records = catalog::validate_catalog_record(
        {zorvex::json::json_value_to_text(catalog), zorvex::json::json_value_to_text(preferences)});
    EXPECT_TRUE(records) << records.error().code;
    if (!records) return;
    auto connection = database::open_main_database(directory.database(), false, 2);
    EXPECT_TRUE(connection) << connection.error().code;
    if (!connection) return;
    auto written = catalog::run_record_transaction(*connection, {true, true}, std::move(*records), std::nullopt, {},
                                                   {}, {});
    EXPECT_TRUE(written) << written.error().code;
  }

  static CleanupCaller caller(std::uint64_t generation = 1) {
    return {*storage_runtime_token(generation), "linux", static_cast<std::uint64_t>(unix_time_ms())};
  }

  // Read afresh on each call, so a round begun after a catalog change names the revision of that
  // moment.
  std::string revision() { return std::to_string(count("SELECT catalog_revision FROM metadata")); }

  std::string begin() {
    CleanupCaller early = caller();
    early.now_ms -= 1000;  // the snapshots refreshed after this count as fresh
    auto begun = begin_source_cleanup_round(storage(), {1, revision()}, early, {});
    EXPECT_TRUE(begun) << begun.error().code;
    // A failed begin is reported and yields an empty id, so the caller gets a string either way.
    return begun ? begun->round_id : std::string();
  }

  // Stages and promotes a snapshot of src-1 listing `listed`.
  void refresh(const std::vector<bj::object>& listed) {
    // The stage is begun on this revision and the promotion names it again. With no snapshot yet,
    // coalesce turns the NULL of max into 0, so the first refresh passes "0".
    const std::string current = std::to_string(count("SELECT coalesce(max(revision),0) FROM source_snapshot_source"));
    SnapshotBegin request{1, cleanup_source(allow_http), current, listed.size(), "linux", std::string(kProfile)};
    auto staged = begin_source_snapshot_stage(storage(), request, {});
    ASSERT_TRUE(staged) << staged.error().code;
    // An empty listing appends no page: the stage is begun with an entry count of 0 and promoted
    // as it is.
    if (!listed.empty()) {
      auto appended = append_source_snapshot_entries(storage(), page(staged->snapshot_id, 0, listed), {});
      ASSERT_TRUE(appended) << appended.error().code;
    }
    auto promoted = promote_source_snapshot_stage(storage(), SnapshotPromote{staged->snapshot_id, current, true}, {});
    ASSERT_TRUE(promoted) << promoted.error().code;
  }
};

}  // namespace zorvex::sources::testing
