// The account XMLTV reader: a provider's downloaded guide file (plain or gzip, up to 768 MiB of
// content) into the AccountGuide of the account's own channels (account_guide.h), in one
// streaming pass over the shared XML events (discovery/xml/xml_events.h). Only programmes whose
// channel is one of the given guide ids and that overlap the window are kept; structural faults
// refuse the whole file, programme faults only skip that programme (counted in `skipped` when
// its channel is known). The file's "channel" elements are not read. Pure apart from the file:
// nothing is stored here. Runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "accounts/account_guide.h"
#include "common/error.h"
#include "discovery/xml/xml_events.h"

namespace zorvex::accounts {

inline constexpr std::uint64_t kAccountGuideContentMax = 805'306'368;  // 768 MiB, decompressed
inline constexpr std::int64_t kAccountGuideWindowBeforeMs = 21'600'000;  // six hours
inline constexpr std::int64_t kAccountGuideWindowAfterMs = 691'200'000;  // eight days

// The content of a guide file as a stream: gzip (by its two magic bytes) decompressed, counted
// against the byte limit. A read beyond the limit fails with the reason
// "account-guide-too-large", any other later read failure (a damaged gzip stream) with
// "account-guide-malformed".
class AccountGuideContent : public discovery::xml::XmlSource {
 public:
  virtual ~AccountGuideContent() = default;
  // Why the last read failed, once it has.
  virtual std::string_view failure() const = 0;
};

// Opens the file and reads its first two bytes. Errors: "account-guide-read-failed" (the file
// cannot be opened or read), "account-guide-empty" (no byte).
Result<std::unique_ptr<AccountGuideContent>> read_account_guide_file(const std::filesystem::path& path,
                                                                    std::uint64_t byte_limit);

struct AccountGuideParse {
  const std::unordered_set<std::string>* guide_ids = nullptr;  // non-empty epg ids of the account
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::size_t program_limit = kAccountGuideProgramsMax;
  GuideAdmission admit;  // runs every 4,096 XML events and at the end
};

// Errors: "account-guide-malformed", "account-guide-encoding-unsupported", "account-guide-too-large"
// (content or more accepted programmes than the limit), the content's failure, the admission's code.
Result<AccountGuide> parse_account_xmltv(AccountGuideContent& content, const AccountGuideParse& parse);

// A replay date ("%Y-%m-%d") from a date ("%Y%m%d", "%Y-%m-%d"), an RFC 3339 time or an XMLTV
// timestamp before the programme start; none unless it lies from 1900-01-01 to the programme
// start's UTC date.
std::optional<std::string> parse_replay_air_date(std::string_view text, std::int64_t program_start_ms);

// Neighbouring programmes of the sorted guide that are one programme twice: equal epg id, start,
// stop, title and description (absent equals only absent).
bool duplicate_programmes(const AccountGuideProgram& kept, const AccountGuideProgram& next);
// Folds a dropped duplicate into the programme kept before it: the kept one keeps its own replay
// dates and takes each one it lacks from the dropped one (all of them when it had none).
void merge_duplicate_programme(AccountGuideProgram& kept, const AccountGuideProgram& dropped);

}  // namespace zorvex::accounts
