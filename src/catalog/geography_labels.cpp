/*
 * Parses the label documents into hash tables and answers code-to-name and name-to-code questions
 * from them. Names pass through fold_diacritics both when the name table is filled and when a text
 * is looked up, so the two sides must keep the same folding; the aliases are stored as they stand
 * and have to be written folded already. country_code_of_name tries a two-letter code first and
 * the name table second. The accessors build their tables inside function-local statics, so the
 * first caller pays for the parsing and later ones get the same objects.
 */
#include "catalog/geography_labels.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <utility>

#include "catalog/embedded_documents.h"
#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

// Other spellings of country names, already in folded form, with the code each names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 68> kCountryAliases{{
    {"uk", "UK"}, {"gb", "UK"}, {"gbr", "UK"}, {"england", "UK"}, {"greatbritain", "UK"}, {"britain", "UK"},
    {"usa", "US"}, {"america", "US"}, {"unitedstatesofamerica", "US"},
    {"uae", "AE"}, {"emirates", "AE"},
    {"ksa", "SA"}, {"saudiarabien", "SA"},
    {"turky", "TR"}, {"turkiye", "TR"}, {"turkish", "TR"},
    {"kwait", "KW"},
    {"czech", "CZ"}, {"czechrepublic", "CZ"},
    {"greek", "GR"},
    {"albanian", "AL"}, {"shqiptare", "AL"},
    {"bosnienundherzegowina", "BA"}, {"bosnia", "BA"},
    {"russia", "RU"}, {"russian", "RU"},
    {"southkorea", "KR"}, {"korea", "KR"},
    {"iran", "IR"}, {"persian", "IR"},
    {"palestine", "PS"}, {"palestinianterritories", "PS"},
    {"macedonia", "MK"},
    {"cotedivoire", "CI"}, {"ivorycoast", "CI"},
    {"stkittsnevis", "KN"},
    {"vietnam", "VN"},
    {"deutschland", "DE"}, {"german", "DE"},
    {"french", "FR"},
    {"italian", "IT"},
    {"spanish", "ES"}, {"espana", "ES"},
    {"polish", "PL"},
    {"portuguese", "PT"},
    {"brasil", "BR"},
    {"dutch", "NL"}, {"holland", "NL"},
    {"swedish", "SE"},
    {"norwegian", "NO"},
    {"danish", "DK"},
    {"finnish", "FI"},
    {"hungarian", "HU"},
    {"romanian", "RO"},
    {"bulgarian", "BG"},
    {"croatian", "HR"},
    {"serbian", "RS"},
    {"ukrainian", "UA"},
    {"indian", "IN"},
    {"hongkong", "HK"},
    {"taiwan", "TW"},
    {"syria", "SY"},
    {"moldova", "MD"},
    {"bolivia", "BO"},
    {"venezuela", "VE"},
    {"tanzania", "TZ"},
    {"laos", "LA"},
    {"newzealand", "NZ"},
}};

// Group titles put the country before one of these.
constexpr std::array<char32_t, 9> kNameSeparators{U'/', U':', U'|', U'»', U'•', U'│', U'▎', U'►', U'➾'};

// Null stands for a missing member and for one that is not text. The pointer belongs to the parsed
// document, so callers copy the text into a table while that document is alive.
const char* string_member(const boost::json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found != nullptr && found->is_string() ? found->get_string().c_str() : nullptr;
}

// U8_NEXT moves `at` past the code point it reads, so `start` keeps the place to cut. In "FR »
// Cinema" the separator begins at byte 3 and the result is "FR " with its blank, which the caller
// trims. Ill-formed bytes give a negative `c`, match no separator and are stepped over.
std::string_view before_first_separator(std::string_view text) {
  for (std::int32_t at = 0, length = static_cast<std::int32_t>(text.size()); at < length;) {
    const auto start = static_cast<std::size_t>(at);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
    for (char32_t separator : kNameSeparators) {
      if (c >= 0 && static_cast<char32_t>(c) == separator) return text.substr(0, start);
    }
  }
  return text;
}

bool is_two_upper(std::string_view text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

}  // namespace

CountryLookupTables build_country_lookup_tables(std::string_view country_document) {
  CountryLookupTables tables;
  boost::system::error_code error;
  const auto document = boost::json::parse(country_document, error);
  if (error || !document.is_array()) return tables;
  for (const auto& element : document.get_array()) {
    if (!element.is_object()) continue;
    const char* code = string_member(element.get_object(), "code");
    const char* name = string_member(element.get_object(), "name");
    if (code == nullptr || name == nullptr) continue;
    tables.code_to_name.insert_or_assign(code, name);
    // A repeated code replaces its name in the code table, but the earlier name stays here as a
    // key. After "United States" and then "America First" for US, both names find US while the
    // code gives only the second.
    tables.name_to_code.insert_or_assign(fold_diacritics(name), code);
  }
  // The aliases come after the document, so an alias wins over an equal folded name. Skipping
  // codes the document lacks keeps a rule: a code found through name_to_code has a name in
  // code_to_name.
  for (const auto& [alias, code] : kCountryAliases) {
    if (tables.code_to_name.contains(std::string(code))) {
      tables.name_to_code.insert_or_assign(std::string(alias), std::string(code));
    }
  }
  return tables;
}

