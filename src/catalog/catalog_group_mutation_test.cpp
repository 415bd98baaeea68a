// The group mutation against a real main database whose catalog was written by the real catalog
// apply: each action changes exactly its group's preference rows and projection rows (the paged
// query sees it), changing nothing moves no revision, and every refusal leaves the stored rows
// and revisions byte for byte as they were. Also the request record's JSON forms.
#include "catalog/catalog_group_mutation.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"
#include "catalog/catalog_query.h"
#include "catalog/record_validation.h"
#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::ScratchDirectory;

// Three channels share one address (group a), two another (group c), the rest stand alone.
constexpr std::string_view kCatalog =
    R"({"schemaVersion":1,"sources":[{"id":"s1","name":"First","location":"https://a.test/one.m3u","kind":"url"}],)"
    R"("channels":[)"
    R"({"id":"a1","sourceId":"s1","name":"Alpha One","category":"General","urls":["https://a.test/same"]},)"
    R"({"id":"a2","sourceId":"s1","name":"Alpha Two","category":"General","urls":["https://a.test/same"]},)"
    R"({"id":"a3","sourceId":"s1","name":"Alpha Three","category":"General","urls":["https://a.test/same"]},)"
    R"({"id":"b1","sourceId":"s1","name":"Beta","category":"News","urls":["https://a.test/b"]},)"
    R"({"id":"c1","sourceId":"s1","name":"Gamma","category":"General","urls":["https://a.test/pair"]},)"
    R"({"id":"c2","sourceId":"s1","name":"Gamma HD","category":"General","urls":["https://a.test/pair"]},)"
    R"({"id":"d1","sourceId":"s1","name":"Delta","category":"Movies","urls":["https://a.test/d"]},)"
    R"({"id":"e1","sourceId":"s1","name":"Echo","category":"Music","urls":["https://a.test/e"]}]})";
// The favourites start empty, so the ordinals in the first test begin at 0 and come from its own
// steps alone.
constexpr std::string_view kPreferences =
    R"({"schemaVersion":1,"favorites":[],"volume":1,"panelWidth":300,"muted":false,)"
    R"("sources":[{"id":"s1","name":"First","location":"https://a.test/one.m3u","kind":"url"}]})";

// Joins the first text column of the result with single spaces, in the order the SQL gives. A
// failed query is recorded as a test failure and then reads as an empty string, which is also what
// no rows give, so compare against a known text where the difference matters.
std::string rows(Connection& c, const std::string& sql) {
  auto column = database::query_text_column(c, sql);
  EXPECT_TRUE(column.has_value()) << sql;
  std::string joined;
  for (const auto& row : column.value_or(std::vector<std::string>{})) joined += (joined.empty() ? "" : " ") + row;
  return joined;
}

// A seeded data directory and one read-write connection to it.
struct Seeded {
  // Declared before the connection: members are destroyed in reverse order, so the connection
  // closes before the directory object goes away.
  ScratchDirectory directory;
  // Optional because it can be opened only in the constructor bodies, after the database file
  // exists in the directory.
  std::optional<Connection> connection;

