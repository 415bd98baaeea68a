#include "commands/guide/guide_upload_commands.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "commands/guide/guide_frame.h"
#include "commands/guide/guide_preview_commands.h"
#include "common/command_arguments.h"
#include "database/storage_job_frame.h"
#include "guide/guide_sources.h"
#include "guide/native_guide/native_guides.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct BeginArguments {
  std::string source_id;
  std::string request_id;
  std::uint64_t total_bytes = 0;
};

struct UploadBegunReply {
  std::string upload_id;
  std::uint64_t chunk_bytes = 0;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::BeginArguments> {
  using T = zorvex::guide_commands::BeginArguments;
  static constexpr std::string_view name = "BeginArguments";
  static constexpr auto members = std::make_tuple(field("sourceId", &T::source_id), field("requestId", &T::request_id),
                                                  field("totalBytes", &T::total_bytes));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::UploadBegunReply> {
  using T = zorvex::guide_commands::UploadBegunReply;
  static constexpr std::string_view name = "UploadBegunReply";
  static constexpr auto members =
      std::make_tuple(field("uploadId", &T::upload_id), field("chunkBytes", &T::chunk_bytes));
};

namespace zorvex::guide_commands {
namespace {

namespace asio = boost::asio;

bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::shared_ptr<guide::NativeGuides> owner_of(shell::App& app) { return app.try_state<guide::NativeGuides>(); }

// The stored source by id under the storage read lock, on its own read-only connection.
Result<guide::GuideSource> read_upload_source(command_frame::NativeState& state, const std::string& source_id) {
  return database::run_storage_frame(
      *state.storage, database::FrameChecks{},
      [&](const database::ReadyStorage& ready, std::uint64_t) -> Result<guide::GuideSource> {
        auto source = on_read_connection(ready, [&](database::Connection& connection) {
          return guide::read_guide_source(connection, source_id);
        });
        if (!source) return std::unexpected(source.error());
        if (!*source) return fail("guide-source-missing");
        return std::move(**source);
      });
}

// Not inlined: g++ 12 takes an inlined coroutine frame allocation for a mismatched delete.
[[gnu::noinline]] asio::awaitable<Result<UploadBegunReply>> begin_upload(shell::App& app,
                                                                         command_frame::NativeState& state,
                                                                         BeginArguments args) {
  auto job = [&state, &args] { return read_upload_source(state, args.source_id); };
  Result<guide::GuideSource> source = fail("guide-worker-failed");
  try {
    source = co_await shell::run_blocking(app.runtime(), job);
  } catch (...) {
    source = fail("guide-worker-failed");
  }
  if (!source) co_return std::unexpected(source.error());
  if (source->kind != "file") co_return fail("guide-input-kind-mismatch");
  if (state.closing->load()) co_return fail("application-closing");
  {
    auto registry = state.requests.lock();
    if (!registry) co_return std::unexpected(registry.error());
    if (auto usable = shell::register_upload_request_id(**registry, args.request_id); !usable) {
      co_return std::unexpected(usable.error());
    }
  }
  const auto guides = owner_of(app);
  if (!guides) co_return fail("guide-owner-lock");
  auto begun = guide::begin_guide_upload(*guides, app.runtime().io_executor(), args.source_id, args.request_id,
                                         args.total_bytes, source->revision);
  if (!begun) co_return std::unexpected(begun.error());
  co_return UploadBegunReply{std::move(begun->upload_id), begun->chunk_bytes};
}

// The finished upload as the request of its preview, and its expiry task to wait for.
struct FinishedUpload {
  std::shared_ptr<guide::UploadExpiry> expiry;
  std::unique_ptr<PreviewRequest> request;  // on the heap: it keeps the awaiting task's frame small
};

Result<FinishedUpload> take_finished_upload(shell::App& app, std::string_view upload_id) {
  const auto guides = owner_of(app);
  if (!guides) return fail("guide-owner-lock");
  auto finished = guide::finish_guide_upload(*guides, upload_id);
  if (!finished) return std::unexpected(finished.error());
  return FinishedUpload{
      finished->expiry,
      std::make_unique<PreviewRequest>(PreviewRequest{
          .source = std::move(finished->source_id),
          .request_id = std::move(finished->request_id),
          .bytes = std::move(finished->bytes),
          .upload = guide::UploadAdmission{finished->generation, std::move(finished->flag),
                                           finished->source_revision}})};
}

asio::awaitable<void> finish_upload(shell::App& app, shell::Resolver resolver, std::string upload_id) {
  auto finished = take_finished_upload(app, upload_id);
  if (!finished) {
    shell::reject(std::move(resolver), finished.error());
    co_return;
  }
  if (finished->expiry) co_await finished->expiry->ended();
  auto summary = co_await run_guide_preview(app, std::move(*finished->request));
  if (!summary) {
    shell::reject(std::move(resolver), summary.error());
  } else {
    std::move(resolver).resolve_json(record::write_text(*summary));
  }
}

// The first value of a raw call's header, when it is visible ASCII or tab and a valid id.
Result<std::string> upload_header(const shell::RawRequest& raw, std::string_view name) {
  const auto value = raw.header(name);
  if (!value) return fail("guide-file-header-invalid");
  const bool visible = std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!visible) return fail("guide-file-header-invalid");
  if (auto valid = check_upload_identifier(*value); !valid) return std::unexpected(valid.error());
  return std::string(*value);
}

}  // namespace

Result<void> check_upload_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128 || !std::ranges::all_of(id, identifier_byte)) {
    return fail("guide-file-header-invalid");
  }
  return {};
}

