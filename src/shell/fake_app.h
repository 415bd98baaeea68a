// A stand-in application handle for tests of command handlers: it records emitted events and
// the exit request, and runs no window. Calls are answered into a recorded list.
#pragma once

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"
#include "shell/app_context.h"
#include "shell/app_paths.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace zorvex::shell::testing {

class FakeApp final : public App {
 public:
  FakeApp() : context_(build_application_context()) {}

  bool emit(std::string_view event, std::string payload_json) override {
    std::function<void(std::string_view, const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      events.emplace_back(std::string(event), payload_json);
      hook = on_emit;
    }
    if (hook) hook(event, payload_json);
    return page_listens;
  }
  // A copy of the events so far (they may be emitted from other threads).
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lock(mutex_);
    return events;
  }
  void dispatch_window_event(std::string_view name, std::string detail_json) override {
    std::lock_guard lock(mutex_);
    window_events.emplace_back(std::string(name), std::move(detail_json));
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    if (!exit_code) exit_code = code;
  }
  void clear_browsing_data() override { ++browsing_data_cleared; }
  void set_fullscreen(std::string_view label, bool enabled, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex_);
      fullscreen_requests.emplace_back(std::string(label), enabled);
    }
    done(fullscreen_available.load());
  }
  Runtime& runtime() override { return runtime_; }
  const AppContext& context() const override { return context_; }
  Result<AppPaths> paths() const override {
    return resolve_app_paths(context_.package.identifier, [](const char* name) { return std::getenv(name); });
  }

  std::shared_ptr<AppHandle> handle() override { return handle_; }

  std::vector<std::pair<std::string, std::string>> events;
  // Called after each emitted event (a test's stand-in for the page).
  std::function<void(std::string_view event, const std::string& payload)> on_emit;
  std::atomic<int> presented = 0;
  std::atomic<int> browsing_data_cleared = 0;
  // What set_fullscreen answers, and the requests it saw (window label, enabled).
  std::atomic<bool> fullscreen_available = true;
  std::vector<std::pair<std::string, bool>> fullscreen_requests;
  // What emit() reports: whether a page listened.
  std::atomic<bool> page_listens = true;
  std::vector<std::pair<std::string, std::string>> window_events;
  std::optional<int> exit_code;

 private:
  class Handle final : public AppHandle {
   public:
    explicit Handle(FakeApp& app) : app_(app) {}
    bool emit(std::string_view event, std::string payload_json) override { return app_.emit(event, std::move(payload_json)); }
    void present_main_window() override { ++app_.presented; }

   private:
    FakeApp& app_;
  };

  std::mutex mutex_;
  AppContext context_;
  Runtime runtime_{Runtime::Options{1, 1}};
  std::shared_ptr<Handle> handle_ = std::make_shared<Handle>(*this);
};

// One call and where its reply lands. A reply given on another thread is read after
// wait_for_reply, which orders it before the read.
struct RecordedCall {
  struct Arrival {
    std::mutex mutex;
    std::condition_variable arrived;
  };
  std::shared_ptr<std::vector<Reply>> replies = std::make_shared<std::vector<Reply>>();
  std::shared_ptr<Arrival> arrival = std::make_shared<Arrival>();
  CommandCall call;

  RecordedCall(std::string label, std::string name, std::string_view args_json = "{}")
      : call{std::move(label), std::move(name),
             std::make_shared<const boost::json::object>(
                 record::read_text<boost::json::value>(args_json).value().as_object()),
             Resolver([replies = replies, arrival = arrival](Reply reply) {
               {
                 std::lock_guard lock(arrival->mutex);
                 replies->push_back(std::move(reply));
               }
               arrival->arrived.notify_all();
             })} {}

  // True once a reply has arrived, false when `limit` passed first.
  bool wait_for_reply(std::chrono::milliseconds limit) {
    std::unique_lock lock(arrival->mutex);
    return arrival->arrived.wait_for(lock, limit, [&] { return !replies->empty(); });
  }
};

}  // namespace zorvex::shell::testing
