/*
 * Turns provider records into JSON text and back by handing each type to the record framework,
 * which works from the member tables in the header. Read errors are passed on unchanged.
 */
#include "archives/archive_provider_contract/provider_records.h"

namespace zorvex::archives {

// These spellings also stand in the header's `EnumInfo` table; change both together, or keys and
// JSON would name a provider differently.
std::string_view provider_spelling(ProviderId provider) {
  switch (provider) {
    case ProviderId::loc:
      return "loc";
    case ProviderId::nasa:
      return "nasa";
    case ProviderId::commons:
      return "commons";
  }
  // Reached only by a value outside the three enumerators, such as one cast from 7.
  return "loc";
}

std::expected<ProviderItem, json::ReadError> parse_provider_item(std::string_view text) {
  return record::read_text<ProviderItem>(text);
}

std::expected<ProviderVariant, json::ReadError> parse_provider_variant(std::string_view text) {
  return record::read_text<ProviderVariant>(text);
}

std::expected<Cursor, json::ReadError> parse_provider_cursor(std::string_view text) {
  return record::read_text<Cursor>(text);
}

std::string write_provider_item_json(const ProviderItem& item) { return record::write_text(item); }
std::string write_provider_variant_json(const ProviderVariant& variant) { return record::write_text(variant); }
std::string write_provider_cursor_json(const Cursor& cursor) { return record::write_text(cursor); }
std::string write_search_hit_json(const SearchHit& hit) { return record::write_text(hit); }
std::string write_discovery_entry_json(const ProviderDiscoveryEntry& entry) { return record::write_text(entry); }
std::string write_public_discover_step_json(const PublicArchiveDiscoverResult& result) {
  return record::write_text(result);
}

}  // namespace zorvex::archives
