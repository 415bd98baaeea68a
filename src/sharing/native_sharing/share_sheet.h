// The share sheet of this desktop: a title and a text (and for the program itself its file)
// handed to the user's e-mail composer through `xdg-email`. The page builds the title and the
// text; this checks them and starts the composer. What the user does there is not observed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::sharing::native_sharing {

// Title: not blank, at most 240 characters, no NUL; text: not blank, at most 6400 characters,
// no NUL (characters are code points of the UTF-8 text). Errors: "share-message-invalid".
Result<void> validate_share_message(std::string_view title, std::string_view text);

// Starts `xdg-email --utf8 --subject title --body text [--attach file]` from PATH and waits a
// little for it to report. Errors: "share-no-target" (no xdg-email, or it found no composer),
// "share-unavailable" (it could not start or failed otherwise).
Result<void> show_share_sheet(const std::string& title, const std::string& text,
                              const std::optional<std::filesystem::path>& attachment);

}  // namespace zorvex::sharing::native_sharing
