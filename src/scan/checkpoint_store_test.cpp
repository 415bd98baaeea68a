// The stored scan checkpoint: the row and its classification, the job review, the advance and
// the one writer, against a real database file.
#include "scan/checkpoint_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "scan/checkpoint_test_support.h"
#include "scan/checkpoint_writers.h"
#include "scan/manifest_store.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;
using database::Connection;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;
using scan_commit::AdvanceCheckpoint;
using scan_commit::DiscardCheckpoint;
using scan_commit::Mutation;
using scan_commit::SaveCheckpoint;
using testing::kCatalogRevision;
using testing::packed_sample;
using testing::resumable_sample;
using testing::SampleOptions;

// The largest revision a 64-bit column holds; RevisionBounds stores it to reach the point where no
// next revision exists.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Documents to store and documents to compare with pass through this one writer, so the tests can
// check stored contents byte for byte.
std::string text_of(const value& document) { return zorvex::json::json_value_to_text(document); }

// Builds a status by hand instead of through parse_checkpoint_row, so a test can also pass
// combinations that classification does not yield, such as "valid" without a text. The checkpoint
// revision is fixed at "1" and the catalog revision at kCatalogRevision.
CheckpointStatus status_of(std::string status, std::optional<std::string> checkpoint,
                           std::optional<std::string> job_id) {
  return {std::move(checkpoint), std::move(status), std::move(job_id), "1", std::to_string(kCatalogRevision)};
}

// Takes the job id from the document itself, so row and document agree. A test that needs them to
// differ calls status_of directly.
CheckpointStatus valid_status(const value& document) {
  return status_of("valid", text_of(document), std::string(document.at("jobId").as_string()));
}

// A database file with the writer run on it directly (the caller's transaction is not needed to
// see what the writer does).
struct StoreFixture {
  // Must stay declared before the connection: the connection opens a path inside it, and members
  // are destroyed in reverse order, so the connection goes first.
  ScratchDirectory directory;
  Connection connection = open_raw(directory.database());
  Sample sample = packed_sample();
  // The catalog revision handed to the writer as the committed one. It starts equal to the
  // revision the samples were made for; a test raises it to see which of the two ends up in the
  // stored document.
  std::int64_t committed = kCatalogRevision;

  // `expected` is the checkpoint revision the caller prepared its write against; the writer
  // compares it with the stored one and refuses the write when they differ.
  catalog::CheckpointStoreCall call(std::int64_t expected) const {
    return {sample.preferences, sample.catalog, expected, kCatalogRevision, committed, kNowMs};
  }
  std::string apply(const Mutation& mutation, std::int64_t expected, const CancelCheck& check = {}) {
    return code_or_revision(store_checkpoint_mutation(connection, mutation, call(expected), check));
  }
  std::string replace(const ReplaceCheckpoint& replacement, std::int64_t expected) {
    return code_or_revision(store_checkpoint_replacement(connection, replacement, call(expected), {}));
  }
  // Folds success and failure into one string, so a case table can hold either. The "revision "
  // prefix marks success; ASaveMustContinueTheStoredJob relies on it to tell accepted cases from
  // refused ones.
  static std::string code_or_revision(const Result<std::string>& result) {
    return result ? "revision " + *result : result.error().code;
  }
  // A failed read is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value. The test then goes on with a default row: revision 0, nothing stored.
  CheckpointRow row() {
    auto read = read_checkpoint_row(connection);
    EXPECT_TRUE(read.has_value());
    return read ? *read : CheckpointRow{};
  }
  // Call this only after a write that stored contents, since neither the optional text nor the
  // parse result is checked before it is dereferenced. It is no use after a discard, which leaves
  // contents null.
  value stored_document() { return *record::read_text<value>(*row().contents); }
};

// Carries the document as text and checks nothing, so broken or foreign documents reach the writer
// unchanged.
Mutation save_of(const value& document) { return SaveCheckpoint{text_of(document)}; }

// ---- the row --------------------------------------------------------------------------------

