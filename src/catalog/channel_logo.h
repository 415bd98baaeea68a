// The channel logo step's lookup: the provider ids of up to 32 channels, read at the catalog
// revision the page expects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"

namespace zorvex::catalog {

struct ChannelLogoProvider {
  std::string channel_id;
  std::optional<std::string> provider_id;  // absent: unknown, removed, NULL or over 1024 bytes
};
struct ChannelLogoLookup {
  std::filesystem::path data_directory;
  std::vector<ChannelLogoProvider> entries;  // in request order
};
// Errors: "channel-logo-request-invalid", "channel-logo-catalog-stale", the admission check's
// codes, the opener's codes, mapped storage codes.
Result<ChannelLogoLookup> lookup_channel_logo_provider(
    const database::ReadyStorage& storage, const std::vector<std::string>& channel_ids,
    std::string_view expected_catalog_revision, const database::InterruptCheck& admission);

}  // namespace zorvex::catalog
