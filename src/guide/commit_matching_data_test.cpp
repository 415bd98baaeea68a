// The commit matching on real data: a catalog read from the shared playlists (each entry's
// tvg-id as its provider id) against the shared XMLTV guides, each committed with matching as a
// source of its own. Prints, per guide, how many catalog channels were mapped and how many left
// unmapped, with a sample of each, and checks every mapping made against the evidence it may
// rest on. A guide that does not parse fails the test, except the one the shared data itself
// describes as malformed, which must be refused. Skipped where the shared data is not beside
// the repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "guide/commit_matching.h"
#include "guide/mapping_suggestion.h"
#include "guide/retention_scope.h"
#include "guide/guide_input.h"

namespace zorvex::guide {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::Param;
using database::testing::count_of;
using database::testing::exec;

const fs::path kData = ZORVEX_SHARED_DATA_DIR;

struct PlaylistEntry {
  std::string name;
  std::string provider_id;  // empty when the entry has none
};

std::string attribute_of(std::string_view line, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=\"";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return {};
  const auto begin = at + needle.size();
  const auto end = line.find('"', begin);
  return end == std::string_view::npos ? std::string{} : std::string(line.substr(begin, end - begin));
}

std::vector<PlaylistEntry> read_playlist(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<PlaylistEntry> entries;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("#EXTINF:")) continue;
    const auto last_quote = line.rfind('"');
    const auto comma = line.find(',', last_quote == std::string::npos ? 0 : last_quote);
    if (comma == std::string::npos) continue;
    entries.push_back({line.substr(comma + 1), attribute_of(line, "tvg-id")});
  }
  return entries;
}

GuideBytes read_guide_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return GuideBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Mapped {
  std::string channel;
  std::string name;
  std::string provider_id;
  std::string xmltv_id;
};