TEST(CheckpointRow, ClassifiedByTheStoredValues) {
  const value v2 = resumable_sample().document;
  const value v3 = packed_sample().document;
  const std::string v2_text = text_of(v2);
  value v3_with_keys = v3;
  // An empty list is enough: the mere presence of a member from the other schema makes the
  // document invalid, whatever it holds. The schema 2 document with categoryTable below is the
  // mirror case.
  v3_with_keys.as_object()["publishedKeys"] = array{};
  value v2_with_table = v2;
  v2_with_table.as_object()["categoryTable"] = array{};
  value version_4 = v2;
  version_4.as_object()["schemaVersion"] = 4;
  value version_2_0 = v2;
  // Numerically equal to 2 but stored as a floating-point value, so this shows that the version
  // must be an integer and not merely compare equal to one.
  version_2_0.as_object()["schemaVersion"] = 2.0;
  // One byte more than kJobIdLimit, which is 128.
  const std::string long_id(129, 'j');
  // job_reported is separate from status: an invalid row still reports its job id when the id has
  // the right form, and a discard needs that id to clear such a row.
  struct Case {
    const char* name;
    CheckpointRow row;
    const char* status;
    bool job_reported;
  };
  // Each row breaks one rule. U+3000 is white space outside ASCII, so trimming only ASCII blanks
  // would let that id through. "JOB-1" against a document of "job-1" shows that ids are compared
  // by exact bytes, while the id itself is still well formed and therefore reported.
  const Case cases[] = {
      {"initial row", {1, 0, std::nullopt, std::nullopt}, "absent", false},
      {"job without contents", {1, 0, "job-1", std::nullopt}, "invalid", true},
      {"contents without job", {1, 0, std::nullopt, v2_text}, "invalid", false},
      {"valid schema 2", {1, 0, "job-1", v2_text}, "valid", true},
      {"valid packed", {1, 0, "job-1", text_of(v3)}, "valid", true},
      {"row layout version 2", {2, 0, "job-1", v2_text}, "invalid", true},
      {"row layout 2 without contents", {2, 0, std::nullopt, std::nullopt}, "invalid", false},
      {"job id of 129 bytes", {1, 0, long_id, v2_text}, "invalid", false},
      {"job id of white space", {1, 0, " \u3000", v2_text}, "invalid", false},
      {"job id with a tab", {1, 0, "job\t1", v2_text}, "invalid", false},
      {"job id differing in case", {1, 0, "JOB-1", v2_text}, "invalid", true},
      {"packed with publishedKeys", {1, 0, "job-1", text_of(v3_with_keys)}, "invalid", true},
      {"schema 2 with categoryTable", {1, 0, "job-1", text_of(v2_with_table)}, "invalid", true},
      {"schemaVersion 4", {1, 0, "job-1", text_of(version_4)}, "invalid", true},
      {"schemaVersion 2.0", {1, 0, "job-1", text_of(version_2_0)}, "invalid", true},
      {"not JSON", {1, 0, "job-1", "{"}, "invalid", true},
  };
  for (const auto& c : cases) {
    auto status = parse_checkpoint_row(c.row, kCatalogRevision);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(status->checkpoint_status, c.status) << c.name;
    // The text is handed out only for a valid row, so a caller never receives contents that failed
    // classification.
    EXPECT_EQ(status->checkpoint.has_value(), std::string_view(c.status) == "valid") << c.name;
    EXPECT_EQ(status->job_id.has_value(), c.job_reported) << c.name;
  }
  auto revisions = parse_checkpoint_row({1, 7, "job-1", v2_text}, 12);
  EXPECT_EQ(revisions->checkpoint_revision, "7");
  EXPECT_EQ(revisions->catalog_revision, "12");
  // The 14 characters are the brace, the quoted 12-character name and the colon. This pins
  // checkpoint as the first member of the reply, which depends on the member order in RecordInfo.
  EXPECT_EQ(record::write_text(*revisions).substr(0, 14), R"({"checkpoint":)");
  EXPECT_EQ(code_of(parse_checkpoint_row({1, -1, std::nullopt, std::nullopt}, 0)), "scan-checkpoint-invalid");
  // A negative catalog revision is refused as well, with the same code as a negative checkpoint
  // revision.
  EXPECT_EQ(code_of(parse_checkpoint_row({1, 0, std::nullopt, std::nullopt}, -1)), "scan-checkpoint-invalid");
}

// The bound is inclusive. The padding is plain ASCII that needs no escaping, so each added
// character lengthens the text by exactly one byte.
TEST(CheckpointRow, ContentsAreParsedUpToTheSizeBound) {
  // {"jobId":"j","review":"xxx","schemaVersion":1} padded to the bound exactly, then one more.
  const std::string head = R"({"jobId":"j","review":")";
  const std::string tail = R"(","schemaVersion":1})";
  std::string at_bound = head + std::string(kCheckpointTextLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_bound.size(), kCheckpointTextLimit);
  EXPECT_EQ(parse_checkpoint_row({1, 0, "j", at_bound}, 0)->checkpoint_status, "valid");
  // Inserting at head.size() lands inside the review string, so the text remains well-formed JSON
  // and its size alone can turn the status to "invalid".
  at_bound.insert(head.size(), "x");
  EXPECT_EQ(parse_checkpoint_row({1, 0, "j", at_bound}, 0)->checkpoint_status, "invalid");
}

TEST(CheckpointRow, ReadersCreateNothingAndAMissingRowIsBroken) {
  ScratchDirectory directory;
  Connection connection = open_raw(directory.database());
  auto absent = read_checkpoint_row(connection);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(parse_checkpoint_row(*absent, 0)->checkpoint_status, "absent");
  EXPECT_EQ(parse_checkpoint_row(*absent, 0)->checkpoint_revision, "0");
  // Looks in sqlite_master, because a read that quietly created the table would report "absent"
  // just the same.
  EXPECT_FALSE(*database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='scan_checkpoint')"));
  ASSERT_TRUE(create_checkpoint_table(connection).has_value());
  ASSERT_TRUE(create_checkpoint_table(connection).has_value());  // harmless again
  EXPECT_EQ(parse_checkpoint_row(*read_checkpoint_row(connection), 0)->checkpoint_status, "absent");
  // A missing table means nothing was ever stored, but a table without its single row is a broken
  // store, so the read fails instead of answering "absent".
  exec(connection, "DELETE FROM scan_checkpoint");
  EXPECT_EQ(code_of(read_checkpoint_row(connection)), "scan-checkpoint-invalid");
  // SQLite keeps 'x' as text in an INTEGER column, and text sorts above every number, so
  // CHECK(revision>=0) lets it pass. The error therefore comes from reading the value as an
  // integer and carries the fallback storage code.
  exec(connection, "INSERT INTO scan_checkpoint VALUES(1,1,0,NULL,NULL);UPDATE scan_checkpoint SET revision='x'");
  EXPECT_EQ(code_of(read_checkpoint_row(connection)), "scan-checkpoint-storage-failed");
}

