/*
 * Turns a list of guide rows into a grabber channel document for a set of wanted identities. The
 * rows come from a bounded download or from bytes already at hand, and both go through the same
 * parser. The export indexes the usable rows by channel and feed, matches every identity first,
 * and only then picks one row for each, since the choice depends on how many matched identities
 * each site covers. Index, matches and map keys point into the caller's rows and identities, which
 * must stay unchanged until the export returns.
 */
#include "guide/grabber_channels.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "discovery/discovery_fetch.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n";
constexpr std::string_view kFooter = "</channels>\n";

// The length of the control character at `at` (below U+0020, U+007F to U+009F), or 0.
std::size_t control_length(std::string_view text, std::size_t at) {
  // Plain char may be signed, and then a byte such as 0xC2 would be negative and fail the
  // comparisons below.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  // In UTF-8 the controls U+0080 to U+009F are the two bytes C2 80 to C2 9F. C2 A0, the no-break
  // space, is outside that range and counts as ordinary text.
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (control_length(text, at) != 0) return true;
  }
  return false;
}

// The limit is in bytes, not characters.
bool bounded(std::string_view text, std::size_t most) { return !text.empty() && text.size() <= most && !has_control(text); }

// The two optional fields are tested first, because the bounds below dereference them.
bool usable(const GuideRow& row, std::string_view excluded_site) {
  return row.channel && row.feed && row.site != excluded_site && bounded(*row.channel, 256) &&
         bounded(*row.feed, 64) && bounded(row.site, 128) && bounded(row.site_id, 512);
}

// Builds the same form as an identity that names its feed: "A.us" and "SD" give "A.us@SD".
std::string listing_key(std::string_view channel, std::string_view feed) {
  std::string key(channel);
  key += '@';
  key += feed;
  return key;
}

using ListingIndex = std::unordered_map<std::string, std::vector<const GuideRow*>>;

// Stores pointers into the given rows, so the vector must outlive the index and must not grow
// meanwhile.
ListingIndex index_rows(const std::vector<GuideRow>& rows, std::string_view excluded_site) {
  ListingIndex index;
  for (const auto& row : rows) {
    if (usable(row, excluded_site)) index[listing_key(*row.channel, *row.feed)].push_back(&row);
  }
  return index;
}

// The key an identity is looked up by: itself when it names its feed, else the channel with its
// main feed from the feed catalog.
std::optional<std::string> identity_key(const std::string& identity, const FeedCatalog* catalog) {
  if (identity.find('@') != std::string::npos) return identity;
  if (catalog == nullptr) return std::nullopt;
  const auto main = catalog->main_feed_of.find(identity);
  if (main == catalog->main_feed_of.end()) return std::nullopt;
  return listing_key(identity, main->second);
}

struct Matched {
  const std::string* identity;
  const std::vector<const GuideRow*>* rows;
};

std::map<std::string_view, std::uint64_t> site_coverage(const std::vector<Matched>& matched) {
  std::map<std::string_view, std::uint64_t> coverage;
  for (const auto& match : matched) {
    // The set makes a site count once per identity: three rows on one site and one on another add
    // 1 to each.
    std::set<std::string_view> sites;
    for (const auto* row : *match.rows) sites.insert(row->site);
    for (const auto site : sites) ++coverage[site];
  }
  return coverage;
}

// The last of the best rows: most covered site, then the smaller site, then the smaller site id.
const GuideRow* choose_row(const std::vector<const GuideRow*>& rows,
                           const std::map<std::string_view, std::uint64_t>& coverage) {
  const GuideRow* chosen = nullptr;
  for (const auto* candidate : rows) {
    if (chosen != nullptr) {
      // Both lookups succeed because the coverage was built from these same rows.
      const auto mine = coverage.at(candidate->site);
      const auto theirs = coverage.at(chosen->site);
      // With coverage 7 against 5 the site with 7 wins; at 5 against 5 the smaller site name does.
      // A full tie is not worse, so the later row replaces the earlier one.
      const bool worse = mine != theirs ? mine < theirs
                         : candidate->site != chosen->site ? candidate->site > chosen->site
                                                           : candidate->site_id > chosen->site_id;
      if (worse) continue;
    }
    chosen = candidate;
  }
  return chosen;
}

// "pt-BR" passes, "pt_BR" does not; the caller then writes "en".
bool plain_language(std::string_view lang) {
  return !lang.empty() && lang.size() <= 16 && std::ranges::all_of(lang, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += escape_grabber_xml(value);
  out += '"';
}

void append_channel(std::string& out, std::string_view identity, const GuideRow& row) {
  const std::string_view lang = row.lang && plain_language(*row.lang) ? std::string_view(*row.lang) : "en";
  // A site name that is missing, empty, over 256 bytes or holds a control character gives way to
  // the identity, so the element always has text to show.
  const std::string_view name =
      row.site_name && bounded(*row.site_name, 256) ? std::string_view(*row.site_name) : identity;
  out += "  <channel";
  append_attribute(out, "site", row.site);
  append_attribute(out, "lang", lang);
  append_attribute(out, "xmltv_id", identity);
  append_attribute(out, "site_id", row.site_id);
  out += '>';
  out += escape_grabber_xml(name);
  out += "</channel>\n";
}

std::vector<GrabberSite> ranked_sites(const std::map<std::string_view, std::uint64_t>& counts) {
  std::vector<GrabberSite> sites;
  sites.reserve(counts.size());
  for (const auto& [site, channels] : counts) sites.push_back({std::string(site), channels});
  // The map yields sites in name order and the sort is stable, so sites with equal counts stay
  // alphabetical.
  std::ranges::stable_sort(sites, [](const GrabberSite& a, const GrabberSite& b) { return a.channels > b.channels; });
  return sites;
}

}  // namespace

