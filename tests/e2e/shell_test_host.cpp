// A program that runs the real shell with a few test commands, so end-to-end tests can make the
// core emit an event and see which label a page calls with. It is built for tests only.
//
// usage: shell_test_host [--desktop] [--port N]
//   test_emit {event, payload}   emits `payload` as core event `event` to the window "main"
//   test_label                   answers the caller's label
//   test_bytes                   answers the raw bytes 0x00 0x01 0xFE 0xFF
//   test_exit {code}             exits with `code`
#include <boost/json.hpp>

#include <charconv>
#include <iostream>
#include <string>

#include "shell/app_context.h"
#include "shell/protocol.h"
#include "shell/shell.h"

namespace {

using namespace zorvex::shell;
namespace json = boost::json;

bool handle(App& app, CommandCall& call) {
  const json::object& args = *call.args;
  if (call.name == "test_emit") {
    app.emit(std::string(args.at("event").as_string()), json::serialize(args.at("payload")));
    std::move(call.resolver).resolve_json("null");
  } else if (call.name == "test_label") {
    std::move(call.resolver).resolve_json(json_string(call.label));
  } else if (call.name == "test_bytes") {
    std::move(call.resolver).resolve_bytes({0x00, 0x01, 0xFE, 0xFF});
  } else if (call.name == "test_exit") {
    app.exit(static_cast<int>(args.at("code").to_number<int>()));
    std::move(call.resolver).resolve_json("null");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LaunchOptions options;
  options.backend = LaunchOptions::Backend::Bridge;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--desktop") options.backend = LaunchOptions::Backend::Desktop;
    if (argument == "--port" && i + 1 < argc) {
      const std::string value = argv[++i];
      std::from_chars(value.data(), value.data() + value.size(), options.port);
    }
  }
  options.on_address = [](const std::string& address) { std::cout << address << std::endl; };
  const AppContext context = build_application_context();
  ShellHooks hooks;
  hooks.command = handle;
  const auto code = run_shell(context, std::move(hooks), options);
  if (!code) {
    std::cerr << code.error().code << ' ' << code.error().context << '\n';
    return 101;
  }
  return *code;
}
