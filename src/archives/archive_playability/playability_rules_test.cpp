/*
 * Checks the playability rules without a network. Metadata rules are fed hand-built items and
 * compared by error code or by a short text of the result. Media rules read from MemoryMedia,
 * which plays the part of the range reader and notes each range asked for, so the tests can assert
 * which bytes were fetched as well as the verdict. Box files are assembled byte by byte to hit the
 * limits exactly, and files encoded by ffmpeg show that real containers pass.
 */
#include "archives/archive_playability/playability_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "archives/archive_provider_contract/provider_test_support.h"
#include "archives/archive_provider_probe/provider_media_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
using MediaFile = std::vector<std::uint8_t>;

// The listed names and the eligible files are set apart, so a case can name a file that the item
// still lists but no longer offers as eligible.
ItemRecord item_with(std::vector<std::string> listed, std::vector<ItemFile> files) {
  ItemRecord item;
  item.listed_names = std::move(listed);
  item.files = std::move(files);
  return item;
}

// The SHA-1 is left absent by default, which stands for an item that reports none.
ItemFile eligible(std::string name, std::string size, std::optional<std::string> sha1 = std::nullopt) {
  ItemFile file;
  file.name = std::move(name);
  file.size = std::move(size);
  file.sha1 = std::move(sha1);
  return file;
}

// Turns each outcome into one text, so that sizes, proofs with their time and error codes fit in
// the same table column.
std::string check_of(const Result<ArchiveFileCheck>& check) {
  if (!check) return check.error().code;
  if (const auto* size = std::get_if<std::uint64_t>(&*check)) return "size " + std::to_string(*size);
  const auto& proof = std::get<DeadFileProof>(*check);
  return "dead " + proof.item_id + "/" + proof.file_name + " at " + std::to_string(proof.observed_ms);
}

