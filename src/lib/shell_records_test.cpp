// The shell's shared records: the exact texts the writers produce, and what the readers accept
// and refuse, message for message.
#include "lib/shell_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/command_arguments.h"
#include "platform/startup_milestones.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "archives/archive_download_owner/archive_download_owner.h"

namespace zorvex {
namespace {

using catalog::Scope;
using guide::GuideCursor;
using guide::GuideMapping;
using guide::GuideSource;
using guide::ProgramQuery;

// The message a command argument of type T gets for `json`, or "<read>".
template <class T>
std::string argument_message(std::string_view json) {
  // The text is parsed before the reader sees it, and this overload of parse throws on malformed
  // JSON. So `json` must be well-formed here, and the message comes from fitting the parsed value
  // to T.
  const auto result = record::read_value<T>(boost::json::parse(json));
  return result ? "<read>" : result.error().message;
}

// The same for a stored document read from its text (messages without the position).
template <class T>
std::string document_message(std::string_view json) {
  // Here the reader gets the raw text, so syntax errors also come back as messages, and so do
  // repeated keys, which a parsed boost object would already have merged into one.
  const auto result = record::read_text<T>(json);
  return result ? "<read>" : result.error().message;
}

// A failed read is recorded as a non-fatal failure and yields T{}, so the calling test carries on
// with default values and may report further mismatches after the first. T must therefore be
// default-constructible.
template <class T>
T read_argument(std::string_view json) {
  auto result = record::read_value<T>(boost::json::parse(json));
  // GoogleTest evaluates the streamed operands only when the expectation fails, so error() is not
  // called on a result that holds a value.
  EXPECT_TRUE(result.has_value()) << json << ": " << result.error().message;
  return result ? std::move(*result) : T{};
}

// Whole texts are compared, so a changed key order, an added space or a number written as a string
// fails just as a wrong value does.
TEST(ShellRecords, RepliesAreCompactWithKeysInTheirOrder) {
  AppIdentity identity{"0.1.33", 133, "Other", "x86_64", "release", {std::string(64, 'a')}, true, false};
  // The trailing 40 and 8 come out as candidateCount and nextIndex. They differ so that swapping
  // the two fields would show in the expected text.
  ManifestState manifest{1, "m1", {12}, "job", std::string(64, 'd'), 40, 8};
  // The stages are given with sql-end first, but the expected text has opening-read first: the
  // order written follows the keys, not the order of insertion. The counters run from 1 to 11
  // without repeats, so two exchanged fields cannot go unnoticed.
  catalog::QueryCancellationSnapshot counters{1, 2, 3, 4, 5, 6, 7, 8, {{"sql-end", 2}, {"opening-read", 1}}, 9, 10, 11};
  ViewingWakeState wake = initial_viewing_wake_state(true);
  // The copy sets one keep-screen-on value to false and one to true and leaves the web view's
  // unset, so a single record covers all three spellings: false, null and true.
  ViewingWakeState set = wake;
  set.foreground = true;
  set.window_keep_screen_on = false;
  set.decor_keep_screen_on = true;

  // `written` owns its text because the rows are built from writer results, while `expected` can
  // be a view because string literals live as long as the program.
  struct Case {
    std::string written;
    std::string_view expected;
  };
  // The checksum row uses 18446744073709551615, which is 2^64 - 1. A byte count that passed
  // through a signed 64-bit integer or a double on its way out could not produce these digits.
  const Case cases[] = {
      {record::write_text(identity),
       R"({"version":"0.1.33","versionCode":133,"platform":"Other","architecture":"x86_64","build":"release",)"
       R"("signers":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"official":true,"split":false})"},
      // Without a version code the key is left out, not written as null.
      {record::write_text(AppIdentity{"0.1.33", std::nullopt, "Other", "x86_64", "development", {}, false, true}),
       R"({"version":"0.1.33","platform":"Other","architecture":"x86_64","build":"development","signers":[],)"
       R"("official":false,"split":true})"},
      {record::write_text(AppChecksum{std::string(64, 'f'), 18446744073709551615u}),
       R"({"sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","bytes":18446744073709551615})"},
      {record::write_text(DeviceCapabilities{false, true}), R"({"isTelevision":false,"nativeEmbeddedPlayback":true})"},
      {write_manifest_lookup(std::nullopt), R"({"schemaVersion":1,"status":"absent"})"},
      // The revision travels as text, the counts as numbers; keys in ascending byte order.
      {write_manifest_lookup(manifest),
       R"({"candidateCount":40,"jobId":"job","manifestId":"m1","manifestRevision":"12","nextIndex":8,)"
       R"("reviewDigest":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
       R"("schemaVersion":1,"status":"sealed"})"},
      {record::write_text(catalog::QueryCancellationSnapshot{}),
       R"({"received":0,"admitted":0,"rejected":0,"completed":0,"succeeded":0,"canceled":0,"failed":0,)"
       R"("abandoned":0,"stages":{},"cancelAccepted":0,"cancelAcceptedPending":0,"progressCallbacks":0})"},
      {record::write_text(counters),
       R"({"received":1,"admitted":2,"rejected":3,"completed":4,"succeeded":5,"canceled":6,"failed":7,)"
       R"("abandoned":8,"stages":{"opening-read":1,"sql-end":2},"cancelAccepted":9,"cancelAcceptedPending":10,)"
       R"("progressCallbacks":11})"},
      // Unset keep-screen-on values are null, not false.
      {record::write_text(wake),
       R"({"schemaVersion":1,"adapterVersion":"viewing-wake-v1","requestedActive":true,"foreground":false,)"
       R"("windowKeepScreenOn":null,"webViewKeepScreenOn":null,"decorKeepScreenOn":null,"platform":"linux"})"},
      {record::write_text(set),
       R"({"schemaVersion":1,"adapterVersion":"viewing-wake-v1","requestedActive":true,"foreground":true,)"
       R"("windowKeepScreenOn":false,"webViewKeepScreenOn":null,"decorKeepScreenOn":true,"platform":"linux"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

// A set value is written as a JSON string, quotes included, whereas an empty optional is the bare
// word null. A reader can thus tell "no outcome yet" from either outcome.
TEST(ShellRecords, EnumerationsWriteTheirWireValuesAndNullForTheThirdState) {
  struct Case {
    std::string written;
    std::string_view expected;
  };
  // std::optional(value) deduces its type from the value. The empty rows have nothing to deduce
  // from and must name the enumeration themselves.
  const Case cases[] = {
      {record::write_text(CandidatePreparationPhase::Preparing), R"("preparing")"},
      {record::write_text(CandidatePreparationPhase::Sealing), R"("sealing")"},
      {record::write_text(std::optional(sharing::nearby_download::CheckIn::Same)), R"("same")"},
      {record::write_text(std::optional(sharing::nearby_download::CheckIn::Different)), R"("different")"},
      {record::write_text(std::optional<sharing::nearby_download::CheckIn>()), "null"},
      {record::write_text(std::optional(sharing::nearby_download::EndReason::Guesses)), R"("guesses")"},
      {record::write_text(std::optional(sharing::nearby_download::EndReason::Network)), R"("network")"},
      {record::write_text(std::optional<sharing::nearby_download::EndReason>()), "null"},
      {record::write_text(archives::DownloadPhase::Preparing), R"("preparing")"},
      {record::write_text(archives::DownloadPhase::Downloading), R"("downloading")"},
      {record::write_text(archives::DownloadPhase::Verifying), R"("verifying")"},
      {record::write_text(archives::DownloadPhase::Saving), R"("saving")"},
      {record::write_text(std::optional(MilestoneOutcome::Succeeded)), R"("succeeded")"},
      {record::write_text(std::optional(MilestoneOutcome::Failed)), R"("failed")"},
      {record::write_text(std::optional<MilestoneOutcome>()), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
  // Reading takes the same spellings back.
  EXPECT_EQ(record::read_text<archives::DownloadPhase>(R"("verifying")"), archives::DownloadPhase::Verifying);
  // An unlisted spelling is an error, not a fallback to some default value, and the message names
  // the spellings that would have been accepted.
  EXPECT_EQ(document_message<sharing::nearby_download::EndReason>(R"("timeout")"), "unknown variant `timeout`, expected `guesses` or `network`");
}

// Starting from text and comparing the rewritten text catches a field that is dropped, renamed or
// reordered on either side, which comparing two structs would miss.
TEST(ShellRecords, GuideRecordsRoundTripTheirExactText) {
  // Inside the raw string the backslashes belong to the JSON, so the reader has to decode \" into
  // a plain quote and the writer has to escape it again for the texts to match. The explicit null
  // for updatedMs must also survive.
  const std::string_view source_text =
      R"({"id":"s1","name":"Nordic \"TV\"","location":"https://guide.test/x.xml","kind":"url",)"
      R"("allowHttp":false,"revision":3,"updatedMs":null})";
  const auto source = record::read_text<GuideSource>(source_text);
  // This has to be ASSERT: the lines below dereference the result, which would be undefined or
  // throw if the read had failed.
  ASSERT_TRUE(source.has_value()) << source.error().text();
  EXPECT_EQ(source->name, "Nordic \"TV\"");
  EXPECT_EQ(record::write_text(*source), source_text);
  GuideSource updated = *source;
  // The text above covers the unset time; this covers a set one, and a negative one at that, since
  // the milliseconds are signed.
  updated.updated_ms = -5;
  EXPECT_EQ(record::read_text<GuideSource>(record::write_text(updated)), updated);

  const std::string_view mapping_text =
      R"({"catalogSourceId":"c","appChannelId":"a","guideSourceId":"g","xmltvChannelId":"x.tv"})";
  EXPECT_EQ(record::write_text(read_argument<GuideMapping>(mapping_text)), mapping_text);

  // 9223372036854775807 is the largest signed 64-bit integer. A double cannot hold it and would
  // round it to 9223372036854775808, so matching text shows that the number stayed an integer
  // throughout. startMs checks the negative side.
  const std::string_view cursor_text =
      R"({"guideSourceId":"g","queryKey":"k","sourceRevision":9223372036854775807,"databaseRevision":0,)"
      R"("startMs":-1,"ordinal":4,"appChannelId":"a"})";
  EXPECT_EQ(record::write_text(read_argument<GuideCursor>(cursor_text)), cursor_text);

  // An absent sport or league is written as null.
  EXPECT_EQ(record::write_text(Scope{std::nullopt, "nfl", true, 0, 604800000, "v3"}),
            R"({"sport":null,"league":"nfl","includePpv":true,"windowStartMs":0,"windowEndMs":604800000,)"
            R"("vocabularyVersion":"v3"})");
}

TEST(ShellRecords, ProgramQueryDefaultsAndNestedForms) {
  // Only the five required fields are given. The empty guideSourceId and the empty channel list
  // are accepted because the reader checks presence and type, not content.
  const auto minimal = read_argument<ProgramQuery>(
      R"({"guideSourceId":"","appChannelIds":[],"windowStartMs":-10,"windowEndMs":20,"pageSize":50})");
  EXPECT_EQ(minimal.window_start_ms, -10);
  // These test presence, not value: hide_adult is an optional, so one holding false would count as
  // set and fail here.
  EXPECT_FALSE(minimal.context_at_ms || minimal.sports || minimal.history_ids || minimal.hide_adult ||
               minimal.cursor);
  EXPECT_EQ(minimal.search, "");
  EXPECT_TRUE(minimal.geography.empty());
  EXPECT_FALSE(minimal.ppv);

  // The cursor and the sports scope may each come in either form, whatever the query's form.
  const auto full = read_argument<ProgramQuery>(
      R"(["g",["a","b"],0,10,0,"news",{"country":"NO","extra":[1]},true,)"
      R"({"windowStartMs":0,"windowEndMs":10,"vocabularyVersion":"v"},["h"],null,50,)"
      R"(["g","k",1,2,3,4,"a"]])");
  // In the array form, position alone decides the field, in declaration order: after the window 0
  // to 10 come contextAtMs 0, search "news", the geography map, ppv true, the sports object,
  // historyIds, a null hideAdult, pageSize 50 and the cursor, which makes 13 elements.
  EXPECT_EQ(full.app_channel_ids, (std::vector<std::string>{"a", "b"}));
  // Geography values are kept as arbitrary JSON, which is why the array under "extra" in the input
  // is no error and why the comparison is with a json::value.
  EXPECT_EQ(full.geography.at("country"), boost::json::value("NO"));
  // The sports object left out sport, league and includePpv, which read as unset, unset and false.
  EXPECT_EQ(full.sports, (Scope{std::nullopt, std::nullopt, false, 0, 10, "v"}));
  EXPECT_EQ(full.history_ids, std::vector<std::string>{"h"});
  EXPECT_EQ(full.hide_adult, std::nullopt);
  EXPECT_EQ(full.cursor, (GuideCursor{"g", "k", 1, 2, 3, 4, "a"}));
}

// An undeclared field is reported ahead of missing ones: {"limit":5} lacks all the required
// fields, yet the message is about `limit`.
TEST(ShellRecords, RequestRecordRefusals) {
  struct Case {
    // A pointer to one instantiation of argument_message lets a single table hold refusals for
    // several record types.
    std::string (*read)(std::string_view);
    std::string json;  // owned: some cases are built from the query's common fields
    std::string message;
  };
  constexpr std::string_view kQuery = R"("guideSourceId":"g","appChannelIds":[],"windowStartMs":0,"windowEndMs":1)";
  // The brace stays open on purpose, so that a row can append its own fields and close the object.
  // pageSize is left out of the common part, which is why query + "}" is refused for exactly that
  // field. The row that appends a second appChannelIds works because boost's parser keeps the last
  // of two equal keys, so [1] replaces the empty list.
  const std::string query = "{" + std::string(kQuery);
  // The length in an array refusal is the index of the first missing element that has no default,
  // not always the number given. ["g",[],0,1,null,"",{}] has 7 elements; indexes 7 to 10 (ppv,
  // sports, historyIds, hideAdult) are defaulted, so the count stops at pageSize and says 11. With
  // pageSize present the cursor at index 12 is missing, and the message says 12: the object form
  // may omit the cursor, the array form may not.
  const Case cases[] = {
      // Undeclared fields: the message lists every declared name in declaration order.
      {argument_message<GuideSource>, R"({"id":"s","name":"n","location":"l","kind":"url","revision":0,"url":"x"})",
       "unknown field `url`, expected one of `id`, `name`, `location`, `kind`, `allowHttp`, `revision`, `updatedMs`"},
      {argument_message<GuideMapping>, R"({"catalogSourceId":"c","channel":"x"})",
       "unknown field `channel`, expected one of `catalogSourceId`, `appChannelId`, `guideSourceId`, `xmltvChannelId`"},
      {argument_message<ProgramQuery>, R"({"limit":5})",
       "unknown field `limit`, expected one of `guideSourceId`, `appChannelIds`, `windowStartMs`, `windowEndMs`, "
       "`contextAtMs`, `search`, `geography`, `ppv`, `sports`, `historyIds`, `hideAdult`, `pageSize`, `cursor`"},
      {argument_message<Scope>, R"({"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"v","team":"x"})",
       "unknown field `team`, expected one of `sport`, `league`, `includePpv`, `windowStartMs`, `windowEndMs`, "
       "`vocabularyVersion`"},
      // Presence: allowHttp and updatedMs may be left out; null only where the field is optional.
      {argument_message<GuideSource>, R"({"id":"s","name":"n","location":"l","kind":"file","revision":0})", "<read>"},
      {argument_message<GuideSource>, R"({"id":"s","name":"n","location":"l","kind":"url","allowHttp":null,"revision":0})",
       "invalid type: null, expected a boolean"},
      {argument_message<GuideSource>, R"(["s","n","l","url",false])",
       "invalid length 5, expected struct GuideSource with 7 elements"},
      {argument_message<GuideSource>, R"(["s","n","l","url",false,0])",
       "invalid length 6, expected struct GuideSource with 7 elements"},
      {argument_message<GuideSource>, "7", "invalid type: integer `7`, expected struct GuideSource"},
      {argument_message<GuideMapping>, "null", "invalid type: null, expected struct GuideMapping"},
      {argument_message<GuideCursor>, R"(["g","k","5",0,0,0,"a"])", "invalid type: string \"5\", expected i64"},
      {argument_message<GuideCursor>, R"(["g","k",9223372036854775808,0,0,0,"a"])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {argument_message<GuideCursor>, R"({"guideSourceId":"g","queryKey":"k"})", "missing field `sourceRevision`"},
      // The query's required fields are reported in declaration order, pageSize last.
      {argument_message<ProgramQuery>, "{}", "missing field `guideSourceId`"},
      {argument_message<ProgramQuery>, query + "}", "missing field `pageSize`"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"search":null})", "invalid type: null, expected a string"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"ppv":null})", "invalid type: null, expected a boolean"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"hideAdult":null})", "<read>"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"geography":null})", "invalid type: null, expected a map"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"geography":[]})",
       "invalid type: sequence, expected a map"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"cursor":"next"})",
       "invalid type: string \"next\", expected struct GuideCursor"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"appChannelIds":[1]})",
       "invalid type: integer `1`, expected a string"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"sports":{"windowStartMs":0}})",
       "missing field `windowEndMs`"},
      // Array forms: defaulted fields are skipped when counting the missing position.
      {argument_message<ProgramQuery>, R"(["g",[],0])", "invalid length 3, expected struct ProgramQuery with 13 elements"},
      {argument_message<ProgramQuery>, R"(["g",[],0,1,null,"",{}])",
       "invalid length 11, expected struct ProgramQuery with 13 elements"},
      {argument_message<ProgramQuery>, R"(["g",[],0,1,null,"",{},false,null,null,null,5])",
       "invalid length 12, expected struct ProgramQuery with 13 elements"},
      {argument_message<Scope>, R"(["football",null,true])", "invalid length 3, expected struct Scope with 6 elements"},
      {argument_message<Scope>, R"([null,null,false,0,1,"v",0])", "invalid length 7, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.json), c.message) << c.json;
}

