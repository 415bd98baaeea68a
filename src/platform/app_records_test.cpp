// The identity, checksum and device replies: compact, keys in their order, exact texts.
#include "platform/app_records.h"

#include <gtest/gtest.h>

namespace zorvex::platform {
namespace {

TEST(AppRecords, RepliesAreCompactWithKeysInTheirOrder) {
  const AppIdentity identity{"0.1.33", 133, "Other", "x86_64", "release", {std::string(64, 'a')}, true, false};
  struct Case {
    std::string written;
    std::string_view expected;
  };
  const Case cases[] = {
      {record::write_text(identity),
       R"({"version":"0.1.33","versionCode":133,"platform":"Other","architecture":"x86_64","build":"release",)"
       R"("signers":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"official":true,"split":false})"},
      // Without a version code the key is left out, not written as null.
      {record::write_text(AppIdentity{"0.1.33", std::nullopt, "Other", "x86_64", "development", {}, false, true}),
       R"({"version":"0.1.33","platform":"Other","architecture":"x86_64","build":"development","signers":[],)"
       R"("official":false,"split":true})"},
      {record::write_text(AppChecksum{std::string(64, 'f'), 18446744073709551615u}),
       R"({"sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","bytes":18446744073709551615})"},
      {record::write_text(DeviceCapabilities{false, true}), R"({"isTelevision":false,"nativeEmbeddedPlayback":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace zorvex::platform