void guide_file_begin(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<BeginArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  for (const std::string* id : {&args->source_id, &args->request_id}) {
    if (auto valid = check_upload_identifier(*id); !valid) {
      return shell::reject(std::move(call.resolver), valid.error());
    }
  }
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Io,
       .worker_failed = "guide-worker-failed"},
      [args = std::move(*args)](const command_frame::RequestScope& scope) {
        return begin_upload(scope.app, *scope.state, args);
      });
}

void guide_file_append(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return shell::reject(std::move(call.resolver), upload_id.error());
  const auto offset = args.required<std::uint64_t>("offset");
  if (!offset) return shell::reject(std::move(call.resolver), offset.error());
  const auto bytes = args.required<std::vector<std::uint8_t>>("bytes");
  if (!bytes) return shell::reject(std::move(call.resolver), bytes.error());
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::ClosingFlag, .pool = command_frame::Pool::Caller, .missing_state = {}},
      [&](const command_frame::RequestScope& scope) -> Result<command_frame::JsonText> {
        const auto guides = owner_of(scope.app);
        if (!guides) return fail("guide-owner-lock");
        const auto received = guide::append_guide_upload(*guides, *upload_id, *offset, *bytes);
        if (!received) return fail(received.error().code);
        return command_frame::JsonText{R"({"receivedBytes":)" + std::to_string(*received) + "}"};
      });
}

void guide_file_finish(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return shell::reject(std::move(call.resolver), upload_id.error());
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state || state->closing->load()) return std::move(call.resolver).reject("application-closing");
  shell::spawn_task(app.runtime(), call.name, finish_upload(app, std::move(call.resolver), std::move(*upload_id)));
}

void guide_file_discard(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return shell::reject(std::move(call.resolver), upload_id.error());
  const auto guides = owner_of(app);
  if (!guides) return std::move(call.resolver).reject("guide-owner-lock");
  shell::resolve_null_or_error(std::move(call.resolver), guide::discard_guide_upload(*guides, *upload_id));
}

void guide_preview_file(shell::App& app, shell::CommandCall& call) {
  // A JSON call has no headers in this channel: it is refused for its body.
  if (!call.raw) return std::move(call.resolver).reject("guide-file-body-invalid");
  const shell::RawRequest& raw = *call.raw;
  auto source_id = upload_header(raw, "x-zorv-guide-source");
  if (!source_id) return shell::reject(std::move(call.resolver), source_id.error());
  auto request_id = upload_header(raw, "x-zorv-guide-request");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  if (raw.body.size() > guide::kMaxGuideUploadBytes) return std::move(call.resolver).reject("guide-input-too-large");
  answer_guide_preview(app, call,
                       PreviewRequest{.source = std::move(*source_id), .request_id = std::move(*request_id),
                                      .bytes = guide::GuideFileBytes(raw.body.begin(), raw.body.end())});
}

}  // namespace zorvex::guide_commands
