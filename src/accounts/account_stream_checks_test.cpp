// The account stream checks against a ready database: fakes stand in for the account media
// catalog's reads (the load touches the database, so a held database makes it busy).
#include "accounts/account_stream_checks.h"

#include <gtest/gtest.h>

#include <thread>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::StorageWriterLock;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

// Folds a result into one string so that a single EXPECT_EQ covers success and refusal. A
// Result<bool> that holds false also gives "ok", so tests that care about the bool look at it
// separately.
std::string code_or_ok(const auto& result) { return result ? "ok" : result.error().code; }

// Gives a fresh value on each call, so a test can change its stored copy and still compare it with
// an untouched one.
AccountMediaAuthority authority() { return {"secret-1", "batch-1", "https://provider.test", 4, 9}; }

// An account media catalog whose load reads the database (so a held database makes it busy)
// and answers `stored`, and whose resolution always succeeds.
LoadMediaAuthority load_authority(AccountMediaAuthority stored) {
  // Captures the authority by value, because the returned function runs after load_authority's
  // parameter is gone.
  return [stored](Connection& c, std::string_view) -> Result<AccountMediaAuthority> {
    // The revision itself is dropped and only the outcome of the read counts: a database that
    // can't be read turns into a storage failure from inside the load.
    if (auto touched = database::query_value<std::int64_t>(
            c, "SELECT catalog_revision FROM metadata WHERE singleton=1"); !touched) {
      return database::storage_failure(touched.error());
    }
    return stored;
  };
}

// Succeeds whatever it is given, so a refusal in the check tests can't come from the reference
// resolution.
const ResolveStreamReference resolve_any = [](Connection&, std::string_view, std::string_view,
                                              std::uint64_t, const database::InterruptCheck&) {
  return Result<void>{};
};

// Each case changes the stored authority while the context keeps the original. One added slash in
// the origin already counts as a change, and when secret and media revision change together the
// account reason is expected, not the media one.
TEST(AccountAuthorityCheck, ChangedFieldsRevokeWithTheirReason) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  const struct {
    const char* name;
    std::function<void(AccountMediaAuthority&)> change;
    const char* reason;
  } cases[] = {
      {"same", [](AccountMediaAuthority&) {}, ""},
      {"server origin", [](AccountMediaAuthority& a) { a.server_origin += "/"; }, "account-authority-account-changed"},
      {"media batch", [](AccountMediaAuthority& a) { a.media_batch_id = "batch-2"; }, "account-authority-media-changed"},
      {"media revision and secret",
       [](AccountMediaAuthority& a) { a.media_revision++; a.secret_reference = "s2"; },
       "account-authority-account-changed"},
  };
  StorageWriterLock writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountMediaAuthority stored = authority();
    c.change(stored);
    // Built anew for each case because the check writes its reason and its confirmation into the
    // context; a reused one could carry the previous case's outcome.
    AuthorityCheckContext context{{}, "acct", "stream", authority(), 1};
    auto verified = locked_account_authority_check(directory.storage(), writer, std::chrono::seconds(1),
                                                   context, load_authority(stored), resolve_any);
    EXPECT_EQ(context.reason, c.reason);
    if (*c.reason) {
      // The error code is the same for every changed field; only context.reason tells an account
      // change from a media change.
      EXPECT_EQ(code_or_ok(verified), "account-media-reference-revoked");
      EXPECT_FALSE(context.authority_confirmed);
    } else {
      EXPECT_TRUE(*verified);
      EXPECT_TRUE(context.authority_confirmed);
    }
  }
}

TEST(AccountAuthorityCheck, AnotherWriterAndABusyDatabaseAnswerNotVerified) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  StorageWriterLock writer;
  AuthorityCheckContext context{{}, "acct", "stream", authority(), 1};
  // Nothing holds the writer lock yet: a wait of zero seconds alone is expected to end in the
  // admission timeout, which is an error and not a false answer.
  EXPECT_EQ(code_or_ok(locked_account_authority_check(directory.storage(), writer, std::chrono::seconds(0),
                                                   context, load_authority(authority()), resolve_any)),
            "account-authority-read-admission-timeout");
  Connection holder = open_raw(directory.database());
  exec(holder, "BEGIN EXCLUSIVE");
  // Starts as an error, so the has_value assertion below fails unless the thread really stored an
  // answer.
  Result<bool> verified = fail("unset");
  // The lock is taken on this thread and the check runs on another, so the two compete for it as
  // separate writers would.
  auto held = writer.lock();
  std::thread other([&] {
    verified = locked_account_authority_check(directory.storage(), writer, std::chrono::seconds(1),
                                              context, load_authority(authority()), resolve_any);
  });
  // The join must come before verified is read: the thread writes it through a reference, and
  // joining orders that write before the assertions.
  other.join();
  ASSERT_TRUE(verified.has_value()) << verified.error().code;
  // False means that the authority could not be verified this time; unlike a revocation it arrives
  // as a value, without an error code.
  EXPECT_FALSE(*verified);
}

// The request's texts "5" and "9" agree with the stored authority after its account revision went
// from 4 to 5, but the captured authority still says 4. That difference alone has to refuse the
// stream.
TEST(AccountStream, AuthorityRevokedWhenTheStoredRevisionMovedEvenIfRequestMatches) {
  ScratchDirectory directory;
  archives::testing::make_ready_database(directory);
  AccountMediaAuthority moved = authority();
  moved.account_revision++;
  const LoadMediaAuthority load = [moved](Connection&, std::string_view) -> Result<AccountMediaAuthority> {
    return moved;
  };
  // Lets any expected revision pass, which leaves the comparison with the captured authority as
  // the check under test.
  const MediaRevisionConflict no_conflict = [](const AccountMediaAuthority&, std::string_view,
                                               std::string_view) { return Result<void>{}; };
  const std::function<Result<std::string>(Connection&)> resolve = [](Connection&) -> Result<std::string> {
    return std::string("stream");
  };
  const auto run = [&](const StreamRequest& request) {
    return run_account_stream<std::string>(directory.storage(), request, load, no_conflict, resolve);
  };
  StreamRequest request{"acct", "5", "9", authority(), {}};
  EXPECT_EQ(code_or_ok(run(request)), "account-media-reference-revoked");
  // Without a captured authority there is nothing to compare, so the same moved row now lets the
  // stream through.
  request.captured.reset();
  EXPECT_EQ(*run(request), "stream");
  int calls = 0;
  // The first admission passes and the second refuses, which shows that an answer already resolved
  // is still withheld when closing begins.
  request.admission = [&]() -> Result<void> {
    if (++calls == 2) return fail("application-closing");  // after the resolution
    return {};
  };
  EXPECT_EQ(code_or_ok(run(request)), "application-closing");
}

}  // namespace
}  // namespace zorvex::accounts
