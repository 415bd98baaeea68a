/*
 * Decides from the response head alone whether a thumbnail's body may be read, folding all
 * conditions into one answer with one error code.
 */
#include "archives/archive_artwork/artwork_image.h"

#include "discovery/text_scan.h"

namespace zorvex::archives {

Result<void> check_artwork_response(const ArtworkResponseHead& head, std::uint64_t expected_size,
                                    std::string_view expected_media_type) {
  // An absent type becomes an empty text, which differs from a non-empty expected type. Without a
  // ";" the whole value is kept.
  const std::string_view content_type = head.content_type.value_or("");
  const auto media_type = discovery::trim_white_space(content_type.substr(0, content_type.find(';')));
  const bool accepted = head.status == 200 && media_type == expected_media_type && expected_size >= 1 &&
                        expected_size <= discovery::kArtworkByteLimit &&
                        (!head.content_length || *head.content_length == expected_size) && !head.has_content_range &&
                        (!head.content_encoding || *head.content_encoding == "identity");
  if (!accepted) return fail("archive-artwork-response-refused");
  return {};
}

}  // namespace zorvex::archives
