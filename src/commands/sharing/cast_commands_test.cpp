/*
 * Runs the casting commands through a fake application and pins their replies and error codes. The
 * tests reach into the managed state to set closing flags or store warnings, then check which step
 * refuses. Order matters within a test, because a flag once set stays set for the commands after
 * it.
 */
#include "commands/sharing/cast_commands.h"

#include <gtest/gtest.h>

#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"
#include "sharing/casting/casting_manager.h"

namespace zorvex::sharing_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;
using zorvex::testing::outcome_on;

// The members are initialised before the constructor body, so manage receives live objects. The
// tests keep the same pointers, which lets them change what the commands see.
struct CastApp {
  CastApp() {
    app.manage(state);
    app.manage(casting);
  }
  FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<sharing::casting::CastingManager> casting = std::make_shared<sharing::casting::CastingManager>();
};

TEST(CastCommands, CapabilitiesAndWarningsAnswerOnTheDesktop) {
  CastApp cast;
  EXPECT_EQ(answer_on(cast.app, "device_capabilities"), R"({"isTelevision":false,"nativeEmbeddedPlayback":false})");
  EXPECT_EQ(answer_on(cast.app, "cast_discovery_warnings"), "[]");
  // The lock is a temporary that ends with this statement; held any longer, it would still be
  // taken when the next command reads the list.
  cast.casting->warnings.lock().value()->assign({"cast-discovery-membership", "dlna-discovery-send"});
  EXPECT_EQ(answer_on(cast.app, "cast_discovery_warnings"), R"(["cast-discovery-membership","dlna-discovery-send"])");
  cast.state->closing->store(true);
  EXPECT_EQ(answer_on(cast.app, "device_capabilities"), "application-closing");
  EXPECT_EQ(answer_on(cast.app, "cast_network_scope"), "application-closing");
  EXPECT_EQ(outcome_on(cast.app, "cast_discover", R"({"requestId":"a-1"})"), "error: application-closing");
  // The warnings answer even while the application closes.
  EXPECT_EQ(answer_on(cast.app, "cast_discovery_warnings"), R"(["cast-discovery-membership","dlna-discovery-send"])");
}

TEST(CastCommands, FrameAndArgumentsAreCheckedBeforeAnyNetworkWork) {
  CastApp cast;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"address":"tv.local","name":"TV"})", "error: cast-known-address-must-be-private-ip"},
      {R"({"address":"192.168.1.20:8009","name":"TV"})", "error: cast-known-address-must-be-private-ip"},
      {R"({"address":"203.0.113.5","name":"TV"})", "error: cast-known-receiver-invalid"},
      {R"({"address":"172.32.0.1","name":"TV"})", "error: cast-known-receiver-invalid"},
      {R"({"address":"fe80::1","name":"TV"})", "error: cast-known-receiver-invalid"},
      {R"({"address":"192.168.1.20","name":"   "})", "error: cast-known-receiver-invalid"},
      {R"({"address":"192.168.1.20","name":"a\tb"})", "error: cast-known-receiver-invalid"},
      {R"({"address":"192.168.1.20","name":")" + std::string(161, 'n') + R"("})",
       "error: cast-known-receiver-invalid"},
  };
  for (const auto& [args, expected] : refused) {
    EXPECT_EQ(outcome_on(cast.app, "cast_register_receiver", args), expected) << args;
  }
  // The command itself only requires a string, so this code comes from the discovery task and
  // shows that its errors reach the caller.
  EXPECT_EQ(outcome_on(cast.app, "cast_discover", R"({"requestId":"with_underscore"})"),
            "error: cast-discovery-invalid-request");
  // Refused while the arguments are read, before admission; the message has to name the argument
  // at fault.
  EXPECT_NE(outcome_on(cast.app, "cast_validate_receiver",
                       R"({"deviceId":"x","allowUnverifiedIdentity":false,)"
                       R"("expectedNetwork":{"generation":0,"scopeId":"a","observation":"interfaces-only","x":1}})")
                .find("invalid args `expectedNetwork`"),
            std::string::npos);
  // Only the manager's flag is set and the application stays open, so the codes below must come
  // from the casting steps.
  cast.casting->closing.store(true);
  EXPECT_EQ(outcome_on(cast.app, "cast_register_receiver", R"({"address":"192.168.1.20","name":"TV"})"),
            "error: cast-application-closing");
  // Discovery enters no guard in its command, so this refusal arrives through run_cast_discover.
  EXPECT_EQ(outcome_on(cast.app, "cast_discover", R"({"requestId":"a-2"})"), "error: cast-application-closing");
  // The refused registrations had entered a guard before their address or name was judged, so zero
  // shows that the failure paths give it back.
  EXPECT_EQ(cast.casting->commands->in_flight(), 0u);
}

}  // namespace
}  // namespace zorvex::sharing_commands
