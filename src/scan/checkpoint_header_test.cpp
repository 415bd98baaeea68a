// The header check, the observation rule and the resumable-location rule, each as a table of
// the refusals and their codes, boundaries both ways.
#include "scan/checkpoint_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;

// A row edits a fresh sample and names the code expected from the check. The two flags come last
// with defaults, so a row spells them out only when it departs from them; a row that clears
// `resumable` must also write `with_preferences` before it.
struct HeaderCase {
  std::string name;
  std::function<void(Sample&)> change;
  std::string code;
  bool with_preferences = true;
  bool resumable = true;
};

// Returns a reference into the live document, so edits through it change the sample. It is no
// longer valid once a row replaces or clears `sourceDefinitions`.
object& source_of(Sample& s) {
  return s.object()["sourceDefinitions"].as_array()[0].as_object()["source"].as_object();
}

// Changes the checkpoint's source and its definition fingerprint together, and the catalog's.
void change_source(Sample& s, const std::function<void(object&)>& change) {
  // The same edit runs twice, on the checkpoint's copy and then on the catalog's first source, so
  // it must give the same result both times. If only one side changed, the two would disagree and
  // the row could be refused for that instead of for the rule it names.
  change(source_of(s));
  change(s.catalog.as_object()["sources"].as_array()[0].as_object());
  // Computed after the edit. A fingerprint of the old source would be a mismatch, which the row
  // with another source's fingerprint expects to be refused as invalid.
  s.object()["sourceDefinitions"].as_array()[0].as_object()["definitionFingerprint"] =
      source_fingerprint(source_of(s));
}