TEST(ArchiveFileCheck, AgainstTheItemReadNow) {
  const std::string sha = std::string(40, 'a'), other_sha = std::string(40, 'b');
  StoredArchiveFile stored{"night_train", "a.mp4", "1234", std::nullopt, std::nullopt};
  StoredArchiveFile with_sha = stored;
  with_sha.sha1 = sha;
  StoredArchiveFile paged = stored;
  // A provider index changes the meaning of a missing name: the result is then
  // "archive-file-unavailable" instead of a proof.
  paged.provider_index = 7;
  // The shared item reports a SHA-1, which must not disturb a stored record that has none.
  const auto listed = item_with({"a.mp4", "b.ogv"}, {eligible("a.mp4", "1234", sha)});
  // Each row gives the item as read now, the stored record, the clock and the expected text. The
  // clock matters only in rows that end in a proof or in a clock error; elsewhere 5 is a filler.
  const struct {
    const char* name;
    ItemOutcome outcome;
    StoredArchiveFile stored;
    std::optional<std::int64_t> now;
    std::string expected;
  } cases[] = {
      {"unchanged", listed, stored, 5, "size 1234"},
      {"a listed SHA-1 where none was stored", listed, stored, 5, "size 1234"},
      {"the stored SHA-1 again", listed, with_sha, 5, "size 1234"},
      {"another SHA-1", item_with({"a.mp4"}, {eligible("a.mp4", "1234", other_sha)}), with_sha, 5,
       "archive-file-changed"},
      {"SHA-1 gone", item_with({"a.mp4"}, {eligible("a.mp4", "1234")}), with_sha, 5, "archive-file-changed"},
      {"another size", item_with({"a.mp4"}, {eligible("a.mp4", "01234")}), stored, 5, "archive-file-changed"},
      {"deleted item", ItemRefusal::deleted, stored, 1700000000000, "dead night_train/a.mp4 at 1700000000000"},
      {"deleted item without a clock", ItemRefusal::deleted, stored, std::nullopt, "archive-clock-invalid"},
      {"clock past 2^53", ItemRefusal::deleted, stored, std::int64_t{1} << 53, "archive-clock-invalid"},
      {"rejected item", ItemRefusal::rejected, stored, 5, "archive-file-unavailable"},
      {"item of another year", ItemRefusal::year_mismatch, stored, 5, "archive-file-unavailable"},
      {"no longer listed at all", item_with({"b.ogv"}, {}), stored, 9, "dead night_train/a.mp4 at 9"},
      {"listed but not eligible now", item_with({"a.mp4"}, {}), stored, 5, "archive-file-unavailable"},
      {"paged file not in the composed page", item_with({"other.mp4"}, {}), paged, 5, "archive-file-unavailable"},
      {"paged file unchanged", item_with({"a.mp4"}, {eligible("a.mp4", "1234")}), paged, 5, "size 1234"},
      {"stored size over 64 bits",
       item_with({"a.mp4"}, {eligible("a.mp4", "99999999999999999999")}),
       StoredArchiveFile{"night_train", "a.mp4", "99999999999999999999", std::nullopt, std::nullopt}, 5,
       "archive-file-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_of(check_archive_item_file(c.outcome, c.stored, c.now)), c.expected) << c.name;
}

TEST(ProviderVariantCheck, StoredVariantFoundUnchanged) {
  ProviderItem stored_item;
  stored_item.revision = "r1";
  ProviderVariant stored;
  stored.asset_id = "asset";
  stored.variant_id = "orig";
  stored.target_url = "https://images-assets.nasa.gov/video/a/a~orig.mp4";
  stored.size_bytes = "1000";
  stored.sha1 = std::string(40, 'c');
  // The preview shares the asset id and every other value and differs in the variant id alone, so
  // a lookup by asset id only would pick the wrong one.
  ProviderVariant preview = stored;
  preview.variant_id = "preview";
  // Starts from an unchanged item with the preview in front of the stored variant, applies one
  // change and returns the resulting code, so each expectation below shows the effect of a single
  // difference.
  const auto current_with = [&](auto change) {
    ProviderItem current = stored_item;
    current.variants = {preview, stored};
    change(current);
    return code_of(find_unchanged_variant(stored_item, stored, current));
  };
  EXPECT_EQ(current_with([](ProviderItem&) {}), "ok");
  EXPECT_EQ(current_with([](ProviderItem& c) { c.access_restricted = true; }), "public-archive-access-refused");
  // Removes the stored variant, which is last, and leaves the preview; a shared asset id is not
  // enough for a match.
  EXPECT_EQ(current_with([](ProviderItem& c) { c.variants.pop_back(); }), "public-archive-file-unavailable");
  EXPECT_EQ(current_with([](ProviderItem& c) { c.revision = "r2"; }), "public-archive-file-changed");
  EXPECT_EQ(current_with([](ProviderItem& c) { c.variants[1].target_url += "?x"; }), "public-archive-file-changed");
  // A size was stored, so a listing that has dropped its size counts as changed.
  EXPECT_EQ(current_with([](ProviderItem& c) { c.variants[1].size_bytes.reset(); }), "public-archive-file-changed");
  EXPECT_EQ(current_with([](ProviderItem& c) { c.variants[1].sha1 = std::string(40, 'd'); }),
            "public-archive-file-changed");
  // The first variant with both ids counts.
  EXPECT_EQ(current_with([&](ProviderItem& c) { c.variants.insert(c.variants.begin(), [&] {
                                                  // The altered copy goes in front of the unchanged
                                                  // one. The search stops at the first match and does
                                                  // not go on to look for a better one.
                                                  auto changed = stored;
                                                  changed.size_bytes = "999";
                                                  return changed;
                                                }()); }),
            "public-archive-file-changed");
  // Nothing stored, nothing compared.
  ProviderItem bare_item;
  // The current item still has a revision, a size and a SHA-1, while the stored side has none of
  // them, so these comparisons are skipped and the address alone is compared.
  ProviderVariant bare = stored;
  bare.size_bytes.reset();
  bare.sha1.reset();
  ProviderItem current = stored_item;
  current.variants = {stored};
  const auto found = find_unchanged_variant(bare_item, bare, current);
  ASSERT_TRUE(found);
  // The result must point at the element inside the current item, not at a copy.
  EXPECT_EQ(*found, &current.variants[0]);
}

// A media file served from memory; every read is noted.
struct MemoryMedia {
  MediaFile file;
  std::string media_type = "video/mp4";
  // Holds only the ranges asked for through reader(); first_probe() leaves no entry, so the counts
  // below cover the later reads alone.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  std::optional<std::uint64_t> later_total;  // what reads after the first report as the size

  // Takes an inclusive range like the real reader. The end is clipped to the file, so asking for
  // bytes 0 to 4095 of a 100-byte file gives 100 bytes; the start must lie within the file.
  ProviderProbe probe(std::uint64_t first, std::uint64_t last) const {
    ProviderProbe p;
    p.total_size = file.size();
    p.media_type = media_type;
    p.range_bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(first),
                         file.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(last + 1, file.size())));
    return p;
  }
  // Gives up to 4096 bytes from the start, which holds the first box header of the files built
  // here.
  ProviderProbe first_probe() const { return probe(0, std::min<std::uint64_t>(4095, file.size() - 1)); }
  MediaRangeRead reader() {
    // The function keeps a pointer to this object, so the media must outlive the reader it hands
    // out.
    return [this](std::uint64_t first, std::uint64_t last) -> Result<ProviderProbe> {
      reads.emplace_back(first, last);
      auto p = probe(first, last);
      // Only reads through the reader report the altered size; the first probe keeps the true one,
      // as if the file had changed in between.
      if (later_total) p.total_size = *later_total;
      return p;
    };
  }
};

