/*
 * Turns Wikimedia Commons JSON into provider records and builds the address that asks for one
 * page. A search answer goes through parse_commons_search, which hands its pages one by one to
 * parse_commons_item, the same path an item answer takes. There the page is checked first, then
 * its title, variants and descriptive texts are read, and the first reader that fails ends the
 * parse with its error. The set of variant ids lives for one item and refuses repeats. Nothing is
 * kept between calls.
 */
#include "archives/archive_provider_commons/commons_provider.h"

#include <set>

#include <boost/json/value.hpp>

#include "archives/archive_provider_commons/commons_fields.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "common/json/writer.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// Equals kCommonsPagesPerAnswer pages of kCommonsPageLimit: 4 * 524288 = 2097152. Change the three
// together, since the answer around the pages counts towards this limit too.
constexpr std::size_t kCommonsAnswerLimit = 2097152;
constexpr std::size_t kCommonsPageLimit = 524288;
constexpr std::size_t kCommonsPagesPerAnswer = 4;
constexpr std::size_t kCommonsDerivativeLimit = 128;
constexpr std::size_t kCommonsTokenLimit = 2048;
constexpr std::uint64_t kCommonsTokenOffsetLimit = 10000;

std::unexpected<Error> commons_refused() { return fail("archive-commons-metadata-invalid"); }

