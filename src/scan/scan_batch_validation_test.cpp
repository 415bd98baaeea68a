// The check of scan patches against the stored catalog: each refusal, which one wins when two
// faults meet, the merged document, and the interruption check.
#include "scan/scan_batch_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>

#include "common/json/writer.h"
#include "scan/scan_commit_checks.h"

namespace zorvex::scan::scan_commit {
namespace {

using boost::json::parse;

// Two stored sources; channel c1 belongs to a, c2 to b. Only a is authorised.
constexpr std::string_view kBase = R"({"schemaVersion":1,
  "sources":[{"id":"a","name":"A","kind":"m3u","location":"http://a.test/x.m3u"},
             {"id":"b","name":"B","kind":"m3u","location":"http://b.test/x.m3u","allowHttp":true}],
  "channels":[{"id":"c1","sourceId":"a","name":"One"},{"id":"c2","sourceId":"b","name":"Two"}]})";
// Carries the same members as source a in kBase, so a patch or a next list that uses it keeps the
// stored identity. It has no allowHttp, which the identity check reads as false.
constexpr std::string_view kSourceA =
    R"({"id":"a","name":"A","kind":"m3u","location":"http://a.test/x.m3u"})";
constexpr std::string_view kSourceB =
    R"({"id":"b","name":"B","kind":"m3u","location":"http://b.test/x.m3u","allowHttp":true})";
// Has no counterpart in kBase, so a patch that puts it appends it at position 2, after a and b.
constexpr std::string_view kSourceN =
    R"({"id":"n","name":"N","kind":"m3u","location":"http://n.test/"})";

// The text must hold an array at its top level. The result is returned by value because the parsed
// document is a temporary that ends with this statement.
boost::json::array list(std::string_view text) { return parse(text).as_array(); }

// Replaces every occurrence of each mark by plain text substitution, before any JSON is parsed. A
// mark whose value is left at its default is replaced by nothing, so a caller must pass a value
// for each mark its text uses.
std::string with(std::string_view text, std::string_view a, std::string_view b = {},
                 std::string_view n = {}) {
  std::string out(text);
  const std::array<std::pair<std::string_view, std::string_view>, 3> marks{
      {{"$A", a}, {"$B", b}, {"$N", n}}};
  for (const auto& [mark, value] : marks) {
    // The search starts again from the beginning after each replacement, so a value must not
    // contain its own mark or the loop would not end.
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark)) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

// One validation: the patches, authorizedSources and nextPreferences.sources as JSON texts, in
// which $A, $B and $N stand for the records above.
struct Validation {
  // Counts two sources and two channels before and after and puts no records, which fits kBase. A
  // default Validation therefore passes, and a case needs to change only what it is about.
  std::vector<Patch> patches = {Patch{1, 2, 2, 2, 2, {}, {}}};
  std::string authorized = "[$A]";
  // Lists b although only a is authorised: the next sources have to match the whole resulting
  // source list in order, not just the authorised part.
  std::string next = "[$A,$B]";
  std::string base = std::string(kBase);
  // Left empty by default, which the validation treats as a check that never stops it.
  database::InterruptCheck step_check;

  // Expands and parses the texts anew on each call, so an edit made to the fields between two
  // calls takes effect. The pointers refer into `patches`, which stays unchanged for the length of
  // the call.
  Result<boost::json::value> operator()() const {
    std::vector<const Patch*> pointers;
    for (const auto& patch : patches) pointers.push_back(&patch);
    const auto expand = [](const std::string& text) {
      return with(text, kSourceA, kSourceB, kSourceN);
    };
    // The extra member shows that only `sources` is read from the preferences; nothing checks the
    // names of its other members.
    const boost::json::value preferences =
        boost::json::object{{"sources", parse(expand(next))}, {"other", 1}};
    // The parsed authorised list and base are temporaries that end with this statement. The
    // returned document may outlive them because the validation copies the sources and channels
    // into an arena that the document keeps alive.
    return validate_scan_batch(pointers, list(expand(authorized)), preferences, parse(base),
                               step_check);
  }
};

