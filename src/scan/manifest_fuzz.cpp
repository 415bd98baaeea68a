// Fuzz target: the manifest page readers. A page plaintext, the request and reply records and
// any JSON value given to the candidate expansion or the packed digest reader must be refused
// with a code or read, never crash or grow without bound; whatever reads must write back to a
// text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/record.h"
#include "scan/candidate_manifest_records.h"
#include "scan/packed_checkpoint.h"

namespace {

using namespace zorvex;
using namespace zorvex::scan;

template <class T>
void check_record_round_trip(std::string_view text) {
  const auto read = record::read_text<T>(text);
  if (!read) return;
  const std::string written = record::write_text(*read);
  const auto again = record::read_text<T>(written);
  if (!again || record::write_text(*again) != written) __builtin_trap();
}

void check_page_entries(std::string_view text) {
  const auto entries = parse_page_entries(text);
  if (!entries) {
    if (entries.error().code != "scan-manifest-invalid") __builtin_trap();
    return;
  }
  const std::string written = serialize_page_entries(*entries);
  const auto again = parse_page_entries(written);
  if (!again || serialize_page_entries(*again) != written) __builtin_trap();
}

void check_expansion(std::string_view text) {
  const auto value = record::read_text<boost::json::value>(text);
  if (!value) return;
  const boost::json::value source = boost::json::object{{"sourceId", "s1"}, {"fingerprint", "f1"}};
  const auto expand = [&](const boost::json::value& tuple) {
    const auto expanded = scan::expand_candidate_tuple(tuple, boost::json::value("News"), source, nullptr);
    if (!expanded && expanded.error().code != "scan-checkpoint-invalid") __builtin_trap();
    const auto digest = scan::decode_packed_digest(tuple);
    if (digest && digest->size() != 64) __builtin_trap();
  };
  expand(*value);
  if (const auto* array = value->if_array()) {
    for (const auto& element : *array) expand(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_page_entries(text);
  check_record_round_trip<ManifestAppend>(text);
  check_record_round_trip<ManifestRead>(text);
  check_record_round_trip<ManifestPage>(text);
  check_expansion(text);
  return 0;
}