Result<GeographyLabelTables> build_geography_label_tables(std::string_view country_document,
                                                          std::string_view subdivision_document) {
  constexpr std::string_view kInvalid = "geography-labels-invalid";
  const auto countries_invalid = [&] { return fail(std::string(kInvalid), "checked-in country labels"); };
  const auto subdivisions_invalid = [&] { return fail(std::string(kInvalid), "checked-in subdivision labels"); };
  GeographyLabelTables tables;
  boost::system::error_code error;
  const auto countries = boost::json::parse(country_document, error);
  if (error || !countries.is_array()) return countries_invalid();
  // Both documents are parsed before the country elements are looked at, so a subdivision document
  // that does not parse is reported ahead of a faulty country element.
  const auto subdivisions = boost::json::parse(subdivision_document, error);
  if (error) return subdivisions_invalid();
  // One faulty element ends the whole build here, where build_country_lookup_tables would pass
  // over it.
  for (const auto& element : countries.get_array()) {
    const char* code = element.is_object() ? string_member(element.get_object(), "code") : nullptr;
    const char* name = element.is_object() ? string_member(element.get_object(), "name") : nullptr;
    if (code == nullptr || name == nullptr) return countries_invalid();
    tables.country_labels.insert_or_assign(code, name);
  }
  // A document that is no object and one without "labels" both come out as null and share one
  // error. Other members, such as a schema version, are not read.
  const auto* labels = subdivisions.is_object() ? subdivisions.get_object().if_contains("labels") : nullptr;
  if (labels == nullptr || !labels->is_object()) return subdivisions_invalid();
  for (const auto& member : labels->get_object()) {
    if (!member.value().is_string()) return subdivisions_invalid();
    tables.subdivision_labels.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
  }
  return tables;
}

const CountryLookupTables& country_lookup_tables() {
  // The language runs this initialization once even when several threads arrive together, which is
  // why readers need no lock.
  static const CountryLookupTables tables = build_country_lookup_tables(country_label_document_text());
  return tables;
}

const GeographyLabelTables& geography_label_tables() {
  static const Result<GeographyLabelTables> tables =
      build_geography_label_tables(country_label_document_text(), subdivision_label_document_text());
  // The static keeps the Result itself, failure included. embedded_data_defect does not return, so
  // the dereference below is reached only with built tables.
  if (!tables) embedded_data_defect(tables.error().context);
  return *tables;
}

std::optional<std::string> lookup_static_name_table(std::string_view code) {
  const auto& table = country_lookup_tables().code_to_name;
  const auto found = table.find(std::string(code));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// `full`, `prefix` and `word` are views into the caller's text, each cut from the one before;
// nothing is copied until a candidate is folded or a code is returned.
std::optional<std::string> country_code_of_name(std::string_view text) {
  const auto& tables = country_lookup_tables();
  const std::string_view full = trim_white_space(text);
  const std::string_view prefix = trim_white_space(before_first_separator(full));
  const std::string_view word = first_word(prefix);
  if (is_two_upper(word)) {
    // Group titles use AR, EX and LA for Arabic, "ex-Yugoslavia" and Latino far more often than
    // for a country, so they name none; the lists write the United Kingdom as UK.
    if (word == "AR" || word == "EX" || word == "LA") return std::nullopt;
    // Answered before the code table is asked, because the embedded table lists the country under
    // UK and has no GB.
    if (word == "GB") return "UK";
    // An unknown code is not final: "HD: Movies" goes on to the name lookups and fails only there.
    if (tables.code_to_name.contains(std::string(word))) return std::string(word);
  }
  // The longest text comes first so that a name of several words is matched whole. "United Kingdom
  // / News" fails in full, then its prefix folds to "unitedkingdom" and gives UK before "United"
  // is tried alone. "Deutschland HD" has no separator and is found only by its first word. With
  // "/France" the prefix is empty and the full text finds FR.
  for (const std::string_view candidate : {full, prefix, word.empty() ? prefix : word}) {
    const auto found = tables.name_to_code.find(fold_diacritics(candidate));
    if (found != tables.name_to_code.end()) return found->second;
  }
  return std::nullopt;
}

}  // namespace zorvex::catalog
