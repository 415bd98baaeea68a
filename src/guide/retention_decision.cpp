/*
 * Decides which programmes of a parsed guide are stored and refuses an import that would leave a
 * channel in use without its upcoming schedule. decide_refresh_retention checks the scope first,
 * gathers the channels of interest, passes the programmes through KeepRule twice and finally
 * compares the result with the stored rows. The noting pass has to finish before the keeping pass,
 * because keeps relies on the open-ended starts that note collected. check_retention_window stands
 * apart and tells whether a window still fits a later clock.
 */
#include "guide/retention_decision.h"

#include <unordered_set>

#include "database/query_helpers.h"
#include "guide/guide_refresh.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

using database::Connection;

// Provider ids of the live catalog channels and every guide id they go by.
std::unordered_set<std::string> wanted_ids(const RetentionScope& scope, const CrosswalkIdentities* identities) {
  std::unordered_set<std::string> wanted;
  // Only a source of kind "url" has a location to match feeds by; for other kinds the lookup gets
  // none.
  const auto location =
      scope.source.kind == "url" ? std::optional<std::string_view>(scope.source.location) : std::nullopt;
  const bool default_source = is_builtin_default_source(scope.source);
  for (const auto& channel : *scope.channels) {
    if (!channel.provider_id) continue;
    wanted.insert(*channel.provider_id);
    // Canonical ids from the crosswalk count only for the built-in default source, and only if the
    // identities were supplied.
    if (default_source && identities != nullptr) {
      if (auto canonical = crosswalk_canonical_id(*identities, *channel.provider_id)) wanted.insert(*canonical);
    }
    for (auto& candidate : find_catalog_feed(location, *channel.provider_id)) wanted.insert(std::move(candidate));
  }
  return wanted;
}

// The stored channels with programmes still to come that the new guide would leave without one.
Result<void> guard_stored_schedule(Connection& connection, const ImportContext& context,
                                   const RetainedGuide& retained) {
  const auto& scope = context.scope;
  std::unordered_set<std::string> live;
  // Only a known stop after the instant makes a channel live. A programme without a stop may be
  // kept and still not count here.
  for (const auto& program : retained.programs) {
    if (program.stop_ms && *program.stop_ms > scope.instant) live.insert(program.channel_id);
  }
  const auto wanted = wanted_ids(scope, context.identities.get());
  // A null stop never satisfies the comparison in SQL, so stored open-ended programmes do not
  // guard their channel either. Both sides are thus measured by the same test.
  auto guarded = for_each_guide_row(
      connection, "SELECT DISTINCT channel_id FROM guide_program WHERE guide_source_id=?1 AND stop_ms>?2",
      {std::string_view(scope.source.id), scope.instant}, [&](const database::Statement& row) -> Result<void> {
        auto channel = row.column_text(0);
        if (!channel) return std::unexpected(guide_db_error(channel.error()));
        const bool used = retained.interest.contains(*channel) || wanted.contains(*channel);
        // One such channel refuses the whole import. If a stored channel of interest has a
        // programme ending after the instant and the new guide brings it only past ones, the
        // stored schedule stays.
        if (used && !live.contains(*channel)) return fail("guide-retention-would-drop-useful-schedule");
        return {};
      });
  if (!guarded) return guarded;
  // The loop above sees only channels that already have upcoming rows, so an import into an empty
  // store passes it. An automatic import must therefore also bring at least one live channel when
  // there is any interest.
  if (context.automatic && !retained.interest.empty() && live.empty()) {
    return fail("guide-retention-no-useful-schedule");
  }
  return {};
}

}  // namespace

void KeepRule::note(std::string_view channel_id, std::int64_t start_ms, std::optional<std::int64_t> stop_ms) {
  // Programmes with a stop, or with a start inside the window, are judged by keeps without help
  // from the map.
  if (stop_ms || start_ms >= window_.start || !interest_.contains(channel_id)) return;
  note_open_start(std::string(channel_id), start_ms);
}

