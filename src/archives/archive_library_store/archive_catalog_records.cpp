/*
 * Ranks a title's language list by whether it names English, and turns catalog records into JSON
 * text. Each language entry is trimmed and lowered, compared with the plain names, then scanned
 * subtag by subtag. The JSON writers hold no layout themselves: keys and their order come from the
 * RecordInfo tables in the header.
 */
#include "archives/archive_library_store/archive_catalog_records.h"

#include <algorithm>
#include <cctype>

#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

bool all_of_class(std::string_view text, int (*is_class)(int)) {
  // The cast matters because the cctype functions are undefined for negative char values. Empty
  // text passes, so callers check the size too.
  return std::ranges::all_of(text, [&](char c) { return is_class(static_cast<unsigned char>(c)) != 0; });
}

// The subtags after "en-": the first 2 to 8 letters or exactly 3 digits, each further one 1 to 8
// letters or digits.
bool english_subtags(std::string_view rest) {
  bool first = true;
  while (true) {
    const auto cut = rest.find('-');
    const std::string_view subtag = rest.substr(0, cut);
    const bool ok = first ? ((subtag.size() >= 2 && subtag.size() <= 8 && all_of_class(subtag, std::isalpha)) ||
                             (subtag.size() == 3 && all_of_class(subtag, std::isdigit)))
                          : (!subtag.empty() && subtag.size() <= 8 && all_of_class(subtag, std::isalnum));
    if (!ok) return false;
    // A trailing hyphen does not end here: "us-" leaves an empty last subtag, which fails the size
    // check.
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
    first = false;
  }
}

bool is_english_tag(std::string_view language) {
  std::string lowered(discovery::trim_white_space(language));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "en" || lowered == "eng" || lowered == "english") return true;
  return lowered.starts_with("en-") && english_subtags(std::string_view(lowered).substr(3));
}

}  // namespace

int english_language_class(const std::vector<std::string>& languages) {
  if (languages.empty()) return 1;
  // One English entry is enough: {"fr", "en-029"} gives 0, {"fr"} gives 2.
  return std::ranges::any_of(languages, is_english_tag) ? 0 : 2;
}

std::string write_archive_title_json(const ArchiveTitleRecord& title) { return record::write_text(title); }
std::string write_archive_catalog_page_json(const ArchiveCatalogPage& page) { return record::write_text(page); }
std::string write_archive_files_progress_json(const ArchiveFilesProgress& page) { return record::write_text(page); }
std::string write_archive_discover_step_json(const ApplyResult& result) { return record::write_text(result); }

}  // namespace zorvex::archives
