// Fuzz target: reading records and generic values from arbitrary text must never crash, leak or
// recurse without bound; and whatever reads must write back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/record.h"
#include "common/record_test_types.h"

namespace {

using namespace zorvex;

void check_generic_round_trip(std::string_view text) {
  const auto value = record::read_text<boost::json::value>(text);
  if (!value) return;
  const std::string written = json::json_value_to_text(*value);
  const auto again = record::read_text<boost::json::value>(written);
  if (!again || json::json_value_to_text(*again) != written) __builtin_trap();
}

template <class T>
void check_record_round_trip(std::string_view text) {
  const auto read = record::read_text<T>(text);
  if (!read) return;
  const std::string written = record::write_text(*read);
  const auto again = record::read_text<T>(written);
  if (!again || record::write_text(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_generic_round_trip(text);
  check_record_round_trip<record::testing::Container>(text);
  check_record_round_trip<record::testing::Sample>(text);
  check_record_round_trip<record::testing::BufferPreference>(text);
  return 0;
}
