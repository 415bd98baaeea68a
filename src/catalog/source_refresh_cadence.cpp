/*
 * Translates the refresh cadence between its stored word and its enum value through one table used
 * in both directions, and reads it from a preferences object, where the word takes precedence over
 * the older flag.
 */
#include "catalog/source_refresh_cadence.h"

#include <array>
#include <utility>

namespace zorvex::catalog {
namespace {

// The count must follow the rows: a spare element would pair an empty word with Off, and the
// parser would accept it.
constexpr std::array<std::pair<std::string_view, SourceRefreshCadence>, 7> kWords{{
    {"off", SourceRefreshCadence::Off},
    {"hourly", SourceRefreshCadence::Hourly},
    {"every6hours", SourceRefreshCadence::Every6Hours},
    {"daily", SourceRefreshCadence::Daily},
    {"weekly", SourceRefreshCadence::Weekly},
    {"every2weeks", SourceRefreshCadence::Every2Weeks},
    {"monthly", SourceRefreshCadence::Monthly},
}};

}  // namespace

Result<SourceRefreshCadence> parse_source_refresh_cadence(std::string_view word) {
  for (const auto& [text, cadence] : kWords) {
    if (text == word) return cadence;
  }
  return fail("record-invalid-source-refresh");
}

std::string_view source_refresh_cadence_word(SourceRefreshCadence cadence) {
  for (const auto& [text, value] : kWords) {
    if (value == cadence) return text;
  }
  // Reached only by a value outside the table, for instance an enumerator added without its row.
  return "off";
}

Result<SourceRefreshCadence> read_source_refresh_cadence(const boost::json::value& preferences) {
  const auto* object = preferences.if_object();
  if (object == nullptr) return fail("record-invalid-source-refresh");
  bool automatic = false;
  // The flag is checked even when a cadence is stored, so a flag that is no boolean fails the read
  // beside a valid "weekly".
  if (const auto* flag = object->if_contains("automaticSourceRefresh")) {
    if (!flag->is_bool()) return fail("record-invalid-source-refresh");
    automatic = flag->get_bool();
  }
  if (const auto* cadence = object->if_contains("sourceRefreshCadence")) {
    // A stored null is present but no string, so it is an error and does not fall back to the
    // flag.
    if (!cadence->is_string()) return fail("record-invalid-source-refresh");
    return parse_source_refresh_cadence(cadence->get_string());
  }
  return automatic ? SourceRefreshCadence::Daily : SourceRefreshCadence::Off;
}

}  // namespace zorvex::catalog
