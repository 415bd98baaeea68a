// The shape, size and revision checks a scan commit makes on its own arguments: the refusals in
// their order, and each budget at its bound and one byte past it.
#include "scan/scan_commit_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/object.hpp>

namespace zorvex::scan::scan_commit {
namespace {

using zorvex::json::json_value_to_text;

// Reduces the result to one string, so the tables can compare success and error codes alike and a
// mismatch prints the code received.
std::string outcome(const Batch& batch) {
  auto checked = check_batch_checkpoint(batch);
  return checked ? "ok" : checked.error().code;
}

// The parentheses matter: they select the constructor that repeats one value `count` times, where
// braces would build a two-element array. The elements are tiny, so a refusal comes from the count
// and not from the size budget.
boost::json::array filled(std::size_t count) {
  return boost::json::array(count, boost::json::object{{"id", "x"}});
}

// The bytes of a patch whose one channel has an empty name, written as a plain JSON object.
std::size_t empty_patch_bytes() {
  // Building the object by hand keeps this figure independent of measure_patch, so a mistake in
  // that walk cannot cancel itself out in the budget test.
  const boost::json::value patch =
      boost::json::object{{"schemaVersion", 1},
                          {"baseSourceCount", 0},
                          {"baseChannelCount", 0},
                          {"finalSourceCount", 0},
                          {"finalChannelCount", 0},
                          {"sources", boost::json::array{}},
                          {"channels", boost::json::array{boost::json::object{{"name", ""}}}}};
  // The result is 141 bytes: 130 for the patch with empty lists and 11 for {"name":""}.
  return json_value_to_text(patch).size();
}

TEST(BatchCheckpoint, ShapeAndRevisionRules) {
  // Each `edit` changes an otherwise acceptable batch, so the expected code can be traced to that
  // one change.
  struct Case {
    std::string name;
    std::function<void(Batch&)> edit;
    std::string expected;
  };
  // The "plain batch" case is the baseline: it shows that a default batch with only its two
  // revisions set passes, which the other rows rely on.
  const std::vector<Case> cases = {
      {"plain batch", [](Batch&) {}, "ok"},
      {"64 patch channels", [](Batch& b) { b.catalog_patch.channels = filled(64); }, "ok"},
      {"65 patch channels", [](Batch& b) { b.catalog_patch.channels = filled(65); },
       "scan-batch-invalid"},
      {"101 patch sources", [](Batch& b) { b.catalog_patch.sources = filled(101); },
       "scan-batch-invalid"},
      {"101 authorised sources", [](Batch& b) { b.authorized_sources = filled(101); },
       "scan-batch-invalid"},
      {"65 health entries", [](Batch& b) { b.incoming_health = filled(65); }, "scan-batch-invalid"},
      {"schema 2", [](Batch& b) { b.schema_version = 2; }, "scan-batch-invalid"},
      {"patch schema 0", [](Batch& b) { b.catalog_patch.schema_version = 0; },
       "scan-batch-invalid"},
      {"final sources below base",
       [](Batch& b) {
         // Both counts are well under 100, so only the rule against shrinking can refuse this
         // patch.
         b.catalog_patch.base_source_count = 5;
         b.catalog_patch.final_source_count = 4;
       },
       "scan-batch-invalid"},
      {"final channels beyond 100000",
       [](Batch& b) { b.catalog_patch.final_channel_count = 100001; }, "scan-batch-invalid"},
      {"base channels beyond 100000",
       [](Batch& b) {
         // Both counts are raised together. With the base alone at 100001 the final count would be
         // below it, and the case would no longer isolate the upper limit.
         b.catalog_patch.base_channel_count = 100001;
         b.catalog_patch.final_channel_count = 100001;
       },
       "scan-batch-invalid"},
      {"checkpoint without its revision",
       [](Batch& b) { b.scan_checkpoint = DiscardCheckpoint{"job"}; }, "scan-batch-invalid"},
      {"revision without a checkpoint", [](Batch& b) { b.expected_checkpoint_revision = "1"; },
       "scan-batch-invalid"},
      {"checkpoint with its revision",
       [](Batch& b) {
         b.scan_checkpoint = DiscardCheckpoint{"job"};
         b.expected_checkpoint_revision = "12";
       },
       "ok"},
      {"checkpoint revision with a sign",
       [](Batch& b) {
         // A checkpoint has to be present here, because a revision on its own would already be
         // refused as a bad shape.
         b.scan_checkpoint = DiscardCheckpoint{"job"};
         b.expected_checkpoint_revision = "+1";
       },
       "scan-checkpoint-revision-invalid"},
      {"catalog revision 00", [](Batch& b) { b.expected_catalog_revision = "00"; },
       "scan-checkpoint-revision-invalid"},
      {"health revision beyond int64",
       [](Batch& b) { b.expected_health_revision = "9223372036854775808"; },
       "scan-checkpoint-revision-invalid"},
      {"health revision at int64 max",
       [](Batch& b) { b.expected_health_revision = "9223372036854775807"; }, "ok"},
      {"shape refused before revisions",
       [](Batch& b) {
         // Two faults at once fix the order: if the revisions were parsed before the shape check,
         // the answer would be "scan-checkpoint-revision-invalid".
         b.schema_version = 3;
         b.expected_catalog_revision = "x";
       },
       "scan-batch-invalid"},
  };
  for (const auto& c : cases) {
    Batch batch;
    // The revisions are set before the edit runs, so that a case can replace them.
    batch.expected_catalog_revision = "0";
    batch.expected_health_revision = "7";
    c.edit(batch);
    EXPECT_EQ(outcome(batch), c.expected) << c.name;
  }
  Batch batch;
  // The two values differ, so swapping catalog and health in the result would show.
  batch.expected_catalog_revision = "41";
  batch.expected_health_revision = "0";
  const auto revisions = check_batch_checkpoint(batch);
  // This has to be an ASSERT, because the lines below read the value and there is none after a
  // failure.
  ASSERT_TRUE(revisions.has_value());
  EXPECT_EQ(revisions->catalog, 41);
  EXPECT_EQ(revisions->health, 0);
}

TEST(BatchCheckpoint, SizeBudget) {
  const auto batch_with = [](const std::function<void(Batch&)>& edit) {
    Batch batch;
    batch.expected_catalog_revision = "1";
    batch.expected_health_revision = "1";
    edit(batch);
    return outcome(batch);
  };
  // The patch as a whole: exactly at the budget, then one byte over.
  const std::size_t name_bytes = kSizeBudget - empty_patch_bytes();
  // The name gets 20971520 - 141 = 20971379 letters of one byte each, which brings the patch to
  // exactly the budget.
  EXPECT_EQ(batch_with([&](Batch& b) {
              b.catalog_patch.channels.push_back(
                  boost::json::object{{"name", std::string(name_bytes, 'n')}});
            }),
            "ok");
  EXPECT_EQ(batch_with([&](Batch& b) {
              b.catalog_patch.channels.push_back(
                  boost::json::object{{"name", std::string(name_bytes + 1, 'n')}});
            }),
            "scan-batch-too-large");
  // Escapes count at their escaped length: a newline is two bytes.
  EXPECT_EQ(batch_with([&](Batch& b) {
              // 20971379 / 2 + 1 is 10485690 newlines, which escape to 20971380 bytes, one more
              // than the room left. Counted unescaped, the name would take only about half the
              // budget and pass.
              b.catalog_patch.channels.push_back(
                  boost::json::object{{"name", std::string(name_bytes / 2 + 1, '\n')}});
            }),
            "scan-batch-too-large");
  EXPECT_EQ(batch_with([](Batch& b) {
              // The text alone fills the budget, and the 10 bytes of {"big":""} push the value
              // over it.
              b.next_preferences = boost::json::object{{"big", std::string(kSizeBudget, 'p')}};
            }),
            "scan-batch-too-large");
  EXPECT_EQ(batch_with([](Batch& b) {
              // Here the brackets and quotes add the 4 bytes that exceed the budget.
              b.incoming_health.push_back(boost::json::string(kSizeBudget, 'h'));
            }),
            "scan-batch-too-large");
  EXPECT_EQ(batch_with([](Batch& b) {
              b.authorized_sources.push_back(boost::json::string(kSizeBudget, 's'));
            }),
            "scan-batch-too-large");

  // Sets the revision along with the checkpoint, since the shape check would otherwise refuse the
  // batch before any size is looked at.
  const auto with_checkpoint = [&](Mutation mutation) {
    return batch_with([&](Batch& b) {
      b.scan_checkpoint = std::move(mutation);
      b.expected_checkpoint_revision = "3";
    });
  };
  // Passes because a save is judged by its raw text length; its full JSON form would be 31 bytes
  // over the budget.
  EXPECT_EQ(with_checkpoint(SaveCheckpoint{std::string(kSizeBudget, 'c')}), "ok");
  EXPECT_EQ(with_checkpoint(SaveCheckpoint{std::string(kSizeBudget + 1, 'c')}),
            "scan-checkpoint-too-large");
  // The batch check lets this discard through, while check_mutation_size applied directly would
  // refuse it.
  EXPECT_EQ(with_checkpoint(DiscardCheckpoint{std::string(kSizeBudget + 1, 'j')}), "ok");
  // An advance is measured in its encoded form: the key fills the budget and the other members,
  // quotes and brackets add 95 bytes.
  EXPECT_EQ(with_checkpoint(AdvanceCheckpoint{
                "job", "digest", boost::json::array{}, {std::string(kSizeBudget, 'k')}}),
            "scan-batch-too-large");
  EXPECT_EQ(with_checkpoint(AdvanceCheckpoint{"job", "digest", boost::json::array{}, {"key"}}),
            "ok");
}

// The counting walks measure exactly what the record writer writes, so a budget of N bytes admits
// a value whose written text is N bytes long.
TEST(ScanCommitSizes, CountingMatchesTheWrittenRecords) {
  // The values counted here are far below the budget, so the walk never stops early and size() is
  // the full length.
  const auto counted = [](const auto& measure) {
    json::SizeCounter counter(kSizeBudget);
    measure(counter);
    return counter.size();
  };
  Patch patch;
  patch.base_channel_count = 7;
  // This is above the signed 32-bit maximum, so it checks that the count is treated as unsigned.
  // It also exceeds the patch limits, which the counting walks do not apply.
  patch.final_channel_count = 4000000000;
  patch.sources = boost::json::array{boost::json::object{{"id", "s\"1"}, {"allowHttp", false}}};
  // Mixes null, a fraction, a negative number, a two-byte character and a control character,
  // because each has its own rule for its written length.
  patch.channels = boost::json::array{nullptr, 1.5, -3, "\u00e9\u0001"};
  // Covers every branch of measure_mutation; the last entry adds an advance with empty texts and
  // lists, which comes to 84 bytes.
  const std::vector<Mutation> mutations = {
      SaveCheckpoint{"{\"a\":1}"}, DiscardCheckpoint{"job\n"},
      AdvanceCheckpoint{
          "job", "d", boost::json::array{boost::json::object{{"b", 2}, {"a", 1}}}, {"k1", "k\t2"}},
      AdvanceCheckpoint{"", "", {}, {}}};
  EXPECT_EQ(counted([&](auto& c) { measure_patch(c, patch); }), record::write_text(patch).size());
  for (const Mutation& mutation : mutations) {
    EXPECT_EQ(counted([&](auto& c) { measure_mutation(c, mutation); }),
              record::write_text(mutation).size())
        << record::write_text(mutation);
  }
  Window window;
  // Two chunks exercise the comma between them, and the default second chunk exercises the empty
  // lists.
  window.chunks = {Chunk{patch, boost::json::array{"h"}}, Chunk{}};
  window.next_preferences = nullptr;
  // The checkpoint and its revision are still unset for the first comparison, so both are counted
  // as null; the second comparison below takes the branches with values.
  window.expected_catalog_revision = "12";
  EXPECT_EQ(counted([&](auto& c) { measure_window(c, window); }),
            record::write_text(window).size());
  window.scan_checkpoint = mutations[2];
  window.expected_checkpoint_revision = "3";
  EXPECT_EQ(counted([&](auto& c) { measure_window(c, window); }),
            record::write_text(window).size());
}

TEST(ScanCommitSizes, SmallValuesAndEscapes) {
  struct Case {
    std::string_view name;
    boost::json::array list;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, 2},
      {"empty object", {boost::json::object{}}, 2 + 2},
      {"a quotation mark", {"\""}, 2 + 4},
      {"U+0001", {"\x01"}, 2 + 8},
      {"e with acute accent", {"\u00e9"}, 2 + 4},
  };
  for (const auto& c : cases) {
    json::SizeCounter counter(kSizeBudget);
    measure_list(counter, c.list);
    EXPECT_EQ(counter.size(), c.bytes) << c.name;
  }
}

TEST(ScanCommitSizes, EachPartAtItsBoundAndOnePast) {
  // {"p":"..."} takes 8 bytes besides the text.
  const auto preferences = [](std::size_t bytes) {
    // `bytes` must be at least 8, as the unsigned subtraction would otherwise wrap to a huge
    // length. The two helpers below have the same kind of lower bound, 4 and 29.
    return boost::json::value(boost::json::object{{"p", std::string(bytes - 8, 'p')}});
  };
  EXPECT_TRUE(check_batch_size(preferences(kSizeBudget)).has_value());
  EXPECT_EQ(check_batch_size(preferences(kSizeBudget + 1)).error().code, "scan-batch-too-large");
  // ["..."] takes 4 bytes besides the text.
  const auto list = [](std::size_t bytes) {
    return boost::json::array{boost::json::string(bytes - 4, 'l')};
  };
  EXPECT_TRUE(check_list_size(list(kSizeBudget)).has_value());
  EXPECT_EQ(check_list_size(list(kSizeBudget + 1)).error().code, "scan-batch-too-large");
  // {"kind":"discard","jobId":"..."} takes 29 bytes besides the job id.
  const auto discard = [](std::size_t bytes) {
    return Mutation{DiscardCheckpoint{std::string(bytes - 29, 'j')}};
  };
  EXPECT_TRUE(check_mutation_size(discard(kSizeBudget)).has_value());
  // The extra byte is one more letter in the job id, so the discard encodes to 20971521 bytes.
  EXPECT_EQ(check_mutation_size(discard(kSizeBudget + 1)).error().code, "scan-batch-too-large");

  // Each part of a batch has its own budget: two parts just under it pass together.
  Batch batch;
  batch.expected_catalog_revision = "1";
  batch.expected_health_revision = "1";
  // Together the three parts come to 62914558 bytes, about three times kSizeBudget, so a total
  // shared between them would refuse this batch.
  batch.authorized_sources = list(kSizeBudget - 1);
  batch.incoming_health = list(kSizeBudget - 1);
  batch.next_preferences = preferences(kSizeBudget);
  EXPECT_TRUE(check_batch_checkpoint(batch).has_value());
  // Only this part changes, by one byte, so the refusal must come from its own budget.
  batch.next_preferences = preferences(kSizeBudget + 1);
  EXPECT_EQ(check_batch_checkpoint(batch).error().code, "scan-batch-too-large");
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
