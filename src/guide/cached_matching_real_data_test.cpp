// The cached matching over real public data: the catalog of the combined public playlist (one
// channel per entry with its own address, the tvg-id as its provider id) against the public
// XMLTV guides of the shared data, each stored whole as a published url source. Prints how many
// catalog channels were mapped and how many were left, with a sample of each, and checks what
// must hold of any run: every new mapping names a stored guide channel its evidence can reach,
// the counts add up, and a second run finds nothing new.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "guide/builtin_guide.h"
#include "guide/cached_connect.h"
#include "guide/guide_replacement.h"
#include "guide/xmltv_reader.h"

namespace zorvex::guide {
namespace {

namespace fs = std::filesystem;
using database::testing::exec;

const fs::path kRealData = ZORVEX_SHARED_DATA_DIR;

std::string read_real_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string gunzip_real_file(const fs::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  std::string out;
  if (file == nullptr) return out;
  char buffer[65536];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return out;
}

struct PlaylistEntry {
  std::string name;
  std::optional<std::string> provider_id;
};

// The entries of an M3U playlist with a distinct address: the text after the last comma of the
// #EXTINF line as the name, the trimmed tvg-id (none when blank) as the provider id.
std::vector<PlaylistEntry> read_playlist_entries(const std::string& text) {
  std::vector<PlaylistEntry> entries;
  std::set<std::string> addresses;
  std::istringstream lines(text);
  std::optional<PlaylistEntry> pending;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXTINF:", 0) == 0) {
      PlaylistEntry entry;
      const auto comma = line.rfind(',');
      entry.name = comma == std::string::npos ? "" : line.substr(comma + 1);
      if (const auto at = line.find("tvg-id=\""); at != std::string::npos) {
        const auto end = line.find('"', at + 8);
        std::string id = line.substr(at + 8, end - at - 8);
        id.erase(0, id.find_first_not_of(" \t"));
        id.erase(id.find_last_not_of(" \t") + 1);
        if (!id.empty()) entry.provider_id = id;
      }
      pending = std::move(entry);
    } else if (pending && !line.empty() && line[0] != '#') {
      if (addresses.insert(line).second) entries.push_back(std::move(*pending));
      pending.reset();
    }
  }
  return entries;
}

struct RealGuide {
  std::string id;
  std::string location;
  fs::path file;
  // The shared data describes the file as not well-formed XML: the reader must refuse it.
  bool malformed = false;
};

