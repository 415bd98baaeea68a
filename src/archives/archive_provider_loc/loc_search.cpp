/*
 * Turns a parsed search answer into a page of hits and the number of the page after it.
 * parse_loc_search walks the results in order, gets each id through loc_item_key and builds the
 * hit's addresses from that id, then leaves the continuation link to loc_next_page. The first
 * error ends the parse, so a caller gets a whole page or none.
 */
#include <set>

#include <boost/json/value.hpp>

#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_loc/loc_provider.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "discovery/url.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

constexpr std::size_t kLocPageLimit = 150;

std::unexpected<Error> loc_search_invalid() { return fail("archive-loc-response-invalid"); }

bool loc_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// An absent or null link gives an empty optional, which means there is no further page and is not
// a failure. A link that is present must point at the one expected address, and just its page
// number is kept.
Result<std::optional<std::string>> loc_next_page(const bj::value& answer) {
  const auto* next = json_member(json_member(&answer, "pagination"), "next");
  if (next == nullptr || next->is_null()) return std::optional<std::string>();
  if (!next->is_string()) return loc_search_invalid();
  auto url = discovery::parse_url(std::string_view(next->get_string()));
  if (!url) return loc_search_invalid();
  if (url->scheme != "https" || !url->host || url->host->text != kLocWebHost || url->path != "/film-and-videos/" ||
      !url->username.empty() || !url->password.empty() || url->port || url->fragment) {
    return fail("archive-loc-continuation-invalid");
  }
  auto page = canonical_page_pair(url->query, "sp");
  if (!page) return fail("archive-loc-continuation-invalid");
  return page;
}

}  // namespace

Result<std::string> loc_item_key(std::string_view address) {
  auto url = discovery::parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->text != kLocWebHost ||
      !url->username.empty() || !url->password.empty() || url->port || url->query || url->fragment) {
    return loc_search_invalid();
  }
  const std::string& path = url->path;
  if (!path.starts_with("/item/") || !path.ends_with('/') || path.size() < 8 || path.size() > 207) {
    return loc_search_invalid();
  }
  // The path holds 6 characters before the id and 1 after it, so the size limits of 8 and 207
  // allow ids of 1 to 200 characters. "/item/abc/" has size 10 and gives the 3 characters "abc".
  std::string id = path.substr(6, path.size() - 7);
  if (!std::all_of(id.begin(), id.end(), loc_id_byte)) return loc_search_invalid();
  return id;
}

Result<SearchPage> parse_loc_search(const bj::value& answer) {
  const auto* results = json_member(&answer, "results");
  if (results == nullptr || !results->is_array()) return loc_search_invalid();
  if (results->get_array().size() > kLocPageLimit) return fail("archive-loc-result-limit");
  SearchPage page;
  std::set<std::string> seen;
  for (const auto& result : results->get_array()) {
    auto address = json_text_collapsed(json_member(&result, "id"));
    if (!address) address = json_text_collapsed(json_member(&result, "url"));
    if (!address) return loc_search_invalid();
    auto id = loc_item_key(*address);
    if (!id) return std::unexpected(id.error());
    auto title = json_text_collapsed(json_member(&result, "title"));
    if (!title) return loc_search_invalid();
    // The http and https forms of one address give the same id, so they count as duplicates here.
    if (!seen.insert(*id).second) return fail("archive-loc-duplicate-item");
    // Built from the id rather than copied from the answer, so an http address still yields an
    // https one.
    std::string source = "https://" + std::string(kLocWebHost) + "/item/" + *id + "/";
    std::string metadata = source + "?fo=json";
    page.hits.push_back(SearchHit{std::move(*id), std::move(*title), std::move(metadata), std::move(source), result});
  }
  auto next = loc_next_page(answer);
  if (!next) return std::unexpected(next.error());
  page.next = std::move(*next);
  return page;
}

}  // namespace zorvex::archives
