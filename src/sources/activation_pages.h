// The later storage steps of an activation: reading the activated candidates' stream addresses
// page by page into the new manifest, and the final commit that seals the manifest, makes its
// seed the stored scan checkpoint in place of the job it replaces, and retires that job's sealed
// manifests. The page read changes nothing (the owner protects and stores the page); the final
// commit is the only step that turns the manifest from open to sealed.
#pragma once

#include <string>
#include <vector>

#include "catalog/catalog_apply.h"
#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "scan/manifest_origin.h"
#include "scan/manifest_pages.h"
#include "sources/activation_records.h"

namespace zorvex::sources {

inline constexpr std::size_t kActivationPageBytes = 1'044'480;

// Where the owner stands in filling the manifest.
struct ActivationCursor {
  std::string manifest_id;
  std::string manifest_revision;
  std::string job_id;
  std::string review_digest;
  std::uint64_t candidate_count = 0;
  std::uint64_t next_index = 0;
};

// The elements of a channel's "urls", all strings. Errors: "source-activation-invalid".
Result<std::vector<SensitiveString>> collect_channel_urls(const boost::json::value& urls);

// The next page of at most 64 candidates and 1,044,480 bytes of entries from the cursor on,
// checked and prepared by the manifest code. Errors: "source-snapshot-revision-stale" and the
// source loading codes, "source-activation-invalid", "scan-manifest-page-too-large",
// "source-activation-page-missing", the page preparation's, storage codes, the check's.
Result<scan::PreparedPage> read_activation_page(const database::ReadyStorage& storage,
                                                const ActivationRequest& request, const ActivationCursor& cursor,
                                                const database::InterruptCheck& check);

// What the seal preparation answered: the seal request it ran with and the origin directory's
// seal material.
struct ActivationSeal {
  scan::ManifestSeal request;
  const scan::OriginSeal* origin = nullptr;
};

// The final commit. Errors: "source-activation-invalid" (seal revisions other than the
// request's, a replacement record whose unfinished flag does not match the mode),
// "source-activation-replacement-missing", "source-snapshot-revision-stale", the seal's and the
// catalog apply's codes, "scan-manifest-revision-stale", storage codes, the check's.
Result<catalog::CommitRevisions> retire_scan_manifests(const database::ReadyStorage& storage,
                                                       const ActivationRequest& request, const ActivationSeal& seal,
                                                       const std::vector<std::uint8_t>& protected_capsule,
                                                       const database::InterruptCheck& check);

}  // namespace zorvex::sources
