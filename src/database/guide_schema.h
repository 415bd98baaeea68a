// The guide's tables as the engine migrates them, and the rules every guide write shares with
// those steps: the guide text rule, the instant range and the normal form of a channel name.
// The steps run inside the migration chain (migrations.cpp); the guide area calls the rules for
// its own writes and reads (guide/guide_rules.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

inline constexpr std::int64_t kGuideInstantMin = -62'135'647'200'000;  // 0001-01-01T00:00+14:00
inline constexpr std::int64_t kGuideInstantMax = 253'402'351'200'000;  // 10000-01-01T00:00-14:00
inline constexpr std::size_t kGuideMaxChannelNames = 32;

// Passes when the text is valid UTF-8 of at most `max_bytes` bytes, holds no character below
// U+0020 but tab, line feed and carriage return, and, when `required`, a character that is not
// Unicode white space. Errors: "guide-invalid-field".
Result<void> validate_guide_text(std::string_view text, std::size_t max_bytes, bool required);

// Errors: "guide-invalid-instant" outside kGuideInstantMin..kGuideInstantMax.
Result<void> validate_guide_instant(std::int64_t ms);

// The NFKC form of a text; letter case and spacing stay as they are.
std::string guide_nfkc(std::string_view text);

// The white space that separates the words of a guide name (U+0085 is not one of them).
bool is_guide_white_space(char32_t c);

// NFKC, every run of guide white space one U+0020, none at either end; case unchanged.
std::string normalize_guide_channel_name(std::string_view name);

// One guide_channel_name row per name, at its position, with its normal form.
// Errors: "guide-invalid-field", "guide-invalid-stored-channel" (not 1 to 32 names),
// "sqlite-busy", "sqlite-storage-full", "guide-database-operation-failed".
Result<void> insert_guide_channel_names(Connection& connection, std::string_view source_id,
                                        std::string_view channel_id,
                                        const std::vector<std::string>& names);
// The same with the insert prepared once by the caller (kGuideChannelNameInsert), for a loop
// over many channels.
inline constexpr std::string_view kGuideChannelNameInsert =
    "INSERT INTO guide_channel_name VALUES(?1,?2,?3,?4,?5)";
Result<void> insert_guide_channel_names(Statement& insert, std::string_view source_id,
                                        std::string_view channel_id,
                                        const std::vector<std::string>& names);

// A stored text column read under the guide text rule (`max_bytes`, required): a value that is
// not text, not UTF-8 or fails the rule is "guide-database-operation-failed".
Result<std::string> guide_text_column(const Statement& row, int index, std::size_t max_bytes);

// The step 1 → 2: the five guide tables and their indexes; nothing at 2, 3 or 4.
// Errors: "sqlite-unsupported-schema", mapped storage codes.
Result<void> create_guide_schema(Connection& connection);

// The step 3 → 4: guide_channel_name filled from every stored channel; nothing at 4. A failure
// rolls back and leaves version 3. Errors: "sqlite-unsupported-schema",
// "guide-invalid-stored-channel", "guide-invalid-field", mapped storage codes.
Result<void> migrate_guide_channel_names(Connection& connection);

// The channel names' stored normal forms made anew where they differ from the channel-name
// normal form of their name: the 3 → 4 step of earlier builds stored them in lower case, so name
// lookups missed every name with a capital until its source was imported again. Idempotent; in
// the caller's transaction, at any version from 4. Errors: mapped storage codes.
Result<void> renormalize_guide_channel_names(Connection& connection);

// Inside the step 7 → 8: adds whichever of categories_json and categories_key is missing.
// Errors: mapped storage codes.
Result<void> ensure_guide_program_category_columns(Connection& connection);

}  // namespace zorvex::database