class CommitMatchingOnRealData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kData / "playlists")) GTEST_SKIP() << "shared test data not found";
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<Connection>(database::testing::open_raw(directory_.database()));
    exec(*db_, "PRAGMA foreign_keys=ON; DELETE FROM guide_mapping; BEGIN");
    auto insert = db_->prepare("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
                               "VALUES(?1,'s1',?2,?3,'',?4)");
    ASSERT_TRUE(insert.has_value());
    entries_ = read_playlist(kData / "playlists" / "all-streams.m3u");
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& entry = entries_[i];
      std::vector<Param> params{Param{"p-" + std::to_string(i)}, Param{nullptr}, Param{std::string_view(entry.name)},
                                Param{static_cast<std::int64_t>(i + 1)}};
      if (!entry.provider_id.empty()) params[1] = Param{std::string_view(entry.provider_id)};
      ASSERT_TRUE(database::run_prepared(*insert, params).has_value());
    }
    exec(*db_, "COMMIT");
  }

  // Commits the guide as source `id` at its first programme's start and reports the outcome. A
  // guide that does not parse fails the test.
  void commit_guide(const std::string& id, const fs::path& file) {
    SCOPED_TRACE(file.string());
    GuideBytes bytes = read_guide_file(file);
    ASSERT_FALSE(bytes.empty());
    const std::string location = "https://guides.test/" + id + ".xml";
    auto parsed = parse(std::move(bytes), location);
    ASSERT_TRUE(parsed.has_value()) << "not parsed: " << parsed.error().code << " " << parsed.error().context;
    const std::atomic<bool> go{false};
    exec(*db_, "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('" + id + "','" + id +
                   "','" + location + "','url',0,0)");
    std::int64_t now = 0;
    for (const auto& program : parsed->programs) now = now == 0 ? program.start_ms : std::min(now, program.start_ms);
    const std::size_t expected = evidenced_channels(*parsed, location);
    auto scope = require_guide_source(*db_, id, now);
    ASSERT_TRUE(scope.has_value()) << scope.error().code;
    const auto live = count_of(*db_, "SELECT count(*) FROM channel");
    auto outcome =
        commit_guide_import(*db_, ImportContext{*scope, std::nullopt, nullptr, false, true}, std::nullopt, *parsed, now, go);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    EXPECT_EQ(static_cast<std::int64_t>(outcome->matched + outcome->unmatched + outcome->preserved_mappings), live);

    const auto mapped = mappings_of(id);
    EXPECT_EQ(mapped.size(), outcome->matched);
    EXPECT_EQ(outcome->matched, expected);
    for (const auto& m : mapped) {  // each rests on the provider id itself or the feed catalog
      EXPECT_EQ(count_of(*db_, "SELECT count(*) FROM guide_channel WHERE guide_source_id='" + id + "' AND id='" +
                                   m.xmltv_id + "'"),
                1)
          << m.xmltv_id;
      const auto feed = find_catalog_feed(std::optional<std::string_view>(location), m.provider_id);
      EXPECT_TRUE(m.xmltv_id == m.provider_id || std::ranges::find(feed, m.xmltv_id) != feed.end())
          << m.provider_id << " -> " << m.xmltv_id;
    }
    report(id, *parsed, *outcome, mapped);
  }

  // The preview's parse job: gzip undone, then the XMLTV reader with the job limits.
  static Result<ParsedGuide> parse(GuideBytes bytes, const std::string& location) {
    const std::atomic<bool> go{false};
    return run_guide_parse_job(std::move(bytes), location, 0, go);
  }

  // Counted apart from the matcher, over the stored rows: the unmapped live channels whose provider
  // id is a channel of the guide, or for which the feed catalog names exactly one of them.
  std::size_t evidenced_channels(const ParsedGuide& parsed, const std::string& location) {
    std::set<std::string, std::less<>> ids;
    for (const auto& channel : parsed.channels) ids.insert(channel.id);
    std::size_t count = 0;
    auto rows = db_->prepare("SELECT provider_id FROM channel c WHERE provider_id<>'' AND NOT EXISTS(SELECT 1 FROM "
                             "guide_mapping m WHERE m.app_channel_id=c.id)");
    while (rows && rows->step().value_or(false)) {
      const std::string provider = rows->column_text(0).value();
      const auto feed = find_catalog_feed(std::optional<std::string_view>(location), provider);
      const auto in_guide = std::ranges::count_if(feed, [&](const std::string& named) { return ids.contains(named); });
      if (ids.contains(provider) || in_guide == 1) ++count;
    }
    return count;
  }

  std::vector<Mapped> mappings_of(const std::string& source) {
    std::vector<Mapped> found;
    auto rows = db_->prepare(
        "SELECT c.id,c.name,coalesce(c.provider_id,''),m.xmltv_channel_id FROM guide_mapping m JOIN channel c ON "
        "c.id=m.app_channel_id AND c.source_id=m.catalog_source_id WHERE m.guide_source_id=?1 ORDER BY c.ordinal");
    EXPECT_TRUE(rows.has_value() && rows->bind_all({Param{source}}).has_value());
    while (rows && rows->step().value_or(false)) {
      found.push_back({rows->column_text(0).value(), rows->column_text(1).value(), rows->column_text(2).value(),
                       rows->column_text(3).value()});
    }
    return found;
  }

  // The unmapped catalog channels whose provider id names the guide's countries, how many of
  // them the name suggestion would offer exactly one channel for, and how many carry a guide
  // channel's id before their feed suffix ("BBCAlba.uk@SD" for "BBCAlba.uk"), which the commit
  // maps only when the feed catalog names that feed as the identity's main one.
  void report(const std::string& id, const ParsedGuide& parsed, const GuideCommitOutcome& outcome,
              const std::vector<Mapped>& mapped) {
    std::set<std::string, std::less<>> guide_ids;
    std::set<std::string> countries;
    for (const auto& channel : parsed.channels) {
      guide_ids.insert(channel.id);
      const auto dot = channel.id.rfind('.');
      if (dot != std::string::npos) countries.insert(channel.id.substr(dot));  // ".uk"
    }
    const FeedCatalog* feeds = embedded_catalog();
    std::vector<std::string> unmapped_here;
    std::size_t by_name = 0;
    std::size_t suffixed = 0;
    std::size_t suffixed_known = 0;
    auto rows = db_->prepare("SELECT c.name,coalesce(c.provider_id,'') FROM channel c WHERE NOT EXISTS(SELECT 1 "
                             "FROM guide_mapping m WHERE m.app_channel_id=c.id) ORDER BY c.ordinal");
    while (rows && rows->step().value_or(false)) {
      std::string name = rows->column_text(0).value();
      const std::string provider = rows->column_text(1).value();
      const std::string identity = provider.substr(0, provider.find('@'));
      const auto dot = identity.rfind('.');
      if (dot == std::string::npos || !countries.contains(identity.substr(dot))) continue;
      const GuideSuggestionQuery query{id, 1, 1, std::nullopt, name};
      if (auto suggestion = suggest_guide_mapping(*db_, query); suggestion && suggestion->match == "display-name") {
        ++by_name;
      }
      if (identity != provider && guide_ids.contains(identity)) {
        ++suffixed;
        const bool known = feeds != nullptr && feeds->main_feed_of.contains(identity);
        suffixed_known += known ? 1 : 0;
        if (unmapped_here.size() < 8) {
          unmapped_here.push_back(name + " [" + provider + "] guide has " + identity + ", feed catalog main feed: " +
                                  (known ? feeds->main_feed_of.at(identity) : std::string("none")));
        }
      }
    }
    const auto live = count_of(*db_, "SELECT count(*) FROM channel");
    std::cout << "[real data] " << id << ": " << parsed.channels.size() << " guide channels, "
              << parsed.programs.size() << " programmes; " << live << " live catalog channels: mapped "
              << outcome.matched << ", left unmapped " << outcome.unmatched << ", kept mapped "
              << outcome.preserved_mappings << "; unmapped of the guide's countries with the guide channel's id "
              << "before a feed suffix: " << suffixed << " (feed catalog knows " << suffixed_known
              << " of those identities); unmapped of those countries that one guide channel's exact name fits: "
              << by_name << "\n";
    for (std::size_t i = 0; i < mapped.size() && i < 8; ++i) {
      std::cout << "  mapped   " << mapped[i].name << " [" << mapped[i].provider_id << "] -> " << mapped[i].xmltv_id
                << "\n";
    }
    for (const auto& line : unmapped_here) std::cout << "  unmapped " << line << "\n";
  }

  database::testing::ScratchDirectory directory_;
  std::unique_ptr<Connection> db_;
  std::vector<PlaylistEntry> entries_;
};