  // A copy of another seeded directory (cheaper than seeding again).
  explicit Seeded(const Seeded& seed) {
    // The seed's own connection is still open while its files are copied, so nothing may write to
    // the seed during the copy. The refusal test keeps its seed const and runs its cases one after
    // another, which holds to that.
    std::filesystem::copy(seed.directory.path(), directory.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    // Opened only after the copy, so this connection works on the copied database and writes
    // through it do not reach the seed.
    auto opened = database::open_main_database(directory.database(), false, 2);
    EXPECT_TRUE(opened.has_value());
    connection.emplace(std::move(*opened));
  }

  // Builds the fixture in the order the layers need: prepare the storage root, open the database,
  // turn the two JSON texts into validated records, then apply them in one write transaction.
  // Everything a test later reads was therefore produced by the catalog apply and not by
  // hand-written inserts.
  Seeded() {
    archives::ArchiveLibrary library(directory.path());
    database::StorageLocation location;
    location.directory = directory.path();
    auto ready = database::prepare_storage_root(location, library);
    EXPECT_TRUE(ready.has_value()) << ready.error().code;
    auto opened = database::open_main_database(directory.database(), false, 2);
    EXPECT_TRUE(opened.has_value());
    connection.emplace(std::move(*opened));
    // Validation takes both texts together and yields the parsed records that the apply request
    // carries; the JSON texts themselves are not handed to the apply.
    auto parsed = validate_catalog_record({std::string(kCatalog), std::string(kPreferences)});
    EXPECT_TRUE(parsed.has_value()) << parsed.error().code << " " << parsed.error().context;
    ApplyRequest request;
    request.catalog_record = parsed->catalog;
    request.preferences_record = parsed->preferences;
    // The request is moved into the apply, so this body can do its work once only. The apply's
    // value is dropped because just success or the error matters here; returning the error keeps
    // the transaction from committing.
    run([&](Connection& c) -> Result<void> {
      auto applied = apply_catalog_transaction(c, {true, true}, std::nullopt, {}, {}, std::move(request), {});
      if (!applied) return std::unexpected(applied.error());
      return {};
    });
  }

  Connection& c() { return *connection; }

  // `body` in one transaction that commits only after success, as the command's runner does.
  template <class T>
  Result<T> run(const std::function<Result<T>(Connection&)>& body) {
    // A lambda gives the compiler no way to deduce T, so this overload needs an explicit type, as
    // in run<CatalogGroupReceipt>. A plain run(lambda) picks the void overload below.
    return database::run_write_transaction<T>(c(), {}, body);
  }
  Result<void> run(const std::function<Result<void>(Connection&)>& body) {
    return database::run_write_transaction<void>(c(), {}, body);
  }

  // Builds a request that is current at the moment of the call, because both expected revisions
  // are read from the database here. A write that moves a revision between this call and mutate
  // makes the request stale, so tests build a new one for each mutation.
  CatalogGroupRequest request(std::string channel, GroupAction action, std::vector<std::string> more = {}) {
    CatalogGroupRequest r;
    r.schema_version = 1;
    r.request_id = "edit-1";
    r.channel_id = std::move(channel);
    r.action = std::move(action);
    r.more_channel_ids = std::move(more);
    // Appending to an empty text turns the integer into decimal text, the form in which the
    // request carries its revisions.
    r.expected_catalog_revision = rows(c(), "SELECT ''||catalog_revision FROM metadata");
    r.expected_view_revision = rows(c(), "SELECT ''||view_revision FROM catalog_projection_meta");
    return r;
  }

  // Runs the mutation as one write transaction and hands back its receipt or error. The interrupt
  // check goes to the mutation only; the runner gets an empty one, so a check that counts its
  // calls counts those of the mutation.
  Result<CatalogGroupReceipt> mutate(const CatalogGroupRequest& r, const database::InterruptCheck& check = {}) {
    return run<CatalogGroupReceipt>([&](Connection& tx) { return apply_catalog_group_mutation(tx, r, check); });
  }

  // Written as id:ordinal, so both membership and position are compared. Ordering by id after the
  // ordinal keeps the text stable even if two rows held the same ordinal.
  std::string favorites() { return rows(c(), "SELECT id||':'||ordinal FROM favorite ORDER BY ordinal,id"); }
  std::string removed() { return rows(c(), "SELECT id||':'||ordinal FROM removed ORDER BY ordinal,id"); }
  std::string overrides() {
    return rows(c(), "SELECT channel_id||':'||category||':'||ordinal FROM channel_category_override ORDER BY ordinal");
  }
  // Each of the two tables holds one row, so the unconditioned join gives a single text such as
  // 5/3/2/9: preference, catalog, health and view revision. The helper moved() relies on this
  // order.
  std::string revisions() {
    return rows(c(), "SELECT m.revision||'/'||m.catalog_revision||'/'||m.health_revision||'/'||p.view_revision FROM "
                     "metadata m, catalog_projection_meta p");
  }
  // Each channel's whole projection row (its FTS rows follow its rowid and texts).
  std::map<std::string, std::string> projection() {
    // The key columns go through hex so that arbitrary bytes compare as plain text. The rowid is
    // included as well, so a row deleted and inserted again under another rowid counts as changed
    // even when its texts are equal.
    auto column = database::query_text_column(
        c(), "SELECT channel_id||'|'||rowid||'|'||search_text||'|'||alias_text||'|'||provider_key||'|'||category_key||"
             "'|'||hex(source_key)||hex(name_key)||hex(geography_key)||hex(stamp) FROM catalog_projection");
    EXPECT_TRUE(column.has_value());
    std::map<std::string, std::string> out;
    // The map key is the text before the first bar, which is the channel id; this works because
    // the fixture's ids contain no bar.
    for (const auto& row : column.value_or(std::vector<std::string>{})) out[row.substr(0, row.find('|'))] = row;
    return out;
  }
  // Everything a mutation may touch, as text.
  std::string stored() {
    // Two equal states must give equal texts, so every part has a fixed order: the lists are
    // sorted in SQL, the projection comes out of a map sorted by id, and the endpoint rows are
    // ordered by their own text.
    std::string all = revisions() + "\n" + favorites() + "\n" + removed() + "\n" + overrides() + "\n";
    for (const auto& [id, row] : projection()) all += row + "\n";
    return all + rows(c(), "SELECT channel_id||hex(endpoint_key) FROM catalog_endpoint_projection_v1 ORDER BY 1");
  }

  // What the paged query shows: id, a star for a favourite, and the effective category.
  std::string shown() {
    // A separate read-only connection sees committed data only, so this shows what another reader
    // would get after the mutation's transaction, not what the writing connection holds.
    auto reader = Connection::open(directory.database(), Connection::Mode::ReadOnly);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return "";
    CatalogPageQuery q;
    q.schema_version = 1;
    q.request_id = "q";
    q.sort = CatalogSort::Name;
    // Larger than the eight channels of the catalog, so one page holds every row and no paging is
    // needed.
    q.page_size = 50;
    const CatalogQueryRun run_query{nullptr, directory.database(), {}, {}, {}};
    auto page = run_catalog_query(*reader, q, run_query);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().code);
    std::string text;
    if (!page) return text;
    for (const auto& row : page->rows) {
      // The query gives one row for each group, so a1 stands for a1, a2 and a3. A favourite group
      // c1 in category Kids would read as c1*:Kids.
      text += (text.empty() ? "" : " ") + row.id + (row.favorite ? "*" : "") + ":" + row.category;
    }
    return text;
  }
};