// Folds success and failure into one text, so a table can state either outcome in a single column.
std::string code_of(const Validation& validation) {
  const auto result = validation();
  return result ? "ok" : result.error().code;
}

// Takes the base counts first and then the final counts, sources before channels in each pair.
// Marks are expanded in `sources` only; `channels` has to be complete JSON.
Patch patch(std::uint32_t base_sources, std::uint32_t base_channels, std::uint32_t final_sources,
            std::uint32_t final_channels, std::string_view sources, std::string_view channels) {
  return Patch{1,
               base_sources,
               base_channels,
               final_sources,
               final_channels,
               list(with(sources, kSourceA, kSourceB, kSourceN)),
               list(channels)};
}

TEST(ScanBatchValidation, RefusalsAndTheirOrder) {
  // `edit` receives a fresh Validation that would pass as it stands, so the expected code comes
  // from the edit alone.
  struct Case {
    std::string_view name;
    std::function<void(Validation&)> edit;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"empty patch, next sources as stored", [](Validation&) {}, "ok"},
      {"a new channel of an authorised source",
       [](Validation& r) {
         // c3 is not stored, so it is appended and the channel count goes from 2 to 3. The final
         // count in the patch has to say so.
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"a"}])")};
       },
       "ok"},
      {"a stored channel of an authorised source replaced",
       [](Validation& r) {
         // c1 is already at position 0 and belongs to a, so the record is replaced there and the
         // count stays 2.
         r.patches = {patch(2, 2, 2, 2, "[]", R"([{"id":"c1","sourceId":"a","name":"New"}])")};
       },
       "ok"},
      {"a new authorised source added last, with a channel",
       [](Validation& r) {
         // n has to appear in all three places: authorised, last in next, and put by the patch.
         // The channel c3 may name n in the same patch because a patch's sources are applied
         // before its channels.
         r.authorized = "[$A,$N]";
         r.next = "[$A,$B,$N]";
         r.patches = {patch(2, 2, 3, 3, "[$N]", R"([{"id":"c3","sourceId":"n"}])")};
       },
       "ok"},
      {"allowHttp false against an absent one",
       [](Validation& r) {
         r.patches = {patch(
             2, 2, 2, 2,
             R"([{"id":"a","name":"A","kind":"m3u","location":"http://a.test/x.m3u","allowHttp":false}])",
             "[]")};
       },
       "ok"},

      // Which code wins.
      {"stale base beats an invalid authorised source",
       [](Validation& r) {
         // The count of 1 against two stored sources is compared before the authorised list is
         // indexed, so the numeric id is never reached.
         r.patches[0].base_source_count = 1;
         r.authorized = R"([{"id":1}])";
       },
       "scan-batch-base-stale"},
      {"stale channel count", [](Validation& r) { r.patches[0].base_channel_count = 3; },
       "scan-batch-base-stale"},
      {"no catalog stored: the first patch must count from zero",
       [](Validation& r) { r.base = R"({"schemaVersion":1,"sources":[],"channels":[]})"; },
       "scan-batch-base-stale"},
      {"invalid authorised source beats an unmatched next list",
       [](Validation& r) {
         // The authorised list is indexed in full before the next list is compared with it, so the
         // foreign member `logo` is found before the absence of a from next.
         r.authorized = R"([$A,{"id":"x","logo":"l"}])";
         r.next = "[$B]";
       },
       "scan-batch-invalid"},
      {"authorised source missing from next beats a repeated base channel",
       [](Validation& r) {
         // The base still holds two sources and two channels, so the counts pass. The authorised
         // sources are then looked up in next, where a is missing, before the base channels are
         // indexed and the second c could be seen.
         r.next = "[$B]";
         r.base = with(
             R"({"sources":[$A,$B],"channels":[{"id":"c","sourceId":"a"},{"id":"c","sourceId":"a"}]})",
             kSourceA, kSourceB);
       },
       "scan-batch-source-refused"},
      {"refused source beats a channel without sourceId",
       [](Validation& r) { r.patches = {patch(2, 2, 2, 3, "[$B]", R"([{"id":"c3"}])")}; },
       "scan-batch-source-refused"},
      {"invalid patch source beats final counts",
       [](Validation& r) { r.patches = {patch(2, 2, 9, 9, R"([{"id":"a","logo":"x"}])", "[]")}; },
       "scan-batch-invalid"},

      // Shape of the inputs.
      {"no patch", [](Validation& r) { r.patches.clear(); }, "scan-batch-invalid"},
      {"base without channels", [](Validation& r) { r.base = R"({"sources":[]})"; },
       "scan-batch-invalid"},
      {"authorised source not an object", [](Validation& r) { r.authorized = R"(["a"])"; },
       "scan-batch-invalid"},
      {"authorised source without id", [](Validation& r) { r.authorized = R"([{"name":"A"}])"; },
       "scan-batch-invalid"},
      {"authorised id twice", [](Validation& r) { r.authorized = "[$A,$A]"; },
       "scan-batch-invalid"},
      {"next id twice", [](Validation& r) { r.next = "[$A,$B,$B]"; }, "scan-batch-invalid"},
      {"next sources not a list", [](Validation& r) { r.next = "{}"; }, "scan-batch-invalid"},
      {"base source id twice",
       [](Validation& r) {
         r.base = with(R"({"sources":[$A,$A],"channels":[]})", kSourceA);
         r.next = "[$A,$A]";
         r.patches[0] = patch(2, 0, 2, 0, "[]", "[]");
       },
       "scan-batch-invalid"},
      {"base channel without id",
       [](Validation& r) {
         // Two channels are kept so that the default patch's counts still match; with another
         // number the stale-base refusal would come first.
         r.base = with(R"({"sources":[$A,$B],"channels":[{"sourceId":"a"},{"id":"c2"}]})", kSourceA,
                       kSourceB);
       },
       "scan-batch-invalid"},
      {"patch source with a logo",
       [](Validation& r) { r.patches = {patch(2, 2, 2, 2, R"([{"id":"a","logo":"x"}])", "[]")}; },
       "scan-batch-invalid"},
      {"patch channel with a logo",
       [](Validation& r) {
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"a","logo":"x"}])")};
       },
       "scan-batch-invalid"},
      {"patch channel with a numeric sourceId",
       [](Validation& r) {
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":1}])")};
       },
       "scan-batch-invalid"},
      {"final counts not matched",
       [](Validation& r) {
         // One channel is added to two, giving 3, while the patch claims 4. The comparison comes
         // after the patch's records have been applied.
         r.patches = {patch(2, 2, 2, 4, "[]", R"([{"id":"c3","sourceId":"a"}])")};
       },
       "scan-batch-invalid"},

      // Authorisation and identity.
      {"one source twice in a patch",
       [](Validation& r) { r.patches = {patch(2, 2, 2, 2, "[$A,$A]", "[]")}; },
       "scan-batch-source-refused"},
      {"one channel twice in a patch",
       [](Validation& r) {
         // The final count of 3 would fit, since the second c3 would only replace the first. The
         // refusal comes from the set of ids seen within this patch.
         r.patches = {
             patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"a"},{"id":"c3","sourceId":"a"}])")};
       },
       "scan-batch-source-refused"},
      {"allowHttp given as text",
       [](Validation& r) {
         // The member name is allowed, so the record passes the shape check. The text value is
         // noticed only when identities are compared, which is why the code is a refusal and not
         // `scan-batch-invalid`.
         r.patches = {patch(
             2, 2, 2, 2,
             R"([{"id":"a","name":"A","kind":"m3u","location":"http://a.test/x.m3u","allowHttp":"true"}])",
             "[]")};
       },
       "scan-batch-source-refused"},
      {"patch source differing only in name",
       [](Validation& r) {
         r.patches = {patch(
             2, 2, 2, 2,
             R"([{"id":"a","name":"A2","kind":"m3u","location":"http://a.test/x.m3u"}])", "[]")};
       },
       "scan-batch-source-refused"},
      {"unauthorised source in a patch",
       [](Validation& r) { r.patches = {patch(2, 2, 2, 2, "[$B]", "[]")}; },
       "scan-batch-source-refused"},
      {"channel of an unchanged but unauthorised base source",
       [](Validation& r) {
         // b is found in the catalog, so the lookup of the owner succeeds; what fails is its
         // absence from the authorised list.
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"b"}])")};
       },
       "scan-batch-source-refused"},
      {"channel of an authorised source that is nowhere",
       [](Validation& r) {
         // n passes the comparison of authorised and next sources, but no patch puts it and the
         // base lacks it. The channel is refused when its owner is looked up, before the final
         // comparison of source lists.
         r.authorized = "[$A,$N]";
         r.next = "[$A,$B,$N]";
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"n"}])")};
       },
       "scan-batch-source-refused"},
      {"channel moving to another source",
       [](Validation& r) {
         // Both sources are authorised so that authorisation cannot be the reason: c2 is stored
         // under b, and naming a as its owner is refused by itself.
         r.authorized = "[$A,$B]";
         r.patches = {patch(2, 2, 2, 2, "[]", R"([{"id":"c2","sourceId":"a"}])")};
       },
       "scan-batch-source-refused"},
      {"authorised source missing from next, no patch touching it",
       [](Validation& r) { r.authorized = "[$A,$N]"; }, "scan-batch-source-refused"},
      {"authorised source with another identity in next",
       [](Validation& r) {
         // The authorised record of a has no allowHttp, which counts as false, and next says true.
         r.next =
             R"([{"id":"a","name":"A","kind":"m3u","location":"http://a.test/x.m3u","allowHttp":true},$B])";
       },
       "scan-batch-source-refused"},
      {"next sources in another order", [](Validation& r) { r.next = "[$B,$A]"; },
       "scan-batch-source-refused"},
      {"next sources with one extra", [](Validation& r) { r.next = "[$A,$B,$N]"; },
       "scan-batch-source-refused"},
      {"stored channel whose sourceId is not text",
       [](Validation& r) {
         // Indexing the base reads only the ids, so neither the numeric sourceId of c1 nor the
         // missing one of c2 matters there. c1 is refused once a patch replaces it, because its
         // stored owner cannot be compared; c2 is not touched.
         r.base = with(R"({"sources":[$A,$B],"channels":[{"id":"c1","sourceId":7},{"id":"c2"}]})",
                       kSourceA, kSourceB);
         r.patches = {patch(2, 2, 2, 2, "[]", R"([{"id":"c1","sourceId":"a"}])")};
       },
       "scan-batch-source-refused"},

      // Windows: each patch against the result of the ones before it.
      {"second patch counting from the stored catalog",
       [](Validation& r) {
         // After the first patch the working list holds 3 channels, so a second patch that counts
         // 2 is stale even though 2 is the stored number.
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"a"}])"),
                      patch(2, 2, 2, 2, "[]", "[]")};
       },
       "scan-batch-base-stale"},
      {"second patch counting from the first's result",
       [](Validation& r) {
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"a"}])"),
                      patch(2, 3, 2, 4, "[]", R"([{"id":"c4","sourceId":"a"}])")};
       },
       "ok"},
      {"one channel in two patches",
       [](Validation& r) {
         // The set of seen ids is made anew for each patch, so c3 may return in the second one. It
         // is found among the added channels and replaced at position 2, leaving the count at 3.
         r.patches = {patch(2, 2, 2, 3, "[]", R"([{"id":"c3","sourceId":"a"}])"),
                      patch(2, 3, 2, 3, "[]", R"([{"id":"c3","sourceId":"a","name":"Later"}])")};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    Validation run;
    c.edit(run);
    EXPECT_EQ(code_of(run), c.expected) << c.name;
  }
}

