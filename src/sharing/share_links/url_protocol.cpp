/*
 * Makes this program the user's handler for zorv links by writing two files. The program path is
 * first turned into a quoted Exec value; the desktop entry holding it is written next, and only
 * then is the default-handler list rewritten to name that entry. The rewriting works on plain text
 * line by line, so sections and keys it does not know pass through in their order.
 */
#include "sharing/share_links/url_protocol.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "common/atomic_file.h"

namespace zorvex::sharing::share_links {
namespace {

constexpr std::string_view kHandlerKey = "x-scheme-handler/zorv";
constexpr std::size_t kMaxMimeappsBytes = 1024 * 1024;

std::string read_small_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) > kMaxMimeappsBytes) {
    return {};
  }
  // The two-iterator constructor reads the stream to its end; braces are used since parentheses
  // could be parsed as a function declaration.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  // getline drops the line ends, and the joining loop later gives each line one, so a last line
  // without a line end gains it.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

bool should_register_url_protocol(const std::filesystem::path& program, bool data_dir_set) {
  // The comparison is exact, so "Zorvex" or "zorvex-dev" does not register.
  return !data_dir_set && program.filename() == "zorvex";
}

std::optional<std::string> desktop_exec_value(const std::filesystem::path& program) {
  // Inside the quotes, " ` $ and \ are escaped with a backslash; the value's own string escaping
  // then doubles every backslash.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // A second pass over the finished text, so it also doubles the backslashes added above: $
  // becomes \$ and then \\$, while a backslash in the path ends as four.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  // %u stays outside the quotes, because the desktop entry format does not expand field codes
  // inside a quoted argument.
  return value + " %u";
}

std::string with_default_zorv_handler(std::string_view mimeapps) {
  const std::string entry = std::string(kHandlerKey) + "=" + std::string(kUrlProtocolEntry);
  std::vector<std::string> lines = lines_of(mimeapps);
  bool in_defaults = false, written = false;
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    if (!line.empty() && line.front() == '[') {
      // The next header closes the defaults section without a handler line seen, so the entry goes
      // in just before it, still inside the section.
      if (in_defaults && !written) {
        result.push_back(entry);
        written = true;
      }
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && line.starts_with(std::string(kHandlerKey) + "=")) {
      if (!written) result.push_back(entry);  // the old handler line is replaced
      written = true;
      continue;
    }
    result.push_back(line);
  }
  // The section ran to the end of the text, so no later header triggered the insertion above.
  if (in_defaults && !written) {
    result.push_back(entry);
    written = true;
  }
  if (!written) {
    // One blank line separates the new section from earlier text; none is added to an empty text
    // or after an existing blank line.
    if (!result.empty() && !result.back().empty()) result.emplace_back();
    result.emplace_back("[Default Applications]");
    result.push_back(entry);
  }
  std::string text;
  for (const std::string& line : result) text += line + "\n";
  return text;
}

Result<void> register_url_protocol(const std::filesystem::path& program, const std::filesystem::path& data_home,
                                   const std::filesystem::path& config_home) {
  const auto exec = desktop_exec_value(program);
  if (!exec) return fail("url-protocol-path-invalid", program.string());
  // The MimeType line spells out the same scheme as kHandlerKey; the two have to change together.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Zorvex\nComment=Zorvex link\nExec=" + *exec +
      "\nNoDisplay=true\nMimeType=x-scheme-handler/zorv;\n";
  // The error is not examined because a directory that already exists is fine, and one that is
  // missing makes the write after it fail.
  std::error_code ignored;
  std::filesystem::create_directories(data_home / "applications", ignored);
  // Returning here leaves mimeapps.list untouched, so it is not pointed at an entry that was not
  // written.
  if (auto written = replace_file_atomically(data_home / "applications" / kUrlProtocolEntry, entry); !written) {
    return written;
  }
  std::filesystem::create_directories(config_home, ignored);
  const std::filesystem::path mimeapps = config_home / "mimeapps.list";
  return replace_file_atomically(mimeapps, with_default_zorv_handler(read_small_file(mimeapps)));
}

}  // namespace zorvex::sharing::share_links