class CachedMatchingRealData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kRealData / "SOURCES.md")) GTEST_SKIP() << "no shared data";
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<database::Connection>(database::testing::open_raw(directory_.database()));
    exec(*db_, "PRAGMA foreign_keys=ON; DELETE FROM guide_source; DELETE FROM favorite; DELETE FROM channel_url; "
               "DELETE FROM channel; UPDATE metadata SET catalog_revision=1;");
  }

  // The catalog of one playlist; answers the number of channels.
  std::size_t load_catalog(const fs::path& playlist) {
    const auto entries = read_playlist_entries(read_real_file(playlist));
    exec(*db_, "BEGIN");
    auto insert = db_->prepare("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
                               "VALUES(?1,'s1',?2,?3,'',?4)");
    EXPECT_TRUE(insert.has_value());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string id = "m" + std::to_string(100000 + i);
      database::Param provider = nullptr;
      if (entries[i].provider_id) provider = std::string_view(*entries[i].provider_id);
      EXPECT_TRUE(database::run_prepared(*insert, {std::string_view(id), provider, std::string_view(entries[i].name),
                                                   static_cast<std::int64_t>(i)})
                      .has_value());
    }
    exec(*db_, "COMMIT");
    return entries.size();
  }

  // Parses and stores a guide whole; answers the parse failure's sentence, or "".
  std::string store_real_guide(const RealGuide& guide, std::int64_t now_ms) {
    const bool gz = guide.file.extension() == ".gz";
    const std::string text = gz ? gunzip_real_file(guide.file) : read_real_file(guide.file);
    const std::atomic<bool> go{false};
    auto parsed = parse_xmltv_guide(text, kGuideJobParseLimits, go);
    if (!parsed) return parsed.error();
    exec(*db_, "INSERT INTO guide_source VALUES('" + guide.id + "','" + guide.id + "','" + guide.location +
                   "','url',0,0,NULL,NULL)");
    exec(*db_, "BEGIN IMMEDIATE");
    auto stored = replace_guide_source_data(*db_, guide.id, 0, parsed->channels, parsed->programs, now_ms, go);
    EXPECT_TRUE(stored.has_value()) << guide.id << ": " << stored.error().code;
    exec(*db_, "COMMIT");
    return "";
  }

  // The catalog of the combined playlist and every guide the reader accepts, stored whole.
  void load_everything() {
    catalog_ = load_catalog(kRealData / "playlists" / "all-streams.m3u");
    ASSERT_GT(catalog_, 10'000u);
    const std::vector<RealGuide> guides = {
        {"freeview", "https://guides.example/freeview/epg.xml", kRealData / "xmltv/dp247-freeview-epg/epg.xml"},
        {"ru", "https://guides.example/ru/guide_ru.xml", kRealData / "xmltv/iptv-org-epg/guide_ru.xml", true},
        {"iptvx", "https://guides.example/iptvx/content.xml.gz",
         kRealData / "xmltv/iptv-org-epg/epg.iptvx.one/content.xml.gz"},
        {"makro", "https://guides.example/makro/content.xml",
         kRealData / "xmltv/iptv-org-epg/makrodigitaltelevision.com/content.xml"},
    };
    // Every other guide must be read: a refusal fails the test instead of leaving a source out.
    for (const auto& guide : guides) {
      if (!fs::is_regular_file(guide.file)) GTEST_SKIP() << "shared guide not found: " << guide.file;
      const std::string refused = store_real_guide(guide, kRealNow);
      if (guide.malformed) {
        EXPECT_FALSE(refused.empty()) << guide.id << ": the malformed guide was read";
        std::cout << "guide " << guide.id << " refused by the XMLTV reader: " << refused << "\n";
        continue;
      }
      ASSERT_TRUE(refused.empty()) << guide.id << " refused by the XMLTV reader: " << refused;
      sources_.push_back({guide.id, guide.location, 1, 1});
    }
    ASSERT_FALSE(sources_.empty());
    std::cout << "catalog channels: " << catalog_ << " (with a provider id: "
              << database::testing::count_of(*db_, "SELECT count(*) FROM channel WHERE provider_id IS NOT NULL")
              << "); guide sources used: " << sources_.size() << "; guide channels stored: "
              << database::testing::count_of(*db_, "SELECT count(*) FROM guide_channel") << "\n";
  }

  CachedMatchRequest real_request(const FeedCatalog* feeds) const {
    CachedMatchRequest request;
    request.expected_catalog_revision = "1";
    request.sources = sources_;
    request.feed_catalog = feeds;
    request.clock = [] { return Result<std::int64_t>{kRealNow}; };
    return request;
  }

  // What holds of any run over this catalog: the counts add up, and every new mapping names a
  // stored channel of its source that is the provider id itself or one the feed catalog names.
  void check_run(const CachedMatchSummary& summary, const FeedCatalog* feeds) {
    EXPECT_EQ(summary.matched + summary.unmatched, static_cast<std::int64_t>(catalog_));
    EXPECT_LE(summary.ambiguous, summary.unmatched);
    EXPECT_EQ(summary.matched, static_cast<std::int64_t>(summary.new_mappings.size()));
    std::cout << "mapped: " << summary.matched << ", left unmapped: " << summary.unmatched
              << " (ambiguous: " << summary.ambiguous << ")\n";
    for (const auto& m : summary.new_mappings) {
      auto provider = database::query_value<std::string>(*db_, "SELECT provider_id FROM channel WHERE id=?1",
                                                         {std::string_view(m.app_channel_id)});
      ASSERT_TRUE(provider.has_value()) << m.app_channel_id;  // without aliases only a provider id matches
      const auto source = std::find_if(sources_.begin(), sources_.end(),
                                       [&](const CachedSource& s) { return s.id == m.guide_source_id; });
      ASSERT_NE(source, sources_.end());
      const auto named = find_catalog_feed(feeds, std::string_view(source->location), *provider);
      EXPECT_TRUE(m.xmltv_channel_id == *provider ||
                  std::find(named.begin(), named.end(), m.xmltv_channel_id) != named.end())
          << *provider << " -> " << m.xmltv_channel_id;
      EXPECT_EQ(database::testing::count_of(*db_, "SELECT count(*) FROM guide_channel WHERE guide_source_id='" +
                                                     m.guide_source_id + "' AND id='" + m.xmltv_channel_id + "'"),
                1);
    }
  }

  static constexpr std::int64_t kRealNow = 1'681'730'000'000;  // 2023-04-17T11:13:20Z, inside the Freeview listings
  std::size_t catalog_ = 0;
  std::vector<CachedSource> sources_;
  std::unique_ptr<database::Connection> db_;
  database::testing::ScratchDirectory directory_;
};

