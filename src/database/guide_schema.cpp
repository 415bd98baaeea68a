/*
 * Takes the guide tables through their schema steps and holds the text, instant and name rules
 * that those steps apply to stored data. The two version steps read user_version first, return
 * early when their work is already done, and otherwise work inside an immediate transaction of
 * their own; the name repair and the category columns open none and rely on the caller's. Channel
 * names travel from the JSON in guide_channel through stored_names to insert_guide_channel_names,
 * which checks them and stores the normal form beside the original. SQLite failures are mapped by
 * guide_failure, while broken rules carry codes of their own.
 */
#include "database/guide_schema.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <boost/json/parse.hpp>

#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"

namespace zorvex::database {
namespace {

// Doubles as the code passed along for mapping SQLite failures and as the direct answer when a
// stored column can't be read or breaks its rule.
constexpr const char* kGuideFailed = "guide-database-operation-failed";

std::unexpected<Error> guide_failure(const SqliteFailure& failure) {
  return std::unexpected(map_storage_error(failure, kGuideFailed));
}

// The code point at `at`, advancing past it; a broken sequence reads as -1.
std::int32_t next_code_point(std::string_view text, std::size_t& at) {
  // ICU's macro works on 32-bit signed offsets, so the position goes through a local copy and the
  // text must be shorter than 2 GiB.
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // The macro reads at the index without checking it, so the caller must ensure `at` is below the
  // size. It moves on by at least one byte even over a broken sequence, which is what ends the
  // callers' loops. For the bytes C3 A9 at 0 it yields U+00E9 and leaves the index at 2.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index,
          static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(index);
  return c;
}

Result<std::int64_t> stored_version(Connection& connection) {
  auto version = read_user_version(connection);
  if (!version) return guide_failure(version.error());
  return *version;
}

Result<std::vector<std::string>> stored_names(std::string_view names_json) {
  boost::system::error_code error;
  // This overload reports through the error code instead of throwing, and it wants the whole text
  // to be one value, so anything after the closing bracket is an error too. An empty array passes
  // here and is refused later by the name count.
  const auto parsed = boost::json::parse(names_json, error);
  if (error || !parsed.is_array()) return fail("guide-invalid-stored-channel");
  std::vector<std::string> names;
  for (const auto& name : parsed.get_array()) {
    if (!name.is_string()) return fail("guide-invalid-stored-channel");
    names.emplace_back(name.get_string());
  }
  return names;
}

// Walks all channels with one cursor and one prepared insert. The rows go to a different table
// from the one being read, so the scan is not disturbed. The first bad channel ends the walk with
// earlier rows already inserted; the caller's transaction has to undo them.
Result<void> fill_channel_names(Connection& connection) {
  auto rows = connection.prepare(
      "SELECT guide_source_id,id,names_json FROM guide_channel ORDER BY guide_source_id,id");
  if (!rows) return guide_failure(rows.error());
  auto insert = connection.prepare(kGuideChannelNameInsert);
  if (!insert) return guide_failure(insert.error());
  for (;;) {
    auto more = rows->step();
    if (!more) return guide_failure(more.error());
    if (!*more) return {};
    auto source_id = guide_text_column(*rows, 0, 256);
    if (!source_id) return std::unexpected(source_id.error());
    auto channel_id = guide_text_column(*rows, 1, 16'384);
    if (!channel_id) return std::unexpected(channel_id.error());
    // This bounds the JSON text as a whole; the single names are measured at insertion. Thirty-two
    // names of 512 bytes come to 16,384 bytes before quotes and escapes.
    auto names_json = guide_text_column(*rows, 2, 65'536);
    if (!names_json) return std::unexpected(names_json.error());
    auto names = stored_names(*names_json);
    if (!names) return std::unexpected(names.error());
    if (auto stored = insert_guide_channel_names(*insert, *source_id, *channel_id, *names);
        !stored) {
      return stored;
    }
  }
}

}  // namespace

Result<void> validate_guide_text(std::string_view text, std::size_t max_bytes, bool required) {
  // Validity is settled before decoding, so the loop below meets whole code points only.
  if (text.size() > max_bytes || !is_valid_utf8(text)) return fail("guide-invalid-field");
  bool visible = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = next_code_point(text, at);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return fail("guide-invalid-field");
    // One character that isn't blank is enough. Unicode's own white space property decides here,
    // and it counts U+0085, which is_guide_white_space does not.
    visible = visible || !u_isUWhiteSpace(c);
  }
  if (required && !visible) return fail("guide-invalid-field");
  return {};
}

Result<void> validate_guide_instant(std::int64_t ms) {
  if (ms < kGuideInstantMin || ms > kGuideInstantMax) return fail("guide-invalid-instant");
  return {};
}

// If ICU reports a failure the text comes back unchanged, so the caller gets a usable string but
// no sign that it was not normalized.
std::string guide_nfkc(std::string_view text) {
  const auto source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The instance is shared and belongs to ICU, so it must not be deleted. It may be null after a
  // failure, hence the status check before its first use.
  const auto* normalizer = icu::Normalizer2::getNFKCInstance(status);
  std::string out;
  if (U_FAILURE(status)) return std::string(text);
  const auto normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  normalized.toUTF8String(out);
  return out;
}

// NFKC has already turned the no-break, em and ideographic spaces into U+0020 when a channel name
// gets here. The ranges still matter for callers that test raw text, and for U+1680, U+2028,
// U+2029 and U+FEFF, which NFKC leaves alone.
bool is_guide_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// A blank is only remembered, and written as one space when the next visible character arrives. In
// "  News  One " the leading blanks find `out` empty and leave no gap, the middle two become one
// space, and the last sets a gap that nothing follows, which gives "News One".
std::string normalize_guide_channel_name(std::string_view name) {
  const std::string folded = guide_nfkc(name);
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < folded.size();) {
    const std::size_t start = at;
    const auto c = next_code_point(folded, at);
    if (c >= 0 && is_guide_white_space(static_cast<char32_t>(c))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    // Copies the bytes as they stand instead of encoding the code point again, so a sequence that
    // read as -1 is carried over unchanged.
    out.append(folded, start, at - start);
  }
  return out;
}

Result<std::string> guide_text_column(const Statement& row, int index, std::size_t max_bytes) {
  auto text = row.column_text(index);
  // A failed read and a broken text rule end in the same code: bad stored data counts as a
  // database failure, not as bad input.
  if (!text || !validate_guide_text(*text, max_bytes, true)) return fail(kGuideFailed);
  return std::move(*text);
}

Result<void> insert_guide_channel_names(Connection& connection, std::string_view source_id,
                                        std::string_view channel_id,
                                        const std::vector<std::string>& names) {
  auto insert = connection.prepare(kGuideChannelNameInsert);
  if (!insert) return guide_failure(insert.error());
  return insert_guide_channel_names(*insert, source_id, channel_id, names);
}

// The ids and the number of names are checked before the first insert, but a name only just before
// its own row. If the third name is invalid, two rows are already in, so callers need a
// transaction around this to get all or nothing.
Result<void> insert_guide_channel_names(Statement& insert, std::string_view source_id,
                                        std::string_view channel_id,
                                        const std::vector<std::string>& names) {
  if (auto valid = validate_guide_text(source_id, 256, true); !valid) return valid;
  if (auto valid = validate_guide_text(channel_id, 16'384, true); !valid) return valid;
  if (names.empty() || names.size() > kGuideMaxChannelNames) {
    return fail("guide-invalid-stored-channel");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto valid = validate_guide_text(names[i], 512, true); !valid) return valid;
    const std::string normalized = normalize_guide_channel_name(names[i]);
    // The index becomes the ordinal, so a name listed twice gives two rows. The views point into
    // `names` and `normalized`, both of which outlive the run.
    if (auto ran = run_prepared(insert, {source_id, channel_id, static_cast<std::int64_t>(i),
                                         std::string_view(names[i]), std::string_view(normalized)});
        !ran) {
      return guide_failure(ran.error());
    }
  }
  return {};
}

Result<void> create_guide_schema(Connection& connection) {
  auto version = stored_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version >= 2 && *version <= 4) return {};
  if (*version != 1) return fail("sqlite-unsupported-schema", std::to_string(*version));
  // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway through
  // the tables.
  auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return guide_failure(transaction.error());
  // Nothing else in this function sets user_version, so the batch has to bring the change to
  // version 2 itself.
  if (auto made = connection.execute_batch(schema::kGuideVersion2); !made) {
    return guide_failure(made.error());
  }
  if (auto committed = transaction->commit(); !committed) return guide_failure(committed.error());
  return {};
}

Result<void> migrate_guide_channel_names(Connection& connection) {
  auto version = stored_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version == 4) return {};
  if (*version != 3) return fail("sqlite-unsupported-schema", std::to_string(*version));
  auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return guide_failure(transaction.error());
  if (auto made = connection.execute_batch(schema::kGuideChannelNameTable); !made) {
    return guide_failure(made.error());
  }
  if (auto filled = fill_channel_names(connection); !filled) return filled;
  // SQLite keeps user_version in the database file under the same transaction, so the number and
  // the filled table appear together or not at all.
  if (auto set = connection.execute_batch("PRAGMA user_version=4"); !set) {
    return guide_failure(set.error());
  }
  if (auto committed = transaction->commit(); !committed) return guide_failure(committed.error());
  return {};
}

Result<void> renormalize_guide_channel_names(Connection& connection) {
  // Only a name outside printable ASCII, with two blanks in a row, or whose stored form is not
  // the name itself can have a normal form other than itself; no other row is read.
  auto rows = connection.prepare(
      "SELECT guide_source_id,channel_id,ordinal,name,normalized_name FROM guide_channel_name WHERE "
      "normalized_name<>name OR name GLOB '*[^ -~]*' OR instr(name,'  ')>0");
  if (!rows) return guide_failure(rows.error());
  struct Change {
    std::string source_id;
    std::string channel_id;
    std::int64_t ordinal = 0;
    std::string normal;
  };
  std::vector<Change> changes;
  for (;;) {
    auto more = rows->step();
    if (!more) return guide_failure(more.error());
    if (!*more) break;
    auto name = rows->column_text(3);
    auto stored = rows->column_text(4);
    if (!name || !stored) return fail(kGuideFailed);
    std::string normal = normalize_guide_channel_name(*name);
    // Skipping equal forms makes a second run write nothing. The query still returns "news  24"
    // after its repair, and this line drops it.
    if (normal == *stored) continue;
    auto source_id = rows->column_text(0);
    auto channel_id = rows->column_text(1);
    auto ordinal = rows->column_int(2);
    if (!source_id || !channel_id || !ordinal) return fail(kGuideFailed);
    changes.push_back({std::move(*source_id), std::move(*channel_id), std::move(*ordinal), std::move(normal)});
  }
  // Written once the reading has ended, so the update never moves rows under the scan.
  auto update = connection.prepare(
      "UPDATE guide_channel_name SET normalized_name=?4 WHERE guide_source_id=?1 AND channel_id=?2 AND ordinal=?3");
  if (!update) return guide_failure(update.error());
  for (const auto& change : changes) {
    if (auto ran = run_prepared(*update, {std::string_view(change.source_id), std::string_view(change.channel_id),
                                          change.ordinal, std::string_view(change.normal)});
        !ran) {
      return guide_failure(ran.error());
    }
  }
  return {};
}

Result<void> ensure_guide_program_category_columns(Connection& connection) {
  auto columns = connection.prepare("PRAGMA table_info(guide_program)");
  if (!columns) return guide_failure(columns.error());
  std::vector<std::string> names;
  for (;;) {
    auto more = columns->step();
    if (!more) return guide_failure(more.error());
    if (!*more) break;
    // Column 1 of table_info is the column's name. A missing table gives no rows rather than an
    // error, and the ALTER below then fails.
    auto name = columns->column_text(1);
    if (!name) return guide_failure(name.error());
    names.push_back(std::move(*name));
  }
  for (auto column : schema::kGuideCategoryColumns) {
    if (std::find(names.begin(), names.end(), column) != names.end()) continue;
    // SQLite refuses to add a NOT NULL column without a default that isn't null. With this one,
    // existing rows read as an empty JSON array. A column name can't be bound as a parameter, so
    // it is joined into the text.
    const std::string add = "ALTER TABLE guide_program ADD COLUMN " + std::string(column) +
                            " TEXT NOT NULL DEFAULT '[]'";
    if (auto added = connection.execute_batch(add); !added) return guide_failure(added.error());
  }
  return {};
}

}  // namespace zorvex::database