// "preference/catalog/health/view" with the first and last raised by `by`.
std::string moved(const std::string& revisions, std::int64_t by) {
  // With by = 1, 5/3/2/9 becomes 6/3/2/10. The first slash is at 1 and the last at 5, so the
  // middle part is the five characters /3/2/ with both slashes, copied unchanged.
  const auto first = revisions.find('/');
  const auto last = revisions.rfind('/');
  return std::to_string(std::stoll(revisions.substr(0, first)) + by) + revisions.substr(first, last - first + 1) +
         std::to_string(std::stoll(revisions.substr(last + 1)) + by);
}

std::set<std::string> changed_rows(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
  // Collects the ids whose row was altered or has vanished, then those that are new. Both passes
  // are needed, since an id present only in the later map is not met in the first.
  std::set<std::string> ids;
  for (const auto& [id, row] : before) {
    if (!after.contains(id) || after.at(id) != row) ids.insert(id);
  }
  for (const auto& [id, row] : after) {
    if (!before.contains(id)) ids.insert(id);
  }
  return ids;
}

TEST(CatalogGroupMutation, EachActionChangesExactlyItsGroupAndTheQuerySeesIt) {
  Seeded s;
  // Eight channels show as five rows, sorted by name: Alpha One, Beta, Delta, Echo, Gamma. That is
  // why c1 comes last although its id would sort earlier.
  ASSERT_EQ(s.shown(), "a1:General b1:News d1:Movies e1:Music c1:General");
  // All steps run against the one database above, so each expectation describes the state left by
  // that step and those before it. Inserting, dropping or reordering a step changes what the later
  // ones must expect.
  struct Step {
    std::string name;
    std::string channel;
    GroupAction action;
    std::vector<std::string> more;
    // Counts the members of the selected groups, not the rows written: favouriting the group of a1
    // a second time still reports 3 while nothing moves.
    std::int64_t affected;
    bool moves;  // the preference and view revisions each rise by one
    // The whole content of each table after the step, not just the difference.
    std::string favorites, removed, overrides;
    std::set<std::string> projected;  // channels whose projection rows change
    std::string shown;
  } steps[] = {
      {"favourite a whole group through any member", "a2", GroupFavorite{true}, {}, 3, true, "a1:0 a2:1 a3:2", "",
       "", {}, "a1*:General b1:News d1:Movies e1:Music c1:General"},
      {"favouriting it again changes nothing", "a3", GroupFavorite{true}, {}, 3, false, "a1:0 a2:1 a3:2", "", "", {},
       "a1*:General b1:News d1:Movies e1:Music c1:General"},
      {"a single channel follows the last ordinal", "b1", GroupFavorite{true}, {}, 1, true, "a1:0 a2:1 a3:2 b1:3", "",
       "", {}, "a1*:General b1*:News d1:Movies e1:Music c1:General"},
      {"and another", "d1", GroupFavorite{true}, {}, 1, true, "a1:0 a2:1 a3:2 b1:3 d1:4", "", "", {},
       "a1*:General b1*:News d1*:Movies e1:Music c1:General"},
      {"taking a group out leaves dense ordinals", "a1", GroupFavorite{false}, {}, 3, true, "b1:0 d1:1", "", "", {},
       "a1:General b1*:News d1*:Movies e1:Music c1:General"},
      {"taking out a non-favourite changes nothing", "e1", GroupFavorite{false}, {}, 1, false, "b1:0 d1:1", "", "", {},
       "a1:General b1*:News d1*:Movies e1:Music c1:General"},
      {"a category for a group refreshes its members' rows", "c2", GroupCategory{"Kids"}, {}, 2, true, "b1:0 d1:1", "",
       "c1:Kids:0 c2:Kids:1", {"c1", "c2"}, "a1:General b1*:News d1*:Movies e1:Music c1:Kids"},
      {"the same category again changes nothing", "c1", GroupCategory{"Kids"}, {}, 2, false, "b1:0 d1:1", "",
       "c1:Kids:0 c2:Kids:1", {}, "a1:General b1*:News d1*:Movies e1:Music c1:Kids"},
      {"another category rewrites it", "c1", GroupCategory{"Sci-Fi"}, {}, 2, true, "b1:0 d1:1", "",
       "c1:Sci-Fi:0 c2:Sci-Fi:1", {"c1", "c2"}, "a1:General b1*:News d1*:Movies e1:Music c1:Sci-Fi"},
      {"clearing it gives the source's category back", "c2", GroupCategory{std::nullopt}, {}, 2, true, "b1:0 d1:1", "",
       "", {"c1", "c2"}, "a1:General b1*:News d1*:Movies e1:Music c1:General"},
      {"removal takes further groups once each, unknown ids add nothing", "d1", GroupRemove{},
       {"e1", "d1", "gone", "e1", "a3"}, 5, true, "b1:0 d1:1", "d1:0 e1:1 a1:2 a2:3 a3:4", "", {},
       "b1*:News c1:General"},
  };
  // The last step traced: d1 takes ordinal 0 and e1 takes 1; the second d1 and the second e1 are
  // already taken and gone is unknown, so they add nothing; a3 brings its whole group as a1:2,
  // a2:3 and a3:4. That makes 1 + 1 + 3 = 5 affected channels. The favourites keep b1 and d1,
  // although d1 is no longer shown.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Both snapshots must be taken before the mutation, as the database keeps no earlier copy to
    // compare with.
    const auto before_projection = s.projection();
    const std::string before = s.revisions();
    // Built anew in each step, because a step that moved the view revision makes the previous
    // step's expected value stale.
    const auto r = s.request(step.channel, step.action, step.more);
    auto receipt = s.mutate(r);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().code;
    EXPECT_EQ(receipt->affected_count, step.affected);
    EXPECT_EQ(receipt->catalog_revision, r.expected_catalog_revision);
    // A step that changes nothing must report the view revision it was given, so a repeated
    // request leaves a client's revision valid.
    const auto view = std::stoll(r.expected_view_revision) + (step.moves ? 1 : 0);
    EXPECT_EQ(receipt->view_revision, std::to_string(view));
    // The preference revision and the view revision move together; catalog and health never.
    EXPECT_EQ(s.revisions(), moved(before, step.moves ? 1 : 0));
    EXPECT_EQ(s.favorites(), step.favorites);
    EXPECT_EQ(s.removed(), step.removed);
    EXPECT_EQ(s.overrides(), step.overrides);
    // Only the category steps list channels here. Favouriting and removal change preference rows
    // and leave the projection alone, while a category set through c2 must refresh c1 as well.
    EXPECT_EQ(changed_rows(before_projection, s.projection()), step.projected);
    EXPECT_EQ(s.shown(), step.shown);
  }
}

