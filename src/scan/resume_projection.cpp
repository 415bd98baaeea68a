/*
 * Serves a plan's publication projection in pages. The read checks the request's ranges, finds the
 * plan and locks it; the page is then built from the list the request names, starting at its
 * cursor and ending at the row limit, the byte limit or the end of the list. Each page gives the
 * next_cursor for the following request, which must name the same catalog revision.
 */
#include "scan/resume_projection.h"

#include "catalog/checkpoint_revision.h"
#include "scan/resume_registry.h"

namespace zorvex::scan {
namespace {

std::unexpected<Error> projection_invalid() { return fail("scan-resume-projection-invalid"); }

// The commit windows: 64 channels for schema version 1, 240 for 2; sources at most 100.
std::uint64_t list_bound(PublicationPageKind kind, std::uint8_t schema_version) {
  if (kind == PublicationPageKind::Sources) return 100;
  return schema_version == 2 ? 240 : 64;
}

// Covers the longer of the two lists before the kind is looked at: for version 1 sources reach 100
// and channels 64, for version 2 channels reach 240.
std::uint64_t cursor_bound(std::uint8_t schema_version) { return schema_version == 2 ? 240 : 100; }

std::size_t page_bytes(const PublicationPage& page) { return record::write_text(page).size(); }

}  // namespace

Result<PublicationPage> project_publication_page(const PublicationProjection& projection,
                                                 const ProjectionRead& request) {
  if (request.schema_version != projection.schema_version) return projection_invalid();
  if (request.catalog_revision != std::to_string(projection.catalog_revision)) {
    return fail("scan-resume-projection-stale");
  }
  const boost::json::array& list =
      request.kind == PublicationPageKind::Sources ? projection.sources : projection.channels;
  // A cursor equal to the size is allowed and gives an empty page already marked done.
  if (list.size() > list_bound(request.kind, projection.schema_version) || request.cursor > list.size()) {
    return projection_invalid();
  }
  PublicationPage page;
  page.schema_version = request.schema_version;
  page.plan_id = request.plan_id;
  page.catalog_revision = std::to_string(projection.catalog_revision);
  page.health_revision = std::to_string(projection.health_revision);
  page.checkpoint_revision = std::to_string(projection.checkpoint_revision);
  page.kind = request.kind;
  page.cursor = request.cursor;
  page.next_cursor = request.cursor;
  page.total = list.size();
  page.done = page.next_cursor == page.total;
  // The page is measured whole after every row, so the bound counts exactly what is replied.
  for (std::uint64_t added = 0; added < request.limit && page.next_cursor < page.total; ++added) {
    page.rows.push_back(list[page.next_cursor]);
    ++page.next_cursor;
    page.done = page.next_cursor == page.total;
    if (page_bytes(page) <= kProjectionPageBytes) continue;
    page.rows.pop_back();
    --page.next_cursor;
    page.done = page.next_cursor == page.total;
    // An empty page with an unmoved cursor would send the reader back to the same row forever, so
    // a single row over the limit is an error.
    if (page.rows.empty()) return fail("scan-resume-projection-entry-too-large");
    break;
  }
  return page;
}

Result<PublicationPage> read_publication_projection(const std::shared_ptr<ScanResumeRegistry>& registry,
                                                    const ProjectionRead& request) {
  if ((request.schema_version != 1 && request.schema_version != 2) || request.limit < 1 ||
      request.limit > kProjectionPageRows || request.cursor > cursor_bound(request.schema_version)) {
    return projection_invalid();
  }
  if (auto parsed = catalog::parse_checkpoint_revision(request.catalog_revision); !parsed) {
    return std::unexpected(parsed.error());
  }
  auto lease = lookup_resume_plan(registry, request.plan_id);
  if (!lease) return std::unexpected(lease.error());
  // The lock stays held until the page is built, because projection below refers into the plan's
  // state.
  auto state = lock_plan(*lease, {});
  if (!state) return std::unexpected(state.error());
  const auto& projection = (**state).projection;
  if (!projection) return fail("scan-resume-projection-unavailable");
  return project_publication_page(*projection, request);
}

}  // namespace zorvex::scan
