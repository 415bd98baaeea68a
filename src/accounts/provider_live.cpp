#include "accounts/provider_live.h"

#include <boost/json.hpp>

#include <array>
#include <optional>
#include <unordered_set>

#include "accounts/account_address_policy.h"
#include "accounts/provider_json.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;

// RFC 3986 path-segment characters stay; everything else, "/" and "%" included, is encoded.
std::string encode_path_segment(std::string_view text) { return discovery::percent_encode(text, "-._~!$&'()*+,;=:@"); }

bool dot_segment(std::string_view text) { return text == "." || text == ".."; }

// Empty without a category id; the fallback for an id that is refused or not in the map.
std::string stream_category(const bj::value& element, const CategoryMap& categories) {
  const auto* field = provider_member(element, "category_id");
  if (field == nullptr || field->is_null() || (field->is_string() && field->get_string().empty())) return std::string();
  auto id = parse_provider_id(*field);
  if (!id) return std::string(kFallbackCategory);
  const auto found = categories.find(*id);
  return found == categories.end() ? std::string(kFallbackCategory) : found->second;
}

// The stream's addresses into `channel`; false: the element is skipped.
Result<bool> stream_addresses(const XtreamLiveContext& live, const bj::value& element, std::string_view stream_id,
                              AcquiredChannel& channel) {
  const auto* direct = provider_member(element, "direct_source");
  if (direct != nullptr && !direct->is_null() && !direct->is_string()) return false;
  if (direct != nullptr && direct->is_string() && !direct->get_string().empty()) {
    auto address = check_account_address(direct->get_string(), live.expected_origin);
    if (!address) return false;
    channel.url = SensitiveString(address->href());
    return true;
  }
  if (live.output_formats.empty()) return fail("account-live-format-required");
  if (dot_segment(live.username) || dot_segment(live.password)) return fail("account-login-path-invalid");
  for (std::size_t index = 0; index < live.output_formats.size() && index < 2; ++index) {
    auto address = xtream_live_stream_url(live.server_base, live.expected_origin, live.username, live.password,
                                          stream_id, live.output_formats[index]);
    if (!address) return std::unexpected(address.error());
    if (index == 0) {
      channel.url = SensitiveString(address->href());
    } else {
      channel.alternates.emplace_back(address->href());
    }
  }
  return true;
}

// One element: a channel, a skip (absent) or the reading's failure.
Result<std::optional<AcquiredChannel>> read_stream(const XtreamLiveContext& live, const bj::value& element) {
  const std::optional<AcquiredChannel> skipped;
  if (const auto* type = provider_member(element, "stream_type");
      type && type->is_string() && type->get_string() != "live") {
    return skipped;
  }
  const auto* id_field = provider_member(element, "stream_id");
  if (id_field == nullptr) return skipped;
  auto stream_id = parse_provider_id(*id_field);
  if (!stream_id) return skipped;
  const auto* name_field = provider_member(element, "name");
  if (name_field == nullptr || !name_field->is_string()) return skipped;
  auto name = validate_display_text(live.fragments, name_field->get_string(), kDisplayTextBytes, false);
  if (!name) return skipped;
  AcquiredChannel channel;
  channel.name = std::move(*name);
  channel.category = stream_category(element, live.categories);
  if (const auto* epg = provider_member(element, "epg_channel_id"); epg && epg->is_string()) {
    channel.epg_id = optional_display_text(live.fragments, epg->get_string());
  }
  auto addressed = stream_addresses(live, element, *stream_id, channel);
  if (!addressed) return std::unexpected(addressed.error());
  if (!*addressed) return skipped;
  const std::array<std::string_view, 1> parts{*stream_id};
  channel.id = playlist_channel_identity(live.account_id, kXtreamIdentity, parts);
  channel.provider_id = std::move(*stream_id);
  return std::optional<AcquiredChannel>(std::move(channel));
}

}  // namespace

Result<CategoryMap> parse_xtream_categories(std::string_view body, const SecretFragments& fragments,
                                            database::RequestAdmission& context, AccountClock::time_point deadline) {
  const auto reply = parse_provider_json(body);
  if (!reply || !reply->is_array() || reply->get_array().size() > kCategoryLimit) {
    return fail("account-categories-invalid", "not an array of at most 10000 categories");
  }
  CategoryMap categories;
  for (const auto& element : reply->get_array()) {
    if (auto going_on = check_account_progress(context, deadline); !going_on) return std::unexpected(going_on.error());
    const auto* id_field = provider_member(element, "category_id");
    if (id_field == nullptr) return fail("account-categories-invalid", "category_id");
    auto id = parse_provider_id(*id_field);
    if (!id) return std::unexpected(id.error());
    const auto* name_field = provider_member(element, "category_name");
    if (name_field == nullptr || !name_field->is_string()) return fail("account-categories-invalid", "category_name");
    auto name = validate_display_text(fragments, name_field->get_string(), kDisplayTextBytes, false);
    if (!name) return std::unexpected(name.error());
    if (!categories.emplace(std::move(*id), std::move(*name)).second) {
      return fail("account-categories-invalid", "repeated id");
    }
  }
  return categories;
}

Result<XtreamLiveCatalog> parse_xtream_streams(const XtreamLiveContext& live, std::string_view body,
                                               database::RequestAdmission& context, AccountClock::time_point deadline) {
  const auto reply = parse_provider_json(body);
  if (!reply || !reply->is_array() || reply->get_array().empty() || reply->get_array().size() > kLiveStreamLimit) {
    return fail("account-catalog-invalid", "not an array of 1 to 100000 streams");
  }
  XtreamLiveCatalog catalog;
  catalog.channels.reserve(reply->get_array().size());
  std::unordered_set<std::string> taken;
  for (const auto& element : reply->get_array()) {
    if (auto going_on = check_account_progress(context, deadline); !going_on) return std::unexpected(going_on.error());
    auto channel = read_stream(live, element);
    if (!channel) return std::unexpected(channel.error());
    if (!*channel || !taken.insert(*(*channel)->provider_id).second) {
      ++catalog.skipped;
      continue;
    }
    catalog.channels.push_back(std::move(**channel));
  }
  if (catalog.channels.empty()) return fail("account-catalog-invalid", "every stream skipped");
  return catalog;
}

Result<discovery::Url> xtream_live_stream_url(std::string_view server_base, std::string_view expected_origin,
                                              std::string_view username, std::string_view password,
                                              std::string_view stream_id, std::string_view format) {
  return xtream_path_stream_url(server_base, expected_origin, "live", username, password,
                                std::string(stream_id) + "." + std::string(format));
}

Result<discovery::Url> xtream_path_stream_url(std::string_view server_base, std::string_view expected_origin,
                                              std::string_view kind, std::string_view username,
                                              std::string_view password, std::string_view file_name) {
  auto base = check_account_address(server_base, expected_origin);
  if (!base) return std::unexpected(base.error());
  base->query.reset();
  std::string path = base->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/" + std::string(kind) + "/" + encode_path_segment(username) + "/" + encode_path_segment(password) + "/" +
          encode_path_segment(file_name);
  base->path = std::move(path);
  return check_account_address(base->href(), expected_origin);
}

}  // namespace zorvex::accounts
