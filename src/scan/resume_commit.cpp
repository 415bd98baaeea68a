/*
 * Small stateless steps for assembling and measuring the result of a resume commit. Rows are
 * picked out of JSON arrays by id or by publish mark and returned as copies, so the inputs stay as
 * they were. Malformed rows are skipped by the id selectors, while the field reader and the
 * fingerprint pairing answer an error instead.
 */
#include "scan/resume_commit.h"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/hex.h"

namespace zorvex::scan {

namespace {

// Member `key` of `value` when it is an object holding it, else null.
const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key) {
  // A static null lets the function return a reference that stays valid after the call, so nested
  // lookups can run on through missing members.
  static const boost::json::value kNull;
  const auto* object = value.if_object();
  const auto* member = object == nullptr ? nullptr : object->if_contains(key);
  return member == nullptr ? kNull : *member;
}

}  // namespace

Result<boost::json::array> pair_source_fingerprints(const boost::json::array& source_entries,
                                                    const boost::json::array& captured_entries) {
  boost::json::array records;
  records.reserve(source_entries.size());
  for (const auto& entry : source_entries) {
    const auto& source = member_or_null(entry, "source");
    const auto& source_id = member_or_null(source, "id");
    // A linear search per source entry, so the cost grows with the product of both lengths. When
    // `sourceId` is repeated the first captured entry wins.
    const auto captured = std::find_if(
        captured_entries.begin(), captured_entries.end(),
        [&](const boost::json::value& c) { return member_or_null(c, "sourceId") == source_id; });
    if (captured == captured_entries.end()) return fail("scan-resume-commit-invalid");
    records.push_back(boost::json::object{
        {"source", source},
        {"definitionFingerprint", member_or_null(entry, "definitionFingerprint")},
        {"capturedFingerprint", member_or_null(*captured, "fingerprint")}});
  }
  return records;
}

namespace scan_commit {

namespace {

// Shared body of the two public selectors. It walks the rows rather than the ids, so rows
// repeating a selected id are all copied and an id without a row is silently ignored.
boost::json::array select_by_id(const boost::json::array& rows, const IdTextSet& ids,
                                bool drop_false_http_grant) {
  boost::json::array selected;
  for (const auto& row : rows) {
    const auto* object = row.if_object();
    const auto* id = object == nullptr ? nullptr : object->if_contains("id");
    // The set's transparent comparator accepts a view, so no temporary string is built for each
    // row.
    if (id == nullptr || !id->is_string() || !ids.contains(std::string_view(id->get_string()))) {
      continue;
    }
    boost::json::object copy = *object;
    if (drop_false_http_grant) {
      const auto* grant = copy.if_contains("allowHttp");
      if (grant != nullptr && grant->is_bool() && !grant->get_bool()) copy.erase("allowHttp");
    }
    selected.push_back(std::move(copy));
  }
  return selected;
}

}  // namespace

Result<void> check_commit_revisions_size(const CommitRevisions& revisions) {
  // Measuring runs the same serializer that writes the reply, so the two cannot drift apart when a
  // member is added.
  zorvex::json::SizeCounter counter(kSizeBudget);
  serialize_commit_revisions(revisions, counter);
  if (counter.exceeded()) return fail("scan-resume-commit-too-large");
  return {};
}

Result<std::string_view> read_resume_commit_field(const boost::json::object& object,
                                                  std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return fail("scan-resume-commit-invalid");
  return std::string_view(value->get_string());
}

boost::json::array select_rows_by_id(const boost::json::array& rows, const IdTextSet& ids) {
  return select_by_id(rows, ids, false);
}

boost::json::array select_sources_by_id(const boost::json::array& sources, const IdTextSet& ids) {
  return select_by_id(sources, ids, true);
}

std::vector<std::pair<boost::json::value, std::string>> select_marked_rows(
    std::span<const MarkedCandidate> candidates, std::span<const boost::json::value> companions) {
  std::vector<std::pair<boost::json::value, std::string>> rows;
  const std::size_t count = std::min(candidates.size(), companions.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (candidates[i].publish) rows.emplace_back(companions[i], candidates[i].key);
  }
  return rows;
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // Only a return of 1 means the buffer was filled; callers must test for the empty string before
  // using the id.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  // The mask keeps the low four random bits and sets the high four to 4: 0xAB becomes 0x4B. Byte 8
  // keeps six bits, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  const std::string hex = lower_hex(bytes);
  // The 32 hex digits split into 8, 4, 4, 4 and 12, which with four hyphens makes 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace scan_commit

}  // namespace zorvex::scan
