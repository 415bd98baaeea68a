/*
 * Decides whether a cursor handed back by a client may continue a listing. Programme and channel
 * cursors are compared directly with the current key and revisions. A listed-channels cursor takes
 * two steps: decode_listed_cursor limits, parses and validates the text and matches it with the
 * query, then check_listed_cursor_current compares the accepted cursor with the state of the
 * storage. The first step answers "invalid" and the second "stale", so a caller needs both, in
 * that order.
 */
#include "guide/guide_cursors.h"

#include <limits>

#include "guide/guide_keys.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

std::unexpected<Error> invalid_cursor() { return fail("guide-listed-invalid-cursor"); }

// ASCII digits after at most one leading "+", not empty, within 64 bits.
bool reads_as_u64(std::string_view text) {
  // A lone "+" leaves nothing behind and is refused by the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. With value 1844674407370955161 a digit 5
    // gives exactly the 64-bit maximum and passes, while a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The checks against the query that made the cursor, after its own text rules.
Result<void> matches_query(const ListedCursor& cursor, const ListedQuery& query, const ListedQueryForm& form) {
  if (cursor.version != kListedCursorVersion || cursor.ppv != query.ppv || cursor.sports != query.sports) {
    return invalid_cursor();
  }
  // A failed derivation is answered only when its turn comes: a cursor that already differs in
  // version, ppv or sports is reported as invalid first.
  if (!form.literal_search) return std::unexpected(form.literal_search.error());
  if (cursor.literal_search != *form.literal_search) return invalid_cursor();
  if (!form.history_key) return std::unexpected(form.history_key.error());
  if (cursor.history_key != *form.history_key) return invalid_cursor();
  if (!form.search_words) return std::unexpected(form.search_words.error());
  if (cursor.search != *form.search_words) return invalid_cursor();
  if (cursor.geography != query.geography || cursor.start_ms != query.start_ms || cursor.end_ms != query.end_ms) {
    return invalid_cursor();
  }
  return {};
}

Result<void> members_in_range(const ListedCursor& cursor) {
  // The accepted range is 1 to 99'999; a cursor that has seen the full capacity has nothing left
  // to continue with.
  if (cursor.seen < 1 || cursor.seen >= kListedChannelCapacity) return invalid_cursor();
  // For the mutation revision this sign test is the only check; staleness does not look at it.
  if (cursor.database_revision < 0 || cursor.mutation_revision < 0 || cursor.view_revision < 0) {
    return invalid_cursor();
  }
  if (cursor.grouping_policy != kListedGroupingPolicy || !reads_as_u64(cursor.catalog_revision)) {
    return invalid_cursor();
  }
  return {};
}

}  // namespace

// The database revision counts here but not for channel cursors, so a change of that number alone
// makes only programme cursors stale.
Result<void> check_program_cursor(const GuideCursor& cursor, std::string_view query_key,
                                  std::int64_t source_revision, std::int64_t database_revision) {
  if (cursor.query_key != query_key || cursor.source_revision != source_revision ||
      cursor.database_revision != database_revision) {
    return fail("guide-stale-cursor");
  }
  return {};
}

Result<void> check_channel_cursor(const GuideChannelCursor& cursor, std::string_view query_key,
                                  std::int64_t source_revision) {
  if (cursor.query_key != query_key || cursor.source_revision != source_revision) {
    return fail("guide-stale-cursor");
  }
  return {};
}

std::string write_listed_cursor(const ListedCursor& cursor) { return record::write_text(cursor); }

std::expected<ListedCursor, json::ReadError> parse_listed_cursor(std::string_view text) {
  return record::read_text<ListedCursor>(text);
}

Result<ListedCursor> decode_listed_cursor(const ListedQuery& query, std::string_view cursor_text,
                                          const ListedQueryForm& form) {
  // The size is tested before parsing, which bounds the work spent on a foreign text.
  if (cursor_text.size() > kMaxListedCursorBytes) return invalid_cursor();
  auto cursor = parse_listed_cursor(cursor_text);
  if (!cursor) return invalid_cursor();
  // The ids are checked before the query is compared, so a bad id answers its own code even in a
  // cursor of another query.
  for (const auto* id : {&cursor->catalog_source_id, &cursor->app_channel_id}) {
    if (auto valid = validate_guide_text(*id, 16'384, true); !valid) return std::unexpected(valid.error());
  }
  if (auto same = matches_query(*cursor, query, form); !same) return std::unexpected(same.error());
  if (auto in_range = members_in_range(*cursor); !in_range) return std::unexpected(in_range.error());
  return std::move(*cursor);
}

Result<void> check_listed_cursor_current(const ListedCursor& cursor, const ListedStamp& stamp) {
  // The catalog revision is compared as text with its plain decimal form. For revision 5 only "5"
  // is current; "+5" and "05" pass the decoder but count as stale here.
  if (cursor.root_generation != stamp.root_generation ||
      cursor.catalog_revision != std::to_string(stamp.catalog_revision) ||
      cursor.database_revision != stamp.database_revision || cursor.view_revision != stamp.view_revision) {
    return fail("guide-listed-stale-cursor");
  }
  return {};
}

}  // namespace zorvex::guide
