// The candidates an activation writes into its new job's packed scan checkpoint: one nine-slot
// tuple per selected snapshot entry (key, source index, provider, name, category index,
// geography, provenance, identity hash, URL hashes) and the category table the tuples index.
// A tuple holds hashes of its stream addresses, never the addresses: those reach the manifest
// later, through its protected pages. The packed checkpoint validation recomputes the same
// hashes, so every slot here is part of the stored format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace zorvex::sources {

// The SHA-256 of the compact JSON text of `value` as 43 characters of unpadded base64url.
std::string json_digest_base64url(const boost::json::value& value);

// The candidate key of a snapshot entry: the digest of ["source-index-candidate-v1", source id,
// entry id]; stable across activations of the same snapshot.
std::string activation_candidate_key(std::string_view source_id, std::string_view entry_id);

// The tuple of one entry's channel. Errors: "source-activation-invalid" (a provenance that is not
// an array or names an unknown field, kind or scope; "urls" not an array of 1 to 16 elements).
Result<boost::json::value> build_activation_candidate(const boost::json::value& channel, std::string_view key,
                                                      std::uint64_t source_index, std::uint64_t category_index);

// Categories in order of first sight while selecting.
class CategoryTable {
 public:
  std::uint64_t intern(std::string_view category);
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint64_t> index_;
};

// Renumbers slot 4 of the (sorted) candidates so that categories appear in order of first use,
// and answers the new table. Errors: "source-activation-invalid" (a tuple without a valid
// category index, or a category no candidate uses).
Result<std::vector<std::string>> compact_category_table(std::vector<boost::json::value>& candidates,
                                                        const std::vector<std::string>& table);

}  // namespace zorvex::sources