TEST(CheckpointHeader, RefusalsInOrderAndTheirCodes) {
  // Paired rows pin each limit from both sides. Seven days are 7 * 86,400,000 = 604,800,000 ms: an
  // age one millisecond short of that passes and the exact age is refused. Without preferences a
  // checkpoint a year old passes, yet one created a millisecond ahead of now is still refused.
  const std::vector<HeaderCase> cases = {
      {"valid", [](Sample&) {}, "ok"},
      {"job id of 128 bytes", [](Sample& s) { s.object()["jobId"] = std::string(128, 'j'); }, "ok"},
      {"job id of 129 bytes", [](Sample& s) { s.object()["jobId"] = std::string(129, 'j'); },
       "scan-checkpoint-invalid"},
      {"platform blank", [](Sample& s) { s.object()["platform"] = "   "; }, "scan-checkpoint-invalid"},
      {"created now", [](Sample& s) { s.object()["createdAtMs"] = kNowMs; }, "ok"},
      {"created one ms ahead, no context", [](Sample& s) { s.object()["createdAtMs"] = kNowMs + 1; },
       "scan-checkpoint-expired", false},
      {"age 604,799,999 ms",
       [](Sample& s) { s.object()["createdAtMs"] = kNowMs - 604799999; }, "ok"},
      {"age 604,800,000 ms",
       [](Sample& s) { s.object()["createdAtMs"] = kNowMs - 604800000; }, "scan-checkpoint-expired"},
      {"a year old without context",
       [](Sample& s) { s.object()["createdAtMs"] = kNowMs - 31536000000; }, "ok", false},
      {"createdAtMs as float", [](Sample& s) { s.object()["createdAtMs"] = 1.0; },
       "scan-checkpoint-invalid"},
      {"budget 30000", [](Sample& s) { s.object()["budgetMs"] = 30000; }, "scan-checkpoint-invalid"},
      {"budget 20000.0", [](Sample& s) { s.object()["budgetMs"] = 20000.0; }, "scan-checkpoint-invalid"},
      {"revision 007", [](Sample& s) { s.object()["catalogRevision"] = "007"; },
       "scan-checkpoint-revision-invalid"},
      {"revision of 20 digits",
       [](Sample& s) { s.object()["catalogRevision"] = "12345678901234567890"; },
       "scan-checkpoint-invalid"},
      {"revision behind", [](Sample& s) { s.object()["catalogRevision"] = "16"; },
       "catalog-revision-stale"},
      {"revision behind, stale wins over a later malformed member",
       [](Sample& s) {
         // Two faults at once pin the order of the checks. The empty definitions alone give
         // "scan-checkpoint-invalid", so the stale code shows that the revision is compared first.
         s.object()["catalogRevision"] = "16";
         s.object()["sourceDefinitions"] = array{};
       },
       "catalog-revision-stale"},
      {"revision behind without context", [](Sample& s) { s.object()["catalogRevision"] = "16"; },
       "ok", false},
      {"region null in the checkpoint only",
       [](Sample& s) { s.object()["preferredRegion"] = nullptr; }, "scan-checkpoint-policy-stale"},
      {"policy fingerprint in upper case",
       [](Sample& s) { s.object()["policyFingerprint"] = std::string(64, 'A'); },
       "scan-checkpoint-invalid"},
      {"no source definitions", [](Sample& s) { s.object()["sourceDefinitions"] = array{}; },
       "scan-checkpoint-invalid"},
      {"101 source definitions",
       [](Sample& s) {
         auto& definitions = s.object()["sourceDefinitions"].as_array();
         while (definitions.size() < 101) definitions.push_back(definitions[0]);
       },
       "scan-checkpoint-invalid"},
      {"two definitions with one id",
       [](Sample& s) {
         auto& definitions = s.object()["sourceDefinitions"].as_array();
         definitions.push_back(definitions[0]);
         // The review entry is doubled along with the definition so that the two counts still
         // agree. Unequal counts are refused with the same code, which would hide whether the
         // repeated id was noticed.
         s.review()["sources"].as_array().push_back(s.review()["sources"].as_array()[0]);
       },
       "scan-checkpoint-invalid"},
      {"file source when resumable",
       [](Sample& s) { change_source(s, [](object& o) { o["kind"] = "file"; }); },
       "scan-checkpoint-source-not-resumable"},
      {"file source, not resumable, not in the catalog",
       [](Sample& s) {
         change_source(s, [](object& o) { o["kind"] = "file"; });
         // Renaming the id takes the source out of the catalog's reach. With `resumable` false the
         // answer is still that a file source cannot be resumed, not the stale policy code that a
         // missing source gets in the rows further down.
         s.catalog.as_object()["sources"].as_array()[0].as_object()["id"] = "other";
       },
       "scan-checkpoint-source-not-resumable", true, false},
      {"allowHttp as text",
       [](Sample& s) { change_source(s, [](object& o) { o["allowHttp"] = "true"; }); },
       "scan-checkpoint-invalid"},
      {"http location without allowHttp",
       [](Sample& s) { change_source(s, [](object& o) { o["location"] = "http://lists.example/tv.m3u"; }); },
       "scan-checkpoint-source-not-resumable"},
      {"http location with allowHttp",
       [](Sample& s) {
         // Both members change in one edit, so the recomputed fingerprint and the catalog cover
         // the pair. The row before sets the same location without the grant and is refused.
         change_source(s, [](object& o) {
           o["location"] = "http://lists.example/tv.m3u";
           o["allowHttp"] = true;
         });
       },
       "ok"},
      {"definition fingerprint of another source",
       [](Sample& s) {
         // Written directly, bypassing `change_source`, so that the fingerprint alone disagrees
         // with its source. The text is still 64 lower-case hex digits, so its form is not at
         // fault, and the row runs without preferences to show that the match is required there
         // too.
         s.object()["sourceDefinitions"].as_array()[0].as_object()["definitionFingerprint"] =
             std::string(64, '0');
       },
       "scan-checkpoint-invalid", false},
      {"catalog source changed its name",
       [](Sample& s) { s.catalog.as_object()["sources"].as_array()[0].as_object()["name"] = "Renamed"; },
       "scan-checkpoint-policy-stale"},
      {"source left the catalog, not a reviewed provider",
       [](Sample& s) { s.catalog.as_object()["sources"].as_array().clear(); },
       "scan-checkpoint-policy-stale"},
      {"source left the catalog, still a reviewed provider",
       [](Sample& s) {
         // An emptied catalog alone gives the stale policy code, as the row before shows. Here the
         // provider entry with the source's location is what makes the checkpoint acceptable.
         s.catalog.as_object()["sources"].as_array().clear();
         s.preferences.as_object()["reviewedChannelProviders"] =
             array{object{{"location", "https://lists.example/tv.m3u"}}};
       },
       "ok"},
      {"source left the catalog, reviewed with another http grant",
       [](Sample& s) {
         s.catalog.as_object()["sources"].as_array().clear();
         // The location matches as in the row before, and only the added grant differs. A location
         // match by itself is therefore not enough.
         s.preferences.as_object()["reviewedChannelProviders"] =
             array{object{{"location", "https://lists.example/tv.m3u"}, {"allowHttp", true}}};
       },
       "scan-checkpoint-policy-stale"},
      {"reviewed providers not an array",
       [](Sample& s) { s.preferences.as_object()["reviewedChannelProviders"] = object{}; },
       "scan-checkpoint-invalid"},
      {"review status running", [](Sample& s) { s.review()["status"] = "running"; },
       "scan-checkpoint-invalid"},
      {"review without counts", [](Sample& s) { s.review().erase("counts"); }, "scan-checkpoint-invalid"},
      {"failedSources 101",
       [](Sample& s) { s.review()["counts"].as_object()["failedSources"] = 101; },
       "scan-checkpoint-invalid"},
      {"failedSources 100",
       [](Sample& s) { s.review()["counts"].as_object()["failedSources"] = 100; }, "ok"},
      {"review source naming no definition",
       [](Sample& s) { s.review()["sources"].as_array()[0].as_object()["sourceId"] = "src-9"; },
       "scan-checkpoint-invalid"},
      {"review source status unknown",
       [](Sample& s) { s.review()["sources"].as_array()[0].as_object()["status"] = "done"; },
       "scan-checkpoint-invalid"},
      {"fewer review sources than definitions",
       [](Sample& s) { s.review()["sources"].as_array().clear(); }, "scan-checkpoint-invalid"},
  };
  for (const auto& c : cases) {
    // A new sample for each row keeps one row's edits out of the next.
    Sample sample = testing::packed_sample();
    c.change(sample);
    // The exempt row edits the policy fingerprint itself, so its edit must reach the check as
    // written. The exemption goes by the row's name: renaming the row in the table without
    // changing this line would reseal it.
    if (c.name != "policy fingerprint in upper case") sample.reseal();
    // Taken after the edit and the reseal, so that the context reflects the row's changes to the
    // catalog and the preferences.
    const CheckpointContext context = c.with_preferences ? sample.context() : sample.without_preferences();
    EXPECT_EQ(code_of(validate_checkpoint_header(sample.document, context, kNowMs, c.resumable)), c.code)
        << c.name;
  }
}

