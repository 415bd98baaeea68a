// Reading the scan commit argument records from the invoke object: both forms, the presence
// rules, the value widths and every refusal text, compared byte for byte.
#include "scan/scan_commit_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/command_arguments.h"

namespace zorvex::scan::scan_commit {
namespace {

// One source `s` and one channel `c` that names it, so the final counts of 1 and 1 agree with the
// lists and the base counts are 0. kPatchArray spells the same record by position; BatchReading
// compares what the two read to, so a change to one needs the same change in the other.
constexpr std::string_view kPatch =
    R"({"schemaVersion":1,"baseSourceCount":0,"baseChannelCount":0,"finalSourceCount":1,)"
    R"("finalChannelCount":1,"sources":[{"id":"s"}],"channels":[{"id":"c","sourceId":"s"}]})";
// By position: schemaVersion, base source and channel counts, final source and channel counts,
// sources, channels.
constexpr std::string_view kPatchArray = R"([1,0,0,1,1,[{"id":"s"}],[{"id":"c","sourceId":"s"}]])";

// Works on its own copy of `text` and returns it unchanged when `from` does not occur. `from` must
// not be empty: find would then match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that itself contains `from` is not
  // expanded again. With a match at offset 3, the next find starts at 3 + to.size().
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `{patch}` in `text` stands for kPatch.
template <class T>
Result<T> read_argument(std::string_view command, std::string_view key, std::string_view text) {
  // The case text goes in unquoted, as a JSON value of its own: a case that wants a string must
  // bring its quotes, as `"save"` does in MutationReading. Key `batch` with text `[]` gives
  // `{"batch":[]}`.
  const std::string invoke_text =
      "{\"" + std::string(key) + "\":" + replace_all(std::string(text), "{patch}", kPatch) + "}";
  // This overload of parse throws on malformed JSON, so a typo in a case text surfaces as an
  // exception and not as a refusal to compare. The object is a named local because
  // CommandArguments is handed its address and must find it alive during the read.
  const auto invoke = boost::json::parse(invoke_text).as_object();
  return record::CommandArguments(command, &invoke).required<T>(key);
}

// The members are views and own nothing. That holds for string literals, which live as long as the
// program; a text put together at run time needs an owning member, as in TextCase below.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view expected;  // the reader's message, or "<read>"
};

// A case marked "<read>" asserts only that the read succeeds, not what it yields; the tests check
// values separately after their tables. EXPECT lets the remaining cases run after a failure, and
// the case name tells which one failed.
template <class T>
void expect_reads(std::string_view command, std::string_view key, const std::vector<Case>& cases) {
  // For key `batch` and command `commit_scan_batch` this is "invalid args `batch` for command
  // `commit_scan_batch`: ", so the tables can list just the part that differs.
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  for (const auto& c : cases) {
    const auto read = read_argument<T>(command, key, c.text);
    // The full refusal text is expected in the error's `code`; the stored-text reader in
    // RepeatedKeysInText is checked through `message` instead.
    EXPECT_EQ(read ? std::string("<read>") : read.error().code,
              c.expected == "<read>" ? std::string(c.expected) : prefix + std::string(c.expected))
        << c.name;
  }
}

// The array form is counted before optional members matter: seven elements are refused although
// the two left out are optional. Refusals concern shape and width alone, so schemaVersion 2 and a
// base count of 101 read, while 256 does not fit a u8 and 4294967296 is one past the largest u32.
TEST(ScanCommitRecords, BatchReading) {
  // An integer out of range is an "invalid value", a fraction an "invalid type". In "two wrong
  // fields" the bad revision stands first in the text, yet `authorizedSources` sorts before
  // `expectedCatalogRevision`, so the integer 1 is reported and not the 5. Missing fields are
  // reported only if no key fails first, which is why `{"zzz":1}` names the unknown key.
  expect_reads<Batch>(
      "commit_scan_batch", "batch",
      {
          {"object, keys in any order",
           R"({"incomingHealth":[],"nextPreferences":{},"authorizedSources":[],"schemaVersion":1,)"
           R"("expectedHealthRevision":"2","catalogPatch":{patch},"expectedCatalogRevision":"1"})",
           "<read>"},
          {"array form with the optional positions null",
           R"([1,{patch},[],{},[],"1","2",null,null])", "<read>"},
          {"array form without the optional positions", R"([1,{patch},[],{},[],"1","2"])",
           "invalid length 7, expected struct Batch with 9 elements"},
          {"array form one too long", R"([1,{patch},[],{},[],"1","2",null,null,null])",
           "invalid length 10, expected fewer elements in array"},
          {"nextPreferences null is a value",
           R"({"schemaVersion":1,"catalogPatch":{patch},"authorizedSources":[],"nextPreferences":null,)"
           R"("incomingHealth":[],"expectedCatalogRevision":"1","expectedHealthRevision":"2"})",
           "<read>"},
          {"nextPreferences absent",
           R"({"schemaVersion":1,"catalogPatch":{patch},"authorizedSources":[],)"
           R"("incomingHealth":[],"expectedCatalogRevision":"1","expectedHealthRevision":"2"})",
           "missing field `nextPreferences`"},
          {"revision as a number",
           R"({"schemaVersion":1,"catalogPatch":{patch},"authorizedSources":[],"nextPreferences":{},)"
           R"("incomingHealth":[],"expectedCatalogRevision":5,"expectedHealthRevision":"2"})",
           "invalid type: integer `5`, expected a string"},
          {"revision texts are the command's to parse",
           R"([1,{patch},[],{},[],"abc","007",null,"x"])", "<read>"},
          {"schemaVersion 2 reads", R"([2,{patch},[],{},[],"1","2",null,null])", "<read>"},
          {"schemaVersion 256", R"([256,{patch},[],{},[],"1","2",null,null])",
           "invalid value: integer `256`, expected u8"},
          {"schemaVersion -1", R"([-1,{patch},[],{},[],"1","2",null,null])",
           "invalid value: integer `-1`, expected u8"},
          {"schemaVersion 1.5", R"([1.5,{patch},[],{},[],"1","2",null,null])",
           "invalid type: floating point `1.5`, expected u8"},
          {"baseSourceCount 101 reads", R"([1,[1,101,0,101,0,[],[]],[],{},[],"1","2",null,null])",
           "<read>"},
          {"baseSourceCount past u32",
           R"([1,[1,4294967296,0,1,0,[],[]],[],{},[],"1","2",null,null])",
           "invalid value: integer `4294967296`, expected u32"},
          {"baseChannelCount -1",
           R"([1,{"schemaVersion":1,"baseSourceCount":0,"baseChannelCount":-1,)"
           R"("finalSourceCount":0,"finalChannelCount":0,"sources":[],"channels":[]},)"
           R"([],{},[],"1","2",null,null])",
           "invalid value: integer `-1`, expected u32"},
          {"catalogPatch neither object nor array", R"([1,"patch",[],{},[],"1","2",null,null])",
           "invalid type: string \"patch\", expected struct Patch"},
          {"patch with an unknown member",
           R"([1,{"schemaVersion":1,"logo":1},[],{},[],"1","2",null,null])",
           "unknown field `logo`, expected one of `schemaVersion`, `baseSourceCount`, "
           "`baseChannelCount`, `finalSourceCount`, `finalChannelCount`, `sources`, `channels`"},
          {"list elements of any kind",
           R"([1,[1,0,0,0,0,["s",1,null],[true,[]]],[2,"x"],7,[{}],"1","2",null,null])", "<read>"},
          {"authorizedSources not a list", R"([1,{patch},{},{},[],"1","2",null,null])",
           "invalid type: map, expected a sequence"},
          // Keys are visited in ascending byte order: the first failing key decides.
          {"two wrong fields",
           R"({"expectedCatalogRevision":5,"authorizedSources":1,"schemaVersion":1,"catalogPatch":{patch},)"
           R"("nextPreferences":{},"incomingHealth":[],"expectedHealthRevision":"2"})",
           "invalid type: integer `1`, expected a sequence"},
          {"an unknown key beats a missing field", R"({"zzz":1})",
           "unknown field `zzz`, expected one of `schemaVersion`, `catalogPatch`, "
           "`authorizedSources`, `nextPreferences`, `incomingHealth`, `expectedCatalogRevision`, "
           "`expectedHealthRevision`, `scanCheckpoint`, `expectedCheckpointRevision`"},
          {"scanCheckpoint not a mutation", R"([1,{patch},[],{},[],"1","2","save","1"])",
           "invalid type: string \"save\", expected internally tagged enum Mutation"},
      });

  // Absent and null optional members are both none; the array form gives the same record as the
  // object form.
  const auto object = read_argument<Batch>(
      "commit_scan_batch", "batch",
      R"({"schemaVersion":1,"catalogPatch":{patch},"authorizedSources":[{"id":"s"}],)"
      R"("nextPreferences":{"sources":[]},"incomingHealth":[],"expectedCatalogRevision":"1",)"
      R"("expectedHealthRevision":"2","scanCheckpoint":null})");
  // Built by concatenation so that the nested patch is given by position too. The object above
  // sends scanCheckpoint as null and leaves expectedCheckpointRevision out, so one record covers
  // both ways of saying none.
  const auto array =
      read_argument<Batch>("commit_scan_batch", "batch",
                           std::string("[1,") + std::string(kPatchArray) +
                               R"(,[{"id":"s"}],{"sources":[]},[],"1","2",null,null])");
  // ASSERT, because the checks below dereference both results, which is undefined for one that
  // holds an error.
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(object->scan_checkpoint.has_value());
  EXPECT_FALSE(object->expected_checkpoint_revision.has_value());
  // The records define no equality, so their written texts are compared. Writing follows the
  // member tables, which makes the text independent of the form that was read.
  EXPECT_EQ(record::write_text(*object), record::write_text(*array));
  // Equal texts would also result if both forms went wrong in the same way, so one value is
  // pinned. Both base counts are 0 in the patch, so a mix-up with one of them would show.
  EXPECT_EQ(object->catalog_patch.final_channel_count, 1u);
}

// A window has eight positions, one fewer than a batch, because the health records sit in each
// chunk. Zero and five chunks both read: the limit of one to four is not the reader's to enforce.
TEST(ScanCommitRecords, WindowAndChunkReading) {
  // Each chunk chooses its form by itself, as the mixed case shows. Refusals from inside a chunk
  // carry no path or index, only the innermost message. With two known names the unknown-field
  // text says "`a` or `b`"; with more, as in a patch, it says "one of".
  expect_reads<Window>(
      "commit_scan_window", "window",
      {
          {"chunks as objects and arrays mixed",
           R"({"schemaVersion":1,"chunks":[{"catalogPatch":{patch},"incomingHealth":[]},)"
           R"([{patch},[{"id":"c"}]]],"authorizedSources":[],"nextPreferences":{},)"
           R"("expectedCatalogRevision":"1","expectedHealthRevision":"2"})",
           "<read>"},
          {"no chunks reads (the command refuses it)", R"([1,[],[],{},"1","2",null,null])",
           "<read>"},
          {"five chunks read",
           R"([1,[[{patch},[]],[{patch},[]],[{patch},[]],[{patch},[]],[{patch},[]]],[],{},"1","2",null,null])",
           "<read>"},
          {"array form without the optional positions", R"([1,[],[],{},"1","2"])",
           "invalid length 6, expected struct Window with 8 elements"},
          {"chunk with a third key",
           R"([1,[{"catalogPatch":{patch},"incomingHealth":[],"authorizedSources":[]}],[],{},"1","2",null,null])",
           "unknown field `authorizedSources`, expected `catalogPatch` or `incomingHealth`"},
          {"chunk array too short", R"([1,[[{patch}]],[],{},"1","2",null,null])",
           "invalid length 1, expected struct Chunk with 2 elements"},
          {"chunk without its health", R"([1,[{"catalogPatch":{patch}}],[],{},"1","2",null,null])",
           "missing field `incomingHealth`"},
          {"chunk as a string", R"([1,["c"],[],{},"1","2",null,null])",
           "invalid type: string \"c\", expected struct Chunk"},
          {"with a checkpoint", R"([1,[],[],{},"1","2",{"kind":"discard","jobId":"j"},"3"])",
           "<read>"},
      });
}

// In the array form the kind comes first and is not counted: `["save"]` has length 0 and
// `["save","a","b"]` length 2. In the object form the kind may stand anywhere, since it selects
// the alternative before the other fields are judged.
TEST(ScanCommitRecords, MutationReading) {
  // Too few and too many elements have different wordings, and the latter also differs from the
  // one for a plain record such as Batch. `observations` takes elements of any kind, whereas
  // `publishedKeys` is a list of strings, so the 2 is refused there and the 1 and null are not.
  expect_reads<Mutation>(
      "advance_scan_checkpoint", "mutation",
      {
          {"kind after its field", R"({"checkpoint":"{}","kind":"save"})", "<read>"},
          {"advance as an array", R"(["advance","job","digest",[],[]])", "<read>"},
          {"discard as an array", R"(["discard","job"])", "<read>"},
          {"save without its field", R"(["save"])",
           "invalid length 0, expected struct variant Mutation::Save with 1 element"},
          {"save with two fields", R"(["save","a","b"])",
           "invalid length 2, expected 1 element in sequence"},
          {"advance with five fields", R"(["advance","j","d",[],[],[]])",
           "invalid length 5, expected 4 elements in sequence"},
          {"empty array", R"([])", "missing field `kind`"},
          {"object without kind", R"({"jobId":"j"})", "missing field `kind`"},
          {"another case's field", R"({"kind":"save","jobId":"j"})",
           "unknown field `jobId`, expected `checkpoint`"},
          {"replace has no JSON form", R"({"kind":"replace"})",
           "unknown variant `replace`, expected one of `save`, `discard`, `advance`"},
          {"plain string", R"("save")",
           "invalid type: string \"save\", expected internally tagged enum Mutation"},
          {"null", R"(null)", "invalid type: null, expected internally tagged enum Mutation"},
          {"published key not a string",
           R"({"kind":"advance","jobId":"j","reviewDigest":"d",)"
           R"("observations":[1,null],"publishedKeys":["a",2]})",
           "invalid type: integer `2`, expected a string"},
          {"observations not a list",
           R"({"kind":"advance","jobId":"j","reviewDigest":"d","observations":{},"publishedKeys":[]})",
           "invalid type: map, expected a sequence"},
          {"advance missing a field",
           R"({"kind":"advance","jobId":"j","reviewDigest":"d","observations":[]})",
           "missing field `publishedKeys`"},
      });

  const auto advance = read_argument<Mutation>("advance_scan_checkpoint", "mutation",
                                               R"(["advance","job","digest",[{"o":1}],["k"]])");
  ASSERT_TRUE(advance.has_value());
  // A mutation read from an array is written as an object, with the tag first and then the members
  // in table order.
  EXPECT_EQ(record::write_text(*advance),
            R"({"kind":"advance","jobId":"job","reviewDigest":"digest","observations":[{"o":1}],)"
            R"("publishedKeys":["k"]})");
}

// A repeated key can only be seen in the text: the stored-text reader refuses it at every level.
// Invoke objects reach the commands already parsed, with a repeated key keeping its last value.
TEST(ScanCommitRecords, RepeatedKeysInText) {
  const std::string patch(kPatch);
  // Supplies the remaining required members, so that the repeated key is the only defect in the
  // first and third texts. It opens with a comma and leaves the closing brace to the case, which
  // lets the third one append a checkpoint.
  const std::string batch_tail =
      R"(,"authorizedSources":[],"nextPreferences":{},"incomingHealth":[],)"
      R"("expectedCatalogRevision":"1","expectedHealthRevision":"2")";
  // Owns its text, since the cases are concatenated at run time and a view would outlive the
  // temporary.
  struct TextCase {
    std::string text;
    std::string_view message_start;
  };
  // One repetition each in the batch, in its patch and in the checkpoint mutation. The second
  // patch also lacks its other members, yet the duplicate is what gets reported.
  const std::vector<TextCase> cases = {
      {R"({"schemaVersion":1,"schemaVersion":1,"catalogPatch":)" + patch + batch_tail + "}",
       "duplicate field `schemaVersion`"},
      {R"({"schemaVersion":1,"catalogPatch":{"channels":[],"channels":[]})" + batch_tail + "}",
       "duplicate field `channels`"},
      {R"({"schemaVersion":1,"catalogPatch":)" + patch + batch_tail +
           R"(,"scanCheckpoint":{"kind":"discard","jobId":"a","jobId":"b"}})",
       "duplicate field `jobId`"},
  };
  for (const auto& c : cases) {
    const auto read = record::read_text<Batch>(c.text);
    // Stops at the first text that reads, because error() must not be called on a success.
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only the start is compared, leaving open what the text reader may append to the message.
    EXPECT_TRUE(read.error().message.starts_with(c.message_start)) << read.error().message;
  }
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
