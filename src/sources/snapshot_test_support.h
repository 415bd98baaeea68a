// Fixtures of the snapshot tests: a ready main database whose catalog holds one source, and the
// channels, pages and requests built on it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_records.h"
#include "sources/snapshot_staging.h"

namespace zorvex::sources::testing {

namespace bj = boost::json;
using database::testing::ScratchDirectory;

// "ok" or the failure's code.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

inline constexpr std::string_view kProfile = "reachability-v3/native-media-resources-v1/max-20000/sequential";

// The id, name, kind and location repeat the source row that SnapshotFixture inserts. Change both
// together, or the staged definition and the catalog describe different sources.
inline bj::object catalog_source() {
  return {{"id", "src-1"}, {"name", "Lists"}, {"kind", "url"}, {"location", "https://lists.example/tv.m3u"}};
}

// One channel of the source; `provider` empty leaves providerId out.
inline bj::object channel(const std::string& name, const std::string& url, const std::string& provider = "") {
  // The id is built from the name, so two channels with the same name share an id.
  bj::object c{{"id", "front-" + name}, {"name", name}, {"category", "News"}, {"urls", bj::array{url}}};
  if (!provider.empty()) c["providerId"] = provider;
  return c;
}

// `count` is the total over all pages of the snapshot, not the size of one page.
inline SnapshotBegin begin_request(std::uint64_t count, std::string expected = "0") {
  return {1, catalog_source(), std::move(expected), count, "linux", std::string(kProfile)};
}

inline SnapshotAppend page(const std::string& snapshot_id, std::uint64_t next, const std::vector<bj::object>& channels) {
  SnapshotAppend append{snapshot_id, next, {}};
  // Ids continue from `next`, so they stay unique across pages: next=64 with two channels gives
  // e-64 and e-65.
  for (const auto& c : channels) append.entries.push_back({"e-" + std::to_string(next + append.entries.size()), c});
  return append;
}

struct SnapshotFixture {
  ScratchDirectory directory;

  SnapshotFixture() {
    archives::testing::make_ready_database_with(
        directory,
        "UPDATE metadata SET preferences_present=1;"
        "INSERT OR IGNORE INTO preference(singleton,volume,muted,panel_width) VALUES(1,1,0,300);"
        "INSERT INTO source(id,name,location,kind,allow_http,ordinal) "
        "VALUES('src-1','Lists','https://lists.example/tv.m3u','url',0,0)");
  }
  database::ReadyStorage storage() const { return directory.storage(); }
  // This and the two query helpers below open a connection of their own for each call, so the
  // fixture holds none open between calls.
  void exec(const std::string& sql) {
    auto connection = database::testing::open_raw(directory.database());
    database::testing::exec(connection, sql);
  }
  std::int64_t count(const std::string& sql) {
    auto connection = database::testing::open_raw(directory.database());
    return database::testing::count_of(connection, sql);
  }
  std::string text(const std::string& sql) {
    auto connection = database::testing::open_raw(directory.database());
    auto value = database::query_value<std::string>(connection, sql);
    // A failed query yields its message in angle brackets, so a failed expectation prints the
    // cause instead of an empty text.
    return value ? *value : "<" + value.error().message + ">";
  }
  // Reads the main database file only. In WAL mode, changes that have not been checkpointed are
  // not in these bytes.
  std::string file_bytes() const {
    std::ifstream in(directory.database(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Stages `channels` on top of revision `expected` and promotes them; entry ids are e-0, e-1, ...
inline void promote_channel_list(SnapshotFixture& f, const std::vector<bj::object>& channels,
                                 const std::string& expected = "0") {
  // The ASSERT macros return from this helper only, so the calling test goes on after a failure
  // unless it checks for one.
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(channels.size(), expected), {});
  ASSERT_TRUE(begun) << begun.error().code;
  // Pages hold up to 64 channels, and `i` doubles as the next index: 130 channels go out as pages
  // starting at 0, 64 and 128, the last with two entries. An empty list appends nothing and goes
  // straight to promotion.
  for (std::size_t i = 0; i < channels.size(); i += 64) {
    const std::vector<bj::object> part(channels.begin() + static_cast<std::ptrdiff_t>(i),
                                         channels.begin() + static_cast<std::ptrdiff_t>(std::min(channels.size(), i + 64)));
    ASSERT_TRUE(append_source_snapshot_entries(f.storage(), page(begun->snapshot_id, i, part), {}));
  }
  auto promoted = promote_source_snapshot_stage(f.storage(), SnapshotPromote{begun->snapshot_id, expected, true}, {});
  ASSERT_TRUE(promoted) << promoted.error().code;
}

}  // namespace zorvex::sources::testing