// ---- the job review -------------------------------------------------------------------------

TEST(CheckpointJobReview, BothFormsOverTheStoredRow) {
  // All three candidates are observed and published, which is what counts as finished when every
  // verdict is "Reachable". Most of the documents below are this one with a single change.
  const auto finished_sample = packed_sample({.candidates = 3, .categories = 2, .observed = 3, .published = 3});
  const value finished = finished_sample.document;
  const value unfinished = packed_sample().document;  // 3 candidates, 2 observed, 1 published
  value timed_out = packed_sample({.candidates = 3, .categories = 2, .observed = 2, .published = 2}).document;
  // A packed observation is a tuple of candidate index, time, verdict and evidence. Index 2 is the
  // one candidate the sample left unobserved, so all three now have a result while only two are
  // published.
  timed_out.as_object()["observations"].as_array().push_back(
      array{2, kNowMs - 100, "TimedOut", object{{"kind", "timeout"}}});
  value twice = finished;
  // The list still has three entries but covers only candidates 0 and 2. A review that merely
  // compared the number of observations with the number of candidates would wrongly call this job
  // finished.
  twice.as_object()["observations"].as_array()[1].as_array()[0] = 0;
  value negative_index = finished;
  negative_index.as_object()["observations"].as_array()[1].as_array()[0] = -1;
  value fractional_index = finished;
  fractional_index.as_object()["observations"].as_array()[1].as_array()[0] = 1.5;
  value other_job = finished;
  other_job.as_object()["jobId"] = "job-2";
  value packed_broken = unfinished;
  // A well-formed digest that does not belong to the document. The plain review stops at the
  // missing progress and asks to continue; the unfinished form validates the whole document and
  // refuses it.
  packed_broken.as_object()["reviewDigest"] = std::string(64, 'f');
  value unpublished = finished;
  // Candidate 2 has been observed as reachable but is not listed as published, so the job still
  // has work to do.
  unpublished.as_object()["publishedIndices"] = array{0, 1};
  // `plain` is the outcome of validate_job_review and `unfinished_form` that of
  // validate_unfinished_job_review for the same row, so each line shows where the two part.
  struct Case {
    const char* name;
    CheckpointStatus row;
    const char* plain;
    const char* unfinished_form;
  };
  // A schema 2 job must be continued in both forms, because the allowance for unfinished work
  // covers packed jobs only. A row with a job but no checkpoint stays "scan-checkpoint-invalid" in
  // both, as there is no document to validate. Where a document exists but is damaged, the
  // unfinished form asks for a clear instead.
  const Case cases[] = {
      {"absent", status_of("absent", std::nullopt, std::nullopt), "none", "none"},
      {"invalid", status_of("invalid", std::nullopt, "job-1"), "scan-checkpoint-clear-required",
       "scan-checkpoint-clear-required"},
      {"job without checkpoint", status_of("valid", std::nullopt, "job-1"), "scan-checkpoint-invalid",
       "scan-checkpoint-invalid"},
      {"not JSON", status_of("valid", "{", "job-1"), "scan-checkpoint-invalid", "scan-checkpoint-clear-required"},
      {"schema 2", valid_status(resumable_sample().document), "scan-checkpoint-continue-required",
       "scan-checkpoint-continue-required"},
      {"finished", valid_status(finished), "job-1", "job-1"},
      {"one observation short", valid_status(unfinished), "scan-checkpoint-continue-required", "job-1"},
      {"reachable but unpublished", valid_status(unpublished), "scan-checkpoint-continue-required", "job-1"},
      {"two observations of one candidate", valid_status(twice), "scan-checkpoint-continue-required",
       "scan-checkpoint-clear-required"},
      {"negative index", valid_status(negative_index), "scan-checkpoint-invalid", "scan-checkpoint-clear-required"},
      {"fractional index", valid_status(fractional_index), "scan-checkpoint-invalid",
       "scan-checkpoint-clear-required"},
      {"document of another job", status_of("valid", text_of(other_job), "job-1"), "scan-checkpoint-invalid",
       "scan-checkpoint-clear-required"},
      {"packed document refused", valid_status(packed_broken), "scan-checkpoint-continue-required",
       "scan-checkpoint-clear-required"},
  };
  // Turns the three possible results into one string: the error code, the stored job's id, or
  // "none" when there is nothing to replace.
  const auto outcome = [](const Result<std::optional<StoredJob>>& review) -> std::string {
    if (!review) return review.error().code;
    return *review ? (*review)->job_id : "none";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_job_review(c.row)), c.plain) << c.name;
    EXPECT_EQ(outcome(validate_unfinished_job_review(c.row, kNowMs, {})), c.unfinished_form) << c.name;
  }
  // A timed-out candidate is finished without being published.
  EXPECT_EQ(outcome(validate_job_review(valid_status(timed_out))), "job-1");
  const auto job = validate_job_review(valid_status(finished));
  EXPECT_EQ((*job)->review_digest, finished.at("reviewDigest").as_string());
  // Both reviews are of packed jobs; only the one that fails with the continue code answers true.
  // A review that succeeded has no code to compare and answers false.
  EXPECT_TRUE(is_continue_required(validate_job_review(valid_status(unfinished))));
  EXPECT_FALSE(is_continue_required(validate_job_review(valid_status(finished))));
}

