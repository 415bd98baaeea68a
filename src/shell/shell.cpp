#include "shell/shell.h"

#include <algorithm>
#include <iostream>

namespace zorvex::shell {

Resolver::Resolver(Sink sink) : sink_(std::move(sink)) {}

Resolver::Resolver(Resolver&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (sink_) send({Reply::Kind::Error, "native-command-dropped", {}});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (sink_) send({Reply::Kind::Error, "native-command-dropped", {}});
}

void Resolver::resolve_json(std::string json_text) && {
  send({Reply::Kind::Json, std::move(json_text), {}});
}

void Resolver::resolve_bytes(std::vector<std::uint8_t> bytes) && {
  send({Reply::Kind::Bytes, {}, std::move(bytes)});
}

void Resolver::reject(std::string error) && { send({Reply::Kind::Error, std::move(error), {}}); }

void Resolver::send(Reply reply) {
  // Taking the sink out first makes the reply one-shot even if the sink throws.
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(reply));
}

void reject(Resolver&& resolver, const Error& error) {
  // A provider account's failures carry its hosts and their resolved addresses: they stay out of
  // the log.
  const bool account = error.code.starts_with("account-");
  if (!error.context.empty() && !account) {
    // Control characters would split the line.
    std::string context = error.context;
    std::replace_if(
        context.begin(), context.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    // One write, so that lines of concurrent failures do not interleave.
    std::cerr << ("[Zorv shell] event=call-rejected code=" + error.code + " context=" + context + "\n");
  }
  std::move(resolver).reject(error.reply());
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  return states_.try_emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::find_erased(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  const auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace zorvex::shell
