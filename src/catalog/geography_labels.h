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

// The country code that a group or channel text names: the text before its first separator
// (/ : | » • │ ▎ ► ➾) and then the whole text, each trimmed, are tried in turn; two upper-case
// ASCII letters are a code (GB means UK; AR, EX and LA mean nothing; others count when the code
// table has them), anything else is looked up by fold_diacritics in the name table.
std::optional<std::string> fold_name_key(std::string_view text);

}  // namespace zorvex::catalog