// Two layers are in play: the outer result says whether the text could be read, the inner optional
// whether it held a scope. A null must succeed outside and be empty inside.
TEST(ShellRecords, AnAbsentScopeIsNullAfterAnyWhiteSpace) {
  for (std::string_view text : {"null", "   null", "\n\t null "}) {
    const auto scope = record::read_text<std::optional<Scope>>(text);
    ASSERT_TRUE(scope.has_value()) << text;
    EXPECT_FALSE(scope->has_value()) << text;
  }
  const auto present =
      record::read_text<std::optional<Scope>>(R"(  {"windowStartMs":1,"windowEndMs":2,"vocabularyVersion":"v"})");
  // The left operand checks the read and the right one the optional inside it; both must hold
  // before the double dereference below.
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->window_end_ms, 2);
  // A cut-off null is reported as text that ended too early, not as a wrong type.
  EXPECT_EQ(document_message<std::optional<Scope>>("  nul"), "EOF while parsing a value");
  // Anything other than null is read as a Scope, so the refusal names the struct and says nothing
  // of null being allowed.
  EXPECT_EQ(document_message<std::optional<Scope>>("  false"), "invalid type: boolean `false`, expected struct Scope");
}

TEST(ShellRecords, AccountFormReadsItsRevisionTextStrictly) {
  const auto form = read_argument<accounts::Put>(
      R"({"schemaVersion":1,"accountId":null,"name":"Home","kind":"xtream","serverUrl":"https://p.test",)"
      R"("username":"u","password":"p","allowHttp":false})");
  // accountId was given as null, while expectedRevision and playlistUrl were left out; both ways
  // end as an unset field.
  EXPECT_FALSE(form.account_id || form.expected_revision || form.playlist_url);
  EXPECT_EQ(form.kind, accounts::AccountKind::Xtream);
  ASSERT_TRUE(form.password.has_value());
  EXPECT_EQ(form.password->reveal(), "p");

  // The revision is pasted in as raw JSON, so a row must bring its own quotes when it means a
  // string. The lambda returns either the number read or the error text, which lets one column
  // hold both outcomes.
  const auto with_revision = [](std::string_view revision) {
    // The parsed object needs a name because CommandArguments is handed its address and reads from
    // it in the next statement.
    const boost::json::object args = boost::json::parse(
        R"({"request":{"schemaVersion":1,"accountId":"a","name":"n","kind":"playlist","playlistUrl":"https://p.test",)"
        R"("allowHttp":true,"expectedRevision":)" + std::string(revision) + "}}").as_object();
    const auto read = record::CommandArguments("save_iptv_account", &args).required<accounts::Put>("request");
    // expected_revision is dereferenced without a check, so each row must supply a revision that
    // is either refused or read as a number.
    return read ? std::to_string(read->expected_revision->value) : read.error();
  };
  const std::string refused = "invalid args `request` for command `save_iptv_account`: account-revision-invalid";
  struct Case {
    std::string_view revision;
    std::string outcome;
  };
  // Accepted are plain decimal digits from 0 to 9223372036854775807, without sign, space or
  // leading zero; one above the maximum is refused like any malformed text. The unquoted 5 fails
  // earlier, on its type, and so gets a different message.
  const Case cases[] = {
      {R"("0")", "0"},
      {R"("9223372036854775807")", "9223372036854775807"},
      {R"("007")", refused},
      {R"("-1")", refused},
      {R"("12a")", refused},
      {R"("")", refused},
      {R"(" 5")", refused},
      {R"("9223372036854775808")", refused},
      {"5", "invalid args `request` for command `save_iptv_account`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_revision(c.revision), c.outcome) << c.revision;

  // The bad kind is reported although the other fields are missing too: values are checked as they
  // are met, absence only at the end.
  EXPECT_EQ(argument_message<accounts::Put>(R"({"kind":"m3u"})"), "unknown variant `m3u`, expected `xtream` or `playlist`");
  EXPECT_EQ(argument_message<accounts::Put>(R"("form")"), "invalid type: string \"form\", expected struct Put");
  // The five elements reach as far as kind, so index 5, serverUrl, is the first one missing. The
  // object form above leaves serverUrl out for a playlist, but the array form needs its place
  // filled.
  EXPECT_EQ(argument_message<accounts::Put>(R"([1,null,null,"n","playlist"])"),
            "invalid length 5, expected struct Put with 10 elements");
  EXPECT_EQ(argument_message<accounts::Put>(R"({"secret":1})"),
            "unknown field `secret`, expected one of `schemaVersion`, `accountId`, `expectedRevision`, `name`, `kind`, "
            "`serverUrl`, `username`, `password`, `playlistUrl`, `allowHttp`");
}

TEST(ShellRecords, SecretIsTaggedByKind) {
  // The kind stands last here, so the reader has to find the tag wherever it is before it can
  // decide which fields belong to the record. The writer, as checked below, puts it first.
  const auto xtream = record::read_text<accounts::Secret>(
      R"({"server_url":"https://p.test","username":"u","password":"pw","kind":"xtream"})");
  ASSERT_TRUE(xtream.has_value()) << xtream.error().text();
  EXPECT_EQ(std::get<accounts::Xtream>(*xtream).password.reveal(), "pw");
  const accounts::Secret playlist = accounts::Playlist{SensitiveString("https://p.test/list.m3u")};
  const std::string written = record::write_text(playlist);
  EXPECT_EQ(written, R"({"kind":"playlist","url":"https://p.test/list.m3u"})");
  EXPECT_EQ(record::read_text<accounts::Secret>(written), playlist);

  struct Case {
    std::string_view json;
    std::string message;
  };
  // Once the tag has picked a variant, the other fields are judged against that variant alone, so
  // a playlist with `user` is told that only `url` is expected. In the array form the first
  // element is the tag and is not counted: ["xtream","s"] leaves one element of the three needed,
  // hence length 1.
  const Case cases[] = {
      {R"({"kind":"m3u","url":"x"})", "unknown variant `m3u`, expected `xtream` or `playlist`"},
      {R"({"kind":7,"url":"x"})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"url":"x"})", "missing field `kind`"},
      {R"({"kind":"playlist","url":"x","user":"u"})", "unknown field `user`, expected `url`"},
      {R"({"kind":"playlist","url":"x","url":"y"})", "duplicate field `url`"},
      {R"({"kind":"xtream","server_url":"s","username":"u","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"xtream","server_url":"s","username":"u"})", "missing field `password`"},
      {R"(["xtream","s"])", "invalid length 1, expected struct variant Secret::Xtream with 3 elements"},
      {R"("xtream")", "invalid type: string \"xtream\", expected internally tagged enum Secret"},
  };
  // The cases must go through the text reader: parsed by boost first, the row with two `url` keys
  // would arrive with only one and no duplicate could be reported.
  for (const Case& c : cases) EXPECT_EQ(document_message<accounts::Secret>(c.json), c.message) << c.json;
}

}  // namespace
}  // namespace zorvex
