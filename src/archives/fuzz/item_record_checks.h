// The invariants of an item record that every fuzz target over the item readers checks: what the
// apply transaction relies on, whatever bytes the record came from. A broken one traps.
#pragma once

#include <algorithm>
#include <string>
#include <variant>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_item_reader/item_metadata_reader.h"

namespace zorvex::archives::fuzzing {

inline void check_item_file(const ItemFile& file, bool paged) {
  if (file.name.empty() || file.name.size() > 1024 || file.name.front() == '/') __builtin_trap();
  if (file.size.empty() || file.size.size() > 19 || (file.size.size() > 1 && file.size.front() == '0')) __builtin_trap();
  if (file.sha1 && (file.sha1->size() != 40 || file.sha1->find_first_not_of("0123456789abcdef") != std::string::npos)) {
    __builtin_trap();
  }
  if (file.duration_seconds && !(*file.duration_seconds > 0 && *file.duration_seconds <= 604800)) __builtin_trap();
  if (file.provider_index.has_value() != paged) __builtin_trap();
}

// The record of `outcome`, checked against the request it was read for; null for a refusal or
// an error.
inline const ItemRecord* check_item_record(const Result<ItemOutcome>& outcome, const ItemReadRequest& request) {
  if (!outcome || !std::holds_alternative<ItemRecord>(*outcome)) return nullptr;
  const auto& item = std::get<ItemRecord>(*outcome);
  if (item.item_id != request.item_id || item.downloads != request.downloads) __builtin_trap();
  if (item.kind != "tv" && item.kind != "movie") __builtin_trap();
  if (item.servers.size() > 3 || item.title.empty() || item.title.size() > 512) __builtin_trap();
  if (item.release_year && (*item.release_year < 1888 || *item.release_year > 2100)) __builtin_trap();
  if (request.curation_year && item.release_year != request.curation_year) __builtin_trap();
  if (item.item_progress != request.item_progress) __builtin_trap();
  if (item.files.size() > item.listed_names.size()) __builtin_trap();
  for (const auto& file : item.files) {
    check_item_file(file, request.item_progress.has_value());
    if (std::find(item.listed_names.begin(), item.listed_names.end(), file.name) == item.listed_names.end()) {
      __builtin_trap();
    }
  }
  // The search text the record carries reads back and writes again to the same text.
  const auto metadata = archive_search_text(item.search_text);
  if (!metadata || !*metadata || (*metadata)->title != item.title) __builtin_trap();
  const auto again = write_search_metadata_json(**metadata);
  if (!again || *again != item.search_text) __builtin_trap();
  const auto rank = title_match_rank(item.title, (*metadata)->subjects);
  if (rank < 0 || rank > 4) __builtin_trap();
  return &item;
}

}  // namespace zorvex::archives::fuzzing