TEST(CatalogGroupMutation, RefusalsLeaveEverythingAsItWas) {
  using Change = std::function<void(CatalogGroupRequest&)>;
  // For cases whose fault lies in the channel, the action or the stored state, where the request
  // is sent just as it was built.
  const auto none = [](CatalogGroupRequest&) {};
  // Malformed and outdated revisions are kept apart: a leading zero is refused as text with the
  // invalid-revision code, whereas 0 reads as a number and is refused as stale. A view revision of
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  struct Case {
    std::string name;
    std::string setup;  // SQL run (and committed) before the request's revisions are read
    std::string channel;
    GroupAction action;
    // Edits the finished request, after the current revisions were filled in, so a case spoils one
    // thing and leaves the rest valid. The 5,001 further ids are all b1, which shows that the
    // limit counts entries and not distinct channels.
    Change change;
    std::string code;
  } cases[] = {
      {"schema version 2", "", "a1", GroupFavorite{true}, [](auto& r) { r.schema_version = 2; },
       "catalog-group-invalid"},
      {"empty request id", "", "a1", GroupFavorite{true}, [](auto& r) { r.request_id.clear(); },
       "catalog-group-invalid"},
      {"request id of 257 bytes", "", "a1", GroupFavorite{true}, [](auto& r) { r.request_id.assign(257, 'r'); },
       "catalog-group-invalid"},
      {"channel id with DEL", "", "a1\x7f", GroupFavorite{true}, none, "catalog-group-invalid"},
      {"channel id with U+0085", "", "a1\xC2\x85", GroupFavorite{true}, none, "catalog-group-invalid"},
      {"channel id of 16,385 bytes", "", std::string(16385, 'c'), GroupRemove{}, none, "catalog-group-invalid"},
      {"more ids with a favourite", "", "a1", GroupFavorite{true}, [](auto& r) { r.more_channel_ids = {"b1"}; },
       "catalog-group-invalid"},
      {"more ids with a category", "", "a1", GroupCategory{"Kids"}, [](auto& r) { r.more_channel_ids = {"b1"}; },
       "catalog-group-invalid"},
      {"5,001 more ids", "", "a1", GroupRemove{},
       [](auto& r) { r.more_channel_ids.assign(5001, "b1"); }, "catalog-group-invalid"},
      {"an empty more id", "", "a1", GroupRemove{}, [](auto& r) { r.more_channel_ids = {"b1", ""}; },
       "catalog-group-invalid"},
      {"category with a leading space", "", "a1", GroupCategory{" Kids"}, none, "catalog-group-invalid-category"},
      {"category with a trailing no-break space", "", "a1", GroupCategory{"Kids\xC2\xA0"}, none,
       "catalog-group-invalid-category"},
      {"empty category", "", "a1", GroupCategory{""}, none, "catalog-group-invalid-category"},
      {"category of 513 bytes", "", "a1", GroupCategory{std::string(513, 'k')}, none,
       "catalog-group-invalid-category"},
      {"category with a tab", "", "a1", GroupCategory{"Ki\tds"}, none, "catalog-group-invalid-category"},
      {"catalog revision with a leading zero", "", "a1", GroupFavorite{true},
       [](auto& r) { r.expected_catalog_revision = "0" + r.expected_catalog_revision; },
       "catalog-group-invalid-revision"},
      {"catalog revision with a sign", "", "a1", GroupFavorite{true},
       [](auto& r) { r.expected_catalog_revision = "+" + r.expected_catalog_revision; },
       "catalog-group-invalid-revision"},
      {"view revision past 2^63-1", "", "a1", GroupFavorite{true},
       [](auto& r) { r.expected_view_revision = "9223372036854775808"; }, "catalog-group-invalid-revision"},
      {"empty view revision", "", "a1", GroupFavorite{true}, [](auto& r) { r.expected_view_revision.clear(); },
       "catalog-group-invalid-revision"},
      {"catalog revision 0 reads but is not current", "", "a1", GroupFavorite{true},
       [](auto& r) { r.expected_catalog_revision = "0"; }, "catalog-group-revision-stale"},
      {"view revision moved on", "", "a1", GroupFavorite{true},
       [](auto& r) { r.expected_view_revision = std::to_string(std::stoll(r.expected_view_revision) + 1); },
       "catalog-group-revision-stale"},
      {"no preference record", "UPDATE metadata SET preferences_present=0", "a1", GroupFavorite{true}, none,
       "catalog-group-preferences-required"},
      {"preference revision exhausted", "UPDATE metadata SET revision=9223372036854775807", "a1", GroupFavorite{true},
       none, "storage-revision-exhausted"},
      {"endpoint projection incomplete", "DELETE FROM catalog_endpoint_projection_v1 WHERE channel_id='e1'", "a1",
       GroupFavorite{true}, none, "catalog-query-projection-stale"},
      {"unknown channel", "", "gone", GroupRemove{}, none, "catalog-group-selection-stale"},
      {"removed channel", "INSERT INTO removed VALUES('b1',0)", "b1", GroupFavorite{true}, none,
       "catalog-group-selection-stale"},
      {"favourites would pass 100,000", 
       "WITH RECURSIVE n(i) AS(SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
       "INSERT INTO favorite SELECT 'x'||i,i+10 FROM n",
       "a1", GroupFavorite{true}, none, "catalog-group-preference-limit"},
      {"a table already past 100,000", 
       "WITH RECURSIVE n(i) AS(SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100001) "
       "INSERT INTO removed SELECT 'x'||i,i FROM n",
       "a1", GroupFavorite{false}, none, "catalog-group-preference-limit"},
  };
  // The full seeding runs once; each case then works on its own copy, so the setup SQL of one case
  // cannot influence the next.
  const Seeded seed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seeded s(seed);
    // In the limit cases the setup stores 99,998 favourites, and the group of three would make
    // 100,001. The other one stores 100,001 removed rows, and even taking a favourite out, which
    // adds no row, is then refused.
    if (!c.setup.empty()) exec(s.c(), c.setup);
    auto r = s.request(c.channel, c.action);
    c.change(r);
    // Taken after the setup, so the rows that the setup changed are part of both sides and only
    // the mutation's own effect could make them differ.
    const std::string before = s.stored();
    auto refused = s.mutate(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    // An error code alone would not show that partial writes were undone; comparing the stored
    // text does.
    EXPECT_EQ(s.stored(), before);
  }
}

