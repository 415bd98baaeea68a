// The readers of single members of Wikimedia Commons answers: bounded texts, HTML fragments
// read into plain text (Commons hands out descriptions, licences, authors and titles as HTML),
// page ids, digests, sizes, durations, dimensions, media types with their codecs, the codec
// names of a file's embedded metadata, upload addresses, file names and licence addresses.
// Every reader fails with the one code "archive-commons-metadata-invalid". Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace zorvex::archives {

// The 164 code points Commons texts may not hold as format characters.
bool is_format_character(char32_t code_point);

Result<std::string> commons_bounded_text(std::string_view text, std::size_t limit);
Result<std::optional<std::string>> commons_optional_text(const boost::json::object& object, std::string_view name,
                                                         std::size_t limit);
Result<std::optional<std::string>> commons_html_text(std::string_view fragment, std::size_t limit);
Result<std::optional<std::string>> commons_extmetadata_text(const boost::json::object& info, std::string_view key,
                                                            std::size_t limit);
Result<void> commons_json_size_within(const boost::json::value& value, std::size_t limit);
Result<std::string> commons_page_id(const boost::json::object& page);
Result<std::optional<std::string>> commons_sha1(const boost::json::object& object);
Result<std::optional<std::string>> commons_size_bytes(const boost::json::object& object);
Result<std::optional<double>> commons_duration(const boost::json::object& object);
Result<std::optional<std::uint32_t>> commons_dimension(const boost::json::object& object, std::string_view name);

struct CommonsMediaType {
  std::string essence;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
};
Result<CommonsMediaType> commons_media_type(std::string_view text);

// `kind` is "video" or "audio".
Result<std::optional<std::string>> commons_metadata_codec(const boost::json::object& info, std::string_view kind);
// The address text exactly as given, once it passes the upload rule.
Result<std::string> commons_upload_url(const boost::json::object& object, std::string_view name);
Result<std::string> commons_file_name(std::string_view address);
Result<std::string> commons_license_url(std::string_view text);

}  // namespace zorvex::archives