// ---- the advance ----------------------------------------------------------------------------

value observation_of(std::size_t candidate, std::string_view verdict, std::int64_t at) {
  // The evidence has to suit the verdict, so any verdict other than "Reachable" gets timeout
  // evidence. Candidate 2 is the one the default samples leave unobserved, which is why the tests
  // use it as the new entry.
  return object{{"channelId", "key-" + std::to_string(candidate)},
                {"sourceId", "src-1"},
                {"fingerprint", "fp-1"},
                {"platform", "linux-x64"},
                {"observedAt", at},
                {"verdict", verdict},
                {"evidence", verdict == "Reachable" ? testing::reachable_evidence() : value(object{{"kind", "timeout"}})}};
}

// Job id and review digest come from the document, so the mutation matches a row made from it
// until a test alters one of them.
Mutation advance_of(const value& document, array observations, std::vector<std::string> keys) {
  return AdvanceCheckpoint{std::string(document.at("jobId").as_string()),
                           std::string(document.at("reviewDigest").as_string()), std::move(observations),
                           std::move(keys)};
}

// Checks more than the codes: several cases break two rules at once, and the expected code shows
// which check comes first. Reordering the checks in advance_checkpoint changes these answers.
TEST(CheckpointAdvance, RefusalsInTheirOrder) {
  const value v2 = resumable_sample().document;
  const array stored_observations = v2.at("observations").as_array();
  value v1 = v2;
  v1.as_object()["schemaVersion"] = 1;
  // Revisions are stored as decimal text. A leading zero makes the text malformed, and it is
  // refused as such rather than read as a number and compared.
  value leading_zero = v2;
  leading_zero.as_object()["catalogRevision"] = "017";
  value older = v2;
  older.as_object()["catalogRevision"] = "16";
  // Starts from an empty delta that fits the stored job and lets the caller spoil it, so whatever
  // `change` does is the only fault in the mutation.
  const auto with = [&](auto change) {
    auto mutation = std::get<AdvanceCheckpoint>(advance_of(v2, {}, {}));
    change(mutation);
    return Mutation(std::move(mutation));
  };
  // The same channel as a stored observation with another time. It can be neither skipped as
  // resent nor added as new, so it is a conflict.
  value changed = stored_observations[0];
  changed.as_object()["observedAt"] = kNowMs - 1;
  struct Case {
    const char* name;
    CheckpointStatus row;
    Mutation mutation;
    const char* code;
  };
  // The mutation's own form is checked before the row: a 63-character digest over an invalid row
  // answers "scan-checkpoint-invalid", not the clear code, and an oversized mutation over an
  // absent row answers "scan-checkpoint-too-large", not "scan-checkpoint-advance-unavailable". The
  // 128-byte id passes the form check and fails only when compared with the stored job. The
  // 100,001 nulls are no observations at all, yet the count decides the answer.
  const Case cases[] = {
      {"not an advance", valid_status(v2), DiscardCheckpoint{"job-1"}, "scan-checkpoint-invalid"},
      {"job id of 129 bytes", valid_status(v2), with([](auto& m) { m.job_id = std::string(129, 'j'); }),
       "scan-checkpoint-invalid"},
      {"job id of spaces", valid_status(v2), with([](auto& m) { m.job_id = "   "; }), "scan-checkpoint-invalid"},
      {"job id of 128 bytes reaches the row", valid_status(v2), with([](auto& m) { m.job_id = std::string(128, 'j'); }),
       "scan-checkpoint-job-stale"},
      {"upper-case digest", valid_status(v2),
       with([](auto& m) { m.review_digest = std::string(64, 'A'); }), "scan-checkpoint-invalid"},
      {"63-character digest over an invalid row", status_of("invalid", std::nullopt, "job-1"),
       with([](auto& m) { m.review_digest.pop_back(); }), "scan-checkpoint-invalid"},
      {"invalid row", status_of("invalid", std::nullopt, "job-1"), with([](auto&) {}),
       "scan-checkpoint-clear-required"},
      {"absent row", status_of("absent", std::nullopt, std::nullopt), with([](auto&) {}),
       "scan-checkpoint-advance-unavailable"},
      {"another job stored", status_of("valid", text_of(v2), "job-2"), with([](auto&) {}),
       "scan-checkpoint-job-stale"},
      {"stored schema 1", valid_status(v1), with([](auto&) {}), "scan-checkpoint-advance-requires-v2"},
      {"another review", valid_status(v2), with([](auto& m) { m.review_digest = std::string(64, '0'); }),
       "scan-checkpoint-job-stale"},
      {"stored revision with a leading zero", valid_status(leading_zero), with([](auto&) {}),
       "scan-checkpoint-revision-invalid"},
      {"stored for another catalog revision", valid_status(older), with([](auto&) {}), "catalog-revision-stale"},
      {"a changed observation", valid_status(v2), with([&](auto& m) { m.observations.push_back(changed); }),
       "scan-checkpoint-progress-conflict"},
      {"one channel twice", valid_status(v2),
       with([](auto& m) {
         m.observations.push_back(observation_of(2, "TimedOut", kNowMs - 10));
         // Identical to the entry before it. Repeating a stored observation is allowed, but naming
         // one channel twice within a single mutation is refused even when both entries agree.
         m.observations.push_back(observation_of(2, "TimedOut", kNowMs - 10));
       }),
       "scan-checkpoint-invalid"},
      {"a key twice, although new", valid_status(v2), with([](auto& m) { m.published_keys = {"key-1", "key-1"}; }),
       "scan-checkpoint-invalid"},
      {"a blank key", valid_status(v2), with([](auto& m) { m.published_keys = {" "}; }), "scan-checkpoint-invalid"},
      {"too many observations", valid_status(v2),
       with([](auto& m) { m.observations = array(100'001, value(nullptr)); }), "scan-checkpoint-too-large"},
      {"mutation text past the bound, before the row", status_of("absent", std::nullopt, std::nullopt),
       with([](auto& m) { m.observations.push_back(value(std::string(kCheckpointTextBound, 'o'))); }),
       "scan-checkpoint-too-large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(advance_checkpoint(c.row, c.mutation, kCatalogRevision, {})), c.code) << c.name;
  }
}

TEST(CheckpointAdvance, MergesNewEntriesAndSkipsResentOnes) {
  const value v2 = resumable_sample().document;
  const array& stored = v2.at("observations").as_array();
  // Everything resent: the stored document comes back unchanged.
  auto resent = advance_checkpoint(valid_status(v2), advance_of(v2, stored, {"key-0"}), kCatalogRevision, {});
  ASSERT_TRUE(resent.has_value()) << resent.error().code;
  // Sending the same delta again is harmless, so a caller unsure whether its last advance was
  // stored can repeat it against the current revision.
  EXPECT_EQ(*resent, v2);
  // New ones follow the stored ones in the mutation's order.
  auto merged = advance_checkpoint(valid_status(v2),
                                   advance_of(v2, array{observation_of(2, "TimedOut", kNowMs - 10), stored[0]},
                                              {"key-1", "key-0"}),
                                   kCatalogRevision, {});
  ASSERT_TRUE(merged.has_value()) << merged.error().code;
  // Two stored plus one new; stored[0], sent along after the new one, is recognized and not added
  // again.
  EXPECT_EQ(merged->at("observations").as_array().size(), 3u);
  EXPECT_EQ(merged->at("observations").as_array()[2].at("channelId"), "key-2");
  // The mutation names key-1 first, but key-0 is already stored and keeps its place, so only key-1
  // is appended.
  EXPECT_EQ(merged->at("publishedKeys"), (array{"key-0", "key-1"}));
  // Packed: the packed merge appends tuples and indices.
  const value v3 = packed_sample().document;
  auto packed = advance_checkpoint(valid_status(v3), advance_of(v3, array{observation_of(2, "TimedOut", kNowMs - 10)},
                                                                {"key-1"}),
                                   kCatalogRevision, {});
  ASSERT_TRUE(packed.has_value()) << packed.error().code;
  // The mutation still speaks of channel keys; the packed merge turns "key-1" into candidate index
  // 1 and appends it to the stored index 0.
  EXPECT_EQ(packed->at("publishedIndices"), (array{0, 1}));
  // A cancel during the merge ends it with the check's code.
  EXPECT_EQ(code_of(advance_checkpoint(valid_status(v2), advance_of(v2, stored, {}), kCatalogRevision,
                                       [] { return Result<void>(fail("canceled")); })),
            "canceled");
}

// The bound applies to the merged list, not to stored plus sent. With 100,000 keys stored, a new
// key would make 100,001 and is refused, while resending "k7" adds nothing and passes.
TEST(CheckpointAdvance, PublishedKeysStayWithinTheListBound) {
  value v2 = resumable_sample().document;
  array keys;
  keys.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) keys.emplace_back("k" + std::to_string(i));
  v2.as_object()["publishedKeys"] = std::move(keys);
  EXPECT_EQ(code_of(advance_checkpoint(valid_status(v2), advance_of(v2, {}, {"another"}), kCatalogRevision, {})),
            "scan-checkpoint-too-large");
  EXPECT_EQ(code_of(advance_checkpoint(valid_status(v2), advance_of(v2, {}, {"k7"}), kCatalogRevision, {})), "ok");
}

TEST(CheckpointMutationRecord, MeasuredWithoutTextUpToTheBound) {
  // {"kind":"save","checkpoint":"..."}: 31 bytes around the text.
  const auto save = [](std::size_t length) { return Mutation(SaveCheckpoint{std::string(length, 'c')}); };
  // The written text serves as the reference: the counted length must equal it, or a mutation
  // could pass the bound and then be written longer than measured.
  EXPECT_EQ(*measure_mutation(save(0)), record::write_text(save(0)).size());
  // The bound is inclusive: 31 bytes of frame plus kCheckpointTextBound - 31 characters is exactly
  // the bound, and one more character fails on the next line. None of the filler needs escaping.
  EXPECT_EQ(*measure_mutation(save(kCheckpointTextBound - 31)), kCheckpointTextBound);
  EXPECT_FALSE(measure_mutation(save(kCheckpointTextBound - 30)).has_value());
  // Chosen for the places where counting can drift from writing: the line feed takes two bytes
  // once escaped, the slash is not escaped, and é is written as its UTF-8 bytes, which count as
  // two.
  const Mutation advance = AdvanceCheckpoint{"j\n", "d", array{1, "two", object{}}, {"k", "/é"}};
  EXPECT_EQ(*measure_mutation(advance), record::write_text(advance).size());
  EXPECT_EQ(record::write_text(advance),
            R"({"kind":"advance","jobId":"j\n","reviewDigest":"d","observations":[1,"two",{}],"publishedKeys":["k","/é"]})");
  const Mutation discard = DiscardCheckpoint{"j"};
  EXPECT_EQ(*measure_mutation(discard), record::write_text(discard).size());
}

// ---- the writer -----------------------------------------------------------------------------

TEST(CheckpointStore, FirstSaveCreatesTheRowAndStampsTheCommittedRevision) {
  StoreFixture f;
  // Makes the committed revision one higher than the revision the document was prepared against,
  // so the stored text shows which one the writer stamps.
  f.committed = kCatalogRevision + 1;
  // A database without the table counts as revision 0, so a write expecting 1 is stale. The
  // refusal uses up no revision: the next save still becomes revision 1.
  EXPECT_EQ(f.apply(save_of(f.sample.document), 1), "scan-checkpoint-revision-stale");
  EXPECT_EQ(f.apply(save_of(f.sample.document), 0), "revision 1");
  const CheckpointRow row = f.row();
  EXPECT_EQ(row.revision, 1);
  EXPECT_EQ(row.job_id, "job-1");
  value expected = f.sample.document;
  expected.as_object()["catalogRevision"] = std::to_string(kCatalogRevision + 1);
  // Apart from the catalog revision the stored text equals the document sent, byte for byte.
  EXPECT_EQ(row.contents, text_of(expected));
  // A second writer prepared against revision 0 loses, and the stored bytes stay as they were.
  EXPECT_EQ(f.apply(DiscardCheckpoint{"job-1"}, 0), "scan-checkpoint-revision-stale");
  EXPECT_EQ(f.row().contents, row.contents);
  EXPECT_EQ(f.row().revision, 1);
}

// Staleness is decided before exhaustion: with 5 stored, expecting kMax is merely stale.
// Exhaustion is reported only when stored and expected are both kMax, where adding one would
// overflow.
TEST(CheckpointStore, RevisionBounds) {
  const struct {
    std::int64_t stored;
    std::int64_t expected;
    const char* code;
  } cases[] = {
      {kMax, kMax, "scan-checkpoint-revision-exhausted"},
      {5, kMax, "scan-checkpoint-revision-stale"},
      {5, 4, "scan-checkpoint-revision-stale"},
      {5, 5, "revision 6"},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    // The table is created by hand so that there is a row for the UPDATE to change. It holds no
    // job, so the job id in the discard plays no part in the outcome.
    ASSERT_TRUE(create_checkpoint_table(f.connection).has_value());
    exec(f.connection, "UPDATE scan_checkpoint SET revision=" + std::to_string(c.stored));
    EXPECT_EQ(f.apply(DiscardCheckpoint{"job-1"}, c.expected), c.code) << c.stored << " " << c.expected;
  }
}

TEST(CheckpointStore, DiscardClearsTheRowOfItsJobOnly) {
  StoreFixture f;
  // The form of the job id is checked even though nothing is stored that it could be compared
  // with.
  EXPECT_EQ(f.apply(DiscardCheckpoint{std::string(129, 'j')}, 0), "scan-checkpoint-invalid");
  EXPECT_EQ(f.apply(DiscardCheckpoint{"job-1"}, 0), "revision 1");  // nothing stored: still a revision
  EXPECT_EQ(f.row().job_id, std::nullopt);
  ASSERT_EQ(f.apply(save_of(f.sample.document), 1), "revision 2");
  // The refused discard leaves the revision at 2, so the next one, naming the right job, still
  // expects 2.
  EXPECT_EQ(f.apply(DiscardCheckpoint{"job-2"}, 2), "scan-checkpoint-job-stale");
  EXPECT_EQ(f.apply(DiscardCheckpoint{"job-1"}, 2), "revision 3");
  const CheckpointRow row = f.row();
  EXPECT_FALSE(row.job_id.has_value());
  EXPECT_FALSE(row.contents.has_value());
  EXPECT_EQ(parse_checkpoint_row(row, 0)->checkpoint_status, "absent");
}

TEST(CheckpointStore, AnInvalidRowMustBeDiscardedBeforeASave) {
  StoreFixture f;
  ASSERT_TRUE(create_checkpoint_table(f.connection).has_value());
  // The contents are no JSON but the job id is well formed, so the row is invalid and still names
  // a job that a discard can address.
  exec(f.connection, "UPDATE scan_checkpoint SET revision=4,job_id='job-1',contents='{broken'");
  EXPECT_EQ(f.apply(save_of(f.sample.document), 4), "scan-checkpoint-clear-required");
  EXPECT_EQ(f.row().contents, "{broken");
  exec(f.connection, "UPDATE scan_checkpoint SET job_id=NULL");
  // Without a stored job id the discard has nothing to match its own id against, so the row cannot
  // be cleared this way until the id is back.
  EXPECT_EQ(f.apply(DiscardCheckpoint{"job-1"}, 4), "scan-checkpoint-invalid");  // nothing names it
  exec(f.connection, "UPDATE scan_checkpoint SET job_id='job-1'");
  EXPECT_EQ(f.apply(DiscardCheckpoint{"job-1"}, 4), "revision 5");
  EXPECT_EQ(f.apply(save_of(f.sample.document), 5), "revision 6");
}

// A save over a stored job may only add to it. Losing or ageing recorded progress answers
// "scan-checkpoint-progress-stale"; changing what defines the job, such as its id, budget or
// schema, answers "scan-checkpoint-job-stale".
TEST(CheckpointStore, ASaveMustContinueTheStoredJob) {
  const Sample v2_sample = resumable_sample();
  const value v2 = v2_sample.document;
  // Resealed, so the change reaches the continuation rules instead of the fingerprint checks.
  const auto changed = [&](auto change) {
    Sample next = v2_sample;
    change(next.object());
    next.reseal();
    return next.document;
  };
  // Keeps every stored entry and appends one key and one observation, which makes it the one
  // continuation in the table that is accepted.
  const value more = changed([](object& d) {
    d["publishedKeys"].as_array().emplace_back("key-1");
    d["observations"].as_array().push_back(observation_of(2, "TimedOut", kNowMs - 10));
  });
  value packed = packed_sample().document;
  struct Case {
    const char* name;
    value next;
    const char* code;
  };
  const Case cases[] = {
      {"a published key dropped", changed([](object& d) { d["publishedKeys"] = array{}; }),
       "scan-checkpoint-progress-stale"},
      {"an observation dropped", changed([](object& d) { d["observations"].as_array().pop_back(); }),
       "scan-checkpoint-progress-stale"},
      {"an observation moved back in time",
       changed([](object& d) { d["observations"].as_array()[0].as_object()["observedAt"] = kNowMs - 900; }),
       "scan-checkpoint-progress-stale"},
      {"another budget", changed([](object& d) { d["budgetMs"] = 60000; }), "scan-checkpoint-job-stale"},
      {"the packed form over schema 2", packed, "scan-checkpoint-job-stale"},
      {"another job", changed([](object& d) { d["jobId"] = "job-2"; }), "scan-checkpoint-job-stale"},
      {"keys and observations added", more, "revision 2"},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, so revision 1 is always the one to expect and an accepted
    // save cannot affect the next case.
    StoreFixture f;
    ASSERT_EQ(f.apply(save_of(v2), 0), "revision 1");
    const auto before = f.row().contents;
    EXPECT_EQ(f.apply(save_of(c.next), 1), c.code) << c.name;
    // An accepted save rightly changes the contents, so the comparison below is for refused cases
    // only.
    if (std::string_view(c.code).starts_with("revision")) continue;
    EXPECT_EQ(f.row().contents, before) << c.name;
  }
  // A cancel during the member comparison ends the save; the row is unchanged.
  StoreFixture f;
  ASSERT_EQ(f.apply(save_of(v2), 0), "revision 1");
  int calls = 0;
  EXPECT_EQ(f.apply(save_of(more), 1, [&calls]() -> Result<void> {
              // Lets three calls pass and fails from the fourth on, so the cancel arrives in the
              // middle of the save and not at its start. The number depends on how often the
              // writer calls the check; moving or dropping checks can make this test fail.
              if (++calls > 3) return fail("canceled");
              return {};
            }),
            "canceled");
  EXPECT_EQ(f.row().revision, 1);
}

TEST(CheckpointStore, AdvanceStoresTheMergedDocument) {
  StoreFixture f;
  const value v3 = f.sample.document;
  ASSERT_EQ(f.apply(save_of(v3), 0), "revision 1");
  // One object used for two applies, so the second differs from the first only in that the stored
  // revision has moved on to 2.
  const Mutation advance = advance_of(v3, array{observation_of(2, "TimedOut", kNowMs - 10)}, {"key-1"});
  EXPECT_EQ(f.apply(advance, 1), "revision 2");
  const value stored = f.stored_document();
  EXPECT_EQ(stored.at("observations").as_array().size(), 3u);
  EXPECT_EQ(stored.at("publishedIndices"), (array{0, 1}));
  // The same delta prepared against the old revision is refused, the stored bytes untouched.
  const auto bytes = f.row().contents;
  EXPECT_EQ(f.apply(advance, 1), "scan-checkpoint-revision-stale");
  EXPECT_EQ(f.row().contents, bytes);
  // A resent observation that differs from the stored one.
  EXPECT_EQ(f.apply(advance_of(v3, array{observation_of(0, "Reachable", 5)}, {}), 2), "scan-checkpoint-progress-conflict");
}

// The prior job id and digest must match the stored job exactly; leaving them out while a job is
// stored is as stale as a wrong digest. Each refusal leaves the row at revision 1, so the attempts
// can all expect 1 until one succeeds.
TEST(CheckpointStore, ReplaceReviewsTheStoredJob) {
  const auto finished = packed_sample({.candidates = 3, .categories = 2, .observed = 3, .published = 3}).document;
  auto fresh_sample = packed_sample({.candidates = 3, .categories = 2, .observed = 0, .published = 0});
  fresh_sample.object()["jobId"] = "job-2";
  fresh_sample.reseal();
  const value fresh = fresh_sample.document;
  const std::string finished_digest(finished.at("reviewDigest").as_string());
  StoreFixture f;
  ASSERT_EQ(f.apply(save_of(finished), 0), "revision 1");
  EXPECT_EQ(f.replace({text_of(fresh), "job-1", "0000", false}, 1), "scan-checkpoint-job-stale");
  EXPECT_EQ(f.replace({text_of(fresh), std::nullopt, std::nullopt, false}, 1), "scan-checkpoint-job-stale");
  // This document and own_id below both carry the stored job's id. The one that already holds
  // observations is refused as invalid, the one without progress as stale.
  EXPECT_EQ(f.replace({text_of(f.sample.document), "job-1", finished_digest, false}, 1), "scan-checkpoint-invalid");
  value own_id = fresh;
  own_id.as_object()["jobId"] = "job-1";
  EXPECT_EQ(f.replace({text_of(own_id), "job-1", finished_digest, false}, 1), "scan-checkpoint-job-stale");
  EXPECT_EQ(f.replace({text_of(fresh), "job-1", finished_digest, false}, 1), "revision 2");
  EXPECT_EQ(f.row().job_id, "job-2");
  // The new job is unfinished: replacing it needs the unfinished form.
  auto third_sample = fresh_sample;
  third_sample.object()["jobId"] = "job-3";
  const std::string fresh_digest(fresh.at("reviewDigest").as_string());
  // The same call succeeds two lines below with only allow_unfinished changed, so the flag alone
  // decides whether unfinished work may be dropped.
  EXPECT_EQ(f.replace({text_of(third_sample.document), "job-2", fresh_digest, false}, 2),
            "scan-checkpoint-continue-required");
  EXPECT_EQ(f.replace({text_of(third_sample.document), "job-2", fresh_digest, true}, 2), "revision 3");
}

TEST(CheckpointStore, SealedManifestsOfOtherJobsGoWithASave) {
  StoreFixture f;
  // The manifest table must exist before the rows are inserted directly with SQL.
  ASSERT_TRUE(ensure_manifest_schema(f.connection).has_value());
  const std::string digest(f.sample.document.at("reviewDigest").as_string());
  // m-old and m-open belong to the same other job and differ, apart from the id, only in the fifth
  // value, 1 against 0. That value decides which of them the save removes.
  exec(f.connection, "INSERT INTO scan_manifest VALUES('m-own','job-1','" + digest +
                         "',0,1,0,'{}','{}',0,0,0,0);"
                         "INSERT INTO scan_manifest VALUES('m-old','job-0','" + digest +
                         "',0,1,0,'{}','{}',0,0,0,0);"
                         "INSERT INTO scan_manifest VALUES('m-open','job-0','" + digest +
                         "',0,0,0,'{}','{}',0,0,0,0);");
  const auto ids = [&] {
    return database::query_text_column(f.connection, "SELECT id FROM scan_manifest ORDER BY id").value();
  };
  ASSERT_EQ(f.apply(save_of(f.sample.document), 0), "revision 1");
  // Saving job-1 removes m-old but keeps its own manifest and the open one.
  EXPECT_EQ(ids(), (std::vector<std::string>{"m-open", "m-own"}));
  ASSERT_EQ(f.apply(DiscardCheckpoint{"job-1"}, 1), "revision 2");
  // After the discard no job is stored, so m-own loses its protection and goes too, while the open
  // manifest survives again.
  EXPECT_EQ(ids(), (std::vector<std::string>{"m-open"}));
}

}  // namespace
}  // namespace zorvex::scan
