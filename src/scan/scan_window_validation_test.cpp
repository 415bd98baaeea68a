// The check of a scan window on its own: shape, size, chunk limits, chaining, channel ids and
// revision texts, each refusal and which one wins when two faults meet.
#include "scan/scan_window_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/object.hpp>

namespace zorvex::scan::scan_commit {
namespace {

// channels("a", 2) gives the ids a0 and a1, so lists with different prefixes never share an id.
boost::json::array channels(std::string_view prefix, std::size_t count) {
  boost::json::array list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(
        boost::json::object{{"id", std::string(prefix) + std::to_string(i)}, {"sourceId", "s"}});
  }
  return list;
}

// Chunk i adds `count` channels to the channel count the chunk before it left.
Chunk chunk(std::uint32_t base_channels, boost::json::array added) {
  // Computed before `added` is moved from: chunk(5, two channels) ends at 7. The source count
  // stays at 1 on both sides.
  const auto final_channels = base_channels + static_cast<std::uint32_t>(added.size());
  return Chunk{Patch{1, 1, base_channels, 1, final_channels, {}, std::move(added)}, {}};
}

// Two chained chunks of two channels each, no checkpoint.
Window plain_window() {
  // The channel counts run 5 to 7 and 7 to 9, so the window passes as it stands and each case
  // below has to break just what it names.
  Window window;
  window.chunks = {chunk(5, channels("a", 2)), chunk(7, channels("b", 2))};
  window.authorized_sources = boost::json::array{boost::json::object{{"id", "s"}}};
  window.next_preferences = boost::json::object{{"sources", boost::json::array{}}};
  window.expected_catalog_revision = "41";
  window.expected_health_revision = "0";
  return window;
}

// Folds success and failure into one text, so a case can expect "ok" or an error code in the same
// field.
std::string code_of(const Window& window) {
  const auto checked = validate_scan_window(window);
  return checked ? "ok" : checked.error().code;
}

// Each case edits a fresh plain window and names the single code it must give. The cases at the
// end hold two faults each and fix the order in which validate_scan_window looks.
TEST(ScanWindowValidation, RefusalsAndTheirOrder) {
  struct Case {
    std::string_view name;
    std::function<void(Window&)> edit;
    std::string_view expected;
  };
  // Sets both fields together, because one without the other is already refused as a bad shape.
  const auto with_checkpoint = [](Window& w, std::string revision) {
    w.scan_checkpoint = DiscardCheckpoint{"job"};
    w.expected_checkpoint_revision = std::move(revision);
  };
  const std::vector<Case> cases = {
      {"plain window", [](Window&) {}, "ok"},
      // Shape.
      {"no chunk", [](Window& w) { w.chunks.clear(); }, "scan-window-invalid"},
      {"four chunks",
       [](Window& w) {
         // Three empty chunks stay at 0 channels and the last goes from 0 to 1, so the chain holds
         // and the upper bound of four chunks is met exactly.
         w.chunks = {chunk(0, {}), chunk(0, {}), chunk(0, {}), chunk(0, channels("d", 1))};
       },
       "ok"},
      {"five chunks",
       [](Window& w) {
         // The chain is intact here too, which leaves the number of chunks as the only fault.
         w.chunks = {chunk(0, {}), chunk(0, {}), chunk(0, {}), chunk(0, {}), chunk(0, {})};
       },
       "scan-window-invalid"},
      {"schemaVersion 2", [](Window& w) { w.schema_version = 2; }, "scan-window-invalid"},
      {"100 authorised sources", [](Window& w) { w.authorized_sources = boost::json::array(100); },
       "ok"},
      {"101 authorised sources", [](Window& w) { w.authorized_sources = boost::json::array(101); },
       "scan-window-invalid"},
      {"checkpoint with its revision", [&](Window& w) { with_checkpoint(w, "3"); }, "ok"},
      {"checkpoint without its revision",
       [](Window& w) { w.scan_checkpoint = DiscardCheckpoint{"job"}; }, "scan-window-invalid"},
      {"revision without a checkpoint", [](Window& w) { w.expected_checkpoint_revision = "3"; },
       "scan-window-invalid"},
      // Chunk limits.
      {"64 channels in a chunk", [](Window& w) { w.chunks = {chunk(0, channels("a", 64))}; }, "ok"},
      {"65 channels in a chunk", [](Window& w) { w.chunks = {chunk(0, channels("a", 65))}; },
       "scan-window-invalid"},
      {"65 health records", [](Window& w) { w.chunks[1].incoming_health = boost::json::array(65); },
       "scan-window-invalid"},
      {"101 patch sources",
       [](Window& w) { w.chunks[0].catalog_patch.sources = boost::json::array(101); },
       "scan-window-invalid"},
      {"patch schemaVersion 0", [](Window& w) { w.chunks[0].catalog_patch.schema_version = 0; },
       "scan-window-invalid"},
      {"final sources below base",
       [](Window& w) { w.chunks[0].catalog_patch.final_source_count = 0; }, "scan-window-invalid"},
      {"final channels past 100000", [](Window& w) { w.chunks = {chunk(99999, channels("a", 2))}; },
       "scan-window-invalid"},
      // Chaining.
      {"second chunk counting from elsewhere",
       [](Window& w) { w.chunks[1].catalog_patch.base_channel_count = 6; },
       "scan-window-chain-stale"},
      {"second chunk with other source counts",
       [](Window& w) {
         // Base and final move together to 2, so the patch stays consistent in itself and only
         // disagrees with the final source count of 1 in the chunk before.
         w.chunks[1].catalog_patch.base_source_count = 2;
         w.chunks[1].catalog_patch.final_source_count = 2;
       },
       "scan-window-chain-stale"},
      // Channel ids.
      {"one id in two chunks",
       [](Window& w) {
         // The window now holds a0, a1, a0 and b1: three distinct ids, with no repeat inside
         // either chunk.
         w.chunks[1].catalog_patch.channels[0] = boost::json::object{{"id", "a0"}};
       },
       "ok"},
      {"one id twice in a chunk",
       [](Window& w) {
         // The second chunk becomes b0, b0, a repeat within one chunk.
         w.chunks[1].catalog_patch.channels[1] = boost::json::object{{"id", "b0"}};
       },
       "scan-window-invalid"},
      {"an id that is not text",
       [](Window& w) {
         // A numeric id is refused, not converted to the text "1".
         w.chunks[0].catalog_patch.channels[1] = boost::json::object{{"id", 1}};
       },
       "scan-window-invalid"},
      {"a channel that is not an object",
       [](Window& w) { w.chunks[0].catalog_patch.channels[1] = "a1"; }, "scan-window-invalid"},
      {"256 distinct ids",
       [](Window& w) {
         // Four times 64 gives exactly 256 ids, the limit. The bases 0, 64, 128 and 192 follow
         // each other's final counts, so chaining cannot interfere.
         w.chunks = {chunk(0, channels("a", 64)), chunk(64, channels("b", 64)),
                     chunk(128, channels("c", 64)), chunk(192, channels("d", 64))};
       },
       "ok"},
      // Revisions.
      {"checkpoint revision 007", [&](Window& w) { with_checkpoint(w, "007"); },
       "scan-checkpoint-revision-invalid"},
      {"catalog revision with a sign", [](Window& w) { w.expected_catalog_revision = "+1"; },
       "scan-checkpoint-revision-invalid"},
      {"health revision past int64",
       [](Window& w) { w.expected_health_revision = "9223372036854775808"; },
       "scan-checkpoint-revision-invalid"},

      // Which code wins.
      {"shape beats revisions",
       [](Window& w) {
         // The revision "x" would fail as well, but an empty window returns before any revision
         // text is parsed.
         w.chunks.clear();
         w.expected_catalog_revision = "x";
       },
       "scan-window-invalid"},
      {"a limit of chunk 1 beats the chain of chunk 2",
       [](Window& w) {
         // The loop finishes chunk 1 before it reaches chunk 2, so the patch version is refused
         // before the broken count is seen.
         w.chunks[0].catalog_patch.schema_version = 2;
         w.chunks[1].catalog_patch.base_channel_count = 6;
       },
       "scan-window-invalid"},
      {"a limit of chunk 2 beats its chain",
       [](Window& w) {
         // A base of 6 passes the limits by itself, as the chaining case above shows, so the
         // refusal here comes from the 65 health records, which are checked first.
         w.chunks[1].catalog_patch.base_channel_count = 6;
         w.chunks[1].incoming_health = boost::json::array(65);
       },
       "scan-window-invalid"},
      {"the chain of chunk 2 beats its ids",
       [](Window& w) {
         // Within one chunk the counts are compared before the ids are read, so the repeated b0
         // goes unnoticed.
         w.chunks[1].catalog_patch.base_channel_count = 6;
         w.chunks[1].catalog_patch.channels[1] = boost::json::object{{"id", "b0"}};
       },
       "scan-window-chain-stale"},
      {"the chain beats a revision",
       [&](Window& w) {
         // Revisions are parsed after the loop over the chunks, so "007" is not reached.
         w.chunks[1].catalog_patch.base_channel_count = 6;
         with_checkpoint(w, "007");
       },
       "scan-window-chain-stale"},
  };
  for (const auto& c : cases) {
    Window window = plain_window();
    c.edit(window);
    EXPECT_EQ(code_of(window), c.expected) << c.name;
  }

  // The answer holds the window's revision texts "41" and "0" as numbers.
  const auto revisions = validate_scan_window(plain_window());
  ASSERT_TRUE(revisions.has_value());
  EXPECT_EQ(revisions->catalog, 41);
  EXPECT_EQ(revisions->health, 0);
}

TEST(ScanWindowValidation, SizeAtItsBoundAndOnePast) {
  // The whole window has one budget; its written form takes `fixed` bytes besides the padding.
  const auto padded = [](std::size_t bytes, bool valid_chunks) {
    // Builds a window whose written form is exactly `bytes` long: it measures the window with an
    // empty checkpoint, then fills that checkpoint with the difference.
    Window window = plain_window();
    window.scan_checkpoint = SaveCheckpoint{""};
    window.expected_checkpoint_revision = "2";
    // Must come before the measurement, as the 65 channels are part of the fixed size.
    if (!valid_chunks) window.chunks[0].catalog_patch.channels = channels("x", 65);
    const std::size_t fixed = record::write_text(window).size();
    // Each 'c' adds one byte to the written text. `bytes` must be at least `fixed`, or the
    // unsigned difference would wrap to a huge length.
    std::get<SaveCheckpoint>(*window.scan_checkpoint).checkpoint = std::string(bytes - fixed, 'c');
    // Guards the arithmetic above: without it, a wrong padding could let the bound cases pass for
    // another reason.
    EXPECT_EQ(record::write_text(window).size(), bytes);
    return code_of(window);
  };
  // The budget itself is still allowed; the next byte is not.
  EXPECT_EQ(padded(kSizeBudget, true), "ok");
  EXPECT_EQ(padded(kSizeBudget + 1, true), "scan-window-too-large");
  // The size is looked at before any chunk.
  EXPECT_EQ(padded(kSizeBudget + 1, false), "scan-window-too-large");
  // With the size just inside the budget, the 65 channels of the first chunk decide the code.
  EXPECT_EQ(padded(kSizeBudget, false), "scan-window-invalid");
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
