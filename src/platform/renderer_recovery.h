// Whether the core has just recovered the web renderer. The front end asks once while it
// starts; this build never restarts the renderer itself, so the answer is always false.
#pragma once

#include <cstdint>

#include "common/record.h"

namespace zorvex::platform {

struct RendererRecovery {
  std::uint32_t schema_version = 1;
  bool recovered_renderer = false;
};

RendererRecovery renderer_recovery_state();

}  // namespace zorvex::platform

template <>
struct zorvex::record::RecordInfo<zorvex::platform::RendererRecovery> {
  using R = zorvex::platform::RendererRecovery;
  static constexpr std::string_view name = "RendererRecovery";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("recoveredRenderer", &R::recovered_renderer));
};