// A checkpoint that lets every step pass, for the tests in which cancellation plays no part.
MediaCheckpoint admitted() {
  return [] { return Result<void>(); };
}

// Writes a box with a 32-bit size: four size bytes with the highest first, the four letters of the
// type, then zeros. The size includes those 8 header bytes, so it must be at least 8.
void append_box(MediaFile& file, std::string_view type, std::uint32_t size) {
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(size >> shift));
  file.insert(file.end(), type.begin(), type.end());
  file.resize(file.size() + size - 8, 0);
}

// The count includes the ftyp box, so moov is box number count + 1 and starts at 24 + (count - 1)
// * 16.
MediaFile boxes_before_moov(int count, std::uint32_t moov_size = 64) {
  MediaFile file;
  append_box(file, "ftyp", 24);
  for (int i = 1; i < count; ++i) append_box(file, "free", 16);
  append_box(file, "moov", moov_size);
  return file;
}

TEST(Mp4BoxWalk, WalkLimitsAndHeaders) {
  const auto walk = [](MemoryMedia& media) {
    return code_of(walk_mp4_boxes(media.first_probe(), media.reader(), admitted()));
  };
  // Here moov is the 65th box. The walk spends its 64 steps on the boxes before it and gives up
  // without reading moov's header.
  MemoryMedia sixty_four{boxes_before_moov(64)};
  EXPECT_EQ(walk(sixty_four), "public-archive-codec-unverified");
  EXPECT_EQ(sixty_four.reads.size(), 63u) << "the first header comes from the first probe";
  // One box fewer makes moov the 64th, the last one the walk still examines. It starts at 24 + 62
  // * 16 = 1016 and ends with byte 1079.
  MemoryMedia sixty_three{boxes_before_moov(63)};
  (void)walk(sixty_three);
  ASSERT_EQ(sixty_three.reads.size(), 64u) << "62 free boxes and the moov header read, then the moov box";
  EXPECT_EQ(sixty_three.reads.back(), std::make_pair(std::uint64_t{24 + 62 * 16}, std::uint64_t{24 + 62 * 16 + 63}))
      << "the 64th box is the moov box, fetched whole";

  // The size field is zero, which the walk refuses; moving on by zero bytes would never leave this
  // box.
  MemoryMedia zero{{0, 0, 0, 0, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(walk(zero), "public-archive-container-unverified");
  MemoryMedia past_end{boxes_before_moov(2)};
  // The file shrinks from 104 bytes to 103, while moov at offset 40 still claims 64 bytes and so
  // ends past the file.
  past_end.file.resize(past_end.file.size() - 1);
  EXPECT_EQ(walk(past_end), "public-archive-container-unverified");
  MemoryMedia no_moov;
  append_box(no_moov.file, "ftyp", 24);
  // The mdat box ends exactly at byte 124, the file's end, so the walk finishes without meeting
  // moov.
  append_box(no_moov.file, "mdat", 100);
  EXPECT_EQ(walk(no_moov), "public-archive-codec-unverified");
  MemoryMedia changed{boxes_before_moov(2)};
  // The mismatch of one byte is noticed at the second box, the first to need a read of its own.
  changed.later_total = changed.file.size() + 1;
  EXPECT_EQ(walk(changed), "public-archive-size-changed");

  int checks = 0;
  MemoryMedia stopped{boxes_before_moov(3)};
  const auto result = walk_mp4_boxes(stopped.first_probe(), stopped.reader(), [&checks]() -> Result<void> {
    // The first check passes and the box at offset 0 is taken from the first probe; the second
    // check then stops the walk.
    if (++checks == 2) return fail("canceled");
    return {};
  });
  EXPECT_EQ(code_of(result), "canceled");
  EXPECT_EQ(stopped.reads.size(), 0u) << "the checkpoint comes before the second header read";
}

TEST(Mp4BoxWalk, MoovSizeLimitCountsTheHeadersReadBefore) {
  // ftyp as one 16-byte header read, then the moov box.
  const auto with_moov = [](std::uint32_t moov_size) {
    MemoryMedia media;
    append_box(media.file, "ftyp", 16);
    append_box(media.file, "moov", moov_size);
    return media;
  };
  // The box alone is exactly at the 2 MiB limit, but the 16 bytes read for ftyp bring the total to
  // 2097168.
  auto exact = with_moov(2097152);
  EXPECT_EQ(code_of(walk_mp4_boxes(exact.first_probe(), exact.reader(), admitted())), "public-archive-inspection-limit");
  ASSERT_EQ(exact.reads.size(), 1u);
  EXPECT_EQ(exact.reads[0], std::make_pair(std::uint64_t{16}, std::uint64_t{31})) << "only its header is read";
  // 2097136 + 16 is exactly 2097152, which the limit still admits.
  auto fits = with_moov(2097136);
  const auto outcome = code_of(walk_mp4_boxes(fits.first_probe(), fits.reader(), admitted()));
  // The box holds only zeros after its header, so the test asks just that the limit is not the
  // reason for the outcome.
  EXPECT_NE(outcome, "public-archive-inspection-limit");
  ASSERT_EQ(fits.reads.size(), 2u);
  EXPECT_EQ(fits.reads[1], std::make_pair(std::uint64_t{16}, std::uint64_t{16 + 2097136 - 1}));
}

TEST(ProbedContainer, ChoiceAndSize) {
  ProviderProbe probe;
  probe.total_size = 1000;
  probe.media_type = "video/webm";
  // No bytes are set yet: for WebM the media type alone decides.
  EXPECT_EQ(*choose_probed_container(probe), ProbedContainer::webm);
  probe.media_type = "video/mp4";
  // Eight bytes are the least that can show "ftyp"; the same bytes without the last one are
  // refused below.
  probe.range_bytes = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
  EXPECT_EQ(*choose_probed_container(probe), ProbedContainer::mp4);
  probe.range_bytes = {0, 0, 0, 24, 'f', 't', 'y'};
  EXPECT_EQ(code_of(choose_probed_container(probe)), "public-archive-container-unverified");
  probe.range_bytes = {0x1A, 0x45, 0xDF, 0xA3, 0, 0, 0, 0};  // EBML under an MP4 media type
  EXPECT_EQ(code_of(choose_probed_container(probe)), "public-archive-container-unverified");
  EXPECT_EQ(code_of(check_probed_size(probe, "1000")), "ok");
  EXPECT_EQ(code_of(check_probed_size(probe, std::nullopt)), "ok");
  // The total is written as plain decimal and compared as text, so a leading zero is a mismatch
  // although the number is the same.
  EXPECT_EQ(code_of(check_probed_size(probe, "01000")), "public-archive-size-changed");
  EXPECT_EQ(code_of(check_probed_size(probe, "999")), "public-archive-size-changed");
}

// Files written by Debian's ffmpeg at test time, inspected through the in-memory reader.
class EncodedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so a machine without ffmpeg reports
    // these tests as skipped, not failed.
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  }
  static MediaFile generate(const std::string& name, const std::string& arguments) {
    const std::string bytes = testing::generated_media("playability_rules_" + name, arguments);
    return MediaFile(bytes.begin(), bytes.end());
  }
};