TEST(CatalogGroupMutation, LimitsCountTheNewRowsOnly) {
  // 99,997 stored favourites and a group of three reach the limit exactly; one more row refuses.
  Seeded s;
  // Inserts x1 to x99997 with the dense ordinals 0 to 99996. These ids belong to no channel in the
  // catalog but still count towards the limit.
  exec(s.c(),
       "WITH RECURSIVE n(i) AS(SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99997) "
       "INSERT INTO favorite SELECT 'x'||i,i-1 FROM n");
  auto receipt = s.mutate(s.request("a1", GroupFavorite{true}));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().code;
  // 99,997 + 3 = 100,000 rows, and the three new ones take the ordinals 99997 to 99999.
  EXPECT_EQ(rows(s.c(), "SELECT count(*)||'/'||max(ordinal) FROM favorite"), "100000/99999");
  // The group of b1 has one member, which would be row 100,001. Its request is built after the
  // first mutation, so it carries the new view revision and is refused for the limit, not as
  // stale.
  auto refused = s.mutate(s.request("b1", GroupFavorite{true}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "catalog-group-preference-limit");
}

TEST(CatalogGroupMutation, AnInterruptStopsBeforeAnythingIsKept) {
  Seeded s;
  // One snapshot serves all four rounds, since each round must leave the database as it found it.
  const std::string before = s.stored();
  int calls = 0;
  // Let the first checks pass and stop at a later one: the transaction holds no change.
  for (int stop_at : {1, 2, 3, 4}) {
    SCOPED_TRACE(stop_at);
    // The check captures this counter by reference, so it has to start from zero in each round.
    calls = 0;
    const database::InterruptCheck check = [&]() -> Result<void> {
      // With stop_at = 3 the first two calls pass and the third fails, as would any later one. The
      // mutation must therefore call the check at least four times for this action; with fewer
      // calls the last round would succeed and the test would fail.
      if (++calls >= stop_at) return std::unexpected(Error{"canceled"});
      return {};
    };
    // A category change is used because it writes both override rows and projection rows, so an
    // interrupt between them would show in the stored text.
    auto refused = s.mutate(s.request("c1", GroupCategory{"Kids"}, {}), check);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "canceled");
    EXPECT_EQ(s.stored(), before);
  }
}

