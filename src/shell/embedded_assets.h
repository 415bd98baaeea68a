// The table that the build generates from dist/ (tools/embed_assets.cpp writes its definition).
#pragma once

#include <span>
#include <string_view>

#include "shell/app_context.h"

namespace zorvex::shell {

std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-<base64>'" of each script asset except the transfer worker, in file-name order.
std::span<const std::string_view> embedded_script_digests();

}  // namespace zorvex::shell
