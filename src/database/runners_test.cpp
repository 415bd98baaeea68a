// The runners with area actions handed in: fakes stand in for the record store, the account
// media store and the manifest reader, writing and reading this schema's own tables.
#include <gtest/gtest.h>

#include "database/bootstrap.h"
#include "database/read_runners.h"
#include "catalog/record_writes.h"
#include "database/test_support.h"
#include "database/writer_runners.h"
#include "archives/archive_library_store/archive_library.h"

namespace zorvex::database {
namespace {

using testing::count_of;
using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;
namespace fs = std::filesystem;


std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

// A record store that keeps the catalog text in `source.name` of one row and bumps revisions.
struct FakeStore {
  int fast_paths = 0, applies = 0;
  RecordStoreActions<RecordPair, int> actions() {
    RecordStoreActions<RecordPair, int> a;
    a.validate_catalog_record = [](const RecordPair& pair) -> Result<RecordPair> {
      if (pair.catalog == "{broken") return fail("record-invalid-json");
      return pair;
    };
    a.has_preferences_document = [](const RecordPair& p) { return p.preferences.has_value(); };
    a.parse_health_document = [](std::string_view h) -> Result<void> {
      if (h != "{}") return fail("health-invalid-record");
      return {};
    };
    a.apply_record_writes = [this](Connection& c, const RecordPair&, const ExpectedRevisions&,
                                   const InterruptCheck&) -> Result<std::optional<CommitRevisions>> {
      ++fast_paths;
      if (!c.execute_batch("UPDATE preference SET muted=1")) return fail("fast-failed");
      return std::optional<CommitRevisions>(CommitRevisions{true, "3", "0", {}});
    };
    a.apply_catalog_transaction = [this](Connection& c, const RecordPair&, const ApplyInput<int>& in,
                                         const InterruptCheck&) -> Result<CommitRevisions> {
      ++applies;
      auto stored = read_catalog_revision(c);
      if (in.expected.catalog && *in.expected.catalog != *stored) return fail("catalog-revision-stale");
      if (!c.execute_batch("UPDATE metadata SET catalog_revision=catalog_revision+1")) {
        return fail("apply-failed");
      }
      return CommitRevisions{true, std::to_string(*stored + 1), "0",
                             in.checkpoint ? std::optional<std::string>(std::to_string(in.checkpoint->revision + 1))
                                           : std::nullopt};
    };
    return a;
  }
};

TEST(RecordPairWrite, RequestChecksComeInOrderBeforeAnyStorageWork) {
  ScratchDirectory directory;  // no database: any storage work would fail differently
  FakeStore store;
  const auto actions = store.actions();
  using Request = RecordPairWrite<int>;
  const struct {
    const char* name;
    Request request;
    const char* code;
  } cases[] = {
      {"invalid record", {{"{broken", {}}}, "record-invalid-json"},
       {"health without any revision", {{}, "{}"}, "catalog-revision-required"},
      {"catalog revision with two zeros", {{}, {}, "00"}, "catalog-revision-invalid"},
      {"health without its revision", {{}, "{}", "1"}, "health-revision-required"},
      {"malformed health revision without health", {{}, {}, {}, "-1"}, "health-revision-invalid"},
      {"health that does not parse", {{}, "[]", "1", "1"}, "health-invalid-record"},
      {"checkpoint without catalog revision", {{}, {}, {}, {}, 7, "1"}, "catalog-revision-required"},
      {"checkpoint revision invalid", {{}, {}, "1", {}, 7, "+1"}, "scan-checkpoint-revision-invalid"},
      {"too large revision", {{}, {}, "9223372036854775808"}, "catalog-revision-invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(run_record_pair_write(directory.storage(), c.request, {}, actions)), c.code)
        << c.name;
  }
  EXPECT_EQ(code_of(run_record_pair_write(directory.storage(), Request{}, [] {
                      return Result<void>(fail("canceled"));
                    }, actions)),
            "canceled");
  EXPECT_FALSE(fs::exists(directory.database()));
}

TEST(RecordPairWrite, PreferencesFastPathSkipsTheBackupAndACatalogGoesThroughIt) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  fs::remove(directory.backup());
  FakeStore store;
  const auto actions = store.actions();
  RecordPairWrite<int> preferences{{std::nullopt, "{\"volume\":1}"}};
  auto fast = run_record_pair_write(directory.storage(), preferences, {}, actions);
  ASSERT_TRUE(fast.has_value()) << fast.error().code;
  EXPECT_EQ(store.fast_paths, 1);
  EXPECT_EQ(store.applies, 0);
  EXPECT_FALSE(fs::exists(directory.backup()));

  RecordPairWrite<int> catalog{{"{}", std::nullopt}, std::nullopt, "3", std::nullopt, 4, "12"};
  auto full = run_record_pair_write(directory.storage(), catalog, {}, actions);
  ASSERT_TRUE(full.has_value()) << full.error().code;
  EXPECT_EQ(full->catalog_revision, "4");
  EXPECT_EQ(full->checkpoint_revision, "13");
  EXPECT_TRUE(fs::exists(directory.backup()));
  EXPECT_EQ(store.applies, 1);
  // A stale expected revision is the apply's code, and nothing is committed.
  EXPECT_EQ(code_of(run_record_pair_write(directory.storage(), catalog, {}, actions)),
            "catalog-revision-stale");
  Connection connection = open_raw(directory.database());
  EXPECT_EQ(count_of(connection, "SELECT catalog_revision FROM metadata"), 4);
}

TEST(NamedRecords, NameIsCheckedFirstOnWritesAndLastOnReads) {
  ScratchDirectory directory;
  FakeStore store;
  const auto actions = store.actions();
  std::atomic<bool> closing{true};
  EXPECT_EQ(code_of(run_named_record_write(directory.storage(), "Catalog", "{}", std::nullopt,
                                           [&] { return ensure_not_closing(closing); }, actions)),
            "invalid-record-name");
  EXPECT_EQ(code_of(run_named_record_write(directory.storage(), "catalog", "{}", std::nullopt,
                                           [&] { return ensure_not_closing(closing); }, actions)),
            "application-closing");
  const std::function<Result<int>(Connection&)> read = [](Connection& c) -> Result<int> {
    auto present = read_catalog_present(c);
    if (!present) return storage_failure(present.error());
    return *present ? 1 : 0;
  };
  const std::function<Result<RecordPair>(const int&)> encode = [](const int& present) -> Result<RecordPair> {
    return RecordPair{present ? std::optional<std::string>("{}") : std::nullopt, "{\"p\":1}"};
  };
  // The storage failure is reported in preference to the bad name.
  EXPECT_EQ(code_of(run_named_record_read(directory.storage(), "Catalog", read, encode)),
            "sqlite-operation-failed");
  testing::make_ready_database(directory);
  {
    Connection connection = open_raw(directory.database());
    exec(connection, "UPDATE metadata SET catalog_present=0");
  }
  EXPECT_EQ(code_of(run_named_record_read(directory.storage(), "Catalog", read, encode)),
            "invalid-record-name");
  auto catalog = run_named_record_read(directory.storage(), "catalog", read, encode);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_FALSE(catalog->has_value());  // null: no catalog stored
  EXPECT_EQ(**run_named_record_read(directory.storage(), "preferences", read, encode), "{\"p\":1}");
}

TEST(WriterLockRunners, BackupGatesTheActionAndTwoPhaseAnswersWithoutWriting) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  fs::remove(directory.backup());
  int actions_run = 0;
  const WriteAction<int> action = [&](Connection& c) -> Result<int> {
    ++actions_run;
    if (!c.execute_batch("INSERT INTO removed VALUES('w',0)")) return fail("write");
    return 1;
  };
  ASSERT_TRUE(run_plain_write<int>(directory.storage(), action).has_value());
  EXPECT_TRUE(fs::exists(directory.backup()));

