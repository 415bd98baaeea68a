// One public archive discover step: the command's request and its checks, the step of one
// provider (one search page of at most four results, or the results still pending, each item
// fetched, checked against the contract and the view, its checkpoint moved on), and the work of
// a whole step: the process-wide discovery gate, the three providers' checkpoints read under the
// catalog revision, the three provider steps run at once under one 20 s deadline, and one commit
// of what they admitted with their new checkpoints.
//
// Blocking: the provider steps and the work block their threads on the network and the library;
// run them on a network worker, never on an io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_library_store/archive_catalog_records.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "archives/archive_provider_net/provider_network.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

struct PublicArchiveDiscoverRequest {
  std::uint8_t schema_version = 1;
  std::string request_id;
  std::string expected_revision;
  std::string query;
  std::optional<std::int64_t> decade;
  LanguageMode language_mode = LanguageMode::all;
  ContentType content_type = ContentType::all;
  bool curated_only = false;
  bool favorites_only = false;
  bool restart = false;
  bool explicit_action = false;
};

// Errors: "public-archive-request-invalid" (schema version, explicit action, request id, query,
// decade, in that order), then "archive-revision-invalid".
Result<void> check_discover_request(const PublicArchiveDiscoverRequest& request);

DiscoveryFilters discovery_filters(const PublicArchiveDiscoverRequest& request);

// Whether an inspected item enters the catalog under the request's view. Errors: the title
// matcher's codes.
Result<bool> view_admits_item(const ProviderItem& item, const PublicArchiveDiscoverRequest& request);

// What one provider step hands back.
struct ProviderDiscoveryOutcome {
  Cursor cursor;
  ProviderDiscoveryEntry entry;
  std::vector<ProviderItem> admitted;
  ProviderId provider = ProviderId::loc;
};

// Failures inside the step become the entry's "waiting" or "failed" state; the errors here end
// the command: the admission's codes at the end of the step, "archive-clock-invalid" (a waiting
// state without a clock).
Result<ProviderDiscoveryOutcome> archive_provider_discover_step(ProviderId provider, Cursor cursor,
                                                                const PublicArchiveDiscoverRequest& request,
                                                                const ProviderCall& call);

// What the work runs against: the request's admission check, the library, the network of its
// provider calls (retry table and request gate included; the deadline is the work's own), and
// the discovery gate, one per process unless a test brings its own.
struct DiscoverContext {
  std::function<Result<void>()> admit;
  std::function<Result<ArchiveLibraryHandle>()> library;
  ProviderCall network;
  std::chrono::milliseconds budget = std::chrono::seconds(20);
  std::timed_mutex* gate = nullptr;
};

std::timed_mutex& process_discovery_gate();

// Errors: "public-archive-timeout" (waiting for the gate), the admission's codes, the library's
// and the store's codes, "public-archive-work-join-failed" (a provider step lost),
// "scan-manifest-worker-failed" (a library job lost), a provider step's hard failure.
Result<PublicArchiveDiscoverResult> provider_discover_work(const PublicArchiveDiscoverRequest& request,
                                                           const DiscoverContext& context);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::PublicArchiveDiscoverRequest> {
  using R = archives::PublicArchiveDiscoverRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("expectedRevision", &R::expected_revision), field("query", &R::query),
      field("decade", &R::decade, Presence::Optional, Absent::Null), field("languageMode", &R::language_mode),
      field("contentType", &R::content_type), field("curatedOnly", &R::curated_only),
      field("favoritesOnly", &R::favorites_only), field("restart", &R::restart),
      field("explicitAction", &R::explicit_action));
};

}  // namespace zorvex::record
