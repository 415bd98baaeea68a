// The account guide: one stored programme guide per provider account, the programmes of the
// account's own channels that its provider publishes in XMLTV form, for a window around the
// moment they were fetched. Read this file first for the account guide, then
// account_xmltv_reader.h (the file into an AccountGuide) and account_guide_owner.h (the refresh).
//
//   account_guide_v1          the guide head: one row per account with a stored guide, the
//                             vault revision it was stored under, its revision and counts
//   account_guide_program_v1  one row per programme (account, epg_id, start_ms, ordinal)
//   account_guide_replay_v1   at most one row per programme marked as a rerun or dated
//
// Deleting an account's vault row cascades to all three. A guide stored under another vault
// revision than the account's active one is not in force: every read sees no guide.
//
// Every step is synchronous on a connection the caller opened. Any SQLite failure answers
// "account-guide-storage-failed" (the SQLite error is dropped); the codes of the steps this calls
// (the automatic updates setting, the admission check) pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "catalog/guide_category_rules.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::size_t kAccountGuideProgramsMax = 600'000;
inline constexpr std::size_t kAccountGuideTitleBytes = 16'384;
inline constexpr std::int64_t kAccountGuideDueMs = 10'800'000;  // three hours after the fetch

// A stored guide's programme replay dates ("%Y-%m-%d"); present with both dates absent for a
// rerun whose dates are unknown.
struct AccountGuideReplay {
  std::optional<std::string> original_air_date;
  std::optional<std::string> previous_air_date;
  friend bool operator==(const AccountGuideReplay&, const AccountGuideReplay&) = default;
};

struct AccountGuideProgram {
  std::string epg_id;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> stop_ms;  // greater than start_ms when present
  std::int64_t ordinal = 0;             // 0, 1, ... among programmes of one epg_id at one start
  std::string title;                    // 1 to 16,384 bytes, trimmed
  std::optional<std::string> description;
  std::vector<catalog::GuideCategory> categories;  // normalized, at most 32
  std::optional<AccountGuideReplay> replay;
  friend bool operator==(const AccountGuideProgram&, const AccountGuideProgram&) = default;
};

// What a refresh hands to the store: programmes sorted by epg_id bytes, start, ordinal.
struct AccountGuide {
  std::vector<AccountGuideProgram> programs;
  std::uint64_t skipped = 0;
};

// The guide head as a result; never negative.
struct AccountGuideStatus {
  std::int64_t revision = 0;
  std::int64_t fetched_ms = 0;
  std::int64_t programs = 0;
  std::int64_t channels = 0;
  std::int64_t skipped = 0;
  friend bool operator==(const AccountGuideStatus&, const AccountGuideStatus&) = default;
};

// Nothing when the request may go on, else its refusal ("canceled", "application-closing" ...).
using GuideAdmission = std::function<Result<void>()>;

// The creation batch of the three tables and the time index; running it again changes nothing.
Result<void> ensure_account_guide_tables(database::Connection& connection);

// The account's guide in force, or none: none as well when the guide tables were never created
// or the guide was stored under another vault revision than the active one.
Result<std::optional<AccountGuideStatus>> read_account_guide_summary(database::Connection& connection,
                                                                     std::string_view account_id);

// The revision of the account's active vault version, or none.
Result<std::optional<std::int64_t>> read_account_vault_revision(database::Connection& connection,
                                                                std::string_view account_id);

// Nothing when an automatic refresh may run at `now_ms`. Refusals in order: the automatic guide
// updates setting ("guide-refresh-disabled" and its own codes), "account-revision-conflict",
// "account-guide-not-cached" (no guide in force), "account-clock-unavailable" (the due time
// overflows), "account-guide-not-due" (less than three hours after the fetch).
Result<void> check_account_guide_due(database::Connection& connection, std::string_view account_id,
                                     std::int64_t expected_account_revision, std::int64_t now_ms);

// Replaces the account's guide in one deferred transaction (the caller holds the storage writer
// lock). An automatic store first runs the due check inside the transaction and needs one
// programme ending after `now_ms` ("account-guide-no-future-schedule"); every store needs the
// expected vault revision ("account-revision-conflict"). `admit` runs before every 4,096th
// programme and before the commit; an automatic store reads the updates setting again last.
// `now_ms` becomes fetched_ms. A refusal or failure rolls back and leaves the previous guide.
Result<AccountGuideStatus> store_account_guide(database::Connection& connection, std::string_view account_id,
                                               std::int64_t expected_account_revision, const AccountGuide& guide,
                                               std::int64_t now_ms, bool automatic, const GuideAdmission& admit);

// The stored categories column: a JSON array of {"text", "language"?} objects.
std::string write_account_guide_categories(const std::vector<catalog::GuideCategory>& categories);
// Its reading; text that is not such an array gives no categories.
std::vector<catalog::GuideCategory> read_account_guide_categories(std::string_view text);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::AccountGuideStatus> {
  using R = accounts::AccountGuideStatus;
  static constexpr std::string_view name = "AccountGuideStatus";
  static constexpr auto members =
      std::make_tuple(field("revision", &R::revision), field("fetchedMs", &R::fetched_ms),
                      field("programs", &R::programs), field("channels", &R::channels), field("skipped", &R::skipped));
};

template <>
struct RecordInfo<accounts::AccountGuideReplay> {
  using R = accounts::AccountGuideReplay;
  static constexpr std::string_view name = "AccountGuideReplay";
  static constexpr auto members =
      std::make_tuple(field("originalAirDate", &R::original_air_date, Presence::Optional, Absent::Null),
                      field("previousAirDate", &R::previous_air_date, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<accounts::AccountGuideProgram> {
  using R = accounts::AccountGuideProgram;
  static constexpr std::string_view name = "AccountGuideProgram";
  static constexpr auto members = std::make_tuple(
      field("epgId", &R::epg_id), field("startMs", &R::start_ms),
      field("stopMs", &R::stop_ms, Presence::Optional, Absent::Null), field("ordinal", &R::ordinal),
      field("title", &R::title), field("description", &R::description, Presence::Optional, Absent::Null),
      field("categories", &R::categories), field("replay", &R::replay));
};

}  // namespace zorvex::record
