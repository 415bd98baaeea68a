/*
 * Reads search answers and asset lists that are already parsed JSON. A hit from parse_nasa_search
 * carries its search record along, and parse_nasa_item takes such a record again together with the
 * asset answer. Both go through nasa_item_data, nasa_source_url and nasa_metadata_url, so a hit
 * and the item later built from it get the same addresses. No state is kept between calls, which
 * is why the item parser checks the record's id and media type afresh.
 */
#include "archives/archive_provider_nasa/nasa_provider.h"

#include <set>

#include <boost/json/value.hpp>

#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "discovery/url.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

constexpr std::size_t kNasaPageLimit = 100;
constexpr std::size_t kNasaLinkLimit = 32;
constexpr std::size_t kNasaAssetLimit = 1000;

std::unexpected<Error> nasa_invalid() { return fail("archive-nasa-response-invalid"); }

// The address parts that every NASA address must lack.
bool bare_authority(const discovery::Url& url) {
  return url.username.empty() && url.password.empty() && !url.port && !url.fragment;
}

bool http_or_https(const discovery::Url& url) { return url.scheme == "https" || url.scheme == "http"; }

// The pointer leads into the caller's JSON value, so it is valid just as long as that value lives
// unchanged. A record must hold exactly one data object; with none or two it would be unclear
// which one describes the item.
Result<const bj::object*> nasa_item_data(const bj::value& item) {
  const auto* data = json_member(&item, "data");
  if (data == nullptr || !data->is_array() || data->get_array().size() != 1 || !data->get_array()[0].is_object()) {
    return nasa_invalid();
  }
  return &data->get_array()[0].get_object();
}

const bj::value* data_member(const bj::object& data, std::string_view key) { return data.if_contains(key); }

bool is_video(const bj::object& data) {
  const auto* type = data_member(data, "media_type");
  return type != nullptr && type->is_string() && type->get_string() == "video";
}

// An empty optional means there is no further page. That is the result for absent or null links
// and for a list without a "next" entry, while links of another type are an error.
Result<std::optional<std::string>> nasa_next_page(const bj::object& collection) {
  const auto* links = collection.if_contains("links");
  if (links == nullptr || links->is_null()) return std::optional<std::string>();
  if (!links->is_array()) return nasa_invalid();
  if (links->get_array().size() > kNasaLinkLimit) return fail("archive-nasa-link-limit");
  const bj::value* next = nullptr;
  for (const auto& link : links->get_array()) {
    const auto* rel = json_member(&link, "rel");
    if (rel == nullptr || !rel->is_string() || rel->get_string() != "next") continue;
    // The loop goes on after the first match so that a second "next" link is noticed. Two of them
    // would leave the following page ambiguous, even if both held the same address.
    if (next != nullptr) return fail("archive-nasa-continuation-invalid");
    next = &link;
  }
  if (next == nullptr) return std::optional<std::string>();
  const auto* href = json_member(next, "href");
  if (href == nullptr || !href->is_string()) return nasa_invalid();
  auto url = discovery::parse_url(std::string_view(href->get_string()));
  // Text that is no URL at all counts as a malformed answer; a readable URL that leads elsewhere
  // gets the continuation code below.
  if (!url) return nasa_invalid();
  if (!http_or_https(*url) || !url->host || url->host->text != kNasaApiHost || url->path != "/search" ||
      !bare_authority(*url)) {
    return fail("archive-nasa-continuation-invalid");
  }
  auto page = canonical_page_pair(url->query, "page");
  if (!page) return fail("archive-nasa-continuation-invalid");
  return page;
}

Result<ProviderVariant> nasa_asset_variant(std::string_view item_id, const std::string& href) {
  auto url = discovery::parse_url(href);
  // The path must end in a name, since the file name is what follows the last slash:
  // "/video/x/a.mp4" gives "a.mp4", and "/video/x/" is refused.
  if (!url || url->path.empty() || url->path.front() != '/' || url->path.back() == '/') return nasa_invalid();
  ProviderVariant variant;
  variant.asset_id = std::string(item_id);
  // The hash covers the address exactly as written, before any parsing, so the same text gives the
  // same variant id in each answer. Hashing a normalised form instead would change the ids.
  variant.variant_id = sha256_hex(href);
  variant.file_name = url->path.substr(url->path.rfind('/') + 1);
  variant.target_url = href;
  return variant;
}