  fs::remove(directory.backup());
  fs::create_directories(directory.backup() / "x");  // the backup cannot be replaced
  EXPECT_EQ(code_of(run_plain_write<int>(directory.storage(), action)), "sqlite-backup-failed");
  EXPECT_EQ(actions_run, 1);
  fs::remove_all(directory.backup());

  auto answered = run_two_phase_write<int>(
      directory.storage(), {}, [](Connection&) -> Result<ReadDecision<int>> { return ReadDecision<int>{7}; },
      action);
  EXPECT_EQ(*answered, 7);
  EXPECT_FALSE(fs::exists(directory.backup()));
  EXPECT_EQ(actions_run, 1);

  // Closing after the backup: the admission check stops the write.
  std::atomic<bool> closing{false};
  auto admission = [&]() -> Result<void> {
    if (fs::exists(directory.backup())) closing = true;
    return ensure_not_closing(closing);
  };
  EXPECT_EQ(code_of(run_admitted_write<int>(directory.storage(), admission, action)),
            "application-closing");
  EXPECT_EQ(actions_run, 1);

  StorageWriterLock writer;
  try {
    auto guard = writer.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(code_of(locked<int>(writer, [&] { return run_plain_write<int>(directory.storage(), action); })),
            "storage-writer-lock");
  EXPECT_EQ(actions_run, 1);
}

AccountMediaAuthority authority() { return {"secret-1", "batch-1", "https://provider.test", 4, 9}; }

AccountAuthorityActions fake_accounts(AccountMediaAuthority stored) {
  return {[stored](Connection& c, std::string_view) -> Result<AccountMediaAuthority> {
            if (auto touched = read_catalog_revision(c); !touched) return storage_failure(touched.error());
            return stored;
          },
          [](Connection&, std::string_view, std::string_view, std::uint64_t, const InterruptCheck&) {
            return Result<void>{};
          }};
}

TEST(AccountAuthorityCheck, ChangedFieldsRevokeWithTheirReason) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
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
    AuthorityCheckContext context{{}, "acct", "stream", authority(), 1};
    auto verified = locked_account_authority_check(directory.storage(), writer, std::chrono::seconds(1),
                                                   context, fake_accounts(stored));
    EXPECT_EQ(context.reason, c.reason);
    if (*c.reason) {
      EXPECT_EQ(code_of(verified), "account-media-reference-revoked");
      EXPECT_FALSE(context.authority_confirmed);
    } else {
      EXPECT_TRUE(*verified);
      EXPECT_TRUE(context.authority_confirmed);
    }
  }
}

