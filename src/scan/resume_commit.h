// Helpers that the scan batch commit and the resume commit share, run inside their write
// transaction: the reply record of the resume commit with its size measure, the pairing of
// sources with captured fingerprints, field and row selectors used while the resume commit
// assembles its output, and the random identifier of the resumed-scan reconciliation. Pure
// functions over plain values (random_uuid_v4 reads the system random source); none keeps state
// or writes anything. The shape, size and revision checks of a batch are in
// scan_commit_checks.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/json/writer.h"
#include "scan/scan_commit_checks.h"

namespace zorvex::scan {

// For each source entry ({"source": {"id": ...}, "definitionFingerprint": ...}) in order, the
// first captured entry ({"sourceId": ..., "fingerprint": ...}) whose `sourceId` equals the
// entry's `source`.`id` as JSON values (a missing member counts as null on either side), and
// the record {"source", "definitionFingerprint", "capturedFingerprint"} built from the two
// (a member missing from its origin is copied as null).
// Errors: "scan-resume-commit-invalid" for a source entry without a captured entry.
Result<boost::json::array> pair_source_fingerprints(const boost::json::array& source_entries,
                                                    const boost::json::array& captured_entries);

namespace scan_commit {

// The reply record of the resume commit.
struct CommitRevisions {
  std::int64_t catalog_revision = 0;
  std::int64_t health_revision = 0;
  std::int64_t checkpoint_revision = 0;
  boost::json::array channels;
  boost::json::array sources;
};

// Writes {"schemaVersion":1,"catalogRevision":"..","healthRevision":"..",
// "checkpointRevision":"..","channels":[..],"sources":[..]} (revisions as decimal text) into a
// sink with the json::Writer interface (a Writer, or a SizeCounter to measure it).
template <class Sink>
void serialize_commit_revisions(const CommitRevisions& revisions, Sink& sink) {
  const auto member = [&](std::string_view key, bool first) {
    if (!first) sink.raw(',');
    sink.string(key);
    sink.raw(':');
  };
  const auto array = [&](const boost::json::array& elements) {
    sink.raw('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) sink.raw(',');
      json::write_value(sink, elements[i]);
    }
    sink.raw(']');
  };
  sink.raw('{');
  member("schemaVersion", true);
  sink.integer(std::int64_t{1});
  member("catalogRevision", false);
  sink.string(std::to_string(revisions.catalog_revision));
  member("healthRevision", false);
  sink.string(std::to_string(revisions.health_revision));
  member("checkpointRevision", false);
  sink.string(std::to_string(revisions.checkpoint_revision));
  member("channels", false);
  array(revisions.channels);
  member("sources", false);
  array(revisions.sources);
  sink.raw('}');
}

// The reply measure of the resume commit. Errors: "scan-resume-commit-too-large" when the
// reply would pass the size budget.
Result<void> check_commit_revisions_size(const CommitRevisions& revisions);

// The text of `key`'s string value (a view into `object`). Errors: "scan-resume-commit-invalid"
// when the key is absent or its value is not a string.
Result<std::string_view> read_resume_commit_field(const boost::json::object& object,
                                                  std::string_view key);

using IdTextSet = std::set<std::string, std::less<>>;

// Copies, in list order, of the objects whose `id` is a string in `ids` (anything else is never
// selected).
boost::json::array select_rows_by_id(const boost::json::array& rows, const IdTextSet& ids);
// The same for source objects, with a member `allowHttp` that is the boolean false removed from
// each copy (true and non-boolean values are kept).
boost::json::array select_sources_by_id(const boost::json::array& sources, const IdTextSet& ids);

// A resume commit candidate as the row selection sees it.
struct MarkedCandidate {
  bool publish = false;
  std::string key;
};

// In candidate order, (companion value at the candidate's index, candidate key) for each
// candidate whose publish mark is set. The lists come in equal length; should they not, only
// the common prefix is looked at.
std::vector<std::pair<boost::json::value, std::string>> select_marked_rows(
    std::span<const MarkedCandidate> candidates, std::span<const boost::json::value> companions);

// A random version 4 UUID in canonical lower-case text (36 characters); empty when the system
// random source fails.
std::string random_uuid_v4();

enum class PublicationPageKind { Sources, Channels };

// Writes the `kind` member of a publication projection page: "kind":"sources" or
// "kind":"channels".
template <class Sink>
void write_publication_page_kind(Sink& sink, PublicationPageKind kind) {
  sink.string("kind");
  sink.raw(':');
  sink.string(kind == PublicationPageKind::Sources ? "sources" : "channels");
}

}  // namespace scan_commit
}  // namespace zorvex::scan
