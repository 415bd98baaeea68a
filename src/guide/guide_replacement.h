// A parsed guide becomes the stored schedule of one guide source: the limits a parsed guide must
// keep, the replacement of every channel and programme of the source in the caller's
// transaction, and the storage budget the replacement must not push the database past.
//
// The commits that run these (a previewed guide, a refreshed one) call them on a read-write
// connection under the storage writer lock inside one "BEGIN IMMEDIATE" transaction, so a failed
// or cancelled replacement rolls back and the previous schedule stays readable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"
#include "guide/guide_rules.h"
#include "guide/retention_decision.h"

namespace zorvex::guide {

inline constexpr std::size_t kGuideChannelLimit = 100'000;
inline constexpr std::size_t kGuideProgramLimit = 500'000;
inline constexpr std::uint64_t kGuideRecordByteLimit = 67'108'864;
inline constexpr std::uint64_t kGuideStorageBudget = 536'870'912;  // used database pages

// The first failure of the parsed guide against its limits, walking it once.
// Errors: "guide-record-limit", "guide-cancelled", "guide-invalid-field", "guide-invalid-channel"
// (no name, more than 32, or an id seen twice), "guide-invalid-instant", "guide-unknown-channel",
// "guide-invalid-end", the category rules' sentences unchanged, "guide-invalid-category",
// "guide-category-byte-limit", "guide-record-byte-limit".
Result<void> check_parsed_guide(const ParsedGuide& guide, const std::atomic<bool>& cancel);

// Replaces the source's channels and programmes inside the caller's open transaction (the
// caller commits): programmes stored in channel, start, stop, title, description and category
// order with exact repeats dropped, the source's revision and published revision one higher,
// its update time `now_ms`, and the guide revision one higher.
// Errors: "guide-invalid-field", "guide-source-missing", "guide-stale-revision",
// "guide-cancelled", "guide-invalid-channel", "guide-invalid-category", mapped storage codes.
Result<void> replace_guide_source_data(database::Connection& connection, std::string_view source_id,
                                       std::int64_t expected_revision, std::span<const ParsedChannel> channels,
                                       std::span<const ParsedProgram> programs, std::int64_t now_ms,
                                       const std::atomic<bool>& cancel);

// Measures the used bytes again (inside the same transaction): refused only when they exceed both
// the budget and the `baseline_bytes` measured before the write, so a write that does not grow
// the database always passes. Errors: "guide-storage-budget-exceeded", the measurement's.
Result<void> check_guide_storage_budget(std::uint64_t baseline_bytes, std::uint64_t budget_bytes,
                                        database::Connection& connection);

// A commit of a parsed guide is described by the retention decision's import context: its scope
// holds the source as previewed (with its revision), whether it is a proposed address and the
// instant the retention window was taken at; `automatic` marks a refresh and `confirm_empty`
// an empty schedule the user confirmed.
using GuideCommitRequest = ImportContext;

// The checks a commit makes before it opens its transaction: the retention window still covers
// `now_ms`, the source revision can rise by one, and `now_ms` is a guide instant.
// Errors: "guide-invalid-instant", "guide-retention-window-stale", "guide-invalid-source-revision".
Result<void> check_guide_commit_request(const GuideCommitRequest& request, std::int64_t now_ms);

// The writes of a commit once its guide is decided, in the caller's transaction: the replacement
// under the previewed revision, `after_replace` when given (the commit's mappings), and the
// projection record of the new revision. Answers the new revision.
// Errors: replace_guide_source_data's, after_replace's, upsert_guide_projection's.
Result<std::int64_t> store_retained_guide(database::Connection& connection, const GuideCommitRequest& request,
                                          const RetainedGuide& retained, std::int64_t now_ms,
                                          const std::atomic<bool>& cancel,
                                          const std::function<Result<void>()>& after_replace = {});

// The commit of a previewed guide, in one "BEGIN IMMEDIATE" transaction on a read-write
// connection: the retention decision, the proposed source's row, the replacement, the
// projection record and the storage budget. Answers the new source revision.
// Errors: "guide-retention-window-stale", "guide-invalid-source-revision", "guide-invalid-instant",
// check_parsed_guide's, decide_refresh_retention's, "guide-source-exists" and the source limit's
// for a proposed source, replace_guide_source_data's, "guide-storage-budget-exceeded",
// "guide-cancelled", mapped storage codes.
Result<std::int64_t> commit_previewed_guide(database::Connection& connection, const GuideCommitRequest& request,
                                            const ParsedGuide& guide, std::int64_t now_ms,
                                            const std::atomic<bool>& cancel);

// The commit of a guide fetched by automatic refresh: as the previewed commit, refused first
// when the guide has nothing that runs past `now_ms`, and with the fetch's validators stored in
// the HTTP cache. The stored source must still be the request's in every field.
// Errors: as commit_previewed_guide's, also "guide-empty-confirmation-required", "canceled" (the
// pre-scan), "guide-invalid-program-end", "guide-refresh-no-future-schedule",
// "guide-validator-invalid", "guide-refresh-disabled", "guide-source-missing",
// "guide-stale-revision".
Result<std::int64_t> commit_refreshed_guide(database::Connection& connection, const GuideCommitRequest& request,
                                            const ParsedGuide& guide, std::int64_t now_ms,
                                            const HttpValidators& validators, const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