TEST(ScanBatchValidation, MergedDocument) {
  struct Case {
    std::string_view name;
    std::function<void(Validation&)> edit;
    std::string_view merged;
  };
  const std::vector<Case> cases = {
      // The sources come from the next preferences as they spell them.
      {"unchanged catalog",
       [](Validation& r) {
         r.next =
             R"([{"id":"a","name":"A","kind":"m3u","location":"http://a.test/x.m3u","allowHttp":false},$B])";
       },
       R"({"channels":[{"id":"c1","name":"One","sourceId":"a"},{"id":"c2","name":"Two","sourceId":"b"}],)"
       R"("schemaVersion":1,"sources":[{"allowHttp":false,"id":"a","kind":"m3u","location":"http://a.test/x.m3u","name":"A"},)"
       R"({"allowHttp":true,"id":"b","kind":"m3u","location":"http://b.test/x.m3u","name":"B"}]})"},
      // Replacements in place, additions at the end in patch order; a later patch replaces the
      // record an earlier one added.
      {"a window of two patches",
       [](Validation& r) {
         // The base holds c1 at 0 and c2 at 1. The first patch appends c4 at 2 and c3 at 3; the
         // second replaces the records at 2 and 0. Replacement takes the whole record and merges
         // no members, so c1 loses its stored name.
         r.authorized = "[$A,$N]";
         r.next = "[$A,$B,$N]";
         r.patches = {
             patch(2, 2, 3, 4, "[$N]",
                   R"([{"id":"c4","sourceId":"n"},{"id":"c3","sourceId":"a"}])"),
             patch(3, 4, 3, 4, "[]",
                   R"([{"id":"c4","sourceId":"n","name":"Four"},{"id":"c1","sourceId":"a"}])")};
       },
       R"({"channels":[{"id":"c1","sourceId":"a"},{"id":"c2","name":"Two","sourceId":"b"},)"
       R"({"id":"c4","name":"Four","sourceId":"n"},{"id":"c3","sourceId":"a"}],"schemaVersion":1,)"
       R"("sources":[{"id":"a","kind":"m3u","location":"http://a.test/x.m3u","name":"A"},)"
       R"({"allowHttp":true,"id":"b","kind":"m3u","location":"http://b.test/x.m3u","name":"B"},)"
       R"({"id":"n","kind":"m3u","location":"http://n.test/","name":"N"}]})"},
  };
  for (const auto& c : cases) {
    Validation run;
    c.edit(run);
    const auto merged = run();
    // The message is evaluated only when the assertion fails, so `error()` is not called on a
    // result that holds a value. A failure also leaves the test before `*merged` is read.
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().code;
    // The expected texts list the members by name, while the validation inserts schemaVersion
    // first; the comparison relies on the writer's order and not on that of insertion.
    EXPECT_EQ(json::json_value_to_text(*merged), c.merged) << c.name;
    EXPECT_EQ(merged->as_object().size(), 3u) << c.name;
  }
}

TEST(ScanBatchValidation, MergedSizeAtItsBoundAndOnePast) {
  Validation run;
  const auto merged_with_name = [&](std::size_t bytes) {
    // Each n takes exactly one byte in the encoded text, with no escaping, so the name's length
    // sets the size of the document byte by byte.
    boost::json::object channel{{"id", "c3"}, {"sourceId", "a"}, {"name", std::string(bytes, 'n')}};
    run.patches = {Patch{1, 2, 2, 2, 3, {}, boost::json::array{channel}}};
    return run();
  };
  // The empty name is still written as a member, so this measurement already includes its key and
  // quotes and leaves only the characters to add.
  const auto empty_name = merged_with_name(0);
  ASSERT_TRUE(empty_name.has_value());
  // With the rest of the document encoded in S bytes, a name of kSizeBudget - S bytes lands
  // exactly on the budget, which must still pass; one byte more must not.
  const std::size_t room = kSizeBudget - json::json_value_to_text(*empty_name).size();
  EXPECT_TRUE(merged_with_name(room).has_value());
  const auto over = merged_with_name(room + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "scan-batch-too-large");
}

TEST(ScanBatchValidation, StepCheckBeforeEveryRecord) {
  // One authorised source, two next sources, two base sources, two base channels, one patch, one
  // patch source and one patch channel: ten records.
  const auto prepared = [] {
    Validation run;
    // a is replaced in place and c3 is added, hence final counts of 2 and 3. The patch has one
    // record of each kind so that both apply loops call the check.
    run.patches = {patch(2, 2, 2, 3, "[$A]", R"([{"id":"c3","sourceId":"a"}])")};
    return run;
  };
  int calls = 0;
  Validation counted = prepared();
  counted.step_check = [&]() -> Result<void> {
    ++calls;
    return {};
  };
  // The count below means something only for a run that reached its end, since a refusal would cut
  // the calls short.
  ASSERT_TRUE(counted().has_value());
  // Includes the two base channels because validate_scan_batch passes no ready index of them;
  // merge_scan_patches given such an index would make 8 calls here.
  EXPECT_EQ(calls, 10);
  // Whichever call answers first ends the validation with its code.
  for (int stop = 1; stop <= 10; ++stop) {
    int seen = 0;
    Validation run = prepared();
    run.step_check = [&]() -> Result<void> {
      // The calls come in a fixed order: 1 authorised, 2 and 3 next, 4 and 5 base sources, 6 and 7
      // base channels, 8 the patch, 9 its source, 10 its channel. Stopping at 6, for example, ends
      // the run while the base channels are indexed.
      if (++seen == stop) return fail("canceled");
      return {};
    };
    EXPECT_EQ(code_of(run), "canceled") << stop;
    // Shows that nothing calls the check again after it has answered with an error, so each loop
    // passes the error up at once.
    EXPECT_EQ(seen, stop);
  }
}

TEST(ScanBatchValidation, Helpers) {
  EXPECT_TRUE(check_record_members(parse("{}"), kSourceMembers).has_value());
  EXPECT_EQ(check_record_members(parse("[]"), kSourceMembers).error().code, "scan-batch-invalid");
  // sourceId belongs to channel records only, so the same object fails against the source names
  // and passes against the channel names.
  EXPECT_EQ(check_record_members(parse(R"({"sourceId":"a"})"), kSourceMembers).error().code,
            "scan-batch-invalid");
  EXPECT_TRUE(check_record_members(parse(R"({"sourceId":"a"})"), kChannelMembers).has_value());

  const auto channels = list(R"([{"id":"x"},{"id":"y","sourceId":"a"}])");
  EXPECT_EQ(*collect_patch_channel_ids(channels, "scan-batch-invalid"),
            (std::vector<std::string>{"x", "y"}));
  // The caller's code has to come back unchanged for both faults, an id that is not text and an
  // entry that is not an object.
  for (std::string_view failure : {"scan-batch-invalid", "scan-window-invalid"}) {
    EXPECT_EQ(collect_patch_channel_ids(list(R"([{"id":"x"},{"id":2}])"), failure).error().code,
              failure);
    EXPECT_EQ(collect_patch_channel_ids(list(R"(["x"])"), failure).error().code, failure);
  }

  struct Identity {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // A null allowHttp makes a record differ even from an identical one, because the grants are
  // compared before the other members. For the others presence counts: a null name is not the same
  // as no name.
  const std::vector<Identity> identities = {
      {R"({"id":"a"})", R"({"id":"a","allowHttp":false})", true},
      {R"({"id":"a","allowHttp":null})", R"({"id":"a"})", false},
      {R"({"id":"a","allowHttp":null})", R"({"id":"a","allowHttp":null})", false},
      {R"({"id":"a","allowHttp":true})", R"({"id":"a"})", false},
      {R"({"id":"a","name":null})", R"({"id":"a"})", false},
      {R"({"id":"a","kind":1})", R"({"id":"a","kind":1.0})", false},
      {R"({"id":"a","kind":{"x":[1,2],"y":1}})", R"({"id":"a","kind":{"y":1,"x":[1,2]}})", true},
      {R"({"id":"a","mediaMime":"a"})", R"({"id":"a","mediaMime":"b"})", false},
      {R"({"id":"a","contentKind":"tv"})", R"({"id":"a","contentKind":"tv"})", true},
      {R"({"id":"a","other":1})", R"({"id":"a","other":2})", true},  // not an identity member
  };
  // Each pair is compared both ways round, since the answer must not depend on which record is the
  // stored one.
  for (const auto& c : identities) {
    EXPECT_EQ(same_source_identity(parse(c.a).as_object(), parse(c.b).as_object()), c.same)
        << c.a << " " << c.b;
    EXPECT_EQ(same_source_identity(parse(c.b).as_object(), parse(c.a).as_object()), c.same)
        << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