TEST_F(CommitMatchingOnRealData, PlaylistCatalogAgainstTheSharedGuides) {
  const fs::path guides = kData / "xmltv";
  const fs::path files[] = {guides / "dp247-freeview-epg" / "epg.xml",
                            guides / "iptv-org-epg" / "epg.iptvx.one" / "content.xml.gz",
                            guides / "iptv-org-epg" / "makrodigitaltelevision.com" / "content.xml",
                            guides / "iptv-org-epg" / "guide_ru.xml"};
  for (const auto& file : files) {
    if (!fs::is_regular_file(file)) GTEST_SKIP() << "shared guide not found: " << file;
  }
  commit_guide("freeview", files[0]);
  commit_guide("iptvx", files[1]);
  commit_guide("makro", files[2]);
  // The Russian guide of the shared data is not well-formed XML (bare "&" in channel names): the
  // strict reader refuses it as a whole, and nothing of it is committed.
  auto russian = parse(read_guide_file(files[3]), "https://guides.test/ru.xml");
  ASSERT_FALSE(russian.has_value()) << "the malformed guide was read";
  std::cout << "[real data] guide_ru.xml refused: " << russian.error().code << " " << russian.error().context << "\n";
  const auto total = count_of(*db_, "SELECT count(*) FROM guide_mapping");
  std::cout << "[real data] all guides: " << total << " of " << count_of(*db_, "SELECT count(*) FROM channel")
            << " live catalog channels mapped\n";
}

}  // namespace
}  // namespace zorvex::guide
