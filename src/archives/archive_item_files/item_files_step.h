// The item file step: on an explicit user action, the next page of one title's files read from
// the Internet Archive and stored in the catalog. Under the archive discovery lock and within 20
// seconds: the title's stored position read (a storage job under the read lock), the page fetched
// and read (item_file_pages.h), then applied in item mode (a storage job on the same storage
// generation, under the archive writer lock). A failed step writes nothing.
//
// Blocking: run it on a network worker thread; its storage jobs take the storage locks there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_item_files/library_job.h"
#include "archives/archive_library_store/archive_catalog_records.h"
#include "archives/archive_library_store/archive_title_queries.h"
#include "archives/archive_provider_net/provider_network.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

inline constexpr std::chrono::seconds kItemFilesStepDeadline{20};

struct ItemFilesStepResult {
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string revision;
  PendingFilePage progress;
  std::uint64_t admitted = 0;
  std::uint64_t confirmed_dead = 0;
};

struct ItemFilesStepContext {
  database::RequestAdmission& admission;
  LibraryOpener library;
  ProviderNetworkAccess network = default_provider_network();
};

// Errors: the admission's codes, "archive-request-timeout", the stored position's codes
// (read_archive_item_progress), the client's and the page's codes, "archive-item-unavailable"
// (the page gives no item record), "archive-clock-invalid", "scan-manifest-root-changed", the
// apply's codes, "archive-committed-receipt-invalid".
Result<ItemFilesStepResult> run_archive_item_files_step(const FileStepRequest& request,
                                                        const ItemFilesStepContext& context);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::ItemFilesStepResult> {
  using R = archives::ItemFilesStepResult;
  static constexpr std::string_view name = "ItemFilesStepResult";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("revision", &R::revision),
      field("progress", &R::progress), field("admitted", &R::admitted), field("confirmedDead", &R::confirmed_dead));
};

}  // namespace zorvex::record
