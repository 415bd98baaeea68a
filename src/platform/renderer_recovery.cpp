/*
 * Answers with a default-constructed record: schema version 1, no recovery.
 */
#include "platform/renderer_recovery.h"

namespace zorvex::platform {

RendererRecovery renderer_recovery_state() { return RendererRecovery{}; }

}  // namespace zorvex::platform
