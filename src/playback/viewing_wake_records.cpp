/*
 * Starts a wake state: the request comes from the caller, the rest from the member defaults.
 */
#include "playback/viewing_wake_records.h"

namespace zorvex::playback {

ViewingWakeState initial_viewing_wake_state(bool requested_active) {
  ViewingWakeState state;
  state.requested_active = requested_active;
  return state;
}

}  // namespace zorvex::playback
