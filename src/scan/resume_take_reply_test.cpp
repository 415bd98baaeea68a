// The take reply's bytes and the probe memo key's inputs.
#include "scan/resume_take_reply.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "common/hex.h"
#include "scan/checkpoint_fingerprint.h"

namespace zorvex::scan {
namespace {

using boost::json::object;

std::string written(const TakeReply& reply) {
  std::string out = "prefix:";
  write_take_reply(reply, out);
  EXPECT_TRUE(out.starts_with("prefix:"));  // appends
  return out.substr(7);
}

TEST(TakeReply, OptionalMembersAndRows) {
  const std::string plan(64, 'a');
  TakeReply empty{.plan_id = plan};
  EXPECT_EQ(written(empty), R"({"schemaVersion":1,"planId":")" + plan + R"(","rows":[],"exhausted":false})");
  TakeReply blocked{.plan_id = plan, .capacity_blocked = true};
  EXPECT_TRUE(written(blocked).ends_with(R"("rows":[],"exhausted":false,"capacityBlocked":true})"));
  TakeReply cooling{.plan_id = plan, .cooling_delay_ms = 60000};
  EXPECT_TRUE(written(cooling).ends_with(R"("exhausted":false,"coolingDelayMs":60000})"));

  TakeReply rows{.plan_id = plan};
  rows.rows.push_back({.candidate_index = 3,
                       .candidate = object{{"name", "A \"quoted\\\" name"}, {"key", "k"}},
                       .origin_token = std::string(64, 'b'),
                       .reservation_id = std::string(64, 'c')});
  rows.rows.push_back({.candidate_index = 5,
                       .candidate = object{{"key", "j"}},
                       .work = TakeWork::Publish,
                       .observation = object{{"verdict", "Reachable"}, {"channelId", "j"}},
                       .origin_token = std::string(64, 'd'),
                       .reservation_id = std::string(64, 'e')});
  EXPECT_EQ(written(rows),
            R"({"schemaVersion":1,"planId":")" + plan + R"(","rows":[)"
            R"({"candidateIndex":3,"candidate":{"key":"k","name":"A \"quoted\\\" name"},"work":"probe",)"
            R"("originToken":")" + std::string(64, 'b') + R"(","reservationId":")" + std::string(64, 'c') + R"("},)"
            R"({"candidateIndex":5,"candidate":{"key":"j"},"work":"publish",)"
            R"("observation":{"channelId":"j","verdict":"Reachable"},)"
            R"("originToken":")" + std::string(64, 'd') + R"(","reservationId":")" + std::string(64, 'e') + R"("}],)"
            R"("exhausted":false})");
}

TEST(ProbeMemoKey, FieldsInOrderWithLittleEndianPrefixes) {
  const std::string address = "https://a.example/1.m3u8";
  const Sha256Digest address_hash = sha256("\"" + address + "\"");
  EXPECT_EQ(lower_hex(address_hash), url_hash(address));  // the stored urlHashes entry
  const auto prefix = [](std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return bytes;
  };
  const std::string tag = "zorv-resource-inspector/fixed-ua/no-custom-headers/no-cookies/episode/v2";
  ASSERT_EQ(tag.size(), 72u);
  const std::string hash_bytes(address_hash.begin(), address_hash.end());
  const std::string expected = prefix(72) + tag + prefix(32) + hash_bytes + prefix(5) + "linux" +
                               prefix(7) + "default" + std::string(1, '\x01') + prefix(45000);
  EXPECT_EQ(probe_memo_key(address_hash, true, "linux", "default", 45000), sha256(expected));
  EXPECT_NE(probe_memo_key(address_hash, false, "linux", "default", 45000), sha256(expected));
  // The length prefixes keep a byte moving between platform and profile from colliding.
  EXPECT_NE(probe_memo_key(address_hash, true, "linuxd", "efault", 45000),
            probe_memo_key(address_hash, true, "linux", "default", 45000));
}

}  // namespace
}  // namespace zorvex::scan