TEST(AccountAuthorityCheck, AnotherWriterAndABusyDatabaseAnswerNotVerified) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  StorageWriterLock writer;
  AuthorityCheckContext context{{}, "acct", "stream", authority(), 1};
  EXPECT_EQ(code_of(locked_account_authority_check(directory.storage(), writer, std::chrono::seconds(0),
                                                   context, fake_accounts(authority()))),
            "account-authority-read-admission-timeout");
  Connection holder = open_raw(directory.database());
  exec(holder, "BEGIN EXCLUSIVE");
  Result<bool> verified = fail("unset");
  auto held = writer.lock();
  std::thread other([&] {
    verified = locked_account_authority_check(directory.storage(), writer, std::chrono::seconds(1),
                                              context, fake_accounts(authority()));
  });
  other.join();
  ASSERT_TRUE(verified.has_value()) << verified.error().code;
  EXPECT_FALSE(*verified);
}

TEST(AccountStream, AuthorityRevokedWhenTheStoredRevisionMovedEvenIfRequestMatches) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  AccountMediaAuthority moved = authority();
  moved.account_revision++;
  StreamResolutionActions<std::string> actions{
      [moved](Connection&, std::string_view) -> Result<AccountMediaAuthority> { return moved; },
      [](const AccountMediaAuthority&, std::string_view, std::string_view) { return Result<void>{}; },
      [](Connection&) -> Result<std::string> { return std::string("stream"); }};
  StreamRequest request{"acct", "5", "9", authority(), {}};
  EXPECT_EQ(code_of(run_account_stream(directory.storage(), request, actions)),
            "account-media-reference-revoked");
  request.captured.reset();
  EXPECT_EQ(*run_account_stream(directory.storage(), request, actions), "stream");
  int calls = 0;
  request.admission = [&]() -> Result<void> {
    if (++calls == 2) return fail("application-closing");  // after the resolution
    return {};
  };
  EXPECT_EQ(code_of(run_account_stream(directory.storage(), request, actions)), "application-closing");
}

struct Candidate {
  std::uint64_t candidate_index;
};

TEST(ResumePageTake, PlanStalenessPageShapeAndRevisions) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  {
    Connection connection = open_raw(directory.database());
    exec(connection,
         "CREATE TABLE scan_checkpoint(singleton INTEGER PRIMARY KEY,revision INTEGER,contents TEXT);"
         "INSERT INTO scan_checkpoint VALUES(1,2,'{}');"
         "CREATE TABLE scan_manifest_page(manifest_id TEXT,start_index INTEGER,item_count INTEGER);"
         "INSERT INTO scan_manifest_page VALUES('m',10,3);"
         "UPDATE metadata SET health_revision=6");
  }
  ResumePlan<Candidate> plan{{1, 3, 5, 2}, "scan", "window", "m", 13, 10, 3, {{10}, {11}, {12}}};
  const auto ok = [](Connection&, const InterruptCheck&) { return Result<void>{}; };
  auto take = [&](std::uint64_t index, ResumePlanKey key) {
    return run_resume_page_take<Candidate>(directory.storage(), plan, key, "scan", "window", index, {}, ok);
  };
  EXPECT_EQ(take(11, plan.key)->candidate_index, 11u);  // stored health 6 >= 5 is fine
  EXPECT_EQ(code_of(take(13, plan.key)), "scan-resume-plan-stale");
  EXPECT_EQ(code_of(take(9, plan.key)), "scan-resume-plan-stale");
  EXPECT_EQ(code_of(take(11, {1, 3, 5, 3})), "scan-resume-plan-stale");
  plan.key.catalog_revision = 2;
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-resume-plan-stale");  // stored catalog moved on
  plan.key.catalog_revision = 3;
  plan.page_item_count = 4;
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-manifest-page-absent");
  plan.page_item_count = 3;
  plan.manifest_id = "other";
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-manifest-page-absent");
  plan.manifest_id = "m";
  plan.page_items = {{10}, {12}, {11}};
  EXPECT_EQ(code_of(take(11, plan.key)), "scan-resume-page-invalid");
}

