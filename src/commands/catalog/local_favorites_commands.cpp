// The local favourites commands: the file work of the store (catalog/local_favorites.h) as one
// job on the blocking pool, in the storage frame without storage admission: the favourites file
// lives beside the database, not in it, so they work while storage starts or has failed.
#include <memory>

#include "catalog/local_favorites.h"
#include "commands/catalog/catalog_commands.h"
#include "commands/frame/storage_frame.h"
#include "common/command_arguments.h"

namespace zorvex::catalog_commands {
namespace {

using catalog::local_favorites::Favorites;
using catalog::local_favorites::Store;

struct SaveArguments {
  Favorites favorites;
};

command_frame::StorageCommand favorites_command() {
  return {.admission = command_frame::StorageAdmission::Immediate, .worker_failed = "local-favorites-worker-failed"};
}

// Runs `work` on the store; the store is managed from setup on.
template <class Work>
void run_on_store(shell::App& app, shell::CommandCall& call, Work work) {
  auto store = app.try_state<Store>();
  if (!store) return std::move(call.resolver).reject("storage-initializing");
  command_frame::run_storage_command(
      app, call, favorites_command(),
      [store, work = std::move(work)](const command_frame::StorageJob&) { return work(*store); });
}

}  // namespace
}  // namespace zorvex::catalog_commands

template <>
struct zorvex::record::RecordInfo<zorvex::catalog_commands::SaveArguments> {
  using T = zorvex::catalog_commands::SaveArguments;
  static constexpr std::string_view name = "SaveArguments";
  static constexpr auto members = std::make_tuple(field("favorites", &T::favorites));
};

namespace zorvex::catalog_commands {

void local_favorites_read(shell::App& app, shell::CommandCall& call) {
  run_on_store(app, call, [](Store& store) { return store.read(); });
}

void local_favorites_save(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SaveArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_on_store(app, call, [favorites = std::move(args->favorites)](Store& store) { return store.save(favorites); });
}

}  // namespace zorvex::catalog_commands
