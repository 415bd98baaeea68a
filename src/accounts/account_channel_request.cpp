/*
 * Checks an account channel query in two stages. The first looks at the request alone and needs no
 * database; the second reads the stored revisions and compares them with the ones the caller sent.
 * Both stop at the first failure and hand back its code, so the order of the checks decides which
 * code a request with several faults receives. The stored-revision stage parses the revision texts
 * again but does not repeat the form checks, such as page size or countries.
 */
#include "accounts/account_channel_request.h"

#include <set>

#include "accounts/account_catalog_owner.h"
#include "accounts/account_channel_filter.h"
#include "accounts/account_guide.h"
#include "accounts/account_preferences.h"
#include "accounts/account_records.h"
#include "accounts/account_revision_text.h"
#include "catalog/catalog_sql_functions.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::accounts {
namespace {


// A text of the request: at most `limit` bytes, no control character, no "://".
bool valid_query_text(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !has_control_character(text) && text.find("://") == std::string_view::npos;
}

// The watched filter and the id list go together: the shared check is told whether the filter is
// watched, and a list that passes it must then hold only ids of this account.
bool valid_history(const Query& query) {
  const bool watched = query.filter == AccountChannelFilterKind::Watched;
  if (!catalog::valid_history_ids(query.history_ids, watched)) return false;
  if (!query.history_ids) return true;
  for (const std::string& id : *query.history_ids) {
    if (!is_account_channel_id(id, query.account_id)) return false;
  }
  return true;
}

Result<void> check_form(const Query& query) {
  // Any failing rule here gives the same code. A page with start_index 0 may leave the media and
  // preferences revisions out, but from start_index 1 on both are required, which ties later pages
  // to the state the first page was read from.
  const bool valid =
      valid_history(query) && query.schema_version == 1 && is_lower_hex_32(query.account_id) &&
      valid_query_text(query.query, kAccountQueryTextBytes) &&
      (!query.category || valid_query_text(*query.category, 16384)) && query.start_index <= kAccountQueryStartMax &&
      query.page_size >= 1 && query.page_size <= kAccountQueryPageMax &&
      (!query.country || valid_country_list(*query.country)) &&
      (query.start_index == 0 || (query.expected_media_revision && query.expected_preferences_revision)) &&
      (!query.anchor_id || is_account_channel_id(*query.anchor_id, query.account_id));
  if (!valid) return fail("account-catalog-query-invalid");
  return {};
}

// The guide rules come before the account revision, so a request wrong in both gets a guide code.
// Sports at start_index 10 without a guide revision is a conflict, while a guide revision without
// sports is invalid at any index.
Result<void> check_revisions(const Query& query) {
  if (query.expected_guide_revision && !query.sports) return fail("account-guide-revision-invalid");
  if (query.sports && query.start_index > 0 && !query.expected_guide_revision) {
    return fail("account-guide-revision-conflict");
  }
  // Zero is accepted because an account without a guide is reported as revision 0. The parser's
  // own error is replaced so that the caller sees the guide code.
  if (query.expected_guide_revision && !parse_revision_allowing_zero(*query.expected_guide_revision)) {
    return fail("account-guide-revision-invalid");
  }
  // Only the form matters here and the parsed number is dropped; the comparison with the stored
  // value happens in read_account_query_authority.
  if (auto account = parse_account_revision(query.expected_account_revision); !account) {
    return std::unexpected(account.error());
  }
  if (query.expected_media_revision) {
    if (auto media = parse_account_revision(*query.expected_media_revision); !media) {
      return std::unexpected(media.error());
    }
  }
  if (query.expected_preferences_revision) {
    if (auto preferences = parse_revision_allowing_zero(*query.expected_preferences_revision); !preferences) {
      return std::unexpected(preferences.error());
    }
  }
  return {};
}

// Parses an optional expected revision and compares it with the stored one.
Result<void> compare_expected(const std::optional<std::string>& expected, std::int64_t stored, bool zero_allowed,
                              std::string_view conflict) {
  // An absent revision means the caller holds none yet, so there is nothing to compare.
  if (!expected) return {};
  auto value = zero_allowed ? parse_revision_allowing_zero(*expected) : parse_account_revision(*expected);
  if (!value) return std::unexpected(value.error());
  if (*value != stored) return fail(std::string(conflict));
  return {};
}

// A missing guide counts as 0, so a caller who saw no guide can send "0" and gets a conflict once
// a guide with revision 4 is stored.
Result<std::int64_t> guide_revision_of(database::Connection& connection, const Query& query) {
  auto revision = read_account_guide_revision(connection, query.account_id);
  if (!revision) return std::unexpected(revision.error());
  const std::int64_t value = revision->value_or(0);
  // A negative stored revision is refused even when the caller expects none.
  if (value < 0) return fail("account-guide-revision-conflict");
  if (query.expected_guide_revision) {
    auto expected = parse_revision_allowing_zero(*query.expected_guide_revision);
    if (!expected) return fail("account-guide-revision-invalid");
    if (*expected != value) return fail("account-guide-revision-conflict");
  }
  return value;
}

}  // namespace