Result<std::vector<ProviderVariant>> nasa_variants(std::string_view item_id, const bj::value& items) {
  if (!items.is_array()) return nasa_invalid();
  // The limit counts entries before repeats are dropped, so 1001 copies of one address are refused
  // too.
  if (items.get_array().size() > kNasaAssetLimit) return fail("archive-nasa-file-limit");
  std::set<std::string> taken;
  std::vector<ProviderVariant> variants;
  for (const auto& entry : items.get_array()) {
    const auto* href = json_member(&entry, "href");
    if (href == nullptr || !href->is_string() || href->get_string().empty()) return nasa_invalid();
    std::string text(href->get_string());
    // Repeats are compared as plain text and skipped without an error, unlike repeated items in a
    // search page. Two spellings of one address stay two variants, in the order of the list.
    if (!taken.insert(text).second) continue;
    auto variant = nasa_asset_variant(item_id, text);
    if (!variant) return std::unexpected(variant.error());
    variants.push_back(std::move(*variant));
  }
  return variants;
}

// Fills the optional fields in place. A list that is too long stops it half-way with some fields
// already set, so the caller must drop the item on failure, as parse_nasa_item does.
Result<void> fill_nasa_descriptions(ProviderItem& item, const bj::object& data) {
  item.description = json_text_collapsed(data_member(data, "description"));
  // Each key is paired with a pointer to the list it fills, so one loop serves all three and a
  // failure in one leaves the later ones untouched.
  for (auto [key, list] : {std::pair{"keywords", &item.subjects}, std::pair{"creator", &item.creators},
                           std::pair{"language", &item.languages}}) {
    auto texts = nasa_text_list(data_member(data, key));
    if (!texts) return std::unexpected(texts.error());
    *list = std::move(*texts);
  }
  if (const auto* created = data_member(data, "date_created"); created != nullptr && created->is_string()) {
    item.date_claims = provider_created_claim(std::string_view(created->get_string()));
  }
  item.rights = json_text_collapsed(data_member(data, "copyright"));
  if (!item.rights) item.rights = json_text_collapsed(data_member(data, "rights"));
  item.license_url = json_text_collapsed(data_member(data, "license_url"));
  item.attribution = json_text_collapsed(data_member(data, "credit"));
  return {};
}

}  // namespace

Result<std::vector<std::string>> nasa_text_list(const bj::value* value) {
  return collapsed_text_list(value, "archive-nasa-field-limit");
}

Result<std::string> nasa_metadata_url(std::string_view item_id) {
  auto segment = nasa_item_url(item_id);
  if (!segment) return std::unexpected(segment.error());
  return "https://" + std::string(kNasaApiHost) + "/asset/" + *segment;
}

// The record's own address must name the same item as item_id, compared in encoded form: for the
// id "b c" the path has to be "/video/b%20c/collection.json". This ties the record's address to
// its id, so neither can be changed alone.
Result<std::string> nasa_source_url(const bj::value& item, std::string_view item_id) {
  const auto* href = json_member(&item, "href");
  if (href == nullptr || !href->is_string()) return nasa_invalid();
  auto url = discovery::parse_url(std::string_view(href->get_string()));
  if (!url) return nasa_invalid();
  auto segment = nasa_item_url(item_id);
  if (!segment) return std::unexpected(segment.error());
  if (!http_or_https(*url) || !url->host || url->host->text != kNasaAssetHost ||
      url->path != "/video/" + *segment + "/collection.json" || !bare_authority(*url) || url->query) {
    return fail("archive-nasa-source-invalid");
  }
  // Either scheme is accepted above, but the result is always https. No port can be present at
  // this point, so changing the scheme cannot leave a port that belonged to http.
  url->scheme = "https";
  return url->href();
}

// Answers false for an address that cannot be parsed, so the caller reports a mismatch in that
// case as well. The expected path must already be encoded.
bool nasa_asset_href_matches(std::string_view address, std::string_view expected_path) {
  const auto url = discovery::parse_url(address);
  return url && http_or_https(*url) && url->host && url->host->text == kNasaApiHost && url->path == expected_path &&
         bare_authority(*url) && !url->query;
}