void KeepRule::note_open_start(std::string channel_id, std::int64_t start_ms) {
  // emplace leaves an existing entry alone, so the later start is put in by hand: starts 100, 300
  // and 200 leave 300.
  auto [at, inserted] = open_starts_.emplace(std::move(channel_id), start_ms);
  if (!inserted && at->second < start_ms) at->second = start_ms;
}

bool KeepRule::keeps(std::string_view channel_id, std::int64_t start_ms, std::optional<std::int64_t> stop_ms) const {
  // The window end is exclusive: a programme starting exactly there is dropped.
  if (!interest_.contains(channel_id) || start_ms >= window_.end) return false;
  // A programme that stops exactly at the window start is already over.
  if (stop_ms) return *stop_ms > window_.start;
  if (start_ms >= window_.start) return true;
  const auto open = open_starts_.find(std::string(channel_id));
  // With a window from 1,000 and open-ended starts at 700 and 900, the one at 900 may still be
  // running and is kept, while 700 was followed by it and goes.
  return open != open_starts_.end() && open->second == start_ms;
}

Result<RetainedGuide> decide_refresh_retention(Connection& connection, const ImportContext& context,
                                               const ParsedGuide& guide, const std::atomic<bool>& cancel) {
  const auto& scope = context.scope;
  if (auto current = check_retention_scope(connection, scope); !current) return std::unexpected(current.error());
  // A proposed source whose guide has no channels needs explicit confirmation. The same flag later
  // skips the guard on the stored schedule.
  if (scope.proposed && guide.channels.empty() && !context.confirm_empty) {
    return fail("guide-empty-confirmation-required");
  }
  if (context.automatic) {
    if (auto on = require_automatic_guide_updates(connection); !on) return std::unexpected(on.error());
  }
  auto window = guide_retention_window(scope.instant);
  if (!window) return std::unexpected(window.error());
  std::unordered_set<std::string> channel_ids;
  for (const auto& channel : guide.channels) channel_ids.insert(channel.id);
  // The last argument is the plan budget, which only the cleanup uses.
  auto interest = retention_interest(scope, channel_ids, context.identities.get(),
                                     context.aliases ? &*context.aliases : nullptr, cancel, nullptr);
  if (!interest) return std::unexpected(interest.error());
  if (!interest->identity_complete) return fail("guide-retention-identity-unavailable");

  RetainedGuide retained;
  // Channels are kept in full, even those that end up without a programme.
  retained.channels = guide.channels;
  retained.authority_stamp = std::move(interest->authority_stamp);
  retained.interest = std::move(interest->interest);
  retained.input_programs = static_cast<std::int64_t>(guide.programs.size());
  retained.identity_complete = true;
  // The rule holds a reference to this interest set, so the set must be in its final place before
  // the rule is built and stay unchanged while it is used.
  KeepRule rule(*window, retained.interest);
  for (const auto& program : guide.programs) {
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return std::unexpected(cancelled.error());
    rule.note(program.channel_id, program.start_ms, program.stop_ms);
  }
  for (const auto& program : guide.programs) {
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return std::unexpected(cancelled.error());
    if (rule.keeps(program.channel_id, program.start_ms, program.stop_ms)) retained.programs.push_back(program);
  }
  if (!context.confirm_empty) {
    if (auto guarded = guard_stored_schedule(connection, context, retained); !guarded) {
      return std::unexpected(guarded.error());
    }
  }
  return retained;
}

Result<void> check_retention_window(const RetentionScope& scope, std::int64_t now) {
  // The clock is validated before it enters the arithmetic below.
  if (auto valid = validate_guide_instant(now); !valid) return std::unexpected(valid.error());
  auto window = guide_retention_window(scope.instant);
  if (!window) return std::unexpected(window.error());
  // Put the other way round, `now` may lie from the window start plus the lead up to the window
  // end minus the length plus one day, both limits included.
  if (window->start > now - kWindowLeadMs || window->end < now + (kWindowLengthMs - kDayMs)) {
    return fail("guide-retention-window-stale");
  }
  return {};
}

}  // namespace zorvex::guide