TEST_F(EncodedMedia, Mp4WithMoovFirstOrLast) {
  // With faststart ffmpeg puts moov ahead of the media data; without it moov follows mdat, and the
  // walk must step over the data by its box size.
  for (const auto* flags : {"-movflags +faststart", ""}) {
    MemoryMedia media{generate("walk.mp4", std::string("-c:v libx264 -c:a aac ") + flags)};
    ASSERT_EQ(*choose_probed_container(media.first_probe()), ProbedContainer::mp4);
    const auto report = walk_mp4_boxes(media.first_probe(), media.reader(), admitted());
    ASSERT_TRUE(report) << flags << ": " << report.error().code;
    EXPECT_EQ(report->video_codec, "h264");
    EXPECT_EQ(report->audio_codec, "aac");
    // With moov last, the ftyp header comes from the first probe; the free, mdat and moov headers
    // and then the moov box make four reads.
    EXPECT_LE(media.reads.size(), 4u) << flags << ": only box headers and the moov box are read";
  }
}

TEST_F(EncodedMedia, WebmReadOnceFromTheStart) {
  MemoryMedia media{generate("probe.webm", "-c:v libvpx -b:v 100k -c:a libopus"), "video/webm"};
  const auto report = inspect_webm_probe(media.first_probe(), media.reader());
  ASSERT_TRUE(report) << report.error().code;
  EXPECT_EQ(report->video_codec, "vp8");
  EXPECT_EQ(report->audio_codec, "opus");
  ASSERT_EQ(media.reads.size(), 1u);
  // The range ends at the file's last byte because the clip is smaller than 524288 bytes; a larger
  // file would be cut off at byte 524287.
  EXPECT_EQ(media.reads[0], std::make_pair(std::uint64_t{0}, std::uint64_t{media.file.size() - 1}));
  // A file of 1000 bytes is read as bytes 0 to 999 (its codecs do not matter here).
  MemoryMedia small{MediaFile(1000, 0), "video/webm"};
  (void)inspect_webm_probe(small.first_probe(), small.reader());
  ASSERT_EQ(small.reads.size(), 1u);
  EXPECT_EQ(small.reads[0], std::make_pair(std::uint64_t{0}, std::uint64_t{999}));
  // The first probe still says 1000 bytes and the second read 1001, so the inspection stops before
  // looking at codecs.
  small.later_total = 1001;
  EXPECT_EQ(code_of(inspect_webm_probe(small.first_probe(), small.reader())), "public-archive-size-changed");
}

}  // namespace
}  // namespace zorvex::archives
