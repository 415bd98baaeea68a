/*
 * Confirms that a stored provider file can still be played as it was recorded. The item's metadata
 * is fetched again and parsed by its provider's own reader, the stored variant is looked up in it
 * unchanged, and its address is checked against the provider's address policy. Only then are media
 * bytes read: a first probe settles size and container, and the container decides how the codecs
 * are inspected. The first failure ends the work and its error is passed on.
 */
#include "archives/archive_playability/provider_item_recheck.h"

#include <boost/json/object.hpp>

#include "archives/archive_playability/playability_rules.h"
#include "archives/archive_provider_commons/commons_provider.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_loc/loc_provider.h"
#include "archives/archive_provider_nasa/nasa_provider.h"
#include "archives/archive_provider_net/provider_address_policy.h"
#include "archives/archive_provider_probe/provider_range_probe.h"

namespace zorvex::archives {

namespace bj = boost::json;

// The stored item supplies the provider and the item id, so the document is parsed as the same
// item it was before.
Result<ProviderItem> reread_provider_item(const ProviderItem& stored, const bj::value& document) {
  switch (stored.provider) {
    case ProviderId::nasa: {
      // The asset list names no title or source: the stored search record stands in for it.
      const bj::object record{{"href", stored.source_url},
                              {"data", bj::array{bj::object{{"nasa_id", stored.item_id},
                                                            {"title", stored.title},
                                                            {"media_type", "video"}}}}};
      // Title and source address therefore come from the stored record and cannot show a change;
      // the variants come from the fresh document.
      return parse_nasa_item(stored.item_id, record, document);
    }
    case ProviderId::commons:
      return parse_commons_item(stored.item_id, document);
    case ProviderId::loc:
      return parse_loc_item(stored.item_id, document);
  }
  // Reached only when the provider value matches none of the cases above.
  return fail("public-archive-metadata-invalid", "provider");
}

Result<VerifiedProviderMedia> inspect_provider_media_file(const ProviderItem& item, const ProviderVariant& variant,
                                                          const ProviderCall& call) {
  std::uint64_t received = 0;
  auto document = archive_provider_fetch(item.provider, item.metadata_url, call, received);
  if (!document) return std::unexpected(document.error());
  auto current = reread_provider_item(item, *document);
  if (!current) return std::unexpected(current.error());
  // The fresh record must be valid in itself before its variants are compared.
  if (auto valid = validate_provider_search_record(*current); !valid) return std::unexpected(valid.error());
  auto found = find_unchanged_variant(item, variant, *current);
  if (!found) return std::unexpected(found.error());
  // The address from the fresh item is checked before any media byte is requested, and all reads
  // below use the accepted form.
  auto accepted = check_provider_media_url(item.provider, item.item_id, (*found)->target_url);
  if (!accepted) return std::unexpected(accepted.error());

  // Captures by reference, so it must not outlive this call; accepted and call are both used on
  // every read.
  const MediaRangeRead read = [&](std::uint64_t first, std::uint64_t last) {
    return probe_provider_range(*accepted, item.provider, first, last, call);
  };
  auto first = read(0, kFirstProbeLast);
  if (!first) return std::unexpected(first.error());
  // Compares the real file size with the listing before more bytes are fetched.
  if (auto size = check_probed_size(*first, (*found)->size_bytes); !size) return std::unexpected(size.error());
  auto container = choose_probed_container(*first);
  if (!container) return std::unexpected(container.error());
  const MediaCheckpoint checkpoint = [&call] { return check_provider_call(call); };
  // Only the MP4 walk takes the checkpoint, as it may make many reads; the WebM inspection makes
  // one.
  auto codecs = *container == ProbedContainer::webm ? inspect_webm_probe(*first, read)
                                                     : walk_mp4_boxes(*first, read, checkpoint);
  if (!codecs) return std::unexpected(codecs.error());
  // A last check, so that a call stopped or expired during the inspection does not return a
  // result.
  if (auto checked = check_provider_call(call); !checked) return std::unexpected(checked.error());
  // The media type is derived from the container found, not copied from the response; the size is
  // the first probe's, which the later reads had to repeat.
  return VerifiedProviderMedia{.address = accepted->href(),
                               .media_type = *container == ProbedContainer::webm ? "video/webm" : "video/mp4",
                               .codecs = std::move(*codecs),
                               .provider = item.provider,
                               .size = first->total_size};
}

}  // namespace zorvex::archives
