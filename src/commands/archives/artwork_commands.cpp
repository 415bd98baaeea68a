/*
 * Reads and checks one command's request at once, rejecting a bad one before a frame is built. A
 * good request is moved into a lambda that the frame runs on the network pool. There the picture
 * is fetched and its record, or null, becomes the JSON reply.
 */
#include "commands/archives/artwork_commands.h"

#include "archives/archive_artwork/title_artwork.h"
#include "commands/archives/archive_command_support.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "shell/shell.h"

namespace zorvex::archive_commands {

void archive_title_artwork(shell::App& app, shell::CommandCall& call) {
  record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<archives::ArtworkRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  if (auto valid = archives::check_artwork_request(*request); !valid) {
    return shell::reject(std::move(call.resolver), valid.error());
  }
  // The fetch waits on the network: it runs on the network pool, its storage reads there too.
  auto frame = archive_request_frame(request->request_id);
  frame.pool = command_frame::Pool::Network;
  command_frame::run_request(
      app, call, std::move(frame),
      [request = std::move(*request)](const command_frame::RequestScope& scope) -> Result<command_frame::JsonText> {
        const archives::ArtworkContext context{.admission = *scope.admission, .library = archive_library_handle};
        auto artwork = archives::run_title_artwork(request, context);
        if (!artwork) return std::unexpected(artwork.error());
        // Two layers: an error has already returned above, so an empty optional here means no
        // picture and is answered as the JSON null.
        return command_frame::JsonText{*artwork ? record::write_text(**artwork) : std::string("null")};
      });
}

}  // namespace zorvex::archive_commands