TEST(HealthVerification, MismatchNegativeRevisionAndTheSnapshotMeter) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  std::optional<std::string> validated = "{}";
  HealthVerificationActions<int, int> actions{
      [](Connection&) -> Result<int> { return 1; },
      [](Connection&) -> Result<int> { return 2; },
      [](const int&) -> Result<CatalogRecords> { return CatalogRecords{"{\"c\":1}", std::nullopt}; },
      [](const int&) -> Result<std::optional<std::string>> { return std::optional<std::string>("{}"); },
      [&](const std::optional<std::string>&, const std::optional<std::string>&) -> Result<std::optional<std::string>> {
        return validated;
      }};
  const auto before = storage_timings_snapshot().entries[3].count;
  auto pair = verify_health_revision(directory.storage(), actions);
  ASSERT_TRUE(pair.has_value()) << pair.error().code;
  EXPECT_EQ(pair->catalog_revision, "3");
  EXPECT_EQ(pair->health_revision, "0");
  validated = "{} ";
  EXPECT_EQ(code_of(verify_health_revision(directory.storage(), actions)), "health-stored-target-mismatch");
  validated = "{}";
  {
    Connection connection = open_raw(directory.database());
    exec(connection, "UPDATE metadata SET catalog_revision=-1");
  }
  EXPECT_EQ(code_of(verify_health_revision(directory.storage(), actions)), "storage-revision-invalid");
  EXPECT_EQ(storage_timings_snapshot().entries[3].count, before + 3);
}

TEST(GuideSnapshots, MappingScopeAndTheGuideCodeForSnapshotFailures) {
  EXPECT_EQ(code_of(check_mapping_scope("g1", "G1")), "guide-mapping-scope-changed");
  EXPECT_EQ(code_of(check_mapping_scope("g1", "g1")), "ok");
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  Connection holder = open_raw(directory.database());
  exec(holder, "BEGIN EXCLUSIVE");
  auto blocked = run_guide_snapshot<int>(directory.storage(), [](Connection& c) -> Result<int> {
    auto count = count_guide_sources(c);
    if (!count) return fail("guide-database-operation-failed");
    return static_cast<int>(*count);
  });
  EXPECT_EQ(code_of(blocked), "guide-database-operation-failed");
}

// The provider ids of the channel logo step, read at the catalog revision the page expects.
TEST(ChannelLogoLookup, ProvidersAtTheExpectedRevisionAndRowFailures) {
  ScratchDirectory directory;
  testing::make_ready_database_with(
      directory,
      "UPDATE metadata SET catalog_revision=7;"
      "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
      "('long','s1',printf('%.*c',1025,'p'),'L','news',1),"
      "('gone','s1','pg','G','news',2),"
      "('blob','s1',x'ff00','B','news',3);"
      "INSERT INTO removed(id,ordinal) VALUES('gone',0);");
  const auto lookup = [&](std::vector<std::string> ids, std::string revision) {
    auto found = lookup_channel_logo_provider(directory.storage(), ids, revision, {});
    if (!found) return found.error().code;
    std::string text;
    for (const auto& entry : found->entries) text += entry.channel_id + "=" + entry.provider_id.value_or("-") + ";";
    return text;
  };
  EXPECT_EQ(lookup({"c1", "long", "gone", "missing"}, "7"), "c1=p1;long=-;gone=-;missing=-;");
  EXPECT_EQ(lookup({"c1"}, "07"), "channel-logo-catalog-stale");
  EXPECT_EQ(lookup({"c1"}, "8"), "channel-logo-catalog-stale");
  EXPECT_EQ(lookup({"c1", "c1"}, "7"), "channel-logo-request-invalid");
  EXPECT_EQ(lookup({}, "7"), "channel-logo-request-invalid");
  // A provider id that cannot be read as text is a failed row read, not an absent provider.
  EXPECT_EQ(lookup({"c1", "blob"}, "7"), "sqlite-operation-failed");
}

}  // namespace
}  // namespace zorvex::database
