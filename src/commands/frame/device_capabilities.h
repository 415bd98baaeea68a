// The device's capabilities as this desktop build has them (no television, no native embedded
// player), and the capability admission that the cast commands pass before their own work.
#pragma once

#include "common/error.h"
#include "platform/app_records.h"

namespace zorvex::command_frame {

struct NativeState;

// Enters and leaves one tracked operation. Errors: "application-closing".
Result<platform::DeviceCapabilities> device_capabilities_work(NativeState& state);

// device_capabilities_work, then the closing flag once more. Errors: "application-closing".
Result<void> read_device_capabilities(NativeState& state);

}  // namespace zorvex::command_frame
