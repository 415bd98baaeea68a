// The packed checkpoint as the candidate manifests take it in, and its candidates by index.
#include "scan/manifest_checkpoint_services.h"

#include <gtest/gtest.h>

#include "common/json/writer.h"
#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;
using testing::packed_sample;
using testing::resumable_sample;

// The two samples differ in form, each parsed with its own context, so a refusal comes from the
// text and not from a mismatched authority.
TEST(PackedCheckpointText, OnlyTheValidPackedFormPasses) {
  const Sample packed = packed_sample();
  const Sample resumable = resumable_sample();
  // An empty check is passed, so cancellation plays no part in these cases.
  const auto parse = [](const Sample& sample, std::string_view text) {
    return code_of(parse_packed_checkpoint(text, sample.context(), kNowMs, {}));
  };
  EXPECT_EQ(parse(packed, zorvex::json::json_value_to_text(packed.document)), "ok");
  // The resumable sample gets the format code, not the invalid one: it passes validation and is
  // refused for its form alone.
  EXPECT_EQ(parse(resumable, zorvex::json::json_value_to_text(resumable.document)), "scan-manifest-format-unsupported");
  EXPECT_EQ(parse(packed, "{"), "scan-checkpoint-invalid");
  // The same text passed above, so the check alone accounts for this failure, and its code comes
  // through unchanged.
  EXPECT_EQ(code_of(parse_packed_checkpoint(zorvex::json::json_value_to_text(packed.document), packed.context(), kNowMs,
                                            [] { return Result<void>(fail("canceled")); })),
            "canceled");
}

// The sample holds three candidates, so indexes 0 to 2 decode and 3 is the first refused.
TEST(PackedCheckpointText, CandidatesByIndex) {
  const Sample packed = packed_sample();
  auto first = decode_candidate_at(packed.document, 0);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->at("key"), "key-0");
  EXPECT_EQ(first->at("sourceId"), "src-1");
  EXPECT_EQ(code_of(decode_candidate_at(packed.document, 2)), "ok");
  EXPECT_EQ(code_of(decode_candidate_at(packed.document, 3)), "scan-checkpoint-invalid");  // the count itself
  // A document without candidates yields an error, not an exception.
  EXPECT_EQ(code_of(decode_candidate_at(value(object{}), 0)), "scan-checkpoint-invalid");
}

}  // namespace
}  // namespace zorvex::scan
