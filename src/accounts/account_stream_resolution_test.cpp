// Stream reference resolution over exact fixture catalogs: the page a reference names, every
// refusal with its code (removed channel, replaced or revoked catalog, out-of-bounds page rows,
// stale revisions), and the confirmation that hands the record back only for the same answer,
// wiping its addresses otherwise.
#include "accounts/account_stream_resolution.h"

#include <gtest/gtest.h>

#include "accounts/account_catalog_test_support.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;
using testing::kAdmitted;
using testing::channel_id_of;
using testing::stream_ref_of;

// Passed in as the caller's generation; a test uses this value plus one to act as storage opened
// again.
constexpr std::uint64_t kResolutionGeneration = 4;

// Gives each test its own account at revision 1 with a catalog at media revision 2 that lists
// channels 1 and 2. The helpers take the channel number, counted from 1.
class StreamResolution : public testing::CatalogFixture {
 protected:
  StreamResolution() {
    add_account(kAccount);
    add_catalog(kAccount, {{1, "One", "News"}, {2, "Two", "News"}}, 2);
  }
  Result<AccountStreamResolution> resolve(std::size_t n, std::uint64_t generation = kResolutionGeneration) {
    return resolve_stream_reference(db(), kAccount, stream_ref_of(kAccount, n), generation, kAdmitted);
  }
  // The default texts agree with the fixture's revisions, so a test passes other ones only to
  // provoke a conflict or to follow a replaced catalog.
  ResolveRequest request(std::size_t n, std::string account = "1", std::string media = "2") const {
    return ResolveRequest{1, kAccount, std::move(account), std::move(media), stream_ref_of(kAccount, n)};
  }
};

TEST_F(StreamResolution, NamesTheChannelItsPageAndTheAuthority) {
  auto resolved = resolve(2);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().code;
  EXPECT_EQ(resolved->channel_id, channel_id_of(kAccount, 2));
  // One letter and 31 repeats make the 32 lowercase hex characters that the resolution demands of
  // ids read from a row.
  EXPECT_EQ(resolved->page_ref, "a" + std::string(31, '6'));
  EXPECT_EQ(resolved->batch_id, "a" + std::string(31, '5'));
  EXPECT_EQ(resolved->authority.secret_ref, "a" + std::string(31, 'b'));
  EXPECT_EQ(resolved->authority.account_revision, 1);
  EXPECT_EQ(resolved->authority.storage_generation, kResolutionGeneration);
  EXPECT_EQ(resolved->media_revision, 2);
  EXPECT_EQ(resolved->page_index, 0u);
  EXPECT_EQ(resolved->cipher_bytes, 100u);
}

// The steps build on one another in the same database: channel 1 stays removed after the first, so
// the later ones resolve channel 2.
TEST_F(StreamResolution, RefusesWhatIsNoLongerGranted) {
  set_preference(kAccount, 1, false, true);
  EXPECT_EQ(code_of(resolve(1)), "account-channel-removed");
  // The catalog lists two channels, so the ninth reference has no entry.
  EXPECT_EQ(code_of(resolve(9)), "account-media-reference-revoked");
  // The capital letter makes the reference ill-formed, but the entry lookup runs before the form
  // check and finds nothing, hence revoked and not account-reference-invalid.
  EXPECT_EQ(code_of(resolve_stream_reference(db(), kAccount, "A" + stream_ref_of(kAccount, 2).substr(1), kResolutionGeneration,
                                             kAdmitted)),
            "account-media-reference-revoked");
  // Refuses at the first admission, before anything is read, although the reference itself would
  // resolve.
  const AdmissionCheck closing = [] { return fail("application-closing"); };
  EXPECT_EQ(code_of(resolve_stream_reference(db(), kAccount, stream_ref_of(kAccount, 2), kResolutionGeneration, closing)),
            "application-closing");
  // The vault row moved on: the catalog's revision no longer matches it.
  resave_account(kAccount, 2, 'c');
  // The page query still finds its row, because catalog and reference row agree on revision 1; the
  // comparison with the vault row is what refuses.
  EXPECT_EQ(code_of(resolve(2)), "account-revision-conflict");
  // A page of another batch than the catalog's.
  resave_account(kAccount, 1, 'b');
  // The account is back at revision 1 by now, so the changed batch is the only mismatch left. The
  // entry is still found, and the join then has no page of that batch.
  exec("UPDATE account_media_catalog_v1 SET batch_id='" + std::string(32, '7') + "'");
  EXPECT_EQ(code_of(resolve(2)), "account-media-reference-revoked");
}