TEST_F(CachedMatchingRealData, PublicPlaylistAgainstThePublicGuides) {
  load_everything();
  if (HasFatalFailure() || IsSkipped()) return;

  // With the feed catalog this build embeds (the main feed of every identity of the public channel
  // database), a keyed provider id such as "BBCAlba.uk@SD" reaches the guide channel "BBCAlba.uk".
  const FeedCatalog* feeds = embedded_catalog();
  ASSERT_NE(feeds, nullptr);
  ASSERT_GT(feeds->main_feed_of.size(), 10'000u);
  std::cout << "-- with the embedded feed catalog (" << feeds->main_feed_of.size() << " main feeds):\n";
  auto summary = write_cached_mappings(*db_, real_request(feeds), {});
  ASSERT_TRUE(summary.has_value()) << summary.error().code;
  check_run(*summary, feeds);
  EXPECT_GT(summary->matched, 0);
  EXPECT_EQ(database::testing::count_of(*db_, "SELECT count(*) FROM guide_mapping"), summary->matched);

  std::map<std::string, std::vector<std::string>> by_channel;
  for (const auto& m : summary->new_mappings) {
    auto provider = database::query_value<std::string>(*db_, "SELECT provider_id FROM channel WHERE id=?1",
                                                       {std::string_view(m.app_channel_id)});
    by_channel[m.guide_source_id + "/" + m.xmltv_channel_id].push_back(provider.value_or("?"));
  }
  std::cout << "guide channels that received mappings: " << by_channel.size() << "; a sample:\n";
  int shown = 0;
  for (const auto& [target, providers] : by_channel) {
    if (shown++ == 12) break;
    std::cout << "  " << providers.front() << " -> " << target << " (" << providers.size() << " catalog channels)\n";
  }
  auto left = database::query_text_column(
      *db_,
      "SELECT coalesce(provider_id,'(none)')||'  '||name FROM channel c WHERE NOT EXISTS(SELECT 1 FROM guide_mapping "
      "m WHERE m.app_channel_id=c.id) AND provider_id LIKE '%.uk@%' GROUP BY provider_id ORDER BY provider_id "
      "LIMIT 12");
  ASSERT_TRUE(left.has_value());
  std::cout << "a sample of the unmapped (.uk provider ids):\n";
  for (const auto& line : *left) std::cout << "  " << line << "\n";

  // Left although the guide carries the identity: the provider id names a feed other than the main one.
  auto near = database::query_text_column(
      *db_,
      "SELECT provider_id||'  '||name FROM channel c WHERE NOT EXISTS(SELECT 1 FROM guide_mapping m WHERE "
      "m.app_channel_id=c.id) AND instr(provider_id,'@')>0 AND EXISTS(SELECT 1 FROM guide_channel g WHERE "
      "g.id=substr(provider_id,1,instr(provider_id,'@')-1)) GROUP BY provider_id ORDER BY provider_id");
  ASSERT_TRUE(near.has_value());
  std::cout << "unmapped although the guide has the identity (" << near->size() << " provider ids):\n";
  for (std::size_t i = 0; i < near->size() && i < 12; ++i) std::cout << "  " << (*near)[i] << "\n";

  // A second run over the stored result finds nothing new and counts every mapping as preserved.
  auto again = dry_run_cached_match(*db_, real_request(feeds), {});
  ASSERT_TRUE(again.has_value()) << again.error().code;
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->matched, 0);
  EXPECT_EQ((*again)->preserved_mappings, summary->matched);
  EXPECT_EQ((*again)->unmatched, summary->unmatched);
  std::cout << "second run: matched " << (*again)->matched << ", preserved " << (*again)->preserved_mappings
            << ", conflicts among them " << (*again)->preserved_mapping_conflicts.value_or(-1) << "\n";
}

}  // namespace
}  // namespace zorvex::guide
