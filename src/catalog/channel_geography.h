// The optional geography of a catalog channel: a `geography` object (`country`, `region`,
// `state`) and a `geographyProvenance` list saying where each of its values came from. Pure.
#pragma once

#include <boost/json/value.hpp>

#include "common/error.h"

namespace zorvex::catalog {

// Errors: "record-invalid-geography", "record-invalid-geography-provenance",
// "record-invalid-field" (a provenance member of the wrong type or length).
Result<void> check_channel_geography(const boost::json::value& channel);

}  // namespace zorvex::catalog
