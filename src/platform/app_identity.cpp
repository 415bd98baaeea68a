/*
 * Decides from the program's path whether it is a development build, and derives from that both
 * the reported identity and the refusal to hand the program on.
 */
#include "platform/app_identity.h"

#include <algorithm>
#include <system_error>

namespace zorvex::platform {
namespace {

// Resolves links in the part of the path that exists and tolerates a missing rest; if that fails,
// the path is only made absolute and tidied by its text.
std::filesystem::path normal(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::weakly_canonical(path, error);
  if (error) absolute = std::filesystem::absolute(path, error).lexically_normal();
  return absolute;
}

}  // namespace

bool is_development_program(const std::filesystem::path& program, const std::filesystem::path& build_tree) {
  if (program.empty() || build_tree.empty()) return false;
  const auto file = normal(program);
  const auto tree = normal(build_tree);
  auto [tree_end, file_end] = std::ranges::mismatch(tree, file);
  // Inside means every tree element matched. With a trailing slash the tree may end in an empty
  // element: /w/build/ against /w/build/src stops at that element and still counts.
  return tree_end == tree.end() || (std::next(tree_end) == tree.end() && tree_end->empty());
}

AppIdentity build_app_identity(std::string_view version, const std::filesystem::path& program) {
  AppIdentity identity;
  identity.version = std::string(version);
  identity.platform = "Linux";
  identity.architecture = "x86_64";
  identity.build = is_development_program(program, ZORVEX_BUILD_TREE) ? "development" : "release";
  return identity;
}

Result<void> load_app_identity(std::string_view version, const std::filesystem::path& program) {
  if (build_app_identity(version, program).build == "development") return fail("share-app-development");
  return {};
}

}  // namespace zorvex::platform
