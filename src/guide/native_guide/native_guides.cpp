#include "guide/native_guide/native_guides.h"

#include "shell/runtime_tasks.h"

namespace zorvex::guide {
namespace {

void set(const CancelFlag& flag) {
  if (flag) flag->store(true);
}

bool is_set(const CancelFlag& flag) { return flag && flag->load(); }

template <class Map, class Drop>
void erase_values_if(Map& map, Drop drop) {
  for (auto it = map.begin(); it != map.end();) {
    if (drop(it->second)) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// A source entry is stale once no admitted operation, upload or ticket shares its flag.
void prune_source_generations(GuideOwnerState& state) {
  auto shared = [&state](const CancelFlag& flag) {
    for (const auto& [key, active] : state.active_operations) {
      if (active == flag) return true;
    }
    for (const auto& [id, upload] : state.uploads) {
      if (upload.flag == flag) return true;
    }
    for (const auto& [id, ticket] : state.tickets) {
      if (ticket.flag == flag) return true;
    }
    return false;
  };
  erase_values_if(state.source_generations, [&](const SourceGeneration& entry) { return !shared(entry.flag); });
}

}  // namespace

void NativeGuides::wake_idle() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(idle_mutex_);
    waiters.swap(idle_waiters_);
  }
  for (auto& wake : waiters) wake();
}

void NativeGuides::on_idle(std::function<void()> wake) {
  std::lock_guard lock(idle_mutex_);
  idle_waiters_.push_back(std::move(wake));
}

std::shared_ptr<NativeGuides> new_native_guides() { return std::make_shared<NativeGuides>(); }

void prune_guide_owner(GuideOwnerState& state, std::chrono::steady_clock::time_point now) {
  erase_values_if(state.uploads, [&](GuideUpload& upload) {
    const bool drop = now >= upload.deadline || is_set(upload.flag);
    if (drop) set(upload.flag);
    return drop;
  });
  erase_values_if(state.tickets, [&](PreviewTicket& ticket) {
    const bool drop = now - ticket.created >= kGuideTicketLifetime || is_set(ticket.flag);
    if (drop) set(ticket.flag);
    return drop;
  });
  prune_source_generations(state);
}

Result<void> cancel_guide_request(NativeGuides& guides, std::string_view request_id,
                                  std::chrono::steady_clock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  if (const auto found = owner.active_operations.find(request_id); found != owner.active_operations.end()) {
    set(found->second);
  }
  for (auto& [id, ticket] : owner.tickets) {
    if (ticket.request_id == request_id) set(ticket.flag);
  }
  erase_values_if(owner.uploads, [&](GuideUpload& upload) {
    if (upload.request_id != request_id) return false;
    set(upload.flag);
    return true;
  });
  prune_guide_owner(owner, now);
  return {};
}

Result<void> forget_guide_source(NativeGuides& guides, std::string_view source_id,
                                 std::chrono::steady_clock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  if (const auto found = owner.source_generations.find(source_id); found != owner.source_generations.end()) {
    set(found->second.flag);
    owner.source_generations.erase(found);
  }
  for (auto& [id, ticket] : owner.tickets) {
    if (ticket.source_id == source_id) set(ticket.flag);
  }
  prune_guide_owner(owner, now);  // drops the flagged tickets and the upload sharing the flag
  return {};
}

Result<std::uint64_t> append_guide_upload(NativeGuides& guides, std::string_view upload_id, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  auto found = owner.uploads.find(upload_id);
  if (found == owner.uploads.end()) return fail("guide-upload-expired");
  GuideUpload& upload = found->second;
  const std::uint64_t received = upload.bytes.size();
  const bool valid = !bytes.empty() && bytes.size() <= kGuideChunkBytes && offset == received &&
                     bytes.size() <= upload.total_bytes - received;
  if (!valid) {
    set(upload.flag);
    owner.uploads.erase(found);
    prune_source_generations(owner);
    return fail("guide-upload-chunk-invalid");
  }
  upload.bytes.insert(upload.bytes.end(), bytes.begin(), bytes.end());
  return static_cast<std::uint64_t>(upload.bytes.size());
}

Result<void> discard_guide_upload(NativeGuides& guides, std::string_view upload_id) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  if (const auto found = (*state)->uploads.find(upload_id); found != (*state)->uploads.end()) {
    set(found->second.flag);
    (*state)->uploads.erase(found);
  }
  prune_source_generations(**state);
  return {};
}

void end_guide_operation(NativeGuides& guides, std::string_view key) {
  bool idle = false;
  {
    auto state = guides.state.lock();
    if (!state) return;
    if (const auto found = (*state)->active_operations.find(key); found != (*state)->active_operations.end()) {
      (*state)->active_operations.erase(found);
    }
    prune_source_generations(**state);
    idle = (*state)->active_operations.empty();
  }
  if (idle) guides.wake_idle();
}

boost::asio::awaitable<std::optional<std::string>> shutdown_guide_owner(std::shared_ptr<NativeGuides> guides) {
  {
    auto state = guides->state.lock();
    if (!state) co_return state.error().code;
    GuideOwnerState& owner = **state;
    owner.closing = true;
    for (auto& [key, flag] : owner.active_operations) set(flag);
    for (auto& [id, entry] : owner.source_generations) set(entry.flag);
    for (auto& [id, ticket] : owner.tickets) set(ticket.flag);
    for (auto& [id, upload] : owner.uploads) set(upload.flag);
    owner.tickets.clear();
    owner.uploads.clear();  // their expiry tasks find nothing left to remove
  }
  for (;;) {
    bool idle = false;
    bool broken = false;
    // Registers while the lock is held, so an operation ending in between cannot be missed.
    auto arm = [&](std::function<void()> wake) {
      auto state = guides->state.lock();
      if (!state) {
        broken = true;
      } else if ((*state)->active_operations.empty()) {
        idle = true;
      } else {
        guides->on_idle(std::move(wake));
        return;
      }
      wake();
    };
    co_await shell::suspend_until(arm);
    if (broken) co_return "guide-owner-lock";
    if (idle) co_return std::nullopt;
  }
}

}  // namespace zorvex::guide
