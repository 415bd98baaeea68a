/*
 * Answers with fixed capabilities, but only after entering a tracked operation, so a closing
 * application refuses the query.
 */
#include "commands/frame/device_capabilities.h"

#include "commands/frame/native_state.h"

namespace zorvex::command_frame {

Result<platform::DeviceCapabilities> device_capabilities_work(NativeState& state) {
  auto entered = enter_operation(state);
  if (!entered) return std::unexpected(entered.error());
  return platform::DeviceCapabilities{};  // a desktop: both capabilities are false
}

Result<void> read_device_capabilities(NativeState& state) {
  if (auto capabilities = device_capabilities_work(state); !capabilities) return std::unexpected(capabilities.error());
  // The operation entered above has already ended with its guard, and closing may have begun
  // since.
  if (state.closing->load()) return fail("application-closing");
  return {};
}

}  // namespace zorvex::command_frame