// Unwraps a reader's value, or leaves the enclosing function with its failure.
#define COMMONS_TRY(target, expression)                  \
  auto target##_read = (expression);                     \
  if (!target##_read) return std::unexpected(target##_read.error()); \
  auto target = std::move(*target##_read)

// A null result steers both parsers: the item parser then takes the value itself as the page, and
// the search parser accepts it only as an answer without results.
const bj::value* pages_of(const bj::value& answer) { return json_member(json_member(&answer, "query"), "pages"); }

// Accepts decimal ids from 1 to 2^53 - 1 without a leading zero, so one page has one spelling and
// the later text comparison with the page's own id is exact.
bool valid_expected_id(std::string_view id) {
  if (id.empty() || id.size() > 16 || id.front() == '0' ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The checks above leave at most 16 digits, so std::stoull can neither meet a bad character nor
  // overflow. 9007199254740991 passes, while 9007199254740992, also 16 digits long, is 2^53 and is
  // refused.
  return std::stoull(std::string(id)) < (1ull << 53);
}

// The file information object of a page that passes the page rules.
Result<const bj::object*> checked_file_page(const bj::object& page, std::string& file_title) {
  // Boost.JSON keeps signed and unsigned integers as different kinds, so 6 is looked for in both.
  // Namespace 6 is the file namespace of MediaWiki.
  const auto* ns = page.if_contains("ns");
  const bool file_namespace = ns != nullptr && ((ns->is_uint64() && ns->get_uint64() == 6) || (ns->is_int64() && ns->get_int64() == 6));
  // The mere presence of "missing" or "invalid" refuses the page, whatever value they hold.
  if (!file_namespace || page.contains("missing") || page.contains("invalid")) return commons_refused();
  const auto* repository = page.if_contains("imagerepository");
  if (repository == nullptr || !repository->is_string() || repository->get_string() != "local") return commons_refused();
  const auto* title = page.if_contains("title");
  if (title == nullptr || !title->is_string() || !title->get_string().starts_with("File:")) return commons_refused();
  // Drops the five bytes of "File:" before measuring, so the limit of 1024 is for the name alone
  // and a title of nothing but the prefix leaves an empty text.
  COMMONS_TRY(rest, commons_bounded_text(std::string_view(title->get_string()).substr(5), 1024));
  file_title = std::move(rest);
  const auto* info = page.if_contains("videoinfo");
  if (info == nullptr || !info->is_array() || info->get_array().size() != 1 || !info->get_array()[0].is_object()) {
    return commons_refused();
  }
  const auto& file = info->get_array()[0].get_object();
  if (file.contains("filehidden")) return commons_refused();
  if (const auto* type = file.if_contains("mediatype"); type && type->is_string() && type->get_string() != "VIDEO") {
    return commons_refused();
  }
  // Points into the page given by the caller, which must stay alive and unchanged while the
  // pointer is used.
  return &file;
}

// Reads all five values before it assigns the first, so a failure leaves the variant as it was.
// The original and the derivatives share it because both name these members alike.
Result<void> fill_measures(ProviderVariant& variant, const bj::object& object) {
  COMMONS_TRY(size, commons_size_bytes(object));
  COMMONS_TRY(sha1, commons_sha1(object));
  COMMONS_TRY(duration, commons_duration(object));
  COMMONS_TRY(width, commons_dimension(object, "width"));
  COMMONS_TRY(height, commons_dimension(object, "height"));
  variant.size_bytes = std::move(size);
  variant.sha1 = std::move(sha1);
  variant.duration_seconds = duration;
  variant.width = width;
  variant.height = height;
  return {};
}

// The codecs of the original come from the file's embedded metadata, whereas a derivative takes
// them from the codecs parameter of its media type.
Result<ProviderVariant> original_variant(const std::string& page_id, const std::string& file_title,
                                         const bj::object& file, std::string url) {
  ProviderVariant variant;
  variant.asset_id = page_id;
  variant.variant_id = "original";
  variant.file_name = file_title;
  variant.target_url = std::move(url);
  COMMONS_TRY(mime, commons_optional_text(file, "mime", 128));
  COMMONS_TRY(video, commons_metadata_codec(file, "video"));
  COMMONS_TRY(audio, commons_metadata_codec(file, "audio"));
  variant.mime_type = std::move(mime);
  variant.video_codec = std::move(video);
  variant.audio_codec = std::move(audio);
  if (auto measured = fill_measures(variant, file); !measured) return std::unexpected(measured.error());
  variant.representation_role = "original";
  return variant;
}

// `variant_ids` is shared by all variants of one item and gains this variant's id, so the caller
// must pass the same set for every element.
Result<ProviderVariant> derivative_variant(const std::string& page_id, const bj::value& element,
                                           std::set<std::string>& variant_ids) {
  if (!element.is_object()) return commons_refused();
  const auto& derivative = element.get_object();
  COMMONS_TRY(url, commons_upload_url(derivative, "src"));
  COMMONS_TRY(key, commons_optional_text(derivative, "transcodekey", 256));
  ProviderVariant variant;
  variant.asset_id = page_id;
  // The id and, further down, the file name are both derived from `url`, so they must be computed
  // before `url` is moved into the variant.
  variant.variant_id = commons_variant_key(key, url);
  if (!variant_ids.insert(variant.variant_id).second) return commons_refused();
  const auto* type = derivative.if_contains("type");
  if (type == nullptr || !type->is_string()) return commons_refused();
  COMMONS_TRY(media, commons_media_type(std::string_view(type->get_string())));
  COMMONS_TRY(file_name, commons_file_name(url));
  variant.file_name = std::move(file_name);
  variant.target_url = std::move(url);
  variant.mime_type = std::move(media.essence);
  variant.video_codec = std::move(media.video_codec);
  variant.audio_codec = std::move(media.audio_codec);
  if (auto measured = fill_measures(variant, derivative); !measured) return std::unexpected(measured.error());
  // Only a transcode key shows that the file was made by transcoding; without one the role stays
  // "unknown", though the variant still names the original as its source.
  variant.representation_role = key ? "derivative" : "unknown";
  variant.original_variant_id = "original";
  return variant;
}

// Joins the fields that are present as "label: text" in the order of the table, for example
// "License: CC BY 4.0; Usage: ...", and passes over absent ones. A field that fails to read fails
// the whole statement.
Result<std::optional<std::string>> licence_statement(const bj::object& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFields{{
      {"LicenseShortName", "License"}, {"UsageTerms", "Usage"}, {"Restrictions", "Restrictions"},
      {"Copyrighted", "Copyrighted"}, {"AttributionRequired", "Attribution required"},
  }};
  std::string joined;
  for (const auto& [key, label] : kFields) {
    COMMONS_TRY(text, commons_extmetadata_text(file, key, 2048));
    if (!text) continue;
    if (!joined.empty()) joined += "; ";
    joined += std::string(label) + ": " + *text;
  }
  // The statement is read as HTML once more: escape what would read as markup.
  std::string escaped;
  // The fields were already decoded once, so a "<" here is text. "CC <BY> 4.0" becomes "CC &lt;BY>
  // 4.0" and reads back unchanged; without the escape "<BY>" would be dropped as a tag. Escaping
  // "&" likewise keeps a literal "&lt;" from being decoded twice.
  for (const char c : joined) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else {
      escaped.push_back(c);
    }
  }
  return commons_html_text(escaped, 4096);
}

Result<std::optional<std::string>> attribution_line(const bj::object& file) {
  std::string line;
  for (const auto* key : {"Attribution", "Artist", "Credit"}) {
    COMMONS_TRY(text, commons_extmetadata_text(file, key, 2048));
    if (!text) continue;
    if (!line.empty()) line += "; ";
    line += *text;
  }
  // Each field may hold 2048, so three of them with two separators could reach 3 * 2048 + 2 * 2 =
  // 6148. The joined line therefore needs its own limit.
  if (line.size() > 4096) return commons_refused();
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

// The original always comes first in the list, followed by the derivatives in the order of the
// answer. One bad derivative refuses them all.
Result<std::vector<ProviderVariant>> commons_variants(const std::string& page_id, const std::string& file_title,
                                                      const bj::object& file) {
  COMMONS_TRY(url, commons_upload_url(file, "url"));
  COMMONS_TRY(sha1, commons_sha1(file));
  COMMONS_TRY(timestamp, commons_optional_text(file, "timestamp", 64));
  // The item's revision is built from these two values, so at least one must be there to tell one
  // upload from the next.
  if (!sha1 && !timestamp) return commons_refused();
  COMMONS_TRY(original, original_variant(page_id, file_title, file, std::move(url)));
  std::vector<ProviderVariant> variants{std::move(original)};
  const auto* derivatives = file.if_contains("derivatives");
  // A file without transcodes is valid and has the original as its only variant.
  if (derivatives == nullptr) return variants;
  if (!derivatives->is_array() || derivatives->get_array().size() > kCommonsDerivativeLimit) return commons_refused();
  std::set<std::string> variant_ids{"original"};
  for (const auto& element : derivatives->get_array()) {
    COMMONS_TRY(variant, derivative_variant(page_id, element, variant_ids));
    variants.push_back(std::move(variant));
  }
  return variants;
}

// Needs `item.item_id` to be set already, because both page addresses are built from it. It writes
// into `item` as it goes, so after a failure the item is half filled and must be dropped.
Result<void> fill_commons_texts(ProviderItem& item, const bj::object& file) {
  COMMONS_TRY(rights, licence_statement(file));
  COMMONS_TRY(attribution, attribution_line(file));
  // Stricter than attribution_line, which reads the same field with a limit of 2048: an artist of
  // 300 bytes fits the attribution but refuses the item here.
  COMMONS_TRY(artist, commons_extmetadata_text(file, "Artist", 256));
  COMMONS_TRY(categories, commons_extmetadata_text(file, "Categories", 8192));
  item.rights = std::move(rights);
  item.attribution = std::move(attribution);
  if (artist) item.creators.push_back(std::move(*artist));
  item.subjects = split_pipe_list(categories);
  // Counted after the split, so empty pieces between bars do not use up any of the 32 places.
  if (item.subjects.size() > 32 ||
      std::any_of(item.subjects.begin(), item.subjects.end(), [](const std::string& s) { return s.size() > 256; })) {
    return commons_refused();
  }
  COMMONS_TRY(licence, commons_extmetadata_text(file, "LicenseUrl", 4096));
  if (licence) {
    COMMONS_TRY(accepted, commons_license_url(*licence));
    item.license_url = std::move(accepted);
  }
  item.source_url = "https://" + std::string(kCommonsWebHost) + "/w/index.php?curid=" + item.item_id;
  item.metadata_url = commons_item_request_url(item.item_id);
  COMMONS_TRY(description, commons_extmetadata_text(file, "ImageDescription", 4096));
  item.description = std::move(description);
  return {};
}

// The compact continuation token of a search answer's `continue` object.
Result<std::optional<std::string>> continuation_token(const bj::object& answer) {
  // No "continue" member means that this was the last page of results, which is a success with an
  // empty token rather than a failure.
  const auto* token = answer.if_contains("continue");
  if (token == nullptr) return std::optional<std::string>();
  const auto* object = token->if_object();
  // Exactly the two members read below are accepted. The whole object is written into the token,
  // so an extra member would otherwise travel along unchecked.
  if (object == nullptr || object->size() != 2) return commons_refused();
  const auto* text = object->if_contains("continue");
  const auto* offset = object->if_contains("gsroffset");
  if (text == nullptr || !text->is_string() || offset == nullptr) return commons_refused();
  const std::string_view value = text->get_string();
  if (value.empty() || value.size() > 128 || !discovery::is_valid_utf8(value)) return commons_refused();
  // Refuses the control characters U+0000 to U+001F and U+007F to U+009F. The UTF-8 check above
  // has to come first, since this loop steps by decoded code points.
  for (std::string_view rest = value; !rest.empty();) {
    const auto [code_point, length] = discovery::next_code_point(rest);
    if (code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F)) return commons_refused();
    rest.remove_prefix(length);
  }
  // The sign is tested before the cast, as -1 would turn into a huge unsigned number. A fraction
  // such as 1.5 is neither integer kind and is refused.
  const bool offset_ok = (offset->is_uint64() && offset->get_uint64() <= kCommonsTokenOffsetLimit) ||
                         (offset->is_int64() && offset->get_int64() >= 0 &&
                          static_cast<std::uint64_t>(offset->get_int64()) <= kCommonsTokenOffsetLimit);
  if (!offset_ok) return commons_refused();
  std::string compact = json::json_value_to_text(*token);
  if (compact.size() > kCommonsTokenLimit) return commons_refused();
  return std::optional<std::string>(std::move(compact));
}

}  // namespace

// Asks for the properties that parse_commons_item reads. With "formatversion" 2 the pages come as
// an array, the form pages_of's callers expect. With "maxlag" a lagging server answers with an
// "error" member, which the parser refuses.
std::string commons_item_request_url(std::string_view page_id) {
  const QueryPairs pairs{{"action", "query"},
                         {"format", "json"},
                         {"formatversion", "2"},
                         {"pageids", std::string(page_id)},
                         {"prop", "videoinfo"},
                         {"viprop", "timestamp|url|size|mime|sha1|derivatives|extmetadata|mediatype|metadata"},
                         {"vilimit", "1"},
                         {"viextmetadatalanguage", "en"},
                         {"maxlag", "5"}};
  return "https://" + std::string(kCommonsWebHost) + "/w/api.php?" + form_serialize(pairs);
}

std::vector<std::string> split_pipe_list(const std::optional<std::string>& text) {
  std::vector<std::string> pieces;
  if (!text) return pieces;
  std::string_view rest = *text;
  while (true) {
    const auto bar = rest.find('|');
    const auto piece = discovery::trim_white_space(rest.substr(0, bar));
    if (!piece.empty()) pieces.emplace_back(piece);
    // Must leave before the next step: npos + 1 wraps round to 0, so nothing would be removed and
    // the loop would never end.
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return pieces;
}

// The prefixes keep the two kinds of id apart, so a transcode key can never equal an address
// digest. Without a key the id changes whenever the address does.
std::string commons_variant_key(const std::optional<std::string>& transcode_key, std::string_view address) {
  return transcode_key ? "transcode:" + *transcode_key : "url:" + sha256_hex(address);
}

Result<ProviderItem> parse_commons_item(std::string_view expected_id, const bj::value& answer) {
  if (!valid_expected_id(expected_id) || json_member(&answer, "error") != nullptr) return commons_refused();
  const bj::value* page_value = &answer;
  // An answer with a "pages" array must hold exactly one page; otherwise the value itself is taken
  // as the page, as happens for pages of a search.
  if (const auto* pages = pages_of(answer); pages != nullptr && pages->is_array()) {
    if (pages->get_array().size() != 1) return commons_refused();
    page_value = &pages->get_array()[0];
  }
  if (!page_value->is_object()) return commons_refused();
  if (auto sized = commons_json_size_within(*page_value, kCommonsPageLimit); !sized) return std::unexpected(sized.error());
  const auto& page = page_value->get_object();
  COMMONS_TRY(page_id, commons_page_id(page));
  std::string file_title;
  COMMONS_TRY(file, checked_file_page(page, file_title));
  if (page_id != expected_id) return commons_refused();
  ProviderItem item;
  item.provider = ProviderId::commons;
  item.item_id = page_id;
  COMMONS_TRY(object_name, commons_extmetadata_text(*file, "ObjectName", 512));
  // Falls back to the page title, decoded like HTML: "Moon &amp; Earth.webm" gives "Moon &
  // Earth.webm". `file_title` itself stays undecoded and becomes the original's file name.
  if (!object_name) {
    COMMONS_TRY(from_title, commons_html_text(file_title, 512));
    object_name = std::move(from_title);
  }
  if (!object_name) return commons_refused();
  item.title = std::move(*object_name);
  COMMONS_TRY(variants, commons_variants(page_id, file_title, *file));
  if (auto texts = fill_commons_texts(item, *file); !texts) return std::unexpected(texts.error());
  // The revision marker: the file's digest and upload time, either possibly empty.
  const auto sha1 = commons_sha1(*file).value_or(std::nullopt);
  const auto timestamp = commons_optional_text(*file, "timestamp", 64).value_or(std::nullopt);
  item.revision = sha1.value_or("") + "|" + timestamp.value_or("");
  item.content_type = "unknown";
  item.access_restricted = false;
  item.download_allowed = true;
  item.variants = std::move(variants);
  return item;
}

Result<SearchPage> parse_commons_search(const bj::value& answer) {
  if (auto sized = commons_json_size_within(answer, kCommonsAnswerLimit); !sized) return std::unexpected(sized.error());
  const auto* object = answer.if_object();
  if (object == nullptr || object->contains("error") || object->contains("errors")) return commons_refused();
  SearchPage page;
  const auto* pages = pages_of(answer);
  // Without pages the answer counts as an empty result only if "batchcomplete" is true and there
  // is no "query" at all.
  if (pages == nullptr) {
    const auto* complete = object->if_contains("batchcomplete");
    if (complete == nullptr || !complete->is_bool() || !complete->get_bool() || object->contains("query")) {
      return commons_refused();
    }
  } else {
    if (!pages->is_array() || pages->get_array().size() > kCommonsPagesPerAnswer) return commons_refused();
    std::set<std::string> seen;
    for (const auto& page_value : pages->get_array()) {
      if (!page_value.is_object()) return commons_refused();
      COMMONS_TRY(page_id, commons_page_id(page_value.get_object()));
      // The id comes from the page itself, so the comparison with the expected id holds by
      // construction; all the other page rules still apply.
      COMMONS_TRY(item, parse_commons_item(page_id, page_value));
      if (!seen.insert(page_id).second) return commons_refused();
      page.hits.push_back(SearchHit{std::move(item.item_id), std::move(item.title), std::move(item.metadata_url),
                                    std::move(item.source_url), page_value});
    }
  }
  // Read for answers without pages too, so an empty page of hits may still lead on to a next one.
  COMMONS_TRY(token, continuation_token(*object));
  page.next = std::move(token);
  return page;
}

#undef COMMONS_TRY

}  // namespace zorvex::archives
