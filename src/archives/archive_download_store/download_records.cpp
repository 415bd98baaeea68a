/*
 * Checks, derives and renders the values of download records. References and bookmark identities
 * are digests over a fixed tag and the record's own fields, so the fault checks can compute them
 * again and compare them with what was stored. Those checks answer the name of the first field
 * that breaks a rule, or none for a sound record. For display, a saved entry becomes a view whose
 * titles and file name are cleaned and cut to a bound, while its references pass through
 * unchanged. Reading and writing JSON is left to the record helpers.
 */
#include "archives/archive_download_store/download_records.h"

#include <array>
#include <limits>

#include "archives/archive_value_rules/archive_value_rules.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "discovery/text_scan.h"

namespace zorvex::archives::archive_download_store {
namespace {

// True for an empty id as well, so callers check for emptiness separately.
bool valid_item_id_chars(std::string_view id) {
  for (const char c : id) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Canonical decimal digits of at most `max`; none for a sign, a leading zero or anything else.
std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::uint64_t max) {
  // Twenty digits are the most a 64-bit unsigned value can have; a lone "0" passes, "07" does not.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With a max of 25, "26" reaches digit 6
    // with value 2, and (25 - 6) / 10 is 1, so it is refused; "25" gives (25 - 5) / 10 = 2 and
    // passes. The max must be at least 9, or the subtraction itself would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_archive_item_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxItemIdBytes && valid_item_id_chars(id);
}

// Uppercase digits are refused, so a digest has one accepted spelling and can be compared as plain
// text.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_download_size(std::string_view text) {
  auto value = canonical_decimal(text, kMaxDownloadSize);
  // Zero is canonical but no valid size, so an empty file can't be recorded.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// Unlike a size, a revision may be "0". The bound is the largest signed 64-bit value, which has 19
// digits, so the final cast can't turn negative.
Result<std::int64_t> check_download_revision(std::string_view text) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (text.size() > 19) return fail("archive-download-revision-invalid");
  auto value = canonical_decimal(text, kMax);
  if (!value) return fail("archive-download-revision-invalid");
  return static_cast<std::int64_t>(*value);
}

// A position may equal the duration but not pass it: 5000 of 5000 is valid, 5001 is not. An
// unknown duration leaves only the general bounds, and a known one must be at least 1.
bool valid_position(const Position& position) {
  if (position.position_ms > kMaxPositionMs || position.observed_ms >= kMaxSafeIntegerExclusive) return false;
  if (!position.duration_ms) return true;
  const auto duration = *position.duration_ms;
  return duration >= 1 && duration <= kMaxPositionMs && duration >= position.position_ms;
}

// The leading tag keeps this digest's input apart from those of the other kinds. Changing the tag
// or the order of the parts would make saved_entry_fault refuse records already stored.
std::string archive_title_reference(std::string_view item_id) {
  const std::array<std::string_view, 2> parts{"archive-item-v1", item_id};
  return reference_digest(parts);
}

std::string archive_file_reference(std::string_view item_id, std::string_view file_name) {
  const std::array<std::string_view, 3> parts{"archive-file-v1", item_id, file_name};
  return reference_digest(parts);
}

// The size goes in as text, exactly as stored. This relies on parse_download_size refusing leading
// zeros, so that one size can't yield two identities.
std::string local_bookmark_identity(std::string_view item_id, std::string_view file_name, std::string_view size_bytes,
                                    std::string_view local_sha256) {
  const std::array<std::string_view, 5> parts{"archive-local-bookmark-v1", item_id, file_name, size_bytes,
                                              local_sha256};
  return reference_digest(parts);
}

// The views returned point at string literals, so they stay valid after the entry is gone.
std::optional<std::string_view> saved_entry_fault(const Saved& entry) {
  if (!is_lower_hex(entry.download_ref, 64)) return "download_ref";
  if (!accept_archive_text(entry.item_id, kMaxItemIdBytes) || !valid_item_id_chars(entry.item_id)) return "item_id";
  if (!accept_item_file_name(entry.file_name)) return "file_name";
  // Well-formed hex isn't enough: the reference must be the digest of this entry's own item id and
  // file name, so changing either field alone is caught here.
  if (!is_lower_hex(entry.file_ref, 64) || entry.file_ref != archive_file_reference(entry.item_id, entry.file_name)) {
    return "file_ref";
  }
  if (!is_lower_hex(entry.title_ref, 64) || entry.title_ref != archive_title_reference(entry.item_id)) {
    return "title_ref";
  }
  if (!accept_archive_text(entry.title, kMaxTextBytes)) return "title";
  if (!accept_archive_text(entry.file_title, kMaxTextBytes)) return "file_title";
  if (!parse_download_size(entry.size_bytes)) return "size_bytes";
  if (entry.provider_sha1 && !is_lower_hex(*entry.provider_sha1, 40)) return "provider_sha1";
  if (!is_lower_hex(entry.local_sha256, 64)) return "local_sha256";
  // The flag and the digest stand or fall together: an entry with a provider digest that wasn't
  // verified is refused, as is a verified flag without a digest.
  if (entry.provider_sha1_verified != entry.provider_sha1.has_value()) return "provider_sha1_verified";
  if (entry.completed_ms >= kMaxSafeIntegerExclusive) return "completed_ms";
  // As download_ref has already passed as 64 lowercase hex digits, the managed name can't hold a
  // path separator or a parent directory step.
  if (entry.managed_name != entry.download_ref + ".mp4") return "managed_name";
  return std::nullopt;
}

std::optional<std::string_view> local_bookmark_fault(const LocalBookmark& bookmark) {
  if (!accept_archive_text(bookmark.item_id, kMaxItemIdBytes)) return "item_id";
  if (!accept_item_file_name(bookmark.file_name)) return "file_name";
  if (!parse_download_size(bookmark.size_bytes)) return "size_bytes";
  if (!is_lower_hex(bookmark.local_sha256, 64)) return "local_sha256";
  // Ties the bookmark to its item, file name, size and content digest; the position is left out,
  // so it can move without changing the identity.
  if (bookmark.identity !=
      local_bookmark_identity(bookmark.item_id, bookmark.file_name, bookmark.size_bytes, bookmark.local_sha256)) {
    return "identity";
  }
  if (!valid_position(bookmark.position)) return "position";
  return std::nullopt;
}

std::expected<Saved, json::ReadError> read_saved(std::string_view text) { return record::read_text<Saved>(text); }

std::expected<LocalBookmark, json::ReadError> read_local_bookmark(std::string_view text) {
  return record::read_text<LocalBookmark>(text);
}

std::string write_saved_json(const Saved& entry) { return record::write_text(entry); }

std::string write_local_bookmark_json(const LocalBookmark& bookmark) { return record::write_text(bookmark); }

std::string bounded_view_text(std::string_view text) {
  // Must come before the loop, which decodes one code point at a time; text that isn't valid UTF-8
  // gives an empty result.
  if (!discovery::is_valid_utf8(text)) return {};
  std::string kept;
  while (!text.empty()) {
    const auto [code_point, length] = discovery::next_code_point(text);
    const std::string_view character = text.substr(0, length);
    text.remove_prefix(length);
    if (has_control_or_format(character)) continue;
    const bool breaks_address = character == "/" && kept.ends_with(":/");
    // Counts the extra space too and stops at the first character that doesn't fit, so the result
    // stays within the bound and never ends inside a character.
    if (kept.size() + character.size() + (breaks_address ? 1 : 0) > kMaxTextBytes) break;
    if (breaks_address) kept += ' ';  // an address shown as text never reads as one
    kept += character;
  }
  return kept;
}

// The caller says whether the file is on disk. A tombstoned entry is never available; while its
// file remains, the view also reports the cleanup as pending, and once the file is gone that field
// stays unset.
DownloadEntryView download_entry_view(const Saved& entry, bool file_present) {
  DownloadEntryView view{
      .download_ref = entry.download_ref,
      .file_ref = entry.file_ref,
      .title_ref = entry.title_ref,
      .title = bounded_view_text(entry.title),
      .file_title = bounded_view_text(entry.file_title),
      .file_name = bounded_view_text(entry.file_name),
      .size_bytes = entry.size_bytes,
      .completed_ms = entry.completed_ms,
      .integrity = entry.provider_sha1_verified ? "sha1-verified" : "size-verified",
      .available = file_present && !entry.tombstoned,
      .cleanup_pending = std::nullopt,
  };
  if (entry.tombstoned && file_present) view.cleanup_pending = true;
  return view;
}

std::string write_download_list_json(const DownloadList& list) { return record::write_text(list); }

std::string write_download_start_json(const DownloadStartResult& result) { return record::write_text(result); }

std::string write_download_remove_json(const DownloadRemoveResult& result) { return record::write_text(result); }

std::string write_downloads_stopped_json(const DownloadsStopped& result) { return record::write_text(result); }

}  // namespace zorvex::archives::archive_download_store
