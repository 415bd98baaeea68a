// Countries and subdivisions by code and by name, from the two label documents compiled into the
// program (embedded_documents.h).
//
// The tables are built once per process on first use, each independently, and read without
// locking afterwards. The country lookup tables tolerate a faulty document (they come out empty
// or without the faulty element); the geography label tables treat one as a defect of the build
// and stop the program (embedded_data_defect).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace zorvex::catalog {

using TextTable = std::unordered_map<std::string, std::string>;

struct CountryLookupTables {
  TextTable code_to_name;  // "UK" → "United Kingdom"
  TextTable name_to_code;  // fold_diacritics(name) or a folded alias → code
};

struct GeographyLabelTables {
  TextTable country_labels;      // country code → name
  TextTable subdivision_labels;  // subdivision code ("US-AK") → name
};

// Builds the country lookup tables from a country label document: each element with text
// members code and name, later elements replacing earlier ones, then the fixed aliases whose
// code is in the code table. A document that does not read gives empty tables.
CountryLookupTables build_country_lookup_tables(std::string_view country_document);

// Builds the label tables. Errors: "geography-labels-invalid" with the context "checked-in
// country labels" or "checked-in subdivision labels" for the document at fault.
Result<GeographyLabelTables> build_geography_label_tables(std::string_view country_document,
                                                          std::string_view subdivision_document);

// The tables of the embedded documents, built on first use.
const CountryLookupTables& country_lookup_tables();
const GeographyLabelTables& geography_label_tables();

// The country's name for a code of the code table ("UK" → "United Kingdom"; "GB" → none).
std::optional<std::string> lookup_static_name_table(std::string_view code);

// The country code that a group title, category or country name names. The text is trimmed and
// cut before its first separator (/ : | » • │ ▎ ► ➾) into a prefix; an upper-case two-letter first
// word of the prefix is taken as a code (GB means UK; AR, EX and LA name nothing at once; a code
// of the code table counts), else the folded full text, the folded prefix and the folded first
// word are looked up in the name table, in that order.
std::optional<std::string> country_code_of_name(std::string_view text);

}  // namespace zorvex::catalog
