// The guide source commands: list, save and remove the stored guide sources. A save or removal
// first makes the guide owner forget the source, so its upload, running preview and tickets end
// before the stored source changes (also when the write is then refused); the write itself runs
// under the storage writer lock after the pre-write backup, and a save whose settings are
// already stored writes and backs up nothing.
#include <cstdint>
#include <string>

#include "commands/guide/guide_commands.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "database/writer_runners.h"
#include "guide/guide_snapshots.h"
#include "guide/guide_sources.h"
#include "guide/native_guide/native_guides.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct SaveSourceArguments {
  guide::GuideSource source;
  std::int64_t expected_revision = 0;
};

struct RemoveSourceArguments {
  std::string id;
  std::int64_t expected_revision = 0;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::SaveSourceArguments> {
  using T = zorvex::guide_commands::SaveSourceArguments;
  static constexpr std::string_view name = "SaveSourceArguments";
  static constexpr auto members =
      std::make_tuple(field("source", &T::source), field("expectedRevision", &T::expected_revision));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::RemoveSourceArguments> {
  using T = zorvex::guide_commands::RemoveSourceArguments;
  static constexpr std::string_view name = "RemoveSourceArguments";
  static constexpr auto members =
      std::make_tuple(field("id", &T::id), field("expectedRevision", &T::expected_revision));
};

namespace zorvex::guide_commands {
namespace {

// A negative expected revision becomes one above every stored revision, so the source checks
// refuse it in their own order (the save) or it matches no row (the removal).
std::uint64_t expected(std::int64_t revision) { return static_cast<std::uint64_t>(revision); }

Result<void> forget_source(shell::App& app, const std::string& source_id) {
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return fail("guide-owner-lock");
  return guide::forget_guide_source(*guides, source_id);
}

}  // namespace

void guide_sources(shell::App& app, shell::CommandCall& call) {
  run_guide_blocking(app, call, [](const database::ReadyStorage& ready) {
    return guide::run_guide_snapshot<std::vector<guide::GuideSource>>(ready, guide::list_guide_sources);
  });
}

void guide_save_source(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SaveSourceArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (auto forgot = forget_source(app, args->source.id); !forgot) {
    return shell::reject(std::move(call.resolver), forgot.error());
  }
  run_guide_blocking(app, call, [source = args->source, revision = expected(args->expected_revision)](
                                    const database::ReadyStorage& ready) {
    using database::ReadDecision;
    return database::locked<guide::GuideSource>(database::process_storage_writer_lock(), [&] {
      return database::run_two_phase_write<guide::GuideSource>(
          ready, {},
          [&](database::Connection& reader) -> Result<ReadDecision<guide::GuideSource>> {
            auto unchanged = guide::precheck_guide_source_save(reader, source, revision);
            if (!unchanged) return std::unexpected(unchanged.error());
            return ReadDecision<guide::GuideSource>{std::move(*unchanged)};
          },
          [&](database::Connection& writer) { return guide::save_guide_source(writer, source, revision); });
    });
  });
}

void guide_remove_source(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RemoveSourceArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (auto forgot = forget_source(app, args->id); !forgot) return shell::reject(std::move(call.resolver), forgot.error());
  run_guide_blocking(app, call, [id = args->id, revision = expected(args->expected_revision)](
                                    const database::ReadyStorage& ready) {
    return database::locked<void>(database::process_storage_writer_lock(), [&] {
      return database::run_plain_write<void>(
          ready, [&](database::Connection& writer) { return guide::delete_guide_source(writer, id, revision); });
    });
  });
}

}  // namespace zorvex::guide_commands