// Uses the same table as the record reader, so the name equals the spelling in the request. A
// value outside the table falls back to "all".
std::string_view filter_name(AccountChannelFilterKind filter) {
  for (const auto& [value, name] : record::EnumInfo<AccountChannelFilterKind>::spellings) {
    if (value == filter) return name;
  }
  return "all";
}

bool valid_country_list(std::string_view country) {
  if (country.empty()) return true;
  std::set<std::string_view> seen;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = country.find(',', start);
    // Without a further comma, npos as the length takes the rest. For "DE," the second round
    // starts at 3, the end of the text, where substr gives an empty code that the length test
    // refuses.
    const std::string_view code = country.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const bool letters = code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
    // The code is inserted before the size is tested, so the 65th distinct code brings the set to
    // 65 and fails.
    if (!letters || !seen.insert(code).second || seen.size() > kAccountCountryCodesMax) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

Result<void> validate_account_channel_query(const Query& query) {
  if (auto form = check_form(query); !form) return form;
  return check_revisions(query);
}

// Keeps three outcomes apart: a failed read is the error, no guide is an empty optional, and
// otherwise the revision is returned.
Result<std::optional<std::int64_t>> read_account_guide_revision(database::Connection& connection,
                                                                std::string_view account_id) {
  auto summary = read_account_guide_summary(connection, account_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*summary)->revision);
}

// Opens no transaction itself; the separate reads describe one state only while the caller holds
// one around them.
Result<AccountQueryAuthority> read_account_query_authority(database::Connection& connection, const Query& query,
                                                           bool compare_all) {
  auto vault = read_vault_authority_row(connection, query.account_id, account_query_storage_error);
  if (!vault) return std::unexpected(vault.error());
  auto expected = parse_account_revision(query.expected_account_revision);
  if (!expected) return std::unexpected(expected.error());
  // Compared before the catalog is read, so a query stale in both account and media learns of the
  // account first.
  if (*expected != vault->revision) return fail("account-revision-conflict");
  auto catalog =
      read_catalog_in_force(connection, query.account_id, *vault, account_query_storage_error, "account-media-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  // The values are positional and must follow the member order of AccountQueryAuthority: guide,
  // account, media, preferences.
  AccountQueryAuthority authority{std::nullopt, vault->revision, catalog->revision, 0};
  if (compare_all) {
    if (auto media = compare_expected(query.expected_media_revision, catalog->revision, false,
                                      "account-media-revision-conflict");
        !media) {
      return std::unexpected(media.error());
    }
  }
  auto preferences = read_preferences_revision(connection, query.account_id);
  if (!preferences) return std::unexpected(preferences.error());
  authority.preferences_revision = *preferences;
  // Without compare_all the preferences revision is still read and returned, and a failure to read
  // it still fails the call.
  if (!compare_all) return authority;
  if (auto compared = compare_expected(query.expected_preferences_revision, *preferences, true,
                                       "account-preferences-revision-conflict");
      !compared) {
    return std::unexpected(compared.error());
  }
  if (query.sports || query.expected_guide_revision) {
    auto guide = guide_revision_of(connection, query);
    if (!guide) return std::unexpected(guide.error());
    authority.guide_revision = *guide;
  }
  return authority;
}

}  // namespace zorvex::accounts