// Tries both sides of each limit: index 63 passes while 64 and -1 fail, and 1064960 bytes pass
// while 1064961 and 0 fail.
TEST_F(StreamResolution, PageRowBounds) {
  struct Case {
    std::string_view set;
    std::string_view code;
  };
  for (const Case& c : {Case{"page_index=64", "account-media-invalid"}, Case{"page_index=-1", "account-media-invalid"},
                        Case{"page_index=63", "<ok>"}, Case{"cipher_bytes=0", "account-media-invalid"},
                        Case{"cipher_bytes=1064961", "account-media-invalid"}, Case{"cipher_bytes=1064960", "<ok>"}}) {
    // Puts both columns back in range first, so a case can't fail because of the value the
    // previous one left.
    exec("UPDATE account_media_page_v1 SET page_index=0,cipher_bytes=100");
    exec("UPDATE account_media_page_v1 SET " + std::string(c.set));
    EXPECT_EQ(code_of(resolve(1)), c.code) << c.set;
  }
}

TEST_F(StreamResolution, StartTransactionChecksTheRevisionsFirst) {
  EXPECT_EQ(code_of(check_playback_request(request(1))), "<ok>");
  ResolveRequest upper = request(1);
  // Only the case of two characters changes and the length stays the same, so the refusal is about
  // capitals.
  upper.stream_reference[3] = 'F';
  upper.stream_reference[0] = 'A';
  EXPECT_EQ(code_of(check_playback_request(upper)), "account-catalog-request-invalid");
  // The ids are well formed here, so the check gets as far as the revision texts, where zero is
  // not accepted.
  EXPECT_EQ(code_of(check_playback_request(request(1, "1", "0"))), "account-revision-invalid");

  auto started = resolve_stream_transaction(db(), request(1), kResolutionGeneration, kAdmitted);
  ASSERT_TRUE(started.has_value()) << started.error().code;
  EXPECT_EQ(started->authority.media_revision, 2);
  // The account text 1 agrees, while the media text 1 differs from the stored 2.
  EXPECT_EQ(code_of(resolve_stream_transaction(db(), request(1, "1", "1"), kResolutionGeneration, kAdmitted)),
            "account-media-revision-conflict");
  // Both texts are wrong, and the account revision is the one reported.
  EXPECT_EQ(code_of(resolve_stream_transaction(db(), request(1, "2", "1"), kResolutionGeneration, kAdmitted)),
            "account-revision-conflict");
  // Saved again and not collected since: the catalog is bound to the old revision.
  resave_account(kAccount, 2, 'c');
  // The request names the new account revision 2. The refusal comes before the reference is
  // resolved, since resolve_stream_reference answers this same state with
  // account-revision-conflict.
  EXPECT_EQ(code_of(resolve_stream_transaction(db(), request(1, "2", "2"), kResolutionGeneration, kAdmitted)),
            "account-media-reference-revoked");
}

TEST_F(StreamResolution, ConfirmationKeepsTheRecordOnlyForTheSameAnswer) {
  auto started = resolve_stream_transaction(db(), request(1), kResolutionGeneration, kAdmitted);
  ASSERT_TRUE(started.has_value());
  // Builds a new record for each call, because a confirmation takes the record over and returns
  // only an error when it refuses.
  auto prepared = [&] {
    PreparedPlayback record{started->resolution, {}};
    record.urls.emplace_back(std::string("https://cdn.test/live/1.ts?token=x"));
    return record;
  };
  auto same = confirm_stream_transaction(db(), request(1), started->authority, prepared(), kResolutionGeneration, kAdmitted);
  ASSERT_TRUE(same.has_value()) << same.error().code;
  ASSERT_EQ(same->urls.size(), 1u);
  // A confirmed record must come back with its address readable, which shows that the wipe is
  // limited to failures.
  EXPECT_EQ(same->urls[0].reveal(), "https://cdn.test/live/1.ts?token=x");

  // Storage reopened under another generation between start and confirmation.
  EXPECT_EQ(code_of(confirm_stream_transaction(db(), request(1), started->authority, prepared(), kResolutionGeneration + 1,
                                               kAdmitted)),
            "account-media-reference-revoked");
  // The catalog was replaced meanwhile (new batch and revision).
  add_catalog(kAccount, {{1, "One", "News"}}, 3);
  // Catalog and pages move to the same new batch, so they still fit each other. The request below
  // names media revision 3 and agrees with them as well, but the start's authority still holds
  // revision 2 and the old batch.
  exec("UPDATE account_media_catalog_v1 SET batch_id='" + std::string(32, '8') + "';"
       "UPDATE account_media_page_v1 SET batch_id='" + std::string(32, '8') + "'");
  EXPECT_EQ(code_of(confirm_stream_transaction(db(), request(1, "1", "3"), started->authority, prepared(), kResolutionGeneration,
                                               kAdmitted)),
            "account-media-reference-revoked");
  // Refused confirmations don't hand the record back, so the wipe is called directly to look at
  // the list afterwards.
  PreparedPlayback wiped = prepared();
  wipe_prepared_playback(wiped);
  EXPECT_TRUE(wiped.urls.empty());
}

}  // namespace
}  // namespace zorvex::accounts