TEST(CheckpointHeader, PolicyFingerprintPositions) {
  Sample sample = testing::packed_sample();
  // Recomputes from the current preferences on each call, and dereferences the result without
  // testing it. Call it only where a fingerprint is expected; the null providers case below
  // therefore calls the function directly.
  const auto policy = [&] { return *policy_fingerprint(sample.document, sample.preferences); };
  const std::string plain = policy();
  // Absent and null providers differ: null is present but no array.
  sample.preferences.as_object()["reviewedChannelProviders"] = nullptr;
  EXPECT_FALSE(policy_fingerprint(sample.document, sample.preferences));
  sample.preferences.as_object()["reviewedChannelProviders"] = array{};
  // An empty array does produce a fingerprint, but not the baseline one, so gaining an empty
  // provider list counts as a policy change.
  EXPECT_NE(policy(), plain);
  // Erased rather than set to null, because null providers yield no fingerprint and the next
  // `policy()` call would have nothing to dereference.
  sample.preferences.as_object().erase("reviewedChannelProviders");
  sample.preferences.as_object()["preferredRegion"] = nullptr;  // present: four nulls, not null
  const std::string null_region = policy();
  EXPECT_NE(null_region, plain);
  sample.preferences.as_object()["preferredRegion"] = object{};
  // An empty object has no members to read, so it must count the same as a null region.
  // `member_or_null` likewise gives null for a name looked up in either.
  EXPECT_EQ(policy(), null_region);
}

struct ObservationCase {
  std::string name;
  // A JSON value rather than an integer, so that a row can pass a time of the wrong kind, such as
  // 1.0.
  value observed_at;
  std::string verdict;
  value evidence;
  bool ok;
};

// The first reading is fixed at 10 frames and 640 by 360, and `width` applies to the second
// reading only. `decoded(1.0, 2.5, 20)` thus describes media time advancing by 1.5 and 10 more
// frames over 1000 ms, which counts as played; a row then spoils one of these at a time.
value decoded(double before_time, double after_time, std::uint64_t frames_after, value width = 640,
              value elapsed = 1000) {
  return object{{"kind", "decoded"},
                {"before", object{{"mediaTime", before_time}, {"decodedFrames", 10}, {"width", 640}, {"height", 360}}},
                {"after", object{{"mediaTime", after_time}, {"decodedFrames", frames_after}, {"width", width}, {"height", 360}}},
                {"elapsedMilliseconds", elapsed}};
}

value http(std::uint64_t status, std::optional<bool> recognized = std::nullopt) {
  object evidence{{"kind", "http"}, {"status", status}};
  // Left out entirely when not given, rather than written as null, so `http(204)` has just two
  // members and cannot support "Reachable".
  if (recognized) evidence["contentRecognized"] = *recognized;
  return evidence;
}

