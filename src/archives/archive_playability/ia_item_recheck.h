// The Internet Archive side of a playback start's media inspection: the item's metadata fetched
// now (the whole document, or for a file found through the item's file pages the item's header
// and the one entry at the file's index, the header read twice to prove it unchanged), the
// stored file judged against it (still listed with its size, or proven gone), and the
// route of the file built from the item's own hosts. The media bytes themselves are judged by the
// proxy's start probe (container signature) before any session serves.
//
// Blocking: it fetches over the network within the call's deadline.
#pragma once

#include <cstdint>
#include <variant>

#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_playability/playability_rules.h"
#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_title_files/title_files.h"
#include "common/error.h"

namespace zorvex::archives {

struct ArchiveFileInspection {
  ArchiveFileRoute route;
  std::uint64_t size = 0;
};

using ItemFileVerdict = std::variant<ArchiveFileInspection, DeadFileProof>;

// "https://archive.org/metadata/" + the item identifier + "?extended_err=1".
// Error: "archive-address-invalid".
Result<discovery::Url> archive_metadata_address(std::string_view item_id);

// Errors: the client's and the fetch's codes, the metadata reader's codes,
// check_archive_item_file's codes, the route's codes.
Result<ItemFileVerdict> inspect_archive_item_file(const ArchiveFileRecord& file, const ArchiveCall& call);

}  // namespace zorvex::archives
