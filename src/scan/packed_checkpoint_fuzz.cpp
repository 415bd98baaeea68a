// Fuzz target: the packed checkpoint is read back from disk after restarts and upgrades, so its
// reader must refuse any text with a code, never crash, and never allocate beyond its limits.
// Whatever it accepts must write back to the same canonical text and be accepted again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/writer.h"
#include "common/record.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_writers.h"
#include "scan/packed_checkpoint.h"

namespace {

using namespace zorvex;
using namespace zorvex::scan;

constexpr std::uint64_t kNow = 1700000000000;

// A catalog and preferences the seeds were built against, so the catalog checks run too.
const boost::json::value& catalog() {
  static const boost::json::value value = *record::read_text<boost::json::value>(
      R"({"schemaVersion":1,"sources":[{"id":"src-1","name":"Lists","kind":"url",)"
      R"("location":"https://lists.example/tv.m3u","allowHttp":false}],"channels":[]})");
  return value;
}

void check(const boost::json::value& document, const CheckpointContext& context) {
  auto accepted = validate_packed_checkpoint(document, context, kNow, {});
  if (!accepted) return;
  CheckpointSizeWriter writer;
  if (!write_checkpoint_json(writer, *accepted)) __builtin_trap();
  if (writer.text() != json::json_value_to_text(*accepted)) __builtin_trap();
  auto again = record::read_text<boost::json::value>(writer.text());
  if (!again) __builtin_trap();
  auto revalidated = validate_packed_checkpoint(std::move(*again), context, kNow, {});
  if (!revalidated || json::json_value_to_text(*revalidated) != writer.text()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = record::read_text<boost::json::value>(text);
  if (!parsed) return 0;
  static const boost::json::value preferences = boost::json::object{};
  check(*parsed, CheckpointContext{});
  check(*parsed, CheckpointContext{&preferences, &catalog(), 17});
  // The tuple readers on their own, over whatever arrays the input holds.
  if (const auto* candidates =
          member_or_null(member_or_null(*parsed, "review"), "candidates").if_array()) {
    for (const auto& tuple : *candidates) {
      // The tuple check made in place must agree with the check of the expanded record.
      auto decoded = decode_packed_candidate(*parsed, tuple);
      const bool expanded_valid = decoded && check_candidate_record(*decoded);
      if (expanded_valid != check_packed_candidate(*parsed, tuple).has_value()) __builtin_trap();
    }
  }
  (void)packed_review_digest(*parsed, {});
  return 0;
}