TEST(CheckpointObservation, VerdictMustBeTheOneTheEvidenceImplies) {
  // Placed 1000 ms before now so that both ends of the allowed span can be probed. Both ends are
  // inclusive: `created` and `kNowMs` pass, while `created - 1` and `kNowMs + 1` are refused.
  const std::uint64_t created = kNowMs - 1000;
  // Statuses 99 and 600 sit just outside 100 to 599 and are refused even with the verdict that 503
  // earns. Negative zero compares equal to zero, so it is accepted as a media time.
  const std::vector<ObservationCase> cases = {
      {"http 204 recognized", kNowMs, "Reachable", http(204, true), true},
      {"http 204 unrecognized", kNowMs, "Reachable", http(204), false},
      {"http 451", kNowMs, "AccessDenied", http(451), true},
      {"http 503", kNowMs, "TemporaryUnavailable", http(503), true},
      {"http 302 implies nothing", kNowMs, "Reachable", http(302), false},
      {"http 99", kNowMs, "TemporaryUnavailable", http(99), false},
      {"http 600", kNowMs, "TemporaryUnavailable", http(600), false},
      {"http with extra member", kNowMs, "AccessDenied",
       object{{"kind", "http"}, {"status", 403}, {"body", "x"}}, false},
      {"decoded played", kNowMs, "PlayedHere", decoded(1.0, 2.5, 20), true},
      {"decoded, media time still", kNowMs, "PlayedHere", decoded(1.0, 1.0, 20), false},
      {"decoded, width 0", kNowMs, "PlayedHere", decoded(1.0, 2.0, 20, 0), false},
      {"decoded, elapsed 0", kNowMs, "PlayedHere", decoded(1.0, 2.0, 20, 640, 0), false},
      {"decoded, negative zero media time", kNowMs, "PlayedHere", decoded(-0.0, 2.0, 20), true},
      {"timeout", kNowMs, "TimedOut", object{{"kind", "timeout"}}, true},
      {"timeout with a member", kNowMs, "TimedOut", object{{"kind", "timeout"}, {"ms", 1}}, false},
      {"verdict in other case", kNowMs, "timedOut", object{{"kind", "timeout"}}, false},
      {"kind in other case", kNowMs, "TimedOut", object{{"kind", "Timeout"}}, false},
      {"NotChecked is never implied", kNowMs, "NotChecked", object{{"kind", "unsupported"}}, false},
      {"at the creation time", created, "UnsupportedHere", object{{"kind", "unsupported"}}, true},
      {"before the creation time", created - 1, "UnsupportedHere", object{{"kind", "unsupported"}}, false},
      {"after now", kNowMs + 1, "UnsupportedHere", object{{"kind", "unsupported"}}, false},
      {"time as float", 1.0, "UnsupportedHere", object{{"kind", "unsupported"}}, false},
  };
  for (const auto& c : cases) {
    const value verdict(c.verdict);
    // Compares success only. A refused row does not pin which error code came back.
    EXPECT_EQ(check_observation(c.observed_at, verdict, c.evidence, created, kNowMs).has_value(), c.ok)
        << c.name;
  }
}

TEST(ResumableLocation, Table) {
  struct Case {
    std::string location;
    bool strict;
    bool allow_http;
    std::string code;
  };
  const std::string not_resumable = "scan-checkpoint-source-not-resumable";
  // The fragment, the player and live paths are refused even when `strict` is false. Paths are
  // compared without regard to case and after percent-decoding: `get%2Ephp` reads as `get.php`. An
  // escape cut short at the end, `a%2`, passes, while `%zz` makes the location invalid.
  const std::vector<Case> cases = {
      {"https://a.example/tv.m3u", true, false, "ok"},
      {"http://a.example/tv.m3u", true, false, not_resumable},
      {"http://a.example/tv.m3u", true, true, "ok"},
      {"ftp://a.example/tv.m3u", true, true, not_resumable},
      {"https://user@a.example/tv.m3u", true, false, not_resumable},
      {"https://:pw@a.example/tv.m3u", true, false, not_resumable},
      {"https://a.example/tv.m3u#top", false, false, not_resumable},
      {"https://a.example/tv.m3u?", true, false, not_resumable},
      {"https://a.example/tv.m3u?x=1", false, false, "ok"},
      {"https://a.example/x/Player_API.php", false, false, not_resumable},
      {"https://a.example/get%2Ephp", false, false, not_resumable},
      {"https://a.example/live/a/b/1.ts", false, false, not_resumable},
      {"https://a.example/LIVE//a/1.ts", false, false, not_resumable},
      {"https://a.example/live/1.ts", false, false, "ok"},
      {"https://a.example/%zz/1.ts", false, false, "scan-checkpoint-invalid"},
      {"https://a.example/a%2", false, false, "ok"},
      {"not a url", false, false, "scan-checkpoint-invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_resumable_location(c.location, c.strict, c.allow_http)), c.code)
        << c.location;
  }
}

}  // namespace
}  // namespace zorvex::scan
