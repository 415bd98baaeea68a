#include "commands/catalog/catalog_commands.h"

#include <gtest/gtest.h>

#include "catalog/query_cancellation.h"
#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"
#include "shell/request_registry.h"

namespace zorvex::catalog_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

TEST(CatalogCommands, QueryCancellationCommandsUseTheRequestRegistryAndCount) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  const auto before = catalog::snapshot_query_cancellations(catalog::query_cancellation_registry()).cancel_accepted;
  auto registration = *register_request_id(**state->requests.lock(), "page-1");
  EXPECT_EQ(answer_on(app, "cancel_catalog_query", R"({"requestId":"page-1"})"), "null");
  EXPECT_TRUE(is_request_canceled(registration));
  EXPECT_EQ(answer_on(app, "cancel_catalog_query", R"({"requestId":""})"), "invalid-request-id");
  const std::string snapshot = answer_on(app, "query_cancellation_snapshot");
  EXPECT_EQ(snapshot.rfind(R"({"received":)", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find(R"("cancelAccepted":)" + std::to_string(before + 1) + ","), std::string::npos) << snapshot;
}

}  // namespace
}  // namespace zorvex::catalog_commands