TEST(CatalogGroupMutation, RequestRecordForms) {
  // The fields shared by the object forms, without braces, so that a case can add its action and
  // further keys. The cases that need a missing or wrongly typed field spell out the whole object
  // instead.
  const std::string head =
      R"("schemaVersion":1,"requestId":"r","channelId":"a1","expectedCatalogRevision":"1","expectedViewRevision":"2")";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
    // Position of the alternative in the action variant: the cases give 0 for remove, 1 for
    // favorite and 2 for category.
    std::size_t action_index = 0;
    std::size_t more = 0;
  } cases[] = {
      {"{" + head + R"(,"action":{"kind":"remove","value":true,"other":1}})", "", 0},
      {"{" + head + R"(,"action":{"kind":"favorite","value":true}})", "", 1},
      {"{" + head + R"(,"action":{"kind":"category","value":null}})", "", 2},
      {"{" + head + R"(,"action":["remove"],"moreChannelIds":["b1","c1"]})", "", 0, 2},
      {"{" + head + R"(,"action":["favorite",true]})", "", 1},
      {R"([1,"r","a1","1","2",{"kind":"remove"}])", "", 0},
      {R"([1,"r","a1","1","2",{"kind":"remove"},["b1"]])", "", 0, 1},
      {R"([256,"r","a1","1","2",{"kind":"remove"}])", "", 0},
      {"{" + head + R"(,"action":{"kind":"favorite","value":true,"extra":1}})",
       "unknown field `extra`, expected `value`"},
      {"{" + head + R"(,"action":{"kind":"category"}})", "missing field `value`"},
      {"{" + head + R"(,"action":{"value":true}})", "missing field `kind`"},
      {"{" + head + R"(,"action":{"kind":"Favorite","value":true}})",
       "unknown variant `Favorite`, expected one of `remove`, `favorite`, `category`"},
      {"{" + head + R"(,"action":{"kind":"favorite","value":"yes"}})", "invalid type"},
      {"{" + head + R"(,"action":{"kind":"category","value":3}})", "invalid type"},
      {"{" + head + R"(,"action":["remove",1]})", "invalid length 1, expected 0 elements in sequence"},
      {"{" + head + R"(,"action":["favorite",true,false]})", "invalid length 2, expected 1 element in sequence"},
      {"{" + head + R"(,"action":["favorite"]})", "invalid length 0"},
      {"{" + head + R"(,"action":[]})", "missing field `kind`"},
      {"{" + head + R"(,"action":"remove"})", "invalid type"},
      {"{" + head + R"(,"action":{"kind":"remove"},"moreChannelIds":null})", "invalid type"},
      {R"({"schemaVersion":1,"requestId":"r","channelId":"a1","expectedCatalogRevision":1,)"
       R"("expectedViewRevision":"2","action":{"kind":"remove"}})",
       "invalid type"},
      {R"({"requestId":"r","channelId":"a1","expectedCatalogRevision":"1","expectedViewRevision":"2"})",
       "missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"requestId":"r","channelId":"a1","expectedCatalogRevision":"1","expectedViewRevision":"2"})",
       "missing field `action`"},
      {R"([1,"r","a1","1","2"])", "invalid length 5"},
      {R"([4294967296,"r","a1","1","2",{"kind":"remove"}])", "invalid value"},
  };
  // Reading checks form, not meaning: schema version 256 reads here, while the mutation itself
  // refuses a version such as 2. The version 4294967296, which is 2^32, already fails on reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parser throws on text that is not JSON, so each case must be well-formed JSON and wrong
    // only in its shape or values.
    auto read = record::read_value<CatalogGroupRequest>(boost::json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->action.index(), c.action_index);
      EXPECT_EQ(read->more_channel_ids.size(), c.more);
    } else {
      ASSERT_FALSE(read.has_value());
      // Searches for a part of the message, so a case may give just its telling words, such as
      // invalid type.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
}

// Compares the complete text, so key order, the absence of spaces and the revisions being written
// as strings are all fixed. The receipt is filled by position, so reordering its fields breaks
// this test too.
TEST(CatalogGroupMutation, ReceiptIsWrittenInItsKeyOrder) {
  EXPECT_EQ(record::write_text(CatalogGroupReceipt{1, true, "7", "12", 3}),
            R"({"schemaVersion":1,"committed":true,"catalogRevision":"7","viewRevision":"12","affectedCount":3})");
}

}  // namespace
}  // namespace zorvex::catalog