// Control characters are dropped, not replaced, and that includes tabs and line breaks: "A", tab,
// "B" becomes "AB".
std::string escape_grabber_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const auto skip = control_length(text, at); skip != 0) {
      at += skip;
      continue;
    }
    switch (text[at]) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += text[at];
    }
    ++at;
  }
  return out;
}

Result<std::vector<GuideRow>> parse_grabber_guides(std::string_view bytes) {
  // Size is tested before parsing, so an oversized list costs no parsing work; the row count is
  // known only afterwards.
  if (bytes.size() > kGuidesListByteLimit) return fail("guide-grabber-limit");
  auto rows = record::read_text<std::vector<GuideRow>>(bytes);
  if (!rows) return fail("guide-grabber-invalid");
  if (rows->size() > kGuidesListRowLimit) return fail("guide-grabber-limit");
  return std::move(*rows);
}

Result<std::vector<GuideRow>> fetch_grabber_guides(std::string_view address, std::stop_token stop,
                                                   const discovery::NetworkAccess& network) {
  // A stop request also surfaces as a failed send or read, so the token decides which code the
  // caller gets.
  const auto network_failure = [&stop] {
    return fail(stop.stop_requested() ? "guide-grabber-canceled" : "guide-grabber-network-unavailable");
  };
  discovery::DiscoveryRequest request{.url = std::string(address), .total = 60s, .connect = 10s, .read = 60s};
  auto response = discovery::send_discovery_request(request, stop, network);
  if (!response) return network_failure();
  if (response->status() != 200) return fail("guide-grabber-unavailable");
  // Refuses early on the announced length. The loop below still counts, since a response may
  // announce none.
  if (const auto declared = response->content_length(); declared && *declared > kGuidesListByteLimit) {
    return fail("guide-grabber-limit");
  }
  std::string body;
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return network_failure();
    if (!*chunk) break;
    // Tested before appending, so the body never grows past the limit.
    if (body.size() + (*chunk)->size() > kGuidesListByteLimit) return fail("guide-grabber-limit");
    body += **chunk;
  }
  return parse_grabber_guides(body);
}

Result<GrabberChannelList> export_grabber_channels(const std::vector<GuideRow>& rows,
                                                   const std::vector<std::string>& identities,
                                                   const GrabberExport& settings) {
  if (rows.size() > kGuidesListRowLimit || identities.size() > kGrabberIdentityLimit) {
    return fail("guide-grabber-limit");
  }
  const auto index = index_rows(rows, settings.excluded_site);
  const FeedCatalog* catalog =
      settings.feed_catalog != nullptr && !settings.feed_catalog->main_feed_of.empty() ? settings.feed_catalog : nullptr;
  GrabberChannelList list{.source = std::string(settings.source)};
  std::set<std::string_view> seen;
  std::vector<Matched> matched;
  for (const auto& identity : identities) {
    // Repeats are dropped before matching, so a repeated identity that has no row adds only one to
    // unmatched.
    if (!seen.insert(identity).second) continue;
    const auto key = identity_key(identity, catalog);
    // The end iterator stands for both failures: no key could be formed, or no usable row has it.
    const auto found = key ? index.find(*key) : index.end();
    if (found == index.end()) {
      ++list.unmatched;
      continue;
    }
    // These addresses stay valid because the index is not changed after this point.
    matched.push_back({&identity, &found->second});
  }
  const auto coverage = site_coverage(matched);
  // Sorted by identity, so the document's channel order does not depend on the order of the
  // request.
  std::map<std::string_view, const GuideRow*> chosen;
  for (const auto& match : matched) chosen[*match.identity] = choose_row(*match.rows, coverage);

  std::map<std::string_view, std::uint64_t> counts;
  list.xml = kHeader;
  for (const auto& [identity, row] : chosen) {
    append_channel(list.xml, identity, *row);
    // The footer is counted in at each step, so appending it after the loop cannot pass the limit.
    if (list.xml.size() + kFooter.size() > kGrabberDocumentLimit) return fail("guide-grabber-limit");
    // Counts only the chosen rows, unlike the coverage, which counts every site that could have
    // served an identity.
    ++counts[row->site];
  }
  list.xml += kFooter;
  list.channels = chosen.size();
  list.sites = ranked_sites(counts);
  return list;
}

}  // namespace zorvex::guide