Result<SearchPage> parse_nasa_search(const bj::value& answer) {
  const auto* collection = json_member(&answer, "collection");
  const auto* items = json_member(collection, "items");
  if (collection == nullptr || !collection->is_object() || items == nullptr || !items->is_array()) {
    return nasa_invalid();
  }
  if (items->get_array().size() > kNasaPageLimit) return fail("archive-nasa-result-limit");
  SearchPage page;
  std::set<std::string> seen;
  for (const auto& item : items->get_array()) {
    auto data = nasa_item_data(item);
    if (!data) return std::unexpected(data.error());
    // Other media are skipped before their id, title or address is read, so a flawed image record
    // does not reject the page. The check for a single data object has already run and applies to
    // them too.
    if (!is_video(**data)) continue;
    const auto* id = data_member(**data, "nasa_id");
    if (id == nullptr || !id->is_string()) return nasa_invalid();
    std::string item_id(id->get_string());
    if (!valid_provider_item_id(ProviderId::nasa, item_id)) return fail("archive-nasa-item-id-invalid");
    // The set takes a copy, because item_id is still needed for the addresses and is moved into
    // the hit at the end.
    if (!seen.insert(item_id).second) return fail("archive-nasa-duplicate-item");
    auto title = json_text_collapsed(data_member(**data, "title"));
    if (!title) return nasa_invalid();
    auto metadata = nasa_metadata_url(item_id);
    if (!metadata) return std::unexpected(metadata.error());
    auto source = nasa_source_url(item, item_id);
    if (!source) return std::unexpected(source.error());
    page.hits.push_back(SearchHit{std::move(item_id), std::move(*title), std::move(*metadata), std::move(*source), item});
  }
  auto next = nasa_next_page(collection->get_object());
  if (!next) return std::unexpected(next.error());
  page.next = std::move(*next);
  return page;
}

Result<ProviderItem> parse_nasa_item(std::string_view expected_id, const bj::value& item, const bj::value& assets) {
  if (!valid_provider_item_id(ProviderId::nasa, expected_id)) return fail("archive-nasa-item-id-invalid");
  auto data = nasa_item_data(item);
  if (!data) return std::unexpected(data.error());
  const auto* id = data_member(**data, "nasa_id");
  // A record of another item and a record that is no video get the same code, since neither can
  // stand for the expected item.
  if (id == nullptr || !id->is_string() || id->get_string() != expected_id || !is_video(**data)) {
    return fail("archive-nasa-item-mismatch");
  }
  const auto* collection = json_member(&assets, "collection");
  const auto* own = json_member(collection, "href");
  if (collection == nullptr || !collection->is_object() || own == nullptr || !own->is_string()) return nasa_invalid();
  auto segment = nasa_item_url(expected_id);
  if (!segment) return std::unexpected(segment.error());
  // The asset answer names its own address, which shows that it belongs to this item. Without this
  // check the files of one item could be joined to the title and rights of another.
  if (!nasa_asset_href_matches(std::string_view(own->get_string()), "/asset/" + *segment)) {
    return fail("archive-nasa-asset-mismatch");
  }
  const auto* entries = json_member(collection, "items");
  if (entries == nullptr) return nasa_invalid();
  // An empty list is accepted and gives an item without variants; a missing list is an error.
  auto variants = nasa_variants(expected_id, *entries);
  if (!variants) return std::unexpected(variants.error());
  ProviderItem result;
  result.provider = ProviderId::nasa;
  result.item_id = std::string(expected_id);
  auto title = json_text_collapsed(data_member(**data, "title"));
  if (!title) return nasa_invalid();
  result.title = std::move(*title);
  auto source = nasa_source_url(item, expected_id);
  if (!source) return std::unexpected(source.error());
  auto metadata = nasa_metadata_url(expected_id);
  if (!metadata) return std::unexpected(metadata.error());
  result.source_url = std::move(*source);
  result.metadata_url = std::move(*metadata);
  if (auto described = fill_nasa_descriptions(result, **data); !described) return std::unexpected(described.error());
  result.content_type = "unknown";
  result.variants = std::move(*variants);
  return result;
}

}  // namespace zorvex::archives
