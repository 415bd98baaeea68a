// Helpers of the resume commit, the transaction that publishes a reviewed resume window: the
// pairing of its sources with the fingerprints the scan captured. Pure steps over JSON values;
// nothing here touches the database.
#pragma once

#include <boost/json/array.hpp>

#include "common/error.h"

namespace zorvex::database {

// For each source entry ({"source": {"id": ...}, "definitionFingerprint": ...}) in order, the
// first captured entry ({"sourceId": ..., "fingerprint": ...}) whose `sourceId` equals the
// entry's `source`.`id` as JSON values (a missing member counts as null on either side), and
// the record {"source", "definitionFingerprint", "capturedFingerprint"} built from the two
// (a member missing from its origin is copied as null).
// Errors: "scan-resume-commit-invalid" for a source entry without a captured entry.
Result<boost::json::array> pair_source_fingerprints(const boost::json::array& source_entries,
                                                    const boost::json::array& captured_entries);

}  // namespace zorvex::database
