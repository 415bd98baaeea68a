/*
 * Checks the build-tree test on pairs of paths, then the identity and the hand-on decision for an
 * installed path and for this test's own executable.
 */
#include "platform/app_identity.h"

#include <gtest/gtest.h>

#include "common/record.h"

namespace zorvex::platform {
namespace {

TEST(AppIdentity, ProgramInsideTheBuildTreeIsADevelopmentBuild) {
  struct Case {
    const char* program;
    const char* tree;
    bool development;
  };
  // Relative paths resolve against the working directory and need not exist. build-release fails
  // because whole path elements are compared, not leading characters.
  for (const auto& c : std::initializer_list<Case>{
           {"build/src/lib/zorvex", "build", true},
           {"build/src/lib/zorvex", "build/", true},
           {"build/../build/src/lib/zorvex", "build", true},
           {"/usr/bin/zorvex", "build", false},
           // A sibling whose name only begins like the tree is outside it.
           {"build-release/zorvex", "build", false},
           {"", "build", false},
       }) {
    EXPECT_EQ(is_development_program(c.program, c.tree), c.development) << c.program << " in " << c.tree;
  }
}

TEST(AppIdentity, InstalledCopyIsAReleaseThatMayBeHandedOn) {
  const auto identity = build_app_identity("0.1.33", "/opt/zorvex/bin/zorvex");
  // version_code is never set here, so the versionCode key is absent from the text.
  EXPECT_EQ(record::write_text(identity),
            R"({"version":"0.1.33","platform":"Linux","architecture":"x86_64","build":"release","signers":[],)"
            R"("official":false,"split":false})");
  EXPECT_TRUE(load_app_identity("0.1.33", "/opt/zorvex/bin/zorvex"));
}

TEST(AppIdentity, ThisTestProgramIsADevelopmentBuildAndIsNotHandedOn) {
  // The link gives the path of the running executable, so this test holds only when it is run from
  // inside the build tree.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(build_app_identity("0.1.33", self).build, "development");
  const auto refused = load_app_identity("0.1.33", self);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "share-app-development");
}

}  // namespace
}  // namespace zorvex::platform
