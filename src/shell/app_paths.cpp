/*
 * Works out the application's directories from the environment without creating them or checking
 * that they exist. Each base comes from its XDG variable, else from HOME, and one base that cannot
 * be found fails the whole call.
 */
#include "shell/app_paths.h"

#include <optional>

namespace zorvex::shell {
namespace {

std::optional<std::filesystem::path> absolute_variable(const GetEnv& getenv, const char* name) {
  const char* value = getenv(name);
  // Unset, empty and relative values all count as missing, so base_directory goes on to HOME.
  if (!value || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> base_directory(const GetEnv& getenv, const char* variable,
                                                    std::string_view home_relative) {
  if (auto path = absolute_variable(getenv, variable)) return path;
  if (auto home = absolute_variable(getenv, "HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

Result<AppPaths> resolve_app_paths(std::string_view identifier, const GetEnv& getenv) {
  const auto config = base_directory(getenv, "XDG_CONFIG_HOME", ".config");
  const auto data = base_directory(getenv, "XDG_DATA_HOME", ".local/share");
  const auto downloads = base_directory(getenv, "XDG_DOWNLOAD_DIR", "Downloads");
  // Without a usable HOME, all three variables are needed: two alone still fail.
  if (!config || !data || !downloads) {
    return fail("app-data-dir-unavailable", "neither XDG directories nor HOME are set");
  }
  return AppPaths{*config / identifier, *data / identifier, *downloads};
}

}  // namespace zorvex::shell
