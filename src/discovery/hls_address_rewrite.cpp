/*
 * Walks a playlist line by line and writes a new one in which each address has passed through the
 * caller's mapping. Blank lines stay blank, tag lines go to `rewrite_tag_line`, and other lines
 * are taken as one whole reference. Both kinds of reference are resolved by `map_reference` before
 * `target` sees them. The first error ends the walk and the collected output is dropped.
 */
#include "discovery/hls_address_rewrite.h"

#include "discovery/text_scan.h"

namespace zorvex::discovery {
namespace {

constexpr std::string_view kUriOpen = "URI=\"";

// The output under its 4 MiB bound; every append goes through `add`.
class ManifestOutput {
 public:
  Result<void> add(std::string_view bytes) {
    // The text never exceeds the limit, so the subtraction cannot wrap; adding the two sizes
    // instead would need its own overflow check.
    if (bytes.size() > kManifestOutputLimit - text_.size()) return fail("manifest-output-too-large");
    text_.append(bytes);
    return {};
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

Result<std::string> map_reference(std::string_view reference, const Url& base, const ManifestTarget& target) {
  auto resolved = parse_url(reference, base);
  if (!resolved) return fail("manifest-uri-invalid");
  return target(*resolved);
}

// A tag line: each URI="..." (case-sensitive, leftmost, non-overlapping) gets its value mapped.
Result<void> rewrite_tag_line(std::string_view line, const Url& base, const ManifestTarget& target,
                              ManifestOutput& out) {
  // End of the part of the line already written. For `#EXT-X-KEY:URI="k",IV=1` the loop writes up
  // to the closing quote and the last append adds `,IV=1`.
  std::size_t copied = 0;
  for (auto open = line.find(kUriOpen); open != std::string_view::npos; open = line.find(kUriOpen, copied)) {
    const auto value_start = open + kUriOpen.size();
    const auto close = line.find('"', value_start);
    // Without a closing quote there is no value to map, so the rest of the line is copied
    // unchanged below.
    if (close == std::string_view::npos) break;
    auto mapped = map_reference(line.substr(value_start, close - value_start), base, target);
    if (!mapped) return std::unexpected(mapped.error());
    for (std::string_view piece : {line.substr(copied, open - copied), kUriOpen, std::string_view(*mapped),
                                   std::string_view("\"")}) {
      if (auto added = out.add(piece); !added) return added;
    }
    copied = close + 1;
  }
  if (auto added = out.add(line.substr(copied)); !added) return added;
  return out.add("\n");
}

}  // namespace

bool is_plain_web_address(const Url& url) {
  const bool scheme = url.scheme == "http" || url.scheme == "https";
  const bool host = url.host.has_value() && !url.host->text.empty();
  return scheme && host && url.username.empty() && url.password.empty();
}

Result<std::string> rewrite_manifest_addresses(std::string_view text, const Url& base, const ManifestTarget& target) {
  if (text.size() > kManifestInputLimit) return fail("manifest-invalid-or-large");
  text = skip_byte_order_marks(text);
  if (!text.starts_with("#EXTM3U")) return fail("manifest-invalid-or-large");
  ManifestOutput out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, end));
    // A last line without a line feed empties `text` and ends the loop; it still gets a line feed
    // in the output.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Result<void> step;
    if (line.empty()) {
      step = out.add("\n");
    } else if (line.front() == '#') {
      step = rewrite_tag_line(line, base, target, out);
    } else {
      auto mapped = map_reference(line, base, target);
      if (!mapped) return std::unexpected(mapped.error());
      step = out.add(*mapped);
      if (step) step = out.add("\n");
    }
    if (!step) return std::unexpected(step.error());
  }
  return out.take();
}

}  // namespace zorvex::discovery
