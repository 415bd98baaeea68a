/*
 * The tests check the header reading, the page reading and the search hit inspection. Header cases
 * hand JSON values straight to parse_item_file_header. The page cases go through real HTTP
 * requests to a loopback server answering from one fake item, which a test changes between
 * requests or during one. A page test sets `request`, mostly with a position from stored_at, calls
 * page() and then looks at the record, the error code or the addresses the server was asked for.
 * Order matters: stored_at fingerprints the item as it is served at that moment, so changing the
 * item before or after the call makes the position fresh or stale.
 */
#include "archives/archive_item_files/item_file_pages.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "archives/archive_item_files/fake_archive_item.h"
#include "archives/archive_provider_net/provider_network_test_support.h"

namespace zorvex::archives {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Reduces a result to one string, "ok" or its error code, so that a table of cases can mix
// accepted and refused inputs.
std::string code_in(const auto& result) { return result ? "ok" : result.error().code; }

// The five header parts of an acceptable item, with the members of `changes_json` put over them by
// name: {"files_count":0} replaces the count and leaves the rest. A name that is not one of the
// five is added to the object but not returned, so a misspelt case would test the unchanged
// header.
std::vector<bj::value> header_parts(const std::string& changes_json = "{}") {
  bj::object parts{{"metadata", bj::object{{"identifier", "long_reel_1950"}, {"mediatype", "movies"}}},
                   {"files_count", 200},
                   {"item_last_updated", 1700000000},
                   {"workable_servers", bj::array{"ia800100.us.archive.org", "ia600100.us.archive.org"}},
                   {"dir", nullptr}};
  // as_object() refers into the parsed value, so the value needs a name that lives as long as the
  // loop.
  const auto changes = bj::parse(changes_json);
  for (const auto& [key, value] : changes.as_object()) parts[key] = value;
  // parse_item_file_header finds the parts by position, so this order has to match its own. A null
  // "dir" counts as none given.
  return {parts["metadata"], parts["files_count"], parts["item_last_updated"], parts["workable_servers"],
          parts["dir"]};
}

// Equal headers must give equal text before they can give equal fingerprints, so the canonical
// form is checked first and the digests after it.
TEST(ItemFileHeader, CanonicalFormGivesOneFingerprintPerHeader) {
  // Keys are sorted at both depths while array order stays. 2.0 keeps its ".0", which tells it
  // from the integer 2, and 1e21 is spelt 1e+21, as std::to_chars writes the shortest form.
  EXPECT_EQ(canonical_header_json(bj::parse(R"({"b":[1,{"z":1.5,"a":null}],"a":"x\n","c":2.0,"d":1e21})")).value(),
            R"({"a":"x\n","b":[1,{"a":null,"z":1.5}],"c":2.0,"d":1e+21})");
  const auto header = parse_item_file_header("long_reel_1950", header_parts());
  ASSERT_TRUE(header) << header.error().code;
  EXPECT_EQ(header->provider_file_count, 200u);
  EXPECT_EQ(header->fingerprint.size(), 64u);
  // An integer version and the same as a float are one header; any member change is another.
  EXPECT_EQ(parse_item_file_header("long_reel_1950", header_parts(R"({"item_last_updated":1700000000.0})"))->fingerprint,
            header->fingerprint);
  // One second more in the version, or one file more in the count, has to show in the fingerprint:
  // that is how a page read notices that the item has moved on.
  EXPECT_NE(parse_item_file_header("long_reel_1950", header_parts(R"({"item_last_updated":1700000001})"))->fingerprint,
            header->fingerprint);
  EXPECT_NE(parse_item_file_header("long_reel_1950", header_parts(R"({"files_count":201})"))->fingerprint,
            header->fingerprint);
  // An empty server list is accepted: no server key is written to the document and zero hosts
  // match zero servers.
  const auto no_hosts = parse_item_file_header("long_reel_1950", header_parts(R"({"workable_servers":[]})"));
  ASSERT_TRUE(no_hosts) << no_hosts.error().code;
  EXPECT_FALSE(no_hosts->document.contains("d1"));
  // Unlike the null of the default parts, a directory that passes its check goes into the
  // document, and so into the fingerprinted text.
  const auto with_dir = parse_item_file_header("long_reel_1950", header_parts(R"({"dir":"/7/items/long_reel_1950"})"));
  ASSERT_TRUE(with_dir) << with_dir.error().code;
  EXPECT_EQ(with_dir->document.at("dir").as_string(), "/7/items/long_reel_1950");
}

// Each row changes one part of a good header. The "ok" rows are the accepted side of a limit:
// 100000 files pass and 100001 do not, version 9007199254740991 passes and the next integer does
// not. A count of 5.0 is refused although it is whole, as the count must be a JSON integer, while
// the version may be a float. The same server twice yields fewer hosts than servers.
TEST(ItemFileHeader, RefusedHeaders) {
  const struct {
    const char* changes;
    const char* code;
  } cases[] = {
      {R"({"metadata":{"identifier":"other_item"}})", "archive-item-invalid"},
      {R"({"metadata":[]})", "archive-item-invalid"},
      {R"({"files_count":0})", "archive-provider-file-limit"},
      {R"({"files_count":100001})", "archive-provider-file-limit"},
      {R"({"files_count":5.0})", "archive-provider-file-limit"},
      {R"({"files_count":"5"})", "archive-provider-file-limit"},
      {R"({"files_count":100000})", "ok"},
      {R"({"item_last_updated":-1})", "archive-item-version-unavailable"},
      {R"({"item_last_updated":"1700000000"})", "archive-item-version-unavailable"},
      {R"({"item_last_updated":9007199254740992})", "archive-item-version-unavailable"},
      {R"({"item_last_updated":9007199254740991})", "ok"},
      {R"({"workable_servers":["ia1.us.archive.org","ia2.us.archive.org","ia3.us.archive.org","ia4.us.archive.org"]})",
       "archive-item-hosts-unavailable"},
      {R"({"workable_servers":["ia800100.us.archive.org","ia800100.us.archive.org"]})",
       "archive-item-hosts-unavailable"},
      {R"({"workable_servers":"ia800100.us.archive.org"})", "archive-item-hosts-unavailable"},
      {R"({"workable_servers":["files.example.com"]})", "archive-file-route-unverified"},
      {R"({"dir":"/7/items/other_item"})", "archive-file-route-unverified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_in(parse_item_file_header("long_reel_1950", header_parts(c.changes))), c.code) << c.changes;
  }
  // "dir" is the last part and optional, so four parts still make a header; with the servers gone
  // as well, three do not.
  auto four = header_parts();
  four.pop_back();
  EXPECT_EQ(code_in(parse_item_file_header("long_reel_1950", four)), "ok");
  four.pop_back();
  EXPECT_EQ(code_in(parse_item_file_header("long_reel_1950", four)), "archive-metadata-invalid");
}

// Serves one fake item over loopback. `budget` belongs to the fixture, so the bytes of successive
// page() calls in a test add up unless the test sets it anew.
class ItemFilePages : public testing::ProviderLoopbackTest {
 protected:
  ItemFilePages() {
    // The item is looked up when a request arrives, so archive.change() takes effect from the next
    // request on without setting respond_ again. Tests that need raw answers replace respond_.
    respond_ = [this](const discovery::testing::ReceivedRequest& received, discovery::testing::Connection& connection) {
      archive.serve(received, connection);
    };
    // 200 files make three full pages of 64 and a last one of 8, which gives the tests first,
    // middle and short pages.
    archive.change([](testing::FakeArchiveItem& served) { served.add_files(200); });
  }

  // Each call gets its own ten seconds from now, so a test with many requests does not use up one
  // shared deadline.
  ArchiveCall archive_call() {
    ArchiveCall c;
    c.deadline = IaClock::now() + 10s;
    c.network = call().network;
    return c;
  }

  // Reads one page as a step would, with a new client and the fixture's budget. A client that
  // cannot be made comes back as the error of the page.
  Result<ItemOutcome> page(const ItemFilePageRequest& asked) {
    const auto c = archive_call();
    auto client = archive_http_client(kIaMainHost, c);
    if (!client) return std::unexpected(client.error());
    return fetch_item_file_page(asked, *client, c, budget);
  }

  // The stored position of an item whose first pages were read up to `next`.
  ItemProgress stored_at(std::uint32_t next, std::uint64_t scanned = 1000) {
    // The header is read from the server as it stands now, which gives the position the
    // fingerprint and count a real earlier page would have stored. A test that wants a stale
    // position changes the item after this call.
    const auto c = archive_call();
    auto client = archive_http_client(kIaMainHost, c);
    EXPECT_TRUE(client);
    // A budget of its own keeps these header bytes out of the one the tested page is charged to.
    ArchiveByteBudget unused{0};
    auto header = read_item_file_header("long_reel_1950", false, *client, c, unused);
    EXPECT_TRUE(header) << header.error().code;
    ItemProgress progress;
    progress.fingerprint = header ? header->fingerprint : "";
    progress.provider_count = header ? header->provider_file_count : 0;
    progress.next_offset = next;
    progress.scanned_bytes = scanned;
    return progress;
  }

  // The compact JSON length of files [start, start + count) of a fresh item of 200 files.
  static std::uint64_t page_bytes(std::size_t start, std::size_t count) {
    // The expected size is worked out from a separate item built the same way, so it does not
    // depend on what a test did to the served one. It measures the serialized array of files, as
    // read_item_file_page does, and not the whole answer around it.
    testing::FakeArchiveItem fresh;
    fresh.add_files(200);
    const auto first = fresh.files.begin() + static_cast<std::ptrdiff_t>(start);
    return bj::serialize(bj::array(first, first + static_cast<std::ptrdiff_t>(count))).size();
  }

  // The page requests among all requests. The "?" in the pattern matters: "/files" alone would
  // also match the "files_count" part of the header.
  std::vector<std::string> page_targets() const {
    std::vector<std::string> pages;
    for (const auto& target : archive.targets()) {
      if (target.find("/files?") != std::string::npos) pages.push_back(target);
    }
    return pages;
  }

  // With no stored position and no restart, the request as it stands asks for the first page.
  ItemFilePageRequest request{.item_id = "long_reel_1950", .downloads = 7};
  testing::FakeArchive archive;
  ArchiveByteBudget budget{0};
};

// Returns a reference into `outcome`, so callers keep the outcome in a variable first; given
// page(request) directly, the reference would dangle after the statement. An error or a refusal is
// recorded as a test failure.
const ItemRecord& record_of(const Result<ItemOutcome>& outcome) {
  // Static, so that the reference returned after a failure stays valid and the caller's checks run
  // on an empty record.
  static const ItemRecord none;
  if (!outcome) {
    ADD_FAILURE() << outcome.error().code;
    return none;
  }
  if (!std::holds_alternative<ItemRecord>(*outcome)) {
    ADD_FAILURE() << "a refusal";
    return none;
  }
  return std::get<ItemRecord>(*outcome);
}

TEST_F(ItemFilePages, PagesContinueFromTheStoredPositionAndCarryTheNewOne) {
  const auto first = page(request);
  const auto& item = record_of(first);
  ASSERT_EQ(item.files.size(), 64u);
  EXPECT_EQ(item.files.front().name, "reel-0000.mp4");
  EXPECT_EQ(item.files.front().provider_index, 0u);
  ASSERT_TRUE(item.item_progress);
  EXPECT_EQ(item.item_progress->next_offset, 64u);
  EXPECT_EQ(item.item_progress->provider_count, 200u);
  // Nothing was stored before the first page, so there is no earlier row for the new position to
  // replace.
  EXPECT_FALSE(item.item_progress->expected_fingerprint);
  EXPECT_FALSE(item.item_progress->capacity);
  EXPECT_EQ(item.item_progress->scanned_bytes, page_bytes(0, 64));
  // Four header parts twice, the page once, each with the service's error flag.
  const auto targets = archive.targets();
  EXPECT_EQ(targets.size(), 9u);
  EXPECT_EQ(page_targets(), std::vector<std::string>{"/metadata/long_reel_1950/files?start=0&count=64&extended_err=1"});
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/metadata/long_reel_1950/workable_servers?extended_err=1"), 2);

  // The position claims 128 files and 5000 bytes read. The page therefore starts at 128, its first
  // file is numbered 128 and not 0, and its bytes are added to the 5000.
  request.stored = stored_at(128, 5000);
  const auto third_page = page(request);
  const auto& third = record_of(third_page);
  EXPECT_EQ(page_targets().back(), "/metadata/long_reel_1950/files?start=128&count=64&extended_err=1");
  ASSERT_FALSE(third.files.empty());
  EXPECT_EQ(third.files.front().provider_index, 128u);
  ASSERT_TRUE(third.item_progress);
  EXPECT_EQ(third.item_progress->expected_offset, 128u);
  EXPECT_EQ(third.item_progress->expected_fingerprint, request.stored->fingerprint);
  EXPECT_EQ(third.item_progress->next_offset, 192u);
  EXPECT_EQ(third.item_progress->scanned_bytes, 5000u + page_bytes(128, 64));

  // The item shrinks before stored_at runs, so the position already fits the new count of 150 and
  // the page asks for the remaining 150 - 128 = 22 files.
  archive.change([](testing::FakeArchiveItem& served) { served.files.resize(150); });
  request.stored = stored_at(128);
  const auto last_page = page(request);
  const auto& last = record_of(last_page);
  EXPECT_EQ(page_targets().back(), "/metadata/long_reel_1950/files?start=128&count=22&extended_err=1");
  ASSERT_TRUE(last.item_progress);
  EXPECT_EQ(last.item_progress->next_offset, 150u);
}

TEST_F(ItemFilePages, ChangedItemsAndStalePositionsAreRefused) {
  // Taken before the change below, so it holds the fingerprint of the old version.
  auto stored = stored_at(64);
  // Another version at the service since the stored page.
  archive.change([](testing::FakeArchiveItem& served) { served.last_updated = 1700000999; });
  request.stored = stored;
  // The first header read already shows the other fingerprint, so the refusal costs no page
  // request.
  EXPECT_EQ(code_in(page(request)), "archive-item-scope-changed");
  EXPECT_TRUE(page_targets().empty()) << "refused before the page is asked for";
  // With restart the changed item is read again from offset 0.
  request.restart = true;
  const auto restarted_page = page(request);
  const auto& restarted = record_of(restarted_page);
  EXPECT_EQ(page_targets().back(), "/metadata/long_reel_1950/files?start=0&count=64&extended_err=1");
  ASSERT_TRUE(restarted.item_progress);
  EXPECT_EQ(restarted.item_progress->scanned_bytes, page_bytes(0, 64)) << "the count starts again";
  EXPECT_EQ(restarted.item_progress->expected_offset, 64u) << "the stored row it replaces";

  request.restart = false;
  // The fingerprint is current, so the scope check passes; offset 200 of 200 files then leaves
  // nothing to read.
  request.stored = stored_at(200);
  EXPECT_EQ(code_in(page(request)), "archive-item-progress-stale");

  // The page misses an entry.
  request.stored.reset();
  // The service claims 201 files but has 200. From offset 192 the page should hold min(64, 201 -
  // 192) = 9 entries and holds 8, which is taken as a changed item and not as a short last page.
  archive.change([](testing::FakeArchiveItem& served) { served.files_count = 201; });
  request.stored = stored_at(192);
  EXPECT_EQ(code_in(page(request)), "archive-item-scope-changed");
  // Without the override the claimed count follows the file list again, so the next case fails for
  // its own reason.
  archive.change([](testing::FakeArchiveItem& served) { served.files_count.reset(); });

  // The item changes while its page is read.
  request.stored.reset();
  // The version changes when the page request arrives, after the first header read and before the
  // second. Both the page and its length are fine, so the differing second fingerprint is what
  // refuses it.
  archive.change([this](testing::FakeArchiveItem& item) {
    item.on_request = [this](const std::string& target) {
      if (target.find("/files?") == std::string::npos) return;
      archive.change([](testing::FakeArchiveItem& changed) { changed.last_updated = 1800000000; });
    };
  });
  EXPECT_EQ(code_in(page(request)), "archive-item-scope-changed");
}

TEST_F(ItemFilePages, OversizePagesAreAskedForAgainAtHalfTheCount) {
  // Pages of more than 8 files are too large, so the count is halved from 64 to 32, 16 and 8,
  // where the page is answered.
  archive.change([](testing::FakeArchiveItem& served) { served.oversize_above = 8; });
  const auto read = page(request);
  const auto& item = record_of(read);
  EXPECT_EQ(item.files.size(), 8u);
  EXPECT_EQ(page_targets(), (std::vector<std::string>{
                                "/metadata/long_reel_1950/files?start=0&count=64&extended_err=1",
                                "/metadata/long_reel_1950/files?start=0&count=32&extended_err=1",
                                "/metadata/long_reel_1950/files?start=0&count=16&extended_err=1",
                                "/metadata/long_reel_1950/files?start=0&count=8&extended_err=1"}));
  ASSERT_TRUE(item.item_progress);
  // The position moves by the 8 files that were read, not by the 64 first asked for; otherwise 56
  // files would be skipped.
  EXPECT_EQ(item.item_progress->next_offset, 8u);

  // At count 1 the limit is the answer.
  archive.change([](testing::FakeArchiveItem& served) { served.oversize_above = 0; });
  EXPECT_EQ(code_in(page(request)), "archive-response-limit");
  EXPECT_EQ(page_targets().back(), "/metadata/long_reel_1950/files?start=0&count=1&extended_err=1");
  // With the step's budget past 20 MiB - 1 after the header read nothing is asked again: the
  // budget starts so that the header's parts bring it to 20 MiB exactly.
  ArchiveByteBudget header_bytes{0};
  {
    // Measures what one header read costs, with a budget that starts at zero. The page read below
    // begins with the same header read, so it is charged the same amount.
    const auto c = archive_call();
    auto client = archive_http_client(kIaMainHost, c);
    ASSERT_TRUE(client);
    ASSERT_TRUE(read_item_file_header("long_reel_1950", false, *client, c, header_bytes));
  }
  const auto asked = page_targets().size();
  // If the header took 400 bytes, the budget would start at 20971520 - 400 and stand at 20971520
  // when the page is asked for.
  budget = kItemScannedBytesLimit - header_bytes.load();
  EXPECT_EQ(code_in(page(request)), "archive-response-limit");
  // One request for the page and no second one at half the count.
  EXPECT_EQ(page_targets().size(), asked + 1);
}

TEST_F(ItemFilePages, APageOverTheScannedBytesIsDroppedAndMarksCapacity) {
  // 10 bytes are left and a page of 64 files needs more, so the files are dropped, the offset
  // stays at 64 and the byte count stays as stored. `capacity` tells this apart from a page that
  // was read.
  request.stored = stored_at(64, kItemScannedBytesLimit - 10);
  const auto read = page(request);
  const auto& item = record_of(read);
  EXPECT_TRUE(item.files.empty());
  ASSERT_TRUE(item.item_progress);
  EXPECT_EQ(item.item_progress->next_offset, 64u);
  EXPECT_EQ(item.item_progress->scanned_bytes, kItemScannedBytesLimit - 10);
  EXPECT_TRUE(item.item_progress->capacity);

  // Here the sum does not fit in 64 bits. That is an error and not a capacity mark, as a wrapped
  // total would look small and be accepted.
  request.stored = stored_at(64, UINT64_MAX - 10);
  EXPECT_EQ(code_in(page(request)), "archive-item-byte-limit");
}

TEST_F(ItemFilePages, AFloatVersionIsReadAsTheNumberItsTextNames) {
  // The version as the service spells it: each spelling of one double gives one header.
  const auto fingerprint_of = [this](const std::string& version) {
    // `version` is captured by value because respond_ keeps the function after this call has
    // returned.
    respond_ = [this, version](const discovery::testing::ReceivedRequest& received,
                               discovery::testing::Connection& connection) {
      if (received.target.find("/item_last_updated?") == std::string::npos) return archive.serve(received, connection);
      // The answer is put together as text, since building a JSON value and serializing it would
      // lose the spelling under test.
      connection.send(discovery::testing::TestHttpServer::response(200, R"({"result":)" + version + "}"));
    };
    const auto c = archive_call();
    auto client = archive_http_client(kIaMainHost, c);
    EXPECT_TRUE(client);
    auto header = read_item_file_header("long_reel_1950", false, *client, c, budget);
    return header ? header->fingerprint : header.error().code;
  };
  const auto at_limit = fingerprint_of("9007199254740991");
  ASSERT_EQ(at_limit.size(), 64u) << at_limit;
  EXPECT_EQ(fingerprint_of("9007199254740991.0"), at_limit);
  EXPECT_EQ(fingerprint_of("9.007199254740991e15"), at_limit);
  // More digits than a double keeps: the nearest double, as its shortest spelling names it.
  EXPECT_EQ(fingerprint_of("1700000000.66667666666666666666666666666666666666666666666666666666666665"),
            fingerprint_of("1700000000.6666768"));
  // Doubles near 1.7e9 lie 2^-22 apart, about 0.00000024. The two spellings differ by 0.0000003,
  // so they round to different doubles and give different headers.
  EXPECT_NE(fingerprint_of("1700000000.6666768"), fingerprint_of("1700000000.6666765"));
}

TEST_F(ItemFilePages, DeletedItemsAndBadIdentifiers) {
  // One name that is too long and one that starts with a hyphen. Both are refused before a request
  // is made, as the empty target list shows.
  EXPECT_EQ(code_in(page({.item_id = std::string(101, 'a')})), "archive-item-invalid");
  EXPECT_EQ(code_in(page({.item_id = "-reel"})), "archive-item-invalid");
  EXPECT_TRUE(archive.targets().empty()) << "refused before any fetch";
  // Each request gets the deletion envelope, so the first header read already ends the step with
  // the deletion code.
  respond_ = [](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& connection) {
    connection.send(testing::FakeArchiveItem::ok(bj::parse(R"({"errcode":104,"error":"gone"})")));
  };
  EXPECT_EQ(code_in(page(request)), "archive-item-deleted");
}

TEST_F(ItemFilePages, SearchHitsOfManyFilesAreReadFromTheirFirstPage) {
  // The search result brings no year, so the decade filter has to go by the year in the item's own
  // metadata.
  const auto hit = [this](std::optional<std::int64_t> decade) {
    const auto c = archive_call();
    auto client = archive_http_client(kIaMainHost, c);
    EXPECT_TRUE(client);
    return inspect_search_hit("long_reel_1950", 9, std::nullopt, decade, *client, c, budget);
  };
  archive.change([](testing::FakeArchiveItem& served) {
    served.files.clear();
    // 1001 files is one more than is read whole; the case of 1000 below is the other side of that
    // limit.
    served.add_files(1001);
  });
  const auto paged = hit(std::nullopt);
  const auto& item = record_of(paged);
  EXPECT_EQ(item.files.size(), 64u);
  EXPECT_TRUE(item.item_progress);
  EXPECT_EQ(page_targets().size(), 1u);

  // A whole document over the response limit is read from its first page too.
  archive.change([](testing::FakeArchiveItem& served) {
    // 100 files are few enough to read whole, so here it is the size of the document that sends
    // the reading to the first page.
    served.files.resize(100);
    served.whole_oversize = true;
  });
  const auto large_hit = hit(std::nullopt);
  const auto& large = record_of(large_hit);
  EXPECT_EQ(large.files.size(), 64u);
  ASSERT_TRUE(large.item_progress);
  EXPECT_EQ(large.item_progress->provider_count, 100u);
  EXPECT_EQ(page_targets().size(), 2u);

  archive.change([](testing::FakeArchiveItem& served) {
    served.whole_oversize = false;
    served.files.clear();
    served.add_files(1000);
  });
  const auto whole_hit = hit(std::nullopt);
  const auto& whole = record_of(whole_hit);
  EXPECT_EQ(whole.files.size(), 1000u);
  // A whole reading leaves no position behind, since there is no next page to continue with.
  EXPECT_FALSE(whole.item_progress);
  EXPECT_EQ(page_targets().size(), 2u) << "read whole";

  // Tells a record from a refusal by the decade filter, and lets an error code through so that a
  // failed fetch is not mistaken for either.
  const auto year_of = [&](std::int64_t decade) {
    const auto outcome = hit(decade);
    if (!outcome) return outcome.error().code;
    return std::string(std::holds_alternative<ItemRecord>(*outcome) ? "record" : "refused");
  };
  EXPECT_EQ(year_of(1950), "record");
  EXPECT_EQ(year_of(1940), "refused");
  // 2099 lies outside 2020 to 2029 but inside the last decade's range, which runs to 2100.
  archive.change([](testing::FakeArchiveItem& served) { served.metadata["year"] = "2099"; });
  EXPECT_EQ(year_of(2020), "record");
  // An item without a year cannot be placed in a decade, so a filtered search refuses it.
  archive.change([](testing::FakeArchiveItem& served) { served.metadata.erase("year"); });
  EXPECT_EQ(year_of(1990), "refused");
}

}  // namespace
}  // namespace zorvex::archives
